// Unit tests of what the status page makes of the relay's history, and of its time zones,
// paging and full marking. Run with: node --test tests/ui/
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';

import {
  COLUMNS,
  DISCONNECTS,
  HOUR_MS,
  MIN_WINDOW_MS,
  PAGE_SIZE,
  REFUSALS,
  STEP_MS,
  axisLabels,
  chartWindow,
  expirySoon,
  formatByteRate,
  formatExpiry,
  formatPercent,
  formatZone,
  formatZoned,
  fullness,
  historyPoints,
  meshesOf,
  niceByteMax,
  pageOf,
  processFigures,
  rateBase,
  sumCounts,
  timeLabels,
} from '../../ui/status.mjs';

function cases(rows, check) {
  for (const row of rows) test(row.name, () => check(row));
}

const T0 = Date.UTC(2026, 11, 16, 17, 0, 0);
const iso = (ms) => new Date(ms).toISOString();
const zeros = (keys) => Object.fromEntries(keys.map(([k]) => [k, 0]));

// A step of the history endpoint ending `i` steps after T0.
const step = (i, over = {}) => ({
  api_client_errors: 0,
  api_requests: 5,
  api_server_errors: 0,
  at: iso(T0 + i * STEP_MS),
  bytes_recv: 2000,
  bytes_sent: 4000,
  connected_nodes: 20,
  cpu_ms: 500,
  disconnects: zeros(DISCONNECTS),
  elapsed_ms: STEP_MS,
  frames_recv: 10,
  frames_sent: 20,
  open_fds: 40,
  refused: zeros(REFUSALS),
  resident_bytes: 8 << 20,
  ...over,
});

describe('history', () => {
  describe('historyPoints', () => {
    test('rates are each step\'s growth over its own length', () => {
      const points = historyPoints({ steps: [step(1), step(2, { bytes_recv: 1000, elapsed_ms: 5000 })] });
      assert.deepEqual(points.map((p) => [p.t, p.bytesRecv, p.bytesSent, p.framesRecv]), [
        [T0 + STEP_MS, 200, 400, 1],
        [T0 + 2 * STEP_MS, 200, 800, 2],
      ]);
      assert.equal(points[0].cpu, 0.05);
    });
    cases(
      [
        // Nodes sending exactly 200 B/s read 200 B/s: one step is ten seconds of their bytes.
        { name: 'a steady sender reads exactly', s: step(1, { bytes_recv: 200 * 10 }), key: 'bytesRecv', want: 200 },
        { name: 'a counter that did not move is zero, not a gap', s: step(1, { bytes_recv: 0 }), key: 'bytesRecv', want: 0 },
        { name: 'a step of no length has no rate', s: step(1, { elapsed_ms: 0 }), key: 'bytesRecv', want: null },
        { name: 'CPU time unknown', s: step(1, { cpu_ms: null }), key: 'cpu', want: null },
      ],
      ({ s, key, want }) => assert.equal(historyPoints({ steps: [s] })[0][key], want),
    );
    test('unreadable steps are left out, a missing body gives nothing', () => {
      assert.equal(historyPoints({ steps: [step(1, { at: 'soon' }), step(2)] }).length, 1);
      assert.deepEqual(historyPoints(null), []);
    });
  });

  describe('chartWindow', () => {
    const points = (n) => historyPoints({ steps: Array.from({ length: n }, (_, i) => step(i + 1)) });
    cases(
      [
        { name: 'no steps', n: 0, want: MIN_WINDOW_MS },
        { name: 'a young relay fills the narrowest window', n: 3, want: MIN_WINDOW_MS },
        { name: 'ten minutes of steps span ten minutes', n: 60, want: 60 * STEP_MS },
        { name: 'twenty minutes of steps span twenty minutes', n: 120, want: 120 * STEP_MS },
        { name: 'a full ring spans the hour', n: 359, want: 359 * STEP_MS },
        { name: 'never more than the hour', n: 400, want: HOUR_MS },
      ],
      ({ n, want }) => {
        const w = chartWindow(points(n));
        assert.equal(w.windowMs, want);
        if (n) assert.equal(w.end, T0 + n * STEP_MS);
      },
    );
  });

  cases(
    [
      { name: 'bytes below a KiB scale in bytes', v: 700, want: 1000 },
      { name: 'KiB scale in KiB', v: 40 * 1024, want: 50 * 1024 },
      { name: 'just under a MiB rounds to one', v: 1023.9 * 1024, want: 1024 * 1024 },
      { name: 'MiB', v: 3.2 * 1024 * 1024, want: 5 * 1024 * 1024 },
      { name: 'nothing', v: 0, want: 1 },
    ],
    ({ v, want }) => assert.equal(niceByteMax(v), want),
  );
  test('axis labels run from the top of the scale to zero', () => {
    assert.deepEqual(axisLabels(2000, formatByteRate), ['1.95 KiB/s', '1000 B/s', '0 B/s']);
  });
  cases(
    [
      { name: 'time labels of the hour', ms: HOUR_MS, want: ['\u221260 min', '\u221230 min', 'now'] },
      { name: 'time labels of the narrowest window', ms: MIN_WINDOW_MS, want: ['\u22121 min', '\u22120.5 min', 'now'] },
      { name: 'time labels of five minutes', ms: 5 * 60000, want: ['\u22125 min', '\u22122.5 min', 'now'] },
    ],
    ({ ms, want }) => assert.deepEqual(timeLabels(ms), want),
  );

  test('refusals and disconnects are summed over the steps, per reason', () => {
    const steps = [
      step(1, { refused: { ...zeros(REFUSALS), full: 3 } }),
      step(2, { refused: { ...zeros(REFUSALS), full: 2, too_short: 1 }, disconnects: { ...zeros(DISCONNECTS), stale: 4 } }),
      step(3, { refused: { full: 'x' } }), // unreadable values count as nothing
    ];
    assert.deepEqual(sumCounts(steps, 'refused', REFUSALS.map(([k]) => k)),
      { full: 5, duplicate_id: 0, too_short: 1, timed_out: 0, read_error: 0 });
    assert.deepEqual(sumCounts(steps, 'disconnects', DISCONNECTS.map(([k]) => k)),
      { end_of_stream: 0, stale: 4, read_error: 0, shutdown: 0, kicked: 0 });
    assert.deepEqual(sumCounts(undefined, 'refused', ['full']), { full: 0 });
  });

  describe('processFigures', () => {
    const body = (over = {}) => ({
      certificate_expires_at: '2027-12-16T17:00:00Z',
      interval_ms: STEP_MS,
      limits: { cpus: 4, max_fds: 1024, max_nodes: 500 },
      steps: [step(1, { api_requests: 90, api_client_errors: 5 }), step(2, { api_requests: 10, api_server_errors: 5, cpu_ms: 2000 })],
      ...over,
    });
    test('the newest step against the limits, errors over the whole history', () => {
      const f = processFigures(body());
      assert.equal(f.cpuBusy, 0.2);
      assert.equal(f.cpuShare, 0.05);
      assert.equal(f.fds, 40);
      assert.equal(f.maxFds, 1024);
      assert.equal(f.maxNodes, 500);
      assert.equal(f.rss, 8 << 20);
      assert.equal(f.requests, 100);
      assert.equal(f.errors, 10);
      assert.equal(f.errorShare, 0.1);
      assert.equal(f.serverErrors, 5);
      assert.equal(f.certificateExpiry, Date.UTC(2027, 11, 16, 17, 0, 0));
    });
    test('unknown limits and an empty history give no shares', () => {
      const f = processFigures(body({ limits: { cpus: null, max_fds: null, max_nodes: 500 }, steps: [], certificate_expires_at: null }));
      assert.deepEqual([f.cpuShare, f.cpus, f.maxFds, f.errorShare, f.rss, f.certificateExpiry], [null, null, null, null, null, null]);
    });
  });
});

describe('zones and expiry', () => {
  const at = Date.UTC(2026, 11, 16, 16, 58, 30);
  cases(
    [
      { name: 'UTC named as such', got: () => formatZoned(at, { offsetOf: () => 0 }), want: '2026-12-16 16:58:30 UTC' },
      { name: 'east of UTC', got: () => formatZoned(at, { offsetOf: () => 60 }), want: '2026-12-16 17:58:30 UTC+01:00' },
      { name: 'west, half an hour off', got: () => formatZoned(at, { offsetOf: () => -330 }), want: '2026-12-16 11:28:30 UTC\u221205:30' },
      { name: 'across midnight', got: () => formatZoned(at, { offsetOf: () => 600 }), want: '2026-12-17 02:58:30 UTC+10:00' },
      { name: 'time only', got: () => formatZoned(at, { dateToo: false, offsetOf: () => 0 }), want: '16:58:30 UTC' },
      { name: 'the browser\'s own zone is named', got: () => /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC([+\u2212]\d\d:\d\d)?$/.test(formatZoned(at)), want: true },
      { name: 'no time', got: () => formatZoned(null), want: '\u2013' },
      { name: 'zone of zero', got: () => formatZone(0), want: 'UTC' },
      { name: 'expiry in a year', got: () => formatExpiry(at + 365 * 86400000, at), want: 'in 365 days' },
      { name: 'expiry within a day', got: () => formatExpiry(at + 5 * 3600000, at), want: 'in 5h 0m' },
      { name: 'expired', got: () => formatExpiry(at - 3 * 86400000, at), want: 'expired 3 days ago' },
      { name: 'expiry unknown', got: () => formatExpiry(null, at), want: '\u2013' },
      { name: 'a year off is not soon', got: () => expirySoon(at + 365 * 86400000, at), want: false },
      { name: 'a week off is soon', got: () => expirySoon(at + 7 * 86400000, at), want: true },
      { name: 'percent of nothing', got: () => formatPercent(0), want: '0%' },
      { name: 'small percent keeps a digit', got: () => formatPercent(0.0123), want: '1.2%' },
      { name: 'large percent is whole', got: () => formatPercent(0.456), want: '46%' },
    ],
    ({ got, want }) => assert.equal(got(), want),
  );
});

describe('full marking', () => {
  cases(
    [
      { name: 'at the limit is full', n: 500, limit: 500, want: 'full' },
      { name: 'above it (a smaller limit after a restart) too', n: 501, limit: 500, want: 'full' },
      { name: 'one short is near, not full', n: 499, limit: 500, want: 'near' },
      { name: 'nine tenths is near', n: 450, limit: 500, want: 'near' },
      { name: 'below that is fine', n: 449, limit: 500, want: 'ok' },
      { name: 'no limit known', n: 20, limit: null, want: 'unknown' },
    ],
    ({ n, limit, want }) => assert.equal(fullness(n, limit), want),
  );
});

describe('paging', () => {
  const rows = Array.from({ length: 500 }, (_, i) => ({ id: String(i).padStart(4, '0'), mesh: 'mesh-alpha' }));
  cases(
    [
      { name: 'the first page', page: 1, want: { page: 1, pages: 20, first: 1, last: 25, ids: ['0000', '0024'] } },
      { name: 'the last page', page: 20, want: { page: 20, pages: 20, first: 476, last: 500, ids: ['0475', '0499'] } },
      { name: 'beyond the end shows the last page', page: 99, want: { page: 20, pages: 20, first: 476, last: 500, ids: ['0475', '0499'] } },
      { name: 'before the start shows the first', page: 0, want: { page: 1, pages: 20, first: 1, last: 25, ids: ['0000', '0024'] } },
    ],
    ({ page, want }) => {
      const p = pageOf(rows, page);
      assert.deepEqual({ page: p.page, pages: p.pages, first: p.first, last: p.last, ids: [p.rows[0].id, p.rows.at(-1).id] }, want);
      assert.equal(p.rows.length, PAGE_SIZE);
    },
  );
  test('a short list is one page, an empty one too', () => {
    assert.deepEqual(pageOf(rows.slice(0, 20), 3), { rows: rows.slice(0, 20), page: 1, pages: 1, first: 1, last: 20 });
    assert.deepEqual(pageOf([], 1), { rows: [], page: 1, pages: 1, first: 0, last: 0 });
  });
  test('the mesh column is needed only for more than one mesh', () => {
    assert.equal(meshesOf(rows), 1);
    assert.equal(meshesOf([...rows, { id: 'x', mesh: 'mesh-beta' }]), 2);
  });
  test('the figures come right after the ID, the address near the end', () => {
    const keys = COLUMNS.map((c) => c.key);
    assert.deepEqual(keys.slice(0, 4), ['id', 'rate', 'bytes-recv', 'bytes-sent']);
    assert.ok(keys.indexOf('addr') > keys.indexOf('seen'));
  });
});

describe('rateBase', () => {
  const snaps = [0, 2000, 4000, 6000, 8000, 10000, 12000].map((t) => ({ t }));
  cases(
    [
      { name: 'the oldest snapshot within one step', t: 12000, want: 2000 },
      { name: 'exactly one step back counts', t: 10000, want: 0 },
      { name: 'early on, the oldest there is', t: 4000, want: 0 },
      { name: 'nothing before the first', t: 0, want: null },
    ],
    ({ t, want }) => assert.equal(rateBase(snaps, t)?.t ?? null, want),
  );
});
