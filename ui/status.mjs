// The status page's logic, kept free of the DOM so that Node can test it as it is.
//
// Times are milliseconds of the browser's clock unless a name says otherwise. The relay's own
// clock only appears in its RFC 3339 strings, which parseTime turns into milliseconds.

export const POLL_MS = 2000;
export const MAX_RETRY_MS = 10000;
export const HISTORY_MS = 10 * 60 * 1000;
// One sample per poll over the window, plus the one that opens it.
export const HISTORY_MAX = HISTORY_MS / POLL_MS + 1;

// ---- rates ----------------------------------------------------------------------------------

const TOTAL_KEYS = ['bytesRecv', 'bytesSent', 'framesRecv', 'framesSent'];

// One reading of the relay totals. started_at names the process: a different value means the
// relay restarted, even when its new counters have already climbed past the old ones.
export function totalsSample(stats, t) {
  return {
    t,
    startedAt: stats.started_at,
    bytesRecv: stats.total_bytes_recv,
    bytesSent: stats.total_bytes_sent,
    framesRecv: stats.total_frames_recv,
    framesSent: stats.total_frames_sent,
  };
}

// Per-second rate of one counter between two readings, or null when there is no honest answer:
// no earlier reading, no time between them, or a counter that went backwards (a restart).
export function counterRate(before, after, elapsedMs) {
  if (!Number.isFinite(before) || !Number.isFinite(after)) return null;
  if (!(elapsedMs > 0) || after < before) return null;
  return ((after - before) * 1000) / elapsedMs;
}

// Rates of all four totals; every member is null when the two samples cannot be compared.
export function totalsRates(prev, cur) {
  const out = {};
  const comparable = prev && cur && prev.startedAt === cur.startedAt;
  for (const k of TOTAL_KEYS) {
    out[k] = comparable ? counterRate(prev[k], cur[k], cur.t - prev.t) : null;
  }
  return out;
}

// Appends a point and drops what fell out of the window (measured from the newest point) or
// beyond the count, so that a long-open page keeps a fixed amount of data.
export function appendHistory(history, point, windowMs = HISTORY_MS, max = HISTORY_MAX) {
  const next = history.concat([point]).filter((p) => point.t - p.t <= windowMs);
  return next.length > max ? next.slice(next.length - max) : next;
}

// Receive rate of each node between two node lists, keyed by node_id. A node counts only if it
// is the same connection in both (same connected_at): a node that reconnected under the same ID
// starts its counters at zero again.
export function nodeRates(prevNodes, prevT, curNodes, curT) {
  const before = new Map();
  for (const n of prevNodes ?? []) before.set(n.node_id, n);
  const rates = new Map();
  for (const n of curNodes) {
    const p = before.get(n.node_id);
    const same = p && p.connected_at === n.connected_at;
    rates.set(n.node_id, same ? counterRate(p.bytes_recv, n.bytes_recv, curT - prevT) : null);
  }
  return rates;
}

// ---- formatting -----------------------------------------------------------------------------

const DASH = '\u2013';
const UNITS = ['B', 'KiB', 'MiB', 'GiB', 'TiB', 'PiB', 'EiB'];

export function formatBytes(n) {
  if (!Number.isFinite(n) || n < 0) return DASH;
  if (n < 1024) return `${Math.round(n)} B`;
  let v = n;
  let i = 0;
  // Step up already at 1023.5, or the rounding below would print "1024 KiB".
  while (v >= 1023.5 && i < UNITS.length - 1) {
    v /= 1024;
    i += 1;
  }
  const digits = v < 10 ? 2 : v < 100 ? 1 : 0;
  return `${v.toFixed(digits)} ${UNITS[i]}`;
}

export function formatByteRate(n) {
  return n === null || n === undefined || !Number.isFinite(n) ? DASH : `${formatBytes(n)}/s`;
}

// Counters arrive as JSON numbers; grouping by hand keeps the output the same in every locale.
export function formatCount(n) {
  if (!Number.isFinite(n)) return DASH;
  return String(Math.round(n)).replace(/\B(?=(\d{3})+(?!\d))/g, ',');
}

export function formatFrameRate(n) {
  if (n === null || n === undefined || !Number.isFinite(n) || n < 0) return DASH;
  return `${n < 10 ? n.toFixed(1) : formatCount(n)} frames/s`;
}

// The two largest units are enough to read at a glance: "3d 4h", "5m 2s".
export function formatDuration(seconds) {
  if (!Number.isFinite(seconds) || seconds < 0) return DASH;
  let s = Math.floor(seconds);
  const parts = [];
  for (const [unit, size] of [['d', 86400], ['h', 3600], ['m', 60], ['s', 1]]) {
    if (s >= size || parts.length > 0 || unit === 's') {
      parts.push(`${Math.floor(s / size)}${unit}`);
      s %= size;
    }
    if (parts.length === 2) break;
  }
  return parts.join(' ');
}

// The relay writes RFC 3339 with up to nine fraction digits and an offset; Date.parse is not
// required to take nine digits, so the fields are read by hand. The zero time (year 1) means
// "never set" and gives null, like anything unreadable.
const RFC3339 = /^(\d{4})-(\d{2})-(\d{2})[Tt ](\d{2}):(\d{2}):(\d{2})(?:\.(\d+))?(?:([Zz])|([+-])(\d{2}):(\d{2}))$/;

export function parseTime(text) {
  const m = typeof text === 'string' ? RFC3339.exec(text) : null;
  if (!m || Number(m[1]) <= 1) return null;
  const ms = m[7] ? Number(m[7].slice(0, 3).padEnd(3, '0')) : 0;
  // setUTCFullYear, unlike Date.UTC, does not read years below 100 as 19xx.
  const d = new Date(0);
  d.setUTCFullYear(+m[1], +m[2] - 1, +m[3]);
  d.setUTCHours(+m[4], +m[5], +m[6], ms);
  let t = d.getTime();
  if (!m[8]) t -= (m[9] === '-' ? -1 : 1) * (Number(m[10]) * 60 + Number(m[11])) * 60000;
  return Number.isFinite(t) ? t : null;
}

const pad2 = (n) => String(n).padStart(2, '0');

// "2026-12-16 17:58:30" in the browser's zone, or in UTC with a Z when utc is set.
export function formatTimestamp(text, { utc = false } = {}) {
  const t = parseTime(text);
  if (t === null) return DASH;
  const d = new Date(t);
  const f = utc
    ? [d.getUTCFullYear(), d.getUTCMonth() + 1, d.getUTCDate(), d.getUTCHours(), d.getUTCMinutes(), d.getUTCSeconds()]
    : [d.getFullYear(), d.getMonth() + 1, d.getDate(), d.getHours(), d.getMinutes(), d.getSeconds()];
  return `${f[0]}-${pad2(f[1])}-${pad2(f[2])} ${pad2(f[3])}:${pad2(f[4])}:${pad2(f[5])}${utc ? 'Z' : ''}`;
}

// How long ago, by the relay's clock (nowMs comes from the relay too), so that a browser whose
// clock is off shows no node seen "in the future". Up to a second of rounding is clamped away.
export function formatAge(text, nowMs) {
  const t = parseTime(text);
  if (t === null || !Number.isFinite(nowMs)) return DASH;
  return `${formatDuration(Math.max(0, (nowMs - t) / 1000))} ago`;
}

// The relay's clock now, as far as the stats tell: its start plus the whole seconds since.
export function relayNow(stats) {
  const start = parseTime(stats?.started_at);
  return start === null || !Number.isFinite(stats.uptime_seconds) ? NaN : start + stats.uptime_seconds * 1000;
}

// ---- node IDs -------------------------------------------------------------------------------

// Node IDs are any 8 bytes, so one may hold control characters, or look like markup or like an
// escape. Printable ASCII stays as it is except the backslash, which is doubled so that a
// literal "\x41" and an escaped byte cannot be confused. Control bytes and DEL read as \xNN,
// other code points (including U+FFFD, which the relay puts for invalid UTF-8) as \u{...}.
export function displayId(id) {
  let out = '';
  for (const ch of String(id)) {
    const c = ch.codePointAt(0);
    if (c === 0x5c) out += '\\\\';
    else if (c >= 0x20 && c < 0x7f) out += ch;
    else if (c < 0x80) out += `\\x${c.toString(16).padStart(2, '0')}`;
    else out += `\\u{${c.toString(16)}}`;
  }
  return out;
}

// ---- node table -----------------------------------------------------------------------------

// The table's columns, in order; the keys are also the cells' data-col attributes.
export const COLUMNS = [
  { key: 'id', label: 'Node ID', numeric: false },
  { key: 'addr', label: 'Address', numeric: false },
  { key: 'mesh', label: 'Mesh', numeric: false },
  { key: 'since', label: 'Connected since', numeric: true },
  { key: 'seen', label: 'Last seen', numeric: true },
  { key: 'bytes-recv', label: 'Bytes in', numeric: true },
  { key: 'bytes-sent', label: 'Bytes out', numeric: true },
  { key: 'frames-recv', label: 'Frames in', numeric: true },
  { key: 'frames-sent', label: 'Frames out', numeric: true },
  { key: 'rate', label: 'Receive rate', numeric: true },
];

// Rows hold the values to sort by; how they read is the page's business. A node brings no mesh
// ID of its own, so its segment's ID stands in for it.
export function nodeRows(nodes, rates, segments) {
  const meshOf = new Map();
  for (const s of segments ?? []) for (const id of s.node_ids ?? []) meshOf.set(id, s.mesh_id);
  return nodes.map((n) => ({
    node: n,
    id: n.node_id,
    addr: n.remote_addr,
    mesh: n.mesh_id || meshOf.get(n.node_id) || '',
    since: parseTime(n.connected_at),
    seen: parseTime(n.last_seen),
    'bytes-recv': n.bytes_recv,
    'bytes-sent': n.bytes_sent,
    'frames-recv': n.frames_recv,
    'frames-sent': n.frames_sent,
    rate: rates?.get(n.node_id) ?? null,
  }));
}

// Plain code-unit order for text: the same everywhere and byte order for the ASCII IDs.
function compareValues(a, b) {
  if (typeof a === 'number' && typeof b === 'number') return a - b;
  return a < b ? -1 : a > b ? 1 : 0;
}

// Sorts a copy. Missing values (no rate yet, unreadable times) go last in either direction, and
// ties fall back to the ID so that rows do not swap places between polls, whose node lists come
// in no defined order.
export function sortRows(rows, key, descending = false) {
  const missing = (v) => v === null || v === undefined || (typeof v === 'number' && Number.isNaN(v));
  return rows.slice().sort((x, y) => {
    const a = x[key];
    const b = y[key];
    if (missing(a) || missing(b)) {
      if (missing(a) && missing(b)) return compareValues(x.id, y.id);
      return missing(a) ? 1 : -1;
    }
    const c = compareValues(a, b);
    if (c !== 0) return descending ? -c : c;
    return compareValues(x.id, y.id);
  });
}

// Case-insensitive substring match on the ID (as stored and as shown), address and mesh.
export function filterRows(rows, text) {
  const q = text.trim().toLowerCase();
  if (!q) return rows;
  return rows.filter((r) =>
    [r.id, displayId(r.id), r.addr, r.mesh].some((v) => String(v ?? '').toLowerCase().includes(q)),
  );
}

// ---- charts ---------------------------------------------------------------------------------

// The top of a chart's scale: the smallest 1, 2 or 5 times a power of ten at or above the
// largest value, so that the axis label is a round number. An all-zero series still gets 1.
export function niceMax(value) {
  if (!(value > 0) || !Number.isFinite(value)) return 1;
  const p = 10 ** Math.floor(Math.log10(value));
  for (const m of [1, 2, 5, 10]) if (m * p >= value * (1 - 1e-9)) return m * p;
  return 10 * p;
}

// The path of one series as SVG path data in a width x height box: time runs from end-windowMs
// at the left to end at the right, the value from 0 at the bottom to max at the top. A missing
// value, or a pause between samples longer than the slowest retry (the relay was out of reach
// for several rounds, or the browser paused a background tab), breaks the line instead of
// drawing a slope across what was never seen. A lone point becomes a zero-length segment, which
// round line caps show as a dot.
export function chartPath(points, key, { width, height, end, windowMs = HISTORY_MS, max, gapMs = MAX_RETRY_MS + POLL_MS }) {
  const round = (v) => Math.round(v * 10) / 10;
  const parts = [];
  let run = [];
  let lastT = -Infinity;
  const flush = () => {
    if (run.length === 1) run.push(run[0]);
    if (run.length) parts.push(`M${run.join('L')}`);
    run = [];
  };
  for (const p of points) {
    const v = p[key];
    if (v === null || v === undefined || !Number.isFinite(v) || p.t - lastT > gapMs) flush();
    lastT = p.t;
    if (v === null || v === undefined || !Number.isFinite(v)) continue;
    const x = round(width - ((end - p.t) / windowMs) * width);
    const y = round(height - (Math.min(Math.max(v, 0), max) / max) * height);
    run.push(`${x},${y}`);
  }
  flush();
  return parts.join('');
}

// ---- metrics and answers --------------------------------------------------------------------

// The value of one sample of the family `name` in Prometheus text, or null when it is absent.
// The name must end where the sample's name does, so vrx_relay_max_nodes never matches
// vrx_relay_max_nodes_total.
export function parseGauge(text, name) {
  for (const raw of text.split('\n')) {
    const line = raw.trim();
    if (line === '' || line.startsWith('#') || !line.startsWith(name)) continue;
    const rest = line.slice(name.length);
    const m = /^(?:\{[^}]*\})?[ \t]+(\S+)/.exec(rest);
    if (!m) continue;
    const v = m[1] === '+Inf' ? Infinity : m[1] === '-Inf' ? -Infinity : Number(m[1]);
    if (!Number.isNaN(v) || m[1] === 'NaN') return v;
  }
  return null;
}

// What the page does with an answer's status code.
export function answerKind(status) {
  if (status >= 200 && status < 300) return 'ok';
  if (status === 401) return 'token';
  if (status === 403) return 'forbidden';
  if (status >= 500) return 'unreachable';
  return 'unexpected';
}

// Wait before the next round: the poll interval while all is well and after a single failed
// round (one lost answer is common), then doubling up to MAX_RETRY_MS, so that a relay that is
// down is asked gently but found again soon.
export function retryDelay(failures) {
  if (failures <= 1) return POLL_MS;
  return Math.min(MAX_RETRY_MS, POLL_MS * 2 ** Math.min(failures - 1, 10));
}

// Why a token cannot be used, or null. An HTTP field value holds only tabs, spaces, visible
// ASCII and bytes from 0x80; fetch rejects characters above U+00FF outright and would report
// that as a network failure, so the form says it instead.
export function tokenProblem(token) {
  if (token === '') return 'Enter the API token.';
  if (/[^\x20-\x7e\x80-\xff\t]/.test(token)) return 'The token holds characters that cannot be sent in an HTTP header.';
  return null;
}
