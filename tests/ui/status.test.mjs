// Unit tests of the status page's logic. Run with: node --test tests/ui/
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';

import {
  HISTORY_MAX,
  HISTORY_MS,
  MAX_RETRY_MS,
  POLL_MS,
  answerKind,
  appendHistory,
  chartPath,
  counterRate,
  displayId,
  filterRows,
  formatAge,
  formatByteRate,
  formatBytes,
  formatCount,
  formatDuration,
  formatFrameRate,
  formatTimestamp,
  niceMax,
  nodeRates,
  nodeRows,
  parseGauge,
  parseTime,
  relayNow,
  retryDelay,
  sortRows,
  tokenProblem,
  totalsRates,
  totalsSample,
} from '../../ui/status.mjs';

// Runs one test per row, named after the row, so a failure says which case broke.
function cases(rows, check) {
  for (const row of rows) test(row.name, () => check(row));
}

const stats = (over = {}) => ({
  node_id: 'd44bb7fb',
  uptime_seconds: 12,
  connected_nodes: 2,
  total_bytes_sent: 200,
  total_bytes_recv: 100,
  total_frames_sent: 2,
  total_frames_recv: 1,
  mesh_segments: 1,
  started_at: '2026-12-16T16:58:18.276306926Z',
  ...over,
});

const node = (id, over = {}) => ({
  node_id: id,
  name: '',
  mesh_id: '',
  remote_addr: '127.0.0.1:51512',
  state: 'active',
  connected_at: '2026-12-16T16:58:30.206473473Z',
  last_seen: '2026-12-16T16:58:30.206473593Z',
  bytes_sent: 0,
  bytes_recv: 0,
  frames_sent: 0,
  frames_recv: 0,
  transport: 'tcp',
  ...over,
});

describe('rates', () => {
  describe('counterRate', () => {
    cases(
      [
        { name: 'normal', before: 100, after: 300, ms: 2000, want: 100 },
        { name: 'fractional', before: 0, after: 1, ms: 2000, want: 0.5 },
        { name: 'no change', before: 5, after: 5, ms: 2000, want: 0 },
        { name: 'first sample', before: undefined, after: 300, ms: 2000, want: null },
        { name: 'counter reset', before: 500, after: 100, ms: 2000, want: null },
        { name: 'zero elapsed time', before: 100, after: 300, ms: 0, want: null },
        { name: 'clock went back', before: 100, after: 300, ms: -2000, want: null },
      ],
      ({ before, after, ms, want }) => assert.equal(counterRate(before, after, ms), want),
    );
  });

  describe('totalsRates', () => {
    const a = totalsSample(stats(), 10_000);
    cases(
      [
        {
          name: 'normal: all four totals',
          prev: a,
          cur: totalsSample(
            stats({ total_bytes_recv: 2100, total_bytes_sent: 4200, total_frames_recv: 11, total_frames_sent: 22 }),
            12_000,
          ),
          want: { bytesRecv: 1000, bytesSent: 2000, framesRecv: 5, framesSent: 10 },
        },
        {
          name: 'first sample gives none',
          prev: null,
          cur: a,
          want: { bytesRecv: null, bytesSent: null, framesRecv: null, framesSent: null },
        },
        {
          name: 'counters went backwards: relay restarted',
          prev: a,
          cur: totalsSample(stats({ total_bytes_recv: 0, total_bytes_sent: 0, total_frames_recv: 0, total_frames_sent: 0 }), 12_000),
          want: { bytesRecv: null, bytesSent: null, framesRecv: null, framesSent: null },
        },
        {
          name: 'new start time although the counters grew: relay restarted',
          prev: a,
          cur: totalsSample(stats({ total_bytes_recv: 9999, started_at: '2026-12-16T17:00:00.5Z' }), 12_000),
          want: { bytesRecv: null, bytesSent: null, framesRecv: null, framesSent: null },
        },
        {
          name: 'zero elapsed time',
          prev: a,
          cur: totalsSample(stats({ total_bytes_recv: 300 }), 10_000),
          want: { bytesRecv: null, bytesSent: null, framesRecv: null, framesSent: null },
        },
      ],
      ({ prev, cur, want }) => assert.deepEqual(totalsRates(prev, cur), want),
    );
  });

  describe('appendHistory', () => {
    test('keeps ten minutes at the poll interval, oldest first', () => {
      let h = [];
      for (let i = 0; i < 1000; i++) h = appendHistory(h, { t: i * POLL_MS });
      assert.equal(h.length, HISTORY_MAX);
      assert.equal(h.at(-1).t, 999 * POLL_MS);
      assert.equal(h.at(-1).t - h[0].t, HISTORY_MS);
      assert.ok(h.every((p, i) => i === 0 || p.t > h[i - 1].t));
    });
    cases(
      [
        { name: 'empty history', history: [], t: 5, want: [5] },
        { name: 'a long pause drops everything older than the window', history: [{ t: 0 }, { t: 2000 }], t: HISTORY_MS + 2001, want: [HISTORY_MS + 2001] },
        { name: 'a point exactly one window old stays', history: [{ t: 0 }], t: HISTORY_MS, want: [0, HISTORY_MS] },
      ],
      ({ history, t, want }) => {
        const before = history.slice();
        assert.deepEqual(appendHistory(history, { t }).map((p) => p.t), want);
        assert.deepEqual(history, before, 'the input is left alone');
      },
    );
    test('the count bound holds even when samples come faster than the interval', () => {
      let h = [];
      for (let i = 0; i < 1000; i++) h = appendHistory(h, { t: i });
      assert.equal(h.length, HISTORY_MAX);
      assert.equal(h[0].t, 1000 - HISTORY_MAX);
    });
  });

  describe('nodeRates', () => {
    const prev = [
      node('aaaa0001', { bytes_recv: 100 }),
      node('bbbb0002', { bytes_recv: 500 }),
      node('cccc0003', { bytes_recv: 500 }),
      node('gone0004', { bytes_recv: 1 }),
    ];
    const cur = [
      node('cccc0003', { bytes_recv: 900, connected_at: '2026-12-16T16:59:00Z' }),
      node('bbbb0002', { bytes_recv: 400 }),
      node('new00005', { bytes_recv: 50 }),
      node('aaaa0001', { bytes_recv: 4100 }),
    ];
    const rates = nodeRates(prev, 1000, cur, 3000);
    cases(
      [
        { name: 'matched by ID whatever the order', id: 'aaaa0001', want: 2000 },
        { name: 'counter went backwards', id: 'bbbb0002', want: null },
        { name: 'reconnected under the same ID', id: 'cccc0003', want: null },
        { name: 'new node', id: 'new00005', want: null },
      ],
      ({ id, want }) => assert.equal(rates.get(id), want),
    );
    test('a node that left has no rate', () => assert.equal(rates.has('gone0004'), false));
    test('no earlier list', () => assert.equal(nodeRates(null, 0, cur, 2000).get('aaaa0001'), null));
  });
});

describe('formatting', () => {
  describe('formatBytes', () => {
    cases(
      [
        { name: 'zero', n: 0, want: '0 B' },
        { name: 'largest plain bytes', n: 1023, want: '1023 B' },
        { name: 'one KiB', n: 1024, want: '1.00 KiB' },
        { name: 'one and a half KiB', n: 1536, want: '1.50 KiB' },
        { name: 'tens', n: 50 * 1024, want: '50.0 KiB' },
        { name: 'hundreds', n: 500 * 1024, want: '500 KiB' },
        { name: 'just below a MiB rounds up to MiB, not "1024 KiB"', n: 1048575, want: '1.00 MiB' },
        { name: 'one MiB', n: 1048576, want: '1.00 MiB' },
        { name: 'counter maximum', n: 2 ** 64, want: '16.0 EiB' },
        { name: 'beyond the last unit stays in it', n: 2 ** 70, want: '1024 EiB' },
        { name: 'negative', n: -1, want: '\u2013' },
        { name: 'not a number', n: NaN, want: '\u2013' },
        { name: 'missing', n: undefined, want: '\u2013' },
      ],
      ({ n, want }) => assert.equal(formatBytes(n), want),
    );
  });

  describe('formatByteRate, formatFrameRate, formatCount', () => {
    cases(
      [
        { name: 'byte rate', f: formatByteRate, n: 2048, want: '2.00 KiB/s' },
        { name: 'no byte rate yet', f: formatByteRate, n: null, want: '\u2013' },
        { name: 'zero frames', f: formatFrameRate, n: 0, want: '0.0 frames/s' },
        { name: 'half a frame', f: formatFrameRate, n: 0.5, want: '0.5 frames/s' },
        { name: 'many frames', f: formatFrameRate, n: 12345.4, want: '12,345 frames/s' },
        { name: 'no frame rate yet', f: formatFrameRate, n: null, want: '\u2013' },
        { name: 'count zero', f: formatCount, n: 0, want: '0' },
        { name: 'count below a thousand', f: formatCount, n: 999, want: '999' },
        { name: 'count a thousand', f: formatCount, n: 1000, want: '1,000' },
        { name: 'count millions', f: formatCount, n: 1234567, want: '1,234,567' },
        { name: 'count huge', f: formatCount, n: 2 ** 64, want: '18,446,744,073,709,552,000' },
      ],
      ({ f, n, want }) => assert.equal(f(n), want),
    );
  });

  describe('formatDuration', () => {
    cases(
      [
        { name: 'zero', s: 0, want: '0s' },
        { name: 'seconds', s: 59, want: '59s' },
        { name: 'fraction dropped', s: 1.9, want: '1s' },
        { name: 'one minute', s: 60, want: '1m 0s' },
        { name: 'just below an hour', s: 3599, want: '59m 59s' },
        { name: 'one hour', s: 3600, want: '1h 0m' },
        { name: 'one day', s: 86400, want: '1d 0h' },
        { name: 'days and hours', s: 3 * 86400 + 4 * 3600, want: '3d 4h' },
        { name: 'only the two largest units', s: 3 * 86400 + 4 * 3600 + 59 * 60 + 59, want: '3d 4h' },
        { name: 'years of uptime', s: 1000 * 86400, want: '1000d 0h' },
        { name: 'negative', s: -1, want: '\u2013' },
        { name: 'not a number', s: NaN, want: '\u2013' },
      ],
      ({ s, want }) => assert.equal(formatDuration(s), want),
    );
  });

  describe('parseTime', () => {
    cases(
      [
        { name: 'UTC whole seconds', text: '2026-12-16T16:58:18Z', want: Date.UTC(2026, 11, 16, 16, 58, 18) },
        { name: 'nine fraction digits', text: '2026-12-16T16:58:18.276306926Z', want: Date.UTC(2026, 11, 16, 16, 58, 18, 276) },
        { name: 'one fraction digit', text: '2026-12-16T16:58:18.5Z', want: Date.UTC(2026, 11, 16, 16, 58, 18, 500) },
        { name: 'positive offset', text: '2026-12-16T17:59:00.654881861+01:00', want: Date.UTC(2026, 11, 16, 16, 59, 0, 654) },
        { name: 'negative offset', text: '2026-12-16T11:28:00-05:30', want: Date.UTC(2026, 11, 16, 16, 58, 0) },
        { name: 'offset crossing midnight', text: '2027-01-01T00:30:00+01:00', want: Date.UTC(2026, 11, 31, 23, 30, 0) },
        { name: 'year below 100 is not 19xx', text: '0050-01-01T00:00:00Z', want: -60589296000000 },
        { name: 'zero time means never', text: '0001-01-01T00:00:00Z', want: null },
        { name: 'no zone', text: '2026-12-16T16:58:18', want: null },
        { name: 'not a time', text: 'yesterday', want: null },
        { name: 'missing', text: undefined, want: null },
      ],
      ({ text, want }) => assert.equal(parseTime(text), want),
    );
  });

  describe('formatTimestamp and formatAge', () => {
    const now = Date.UTC(2026, 11, 16, 17, 0, 0);
    cases(
      [
        { name: 'timestamp in UTC', got: () => formatTimestamp('2026-12-16T17:59:00.654881861+01:00', { utc: true }), want: '2026-12-16 16:59:00Z' },
        { name: 'timestamp never set', got: () => formatTimestamp('0001-01-01T00:00:00Z'), want: '\u2013' },
        { name: 'local timestamp has the same shape', got: () => /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/.test(formatTimestamp('2026-12-16T16:58:18Z')), want: true },
        { name: 'age', got: () => formatAge('2026-12-16T16:58:30Z', now), want: '1m 30s ago' },
        { name: 'age a little in the future is now', got: () => formatAge('2026-12-16T17:00:00.9Z', now), want: '0s ago' },
        { name: 'age without a clock', got: () => formatAge('2026-12-16T16:58:30Z', NaN), want: '\u2013' },
        { name: 'relay clock from the stats', got: () => relayNow(stats({ uptime_seconds: 12, started_at: '2026-12-16T17:58:18+01:00' })), want: Date.UTC(2026, 11, 16, 16, 58, 30) },
        { name: 'relay clock unknown', got: () => relayNow(stats({ started_at: '0001-01-01T00:00:00Z' })), want: NaN },
      ],
      ({ got, want }) => assert.equal(got(), want),
    );
  });
});

describe('displayId', () => {
  cases(
    [
      { name: 'hex ID as is', id: 'a1b2c3d4', want: 'a1b2c3d4' },
      { name: 'printable punctuation as is', id: 'node-c!!', want: 'node-c!!' },
      { name: 'space as is', id: 'ab cd ef', want: 'ab cd ef' },
      { name: 'markup stays text', id: '<script>alert(1)</script>', want: '<script>alert(1)</script>' },
      { name: 'control bytes', id: '\x00\x01\x1f\t\n', want: '\\x00\\x01\\x1f\\x09\\x0a' },
      { name: 'DEL', id: 'ab\x7f', want: 'ab\\x7f' },
      { name: 'backslash doubled, so it cannot pass for an escape', id: 'a\\x41', want: 'a\\\\x41' },
      { name: 'Latin-1 letter', id: 'caf\u00e9', want: 'caf\\u{e9}' },
      { name: 'C1 control', id: '\u0080', want: '\\u{80}' },
      { name: 'replacement character for invalid UTF-8', id: '\ufffd\ufffd', want: '\\u{fffd}\\u{fffd}' },
      { name: 'astral code point is one escape, not two', id: '\u{1f600}', want: '\\u{1f600}' },
      { name: 'lone surrogate', id: 'x\ud800', want: 'x\\u{d800}' },
      { name: 'bidirectional override cannot reorder the text', id: '\u202eabc', want: '\\u{202e}abc' },
    ],
    ({ id, want }) => assert.equal(displayId(id), want),
  );
});

describe('node rows', () => {
  const nodes = [
    node('node-c!!', { remote_addr: '127.0.0.1:51502', bytes_recv: 10, bytes_sent: 300, connected_at: '2026-12-16T16:58:29Z' }),
    node('a1b2c3d4', { remote_addr: '127.0.0.1:51488', bytes_recv: 300, bytes_sent: 10, connected_at: '2026-12-16T16:58:28Z' }),
    node('0000beef', { remote_addr: '[::1]:40000', bytes_recv: 300, bytes_sent: 0, connected_at: '2026-12-16T16:58:30Z', mesh_id: 'own-mesh' }),
    node('x\x01yz', { remote_addr: '10.0.0.9:1', bytes_recv: 0, bytes_sent: 0, connected_at: '0001-01-01T00:00:00Z' }),
  ];
  const segments = [{ mesh_id: 'mesh-alpha', node_ids: ['node-c!!', 'a1b2c3d4', '0000beef', 'x\x01yz'], count: 4 }];
  const rates = new Map([['node-c!!', 5], ['a1b2c3d4', 50], ['0000beef', null]]);
  const rows = nodeRows(nodes, rates, segments);
  const ids = (rs) => rs.map((r) => r.id);

  test('a node without a mesh ID takes its segment\'s', () => {
    assert.deepEqual(rows.map((r) => r.mesh), ['mesh-alpha', 'mesh-alpha', 'own-mesh', 'mesh-alpha']);
  });

  describe('sortRows', () => {
    cases(
      [
        { name: 'ID ascending, byte order', key: 'id', desc: false, want: ['0000beef', 'a1b2c3d4', 'node-c!!', 'x\x01yz'] },
        { name: 'ID descending', key: 'id', desc: true, want: ['x\x01yz', 'node-c!!', 'a1b2c3d4', '0000beef'] },
        { name: 'address as text', key: 'addr', desc: false, want: ['10.0.0.9:1', '127.0.0.1:51488', '127.0.0.1:51502', '[::1]:40000'].map((a) => nodes.find((n) => n.remote_addr === a).node_id) },
        { name: 'numbers as numbers, ties by ID', key: 'bytes-recv', desc: false, want: ['x\x01yz', 'node-c!!', '0000beef', 'a1b2c3d4'] },
        { name: 'descending keeps ties by ID ascending', key: 'bytes-recv', desc: true, want: ['0000beef', 'a1b2c3d4', 'node-c!!', 'x\x01yz'] },
        { name: 'numbers, not text: 300 above 10', key: 'bytes-sent', desc: true, want: ['node-c!!', 'a1b2c3d4', '0000beef', 'x\x01yz'] },
        { name: 'missing rates last ascending', key: 'rate', desc: false, want: ['node-c!!', 'a1b2c3d4', '0000beef', 'x\x01yz'] },
        { name: 'missing rates last descending', key: 'rate', desc: true, want: ['a1b2c3d4', 'node-c!!', '0000beef', 'x\x01yz'] },
        { name: 'times as instants, never-set last', key: 'since', desc: true, want: ['0000beef', 'node-c!!', 'a1b2c3d4', 'x\x01yz'] },
      ],
      ({ key, desc, want }) => assert.deepEqual(ids(sortRows(rows, key, desc)), want),
    );
    test('sorts a copy', () => {
      const before = ids(rows);
      sortRows(rows, 'id', true);
      assert.deepEqual(ids(rows), before);
    });
  });

  describe('filterRows', () => {
    cases(
      [
        { name: 'empty filter keeps all', q: '', want: ['node-c!!', 'a1b2c3d4', '0000beef', 'x\x01yz'] },
        { name: 'blank filter keeps all', q: '   ', want: ['node-c!!', 'a1b2c3d4', '0000beef', 'x\x01yz'] },
        { name: 'ID substring', q: 'beef', want: ['0000beef'] },
        { name: 'ID, any case', q: 'A1B2', want: ['a1b2c3d4'] },
        { name: 'address', q: '127.0.0.1:5150', want: ['node-c!!'] },
        { name: 'IPv6 address', q: '[::1]', want: ['0000beef'] },
        { name: 'mesh', q: 'ALPHA', want: ['node-c!!', 'a1b2c3d4', 'x\x01yz'] },
        { name: 'escaped form as shown', q: '\\x01', want: ['x\x01yz'] },
        { name: 'nothing matches', q: 'zzz', want: [] },
      ],
      ({ q, want }) => assert.deepEqual(ids(filterRows(rows, q)), want),
    );
  });
});

describe('charts', () => {
  describe('niceMax', () => {
    cases(
      [
        { name: 'zero gets a scale', v: 0, want: 1 },
        { name: 'negative gets a scale', v: -5, want: 1 },
        { name: 'not a number gets a scale', v: NaN, want: 1 },
        { name: 'exact power of ten', v: 1, want: 1 },
        { name: 'up to 2', v: 1.5, want: 2 },
        { name: 'up to 5', v: 3, want: 5 },
        { name: 'up to 10', v: 7, want: 10 },
        { name: 'fraction not pushed up by rounding', v: 0.2, want: 0.2 },
        { name: 'fraction', v: 0.3, want: 0.5 },
        { name: 'bytes', v: 1024, want: 2000 },
        { name: 'large', v: 3.2e9, want: 5e9 },
      ],
      ({ v, want }) => assert.equal(niceMax(v), want),
    );
  });

  describe('chartPath', () => {
    // One pixel per second, so a poll step is 2 px.
    const box = { width: 600, height: 100, end: HISTORY_MS, windowMs: HISTORY_MS, max: 10 };
    const series = (...vs) => vs.map((v, i) => ({ t: HISTORY_MS - (vs.length - 1 - i) * POLL_MS, v }));
    cases(
      [
        { name: 'empty series draws nothing', points: [], want: '' },
        { name: 'only missing values draw nothing', points: series(null, null), want: '' },
        { name: 'one sample is a dot at the right edge', points: series(5), want: 'M600,50L600,50' },
        { name: 'flat series is level', points: series(5, 5, 5), want: 'M596,50L598,50L600,50' },
        { name: 'flat zero sits on the bottom', points: series(0, 0), want: 'M598,100L600,100' },
        { name: 'scale: max at the top, above max clamped', points: series(10, 20), want: 'M598,0L600,0' },
        { name: 'window start is the left edge', points: [{ t: 0, v: 0 }], want: 'M0,100L0,100' },
        { name: 'a missing value breaks the line', points: series(1, null, 3, 4), want: 'M594,90L594,90M598,70L600,60' },
        {
          name: 'a round at the slowest retry keeps the line',
          points: [{ t: HISTORY_MS - MAX_RETRY_MS, v: 1 }, { t: HISTORY_MS, v: 2 }],
          want: 'M590,90L600,80',
        },
        {
          name: 'a pause longer than the gap breaks the line',
          points: [{ t: HISTORY_MS - 60_000, v: 1 }, { t: HISTORY_MS - 58_000, v: 1 }, { t: HISTORY_MS, v: 2 }],
          want: 'M540,90L542,90M600,80L600,80',
        },
      ],
      ({ points, want }) => assert.equal(chartPath(points, 'v', box), want),
    );
  });
});

describe('parseGauge', () => {
  const help = '# HELP vrx_relay_max_nodes The registration limit.\n# TYPE vrx_relay_max_nodes gauge\n';
  cases(
    [
      { name: 'present', text: `${help}vrx_relay_max_nodes 500\n`, want: 500 },
      { name: 'absent', text: 'vrx_relay_connected_nodes 4\n', want: null },
      { name: 'empty text', text: '', want: null },
      { name: 'only in comments', text: '# vrx_relay_max_nodes 7\n# HELP vrx_relay_max_nodes 8\n', want: null },
      { name: 'longer name with the same prefix does not match', text: 'vrx_relay_max_nodes_total 7\n', want: null },
      { name: 'the real one after a longer name', text: 'vrx_relay_max_nodes_total 7\nvrx_relay_max_nodes 500\n', want: 500 },
      { name: 'shorter name does not match', text: 'vrx_relay_max 9\n', want: null },
      { name: 'with labels', text: 'vrx_relay_max_nodes{relay="a"} 250\n', want: 250 },
      { name: 'with a timestamp', text: 'vrx_relay_max_nodes 500 1797440908000\n', want: 500 },
      { name: 'CRLF line ends', text: `${help.replaceAll('\n', '\r\n')}vrx_relay_max_nodes 500\r\n`, want: 500 },
      { name: 'exponent form', text: 'vrx_relay_max_nodes 5e2\n', want: 500 },
      { name: 'not a number is skipped', text: 'vrx_relay_max_nodes lots\n', want: null },
      { name: 'name without a value', text: 'vrx_relay_max_nodes\n', want: null },
    ],
    ({ text, want }) => assert.equal(parseGauge(text, 'vrx_relay_max_nodes'), want),
  );
});

describe('answers, retries and tokens', () => {
  cases(
    [
      { name: '200', got: () => answerKind(200), want: 'ok' },
      { name: '401: token refused', got: () => answerKind(401), want: 'token' },
      { name: '403: role too low', got: () => answerKind(403), want: 'forbidden' },
      { name: '404', got: () => answerKind(404), want: 'unexpected' },
      { name: '500', got: () => answerKind(500), want: 'unreachable' },
      { name: '503', got: () => answerKind(503), want: 'unreachable' },
      { name: 'retry while well', got: () => retryDelay(0), want: POLL_MS },
      { name: 'first retry at the usual pace', got: () => retryDelay(1), want: POLL_MS },
      { name: 'second retry', got: () => retryDelay(2), want: 4000 },
      { name: 'third retry', got: () => retryDelay(3), want: 8000 },
      { name: 'retries level off at 10 s', got: () => retryDelay(4), want: 10000 },
      { name: 'after very many failures', got: () => retryDelay(1000), want: 10000 },
      { name: 'hex token', got: () => tokenProblem('a'.repeat(64)), want: null },
      { name: 'empty token', got: () => tokenProblem(''), want: 'Enter the API token.' },
      { name: 'token beyond Latin-1', got: () => tokenProblem('tok\u20acen') !== null, want: true },
      { name: 'token with a control byte', got: () => tokenProblem('tok\x01en') !== null, want: true },
    ],
    ({ got, want }) => assert.equal(got(), want),
  );
});
