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

// The table's columns, in order; the keys are also the cells' data-col attributes. The figures
// come right after the ID, so that a narrow screen shows them first; the address and times,
// which an operator looks up rather than watches, come last.
export const COLUMNS = [
  { key: 'id', label: 'Node ID', numeric: false },
  { key: 'rate', label: 'Receive rate', numeric: true },
  { key: 'bytes-recv', label: 'Bytes in', numeric: true },
  { key: 'bytes-sent', label: 'Bytes out', numeric: true },
  { key: 'frames-recv', label: 'Frames in', numeric: true },
  { key: 'frames-sent', label: 'Frames out', numeric: true },
  { key: 'seen', label: 'Last seen', numeric: true },
  { key: 'since', label: 'Connected since', numeric: true },
  { key: 'addr', label: 'Address', numeric: false },
  { key: 'mesh', label: 'Mesh', numeric: false },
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

// ---- the relay's history --------------------------------------------------------------------

// The relay samples its figures every STEP_MS and keeps an hour of them; rates are taken over
// one step, so they are averages over 10 s however often the page asks.
export const STEP_MS = 10000;
export const HOUR_MS = 60 * 60 * 1000;
// The narrowest window a chart spans, so that a relay's first step is not the whole width.
export const MIN_WINDOW_MS = 60 * 1000;

// How the history's refusal reasons and disconnect causes read, in the order they are shown.
export const REFUSALS = [
  ['full', 'relay full'],
  ['duplicate_id', 'ID in use'],
  ['too_short', 'handshake too short'],
  ['timed_out', 'handshake timed out'],
  ['read_error', 'read error'],
];
export const DISCONNECTS = [
  ['end_of_stream', 'closed by node'],
  ['stale', 'silent too long'],
  ['read_error', 'read error'],
  ['shutdown', 'relay stopping'],
  ['kicked', 'disconnected by an operator'],
];

const perSecond = (delta, ms) => (Number.isFinite(delta) && ms > 0 ? (delta * 1000) / ms : null);

// One chart point per step of the history endpoint: t is the step's end by the relay's clock,
// rates are per second over the step. Steps the page cannot read are left out.
export function historyPoints(body) {
  const out = [];
  for (const s of body?.steps ?? []) {
    const t = parseTime(s.at);
    if (t === null) continue;
    const ms = s.elapsed_ms;
    out.push({
      t,
      ms,
      bytesRecv: perSecond(s.bytes_recv, ms),
      bytesSent: perSecond(s.bytes_sent, ms),
      framesRecv: perSecond(s.frames_recv, ms),
      framesSent: perSecond(s.frames_sent, ms),
      nodes: s.connected_nodes,
      // CPU time per wall time: 1 is one CPU kept busy.
      cpu: s.cpu_ms === null || s.cpu_ms === undefined ? null : perSecond(s.cpu_ms, ms) / 1000,
    });
  }
  return out;
}

// The span a chart shows: from the start of the first step (no earlier than an hour before the
// newest) to the newest, and at least MIN_WINDOW_MS, so that a young relay's chart is filled
// and an old one's shows the whole hour.
export function chartWindow(points, { maxMs = HOUR_MS, minMs = MIN_WINDOW_MS } = {}) {
  if (!points.length) return { end: 0, windowMs: minMs };
  const end = points.at(-1).t;
  const start = points[0].t - (points[0].ms ?? 0);
  return { end, windowMs: Math.min(maxMs, Math.max(minMs, end - start)) };
}

// niceMax in the unit the value is written in, so that a byte rate's scale reads "50 KiB/s"
// rather than "48.8 KiB/s".
export function niceByteMax(value) {
  let unit = 1;
  while (value / unit >= 1023.5 && unit < 1024 ** 6) unit *= 1024;
  return niceMax(value / unit) * unit;
}

// The labels of a chart's value axis, top to bottom.
export function axisLabels(max, format) {
  return [max, max / 2, 0].map((v) => format(v));
}

// Minutes back from the newest point at the left edge, the middle and the right edge.
export function timeLabels(windowMs) {
  const minutes = windowMs / 60000;
  const at = (m) => (m === 0 ? 'now' : `\u2212${Number.isInteger(m) ? m : m.toFixed(1)} min`);
  return [at(minutes), at(minutes / 2), at(0)];
}

// Sums of a keyed counter object ("refused", "disconnects") over the steps, per key.
export function sumCounts(steps, member, keys) {
  const out = Object.fromEntries(keys.map((k) => [k, 0]));
  for (const s of steps ?? []) {
    for (const k of keys) {
      const v = s?.[member]?.[k];
      if (Number.isFinite(v)) out[k] += v;
    }
  }
  return out;
}

// What the process card shows, from the newest step and the limits: CPU as a share of the CPUs
// the process may use, descriptors against their limit, and the API's error share over the
// whole history.
export function processFigures(body) {
  const steps = body?.steps ?? [];
  const last = steps.at(-1);
  const limits = body?.limits ?? {};
  const cpus = Number.isFinite(limits.cpus) && limits.cpus > 0 ? limits.cpus : null;
  const busy = last && Number.isFinite(last.cpu_ms) && last.elapsed_ms > 0 ? last.cpu_ms / last.elapsed_ms : null;
  let requests = 0;
  let errors = 0;
  for (const s of steps) {
    requests += s.api_requests ?? 0;
    errors += (s.api_client_errors ?? 0) + (s.api_server_errors ?? 0);
  }
  return {
    rss: last?.resident_bytes ?? null,
    cpuBusy: busy,
    cpus,
    cpuShare: busy !== null && cpus ? busy / cpus : null,
    fds: last?.open_fds ?? null,
    maxFds: Number.isFinite(limits.max_fds) ? limits.max_fds : null,
    maxNodes: Number.isFinite(limits.max_nodes) ? limits.max_nodes : null,
    requests,
    errors,
    errorShare: requests > 0 ? errors / requests : null,
    serverErrors: steps.reduce((n, s) => n + (s.api_server_errors ?? 0), 0),
    certificateExpiry: parseTime(body?.certificate_expires_at),
  };
}

export function formatPercent(share) {
  if (share === null || share === undefined || !Number.isFinite(share)) return DASH;
  const p = share * 100;
  return `${p === 0 || p >= 10 ? Math.round(p) : p.toFixed(1)}%`;
}

// "UTC" or "UTC+01:00" for an offset east of UTC in minutes (as -Date#getTimezoneOffset gives).
export function formatZone(offsetMinutes) {
  if (!Number.isFinite(offsetMinutes) || offsetMinutes === 0) return 'UTC';
  const a = Math.abs(offsetMinutes);
  return `UTC${offsetMinutes < 0 ? '\u2212' : '+'}${pad2(Math.floor(a / 60))}:${pad2(a % 60)}`;
}

// A moment in the browser's zone with that zone named: "2026-12-16 17:58:30 UTC+01:00". The
// offset is the one in force at that moment, which a change to summer time may make differ
// from today's. `offsetOf` is there for tests.
export function formatZoned(ms, { dateToo = true, offsetOf = (t) => -new Date(t).getTimezoneOffset() } = {}) {
  if (ms === null || !Number.isFinite(ms)) return DASH;
  const offset = offsetOf(ms);
  const d = new Date(ms + offset * 60000);
  const date = `${d.getUTCFullYear()}-${pad2(d.getUTCMonth() + 1)}-${pad2(d.getUTCDate())} `;
  const time = `${pad2(d.getUTCHours())}:${pad2(d.getUTCMinutes())}:${pad2(d.getUTCSeconds())}`;
  return `${dateToo ? date : ''}${time} ${formatZone(offset)}`;
}

// How far off the certificate's end is, in days: "in 364 days", "in 5 h", "expired 3 days ago".
export function formatExpiry(expiryMs, nowMs) {
  if (expiryMs === null || !Number.isFinite(expiryMs) || !Number.isFinite(nowMs)) return DASH;
  const left = expiryMs - nowMs;
  const span = Math.abs(left);
  const days = Math.floor(span / 86400000);
  const amount = days >= 2 ? `${days} days` : formatDuration(span / 1000);
  return left >= 0 ? `in ${amount}` : `expired ${amount} ago`;
}

// Whether the expiry needs a warning: past, or within 30 days.
export function expirySoon(expiryMs, nowMs) {
  return Number.isFinite(expiryMs) && Number.isFinite(nowMs) && expiryMs - nowMs < 30 * 86400000;
}

// ---- how full -------------------------------------------------------------------------------

// A relay at its limit refuses every further node, which is worse than nearly full.
export function fullness(connected, limit) {
  if (!Number.isFinite(connected) || !Number.isFinite(limit) || limit <= 0) return 'unknown';
  if (connected >= limit) return 'full';
  if (connected >= limit * 0.9) return 'near';
  return 'ok';
}

// ---- paging ---------------------------------------------------------------------------------

export const PAGE_SIZE = 25;

// One page of rows: page numbers start at 1 and are clamped into range, so a page that emptied
// because nodes left shows the last one that has rows.
export function pageOf(rows, page, size = PAGE_SIZE) {
  const pages = Math.max(1, Math.ceil(rows.length / size));
  const p = Math.min(Math.max(1, Math.floor(page) || 1), pages);
  const from = (p - 1) * size;
  return { rows: rows.slice(from, from + size), page: p, pages, first: rows.length ? from + 1 : 0, last: Math.min(rows.length, from + size) };
}

// The mesh column says something only when nodes are in more than one segment.
export function meshesOf(rows) {
  return new Set(rows.map((r) => r.mesh)).size;
}

// The snapshot to take a node's rate against: the oldest within the rate window, so that rates
// cover up to STEP_MS rather than one poll.
export function rateBase(snapshots, t, windowMs = STEP_MS) {
  return snapshots.find((s) => t - s.t <= windowMs && s.t < t) ?? null;
}

// ---- admin controls -------------------------------------------------------------------------

export const DRAIN_PATH = '/api/v1/admin/drain';
const NODE_PATH = '/api/v1/relay/nodes/';

// The drain endpoint is for admins alone, so its answer is also how the page learns whether the
// token may see the controls: true for a 200, false for a 403, null while nothing says (the
// relay did not answer, or gave something else).
export function adminFromAnswer(kind) {
  if (kind === 'ok') return true;
  if (kind === 'forbidden') return false;
  return null;
}

// The API names a node by 1 to 32 hexadecimal digits; a node whose ID is anything else (IDs are
// any 8 bytes) is listed but cannot be disconnected through it.
export function kickable(id) {
  return typeof id === 'string' && /^[0-9A-Fa-f]{1,32}$/.test(id);
}

// The node's path, with the ID encoded so that no byte of it can change the path's meaning.
export function nodePath(id) {
  return NODE_PATH + encodeURIComponent(id);
}

// What the relay card says about the drain, from the drain endpoint's body.
export function drainText(body) {
  if (!body || typeof body.draining !== 'boolean') return DASH;
  return body.draining ? 'Draining: new nodes are refused' : 'Not draining: new nodes are taken';
}

// What one change asked of the relay came to. `answer` is what the page's request gave:
// { kind, status, body } as answerKind sorts the status, kind 'unreachable' when no answer came.
// The text is for the page, ok says whether the change was made.
function refusal(answer, doing) {
  const role = typeof answer.body?.required_role === 'string' ? ` (needs ${answer.body.required_role})` : '';
  if (answer.kind === 'forbidden') return `This token's role may not ${doing}${role}.`;
  if (answer.kind === 'unreachable' && !Number.isFinite(answer.status)) {
    return `The relay could not be reached to ${doing}.`;
  }
  const why = typeof answer.body?.error === 'string' ? `: ${answer.body.error}` : '';
  return `The relay answered ${answer.status} when asked to ${doing}${why}.`;
}

export function kickOutcome(id, answer) {
  const shown = displayId(id);
  if (answer.kind === 'ok') return { ok: true, text: `Node ${shown} was disconnected.` };
  if (answer.status === 404) return { ok: false, text: `Node ${shown} is no longer connected.` };
  return { ok: false, text: refusal(answer, `disconnect node ${shown}`) };
}

export function drainOutcome(start, answer) {
  const doing = start ? 'start the drain' : 'end the drain';
  if (answer.kind === 'ok' && typeof answer.body?.draining === 'boolean') {
    if (answer.body.draining !== start) return { ok: false, text: `The relay did not ${doing}.` };
    return { ok: true, text: start ? 'The drain started.' : 'The drain ended.' };
  }
  if (answer.kind === 'ok') return { ok: false, text: `The relay's answer to the request to ${doing} was unreadable.` };
  return { ok: false, text: refusal(answer, doing) };
}

// A node list whose request went out before a kick was answered may still hold the node; such a
// list must not bring the row back. `kicks` maps an ID to when its kick was answered, `sentAt`
// is when the list was asked for, on the same clock.
export function withoutKicked(nodes, kicks, sentAt) {
  if (!kicks.size) return nodes;
  return nodes.filter((n) => !(kicks.get(n.node_id) > sentAt));
}
