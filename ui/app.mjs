// The status page's DOM side: token form, polling, and drawing what the relay answers.
//
// Element ids a browser test can rely on:
//   token-form, token-input, token-message   the token form and what it has to say
//   token-forget                             drops the stored token
//   unreachable                              banner while the relay does not answer (or answers 5xx)
//   forbidden, problem                       banners for 403 and for other unexpected answers
//   dashboard                                everything below; hidden while the form shows
//   relay-id, relay-version, relay-uptime, relay-started, relay-running
//   nodes-connected, nodes-limit (empty when the metrics give no limit), nodes-meter
//   rate-recv-bytes, rate-recv-frames, rate-send-bytes, rate-send-frames
//   chart-recv, chart-send                   <svg>s; their path.line gets a new `d` per sample
//   chart-recv-max, chart-send-max           the top of each chart's scale
//   node-filter, node-count
//   nodes-table  rows tr[data-node-id] (the raw ID), cells td[data-col] with the COLUMNS keys of
//                status.mjs: id addr mesh since seen bytes-recv bytes-sent frames-recv
//                frames-sent rate; header cells th[data-col] hold the sort buttons
//   segments     one section[data-mesh-id] per segment, members li[data-node-id]
//
// Everything that comes from the relay goes into the page as text (textContent, attributes),
// never as markup: node IDs are arbitrary bytes chosen by whoever connects to the mesh port.

import {
  COLUMNS, HISTORY_MS, answerKind, appendHistory, chartPath, displayId, filterRows, formatAge,
  formatByteRate, formatBytes, formatCount, formatDuration, formatFrameRate, formatTimestamp,
  niceMax, nodeRates, nodeRows, parseGauge, relayNow, retryDelay, sortRows, tokenProblem,
  totalsRates, totalsSample,
} from './status.mjs';

const TOKEN_KEY = 'vrx-relay-token';
const API = '/api/v1/relay/';
const ENDPOINTS = ['status', 'stats', 'nodes', 'segments'];
// A request that hangs would stop the polling loop, which waits for each round to end.
const REQUEST_TIMEOUT_MS = 10000;
const SVG_NS = 'http://www.w3.org/2000/svg';
const CHART_W = 600;
const CHART_H = 100;
const DASH = '\u2013';
// Counters line up on the right; IDs, addresses and times read from the left.
const RIGHT = new Set(['bytes-recv', 'bytes-sent', 'frames-recv', 'frames-sent', 'rate']);

const $ = (id) => document.getElementById(id);

const state = {
  token: null,
  // Bumped whenever the token changes, so that a round still running for the old token drops
  // its answers instead of drawing them or scheduling a second loop.
  generation: 0,
  timer: 0,
  failures: 0,
  limitWanted: true,
  limit: null,
  relayId: null,
  lastTotals: null,
  history: [],
  lastNodes: null,
  lastNodesT: 0,
  segments: [],
  rows: [],
  now: NaN,
  connected: NaN,
  sort: { key: 'id', desc: false },
};

// ---- token ----------------------------------------------------------------------------------

// Storage can be refused (privacy settings); the token then lives in memory for this page only.
function storage(fn) {
  try { return fn(window.sessionStorage); } catch { return null; }
}

function showForm(message) {
  state.token = null;
  state.generation += 1;
  clearTimeout(state.timer);
  for (const id of ['dashboard', 'token-forget', 'unreachable', 'forbidden', 'problem']) $(id).hidden = true;
  $('login').hidden = false;
  $('token-message').textContent = message;
  $('token-input').focus();
}

function useToken(token) {
  Object.assign(state, {
    token, generation: state.generation + 1, failures: 0, limitWanted: true, limit: null,
    relayId: null, lastTotals: null, history: [], lastNodes: null, rows: [],
  });
  clearTimeout(state.timer);
  $('login').hidden = true;
  $('dashboard').hidden = false;
  $('token-forget').hidden = false;
  round();
}

function onSubmit(event) {
  event.preventDefault();
  // fetch strips white space around header values anyway, so a pasted line end must not count.
  const token = $('token-input').value.trim();
  const problem = tokenProblem(token);
  if (problem) {
    $('token-message').textContent = problem;
    return;
  }
  $('token-input').value = '';
  storage((s) => s.setItem(TOKEN_KEY, token));
  useToken(token);
}

function forgetToken(message) {
  storage((s) => s.removeItem(TOKEN_KEY));
  showForm(message);
}

// ---- fetching -------------------------------------------------------------------------------

// One request; never throws. `t` is taken from the monotonic clock, which wall-clock
// adjustments cannot make jump, as rates need.
async function get(name, token) {
  const ctrl = new AbortController();
  const timer = setTimeout(() => ctrl.abort(), REQUEST_TIMEOUT_MS);
  try {
    const res = await fetch(API + name, {
      headers: { Authorization: `Bearer ${token}` }, cache: 'no-store', signal: ctrl.signal,
    });
    const kind = answerKind(res.status);
    if (kind === 'forbidden') {
      const body = await res.json().catch(() => ({}));
      return { name, kind, role: typeof body.required_role === 'string' ? body.required_role : null };
    }
    if (kind !== 'ok') return { name, kind, status: res.status };
    const body = name === 'metrics' ? await res.text() : await res.json();
    return { name, kind, body, t: performance.now() };
  } catch (e) {
    return { name, kind: e instanceof SyntaxError ? 'unexpected' : 'unreachable', status: 'unreadable' };
  } finally {
    clearTimeout(timer);
  }
}

// A round asks for the four answers together and schedules the next one only when all are in,
// so requests never pile up behind a slow relay. An answer of an unexpected shape must not end
// the loop: the page says so and keeps asking.
async function round() {
  const { generation } = state;
  let again = true;
  try {
    again = await poll(generation, state.token);
  } catch (e) {
    state.failures += 1;
    show('problem', true, `The page could not show the relay's answer (${e.message}).`);
  }
  if (again && generation === state.generation) state.timer = setTimeout(round, retryDelay(state.failures));
}

// One round's work; false when polling must stop (the token was refused or replaced).
async function poll(generation, token) {
  const answers = await Promise.all(ENDPOINTS.map((n) => get(n, token)));
  if (generation !== state.generation) return false;
  if (answers.some((a) => a.kind === 'token')) {
    forgetToken('The relay refused this token. Enter the current API token.');
    return false;
  }
  const [status, stats, nodes, segments] = answers.map((a) => (a.kind === 'ok' ? a : null));
  if (segments) state.segments = segments.body.segments ?? [];
  if (status) drawStatus(status.body);
  if (stats) takeStats(stats.body, stats.t);
  if (nodes) takeNodes(nodes.body.nodes ?? [], nodes.t);
  if (segments) drawSegments();

  // The limit is asked for once per token, and again when the relay restarted.
  if (state.limitWanted && answers.some((a) => a.kind === 'ok')) {
    const metrics = await get('metrics', token);
    if (generation !== state.generation) return false;
    if (metrics.kind !== 'unreachable') state.limitWanted = false;
    if (metrics.kind === 'ok') state.limit = parseGauge(metrics.body, 'vrx_relay_max_nodes');
  }
  drawLimit();

  const failed = answers.filter((a) => a.kind !== 'ok');
  state.failures = failed.length ? state.failures + 1 : 0;
  drawBanners(failed, retryDelay(state.failures));
  return true;
}

function drawBanners(failed, delay) {
  const of = (kind) => failed.filter((a) => a.kind === kind);
  const down = of('unreachable');
  show('unreachable', down.length > 0,
    `The relay cannot be reached or failed to answer. Retrying in ${delay / 1000} s.`);
  $('dashboard').classList.toggle('stale', down.length > 0);
  const denied = of('forbidden');
  const roles = [...new Set(denied.map((a) => a.role).filter(Boolean))];
  show('forbidden', denied.length > 0,
    `This token's role may not read ${denied.map((a) => a.name).join(', ')}` +
      (roles.length ? ` (needs ${roles.join(' or ')}).` : '.'));
  const odd = of('unexpected');
  show('problem', odd.length > 0,
    `Unexpected answer from the relay: ${odd.map((a) => `${a.name} ${a.status}`).join(', ')}.`);
}

function show(id, visible, text) {
  $(id).hidden = !visible;
  if (visible) $(id).textContent = text;
}

// ---- relay figures --------------------------------------------------------------------------

function drawStatus(s) {
  $('relay-id').textContent = displayId(s.node_id ?? '');
  $('relay-version').textContent = s.version ?? DASH;
  $('relay-uptime').textContent = formatDuration(s.uptime_seconds);
  $('relay-started').textContent = formatTimestamp(s.started_at);
  $('relay-running').textContent = s.running ? 'running' : 'not running';
  $('relay-running').className = s.running ? 'ok' : 'bad-text';
  $('nodes-connected').textContent = formatCount(s.connected_nodes);
  state.connected = s.connected_nodes;
  document.title = `VRX Relay ${displayId(s.node_id ?? '')}`;
}

function drawLimit() {
  const known = Number.isFinite(state.limit);
  $('nodes-limit').textContent = known ? ` of ${formatCount(state.limit)}` : '';
  const meter = $('nodes-meter');
  meter.hidden = !known || !Number.isFinite(state.connected);
  if (!meter.hidden) {
    meter.max = state.limit;
    meter.high = state.limit * 0.9;
    meter.value = state.connected;
  }
}

function takeStats(stats, t) {
  state.now = relayNow(stats);
  // A new relay ID means a restart, and a restarted relay may have another limit.
  if (state.relayId !== null && stats.node_id !== state.relayId) state.limitWanted = true;
  state.relayId = stats.node_id;
  const sample = totalsSample(stats, t);
  if (state.lastTotals) state.history = appendHistory(state.history, { t, ...totalsRates(state.lastTotals, sample) });
  state.lastTotals = sample;
  const last = state.history.at(-1) ?? {};
  $('rate-recv-bytes').textContent = formatByteRate(last.bytesRecv);
  $('rate-recv-frames').textContent = formatFrameRate(last.framesRecv);
  $('rate-send-bytes').textContent = formatByteRate(last.bytesSent);
  $('rate-send-frames').textContent = formatFrameRate(last.framesSent);
  drawChart('chart-recv', 'bytesRecv');
  drawChart('chart-send', 'bytesSent');
}

// ---- charts ---------------------------------------------------------------------------------

function svg(tag, attrs) {
  const el = document.createElementNS(SVG_NS, tag);
  for (const [k, v] of Object.entries(attrs)) el.setAttribute(k, String(v));
  return el;
}

// The SVG is made once; each sample only replaces the line's path data.
function chartLine(id) {
  let chart = $(id);
  if (!chart) {
    chart = svg('svg', {
      id, viewBox: `0 0 ${CHART_W} ${CHART_H}`, preserveAspectRatio: 'none', role: 'img',
      'aria-label': id === 'chart-recv' ? 'Bytes received per second' : 'Bytes sent per second',
    });
    for (const y of [CHART_H / 4, CHART_H / 2, (CHART_H * 3) / 4]) {
      chart.append(svg('line', { class: 'grid', x1: 0, x2: CHART_W, y1: y, y2: y, 'vector-effect': 'non-scaling-stroke' }));
    }
    chart.append(svg('path', { class: 'line', d: '', 'vector-effect': 'non-scaling-stroke' }));
    $(`${id}-box`).prepend(chart);
  }
  return chart.querySelector('path.line');
}

function drawChart(id, key) {
  const points = state.history;
  const max = niceMax(Math.max(0, ...points.map((p) => p[key] ?? 0)));
  const end = points.at(-1)?.t ?? 0;
  chartLine(id).setAttribute('d', chartPath(points, key, { width: CHART_W, height: CHART_H, end, windowMs: HISTORY_MS, max }));
  $(`${id}-max`).textContent = formatByteRate(max);
}

// ---- nodes ----------------------------------------------------------------------------------

function takeNodes(nodes, t) {
  const rates = nodeRates(state.lastNodes, state.lastNodesT, nodes, t);
  state.lastNodes = nodes;
  state.lastNodesT = t;
  state.rows = nodeRows(nodes, rates, state.segments);
  drawNodes();
}

function buildHeader() {
  const tr = $('nodes-table').tHead.rows[0];
  for (const col of COLUMNS) {
    const th = document.createElement('th');
    th.dataset.col = col.key;
    th.scope = 'col';
    if (RIGHT.has(col.key)) th.className = 'num';
    const button = document.createElement('button');
    button.type = 'button';
    button.textContent = col.label;
    // Numbers and times read best largest first, text from A.
    button.addEventListener('click', () => {
      const same = state.sort.key === col.key;
      state.sort = { key: col.key, desc: same ? !state.sort.desc : col.numeric };
      drawNodes();
    });
    th.append(button);
    tr.append(th);
  }
}

function cell(col, text, { title, className } = {}) {
  const td = document.createElement('td');
  td.dataset.col = col;
  td.textContent = text;
  if (title) td.title = title;
  td.className = [RIGHT.has(col) ? 'num' : '', className ?? ''].join(' ').trim();
  return td;
}

function nodeRow(r) {
  const n = r.node;
  const tr = document.createElement('tr');
  tr.dataset.nodeId = r.id;
  const shown = displayId(r.id);
  tr.append(
    cell('id', shown, { className: shown === r.id ? 'mono' : 'mono escaped', title: shown === r.id ? '' : 'shown escaped' }),
    cell('addr', r.addr ?? DASH, { className: 'mono' }),
    cell('mesh', displayId(r.mesh)),
    cell('since', formatTimestamp(n.connected_at), { title: n.connected_at }),
    cell('seen', formatAge(n.last_seen, state.now), { title: n.last_seen }),
    cell('bytes-recv', formatBytes(n.bytes_recv), { title: formatCount(n.bytes_recv) }),
    cell('bytes-sent', formatBytes(n.bytes_sent), { title: formatCount(n.bytes_sent) }),
    cell('frames-recv', formatCount(n.frames_recv)),
    cell('frames-sent', formatCount(n.frames_sent)),
    cell('rate', formatByteRate(r.rate)),
  );
  return tr;
}

function drawNodes() {
  const { key, desc } = state.sort;
  const rows = sortRows(filterRows(state.rows, $('node-filter').value), key, desc);
  const body = $('nodes-table').tBodies[0];
  if (rows.length) {
    body.replaceChildren(...rows.map(nodeRow));
  } else {
    const td = document.createElement('td');
    td.colSpan = COLUMNS.length;
    td.className = 'empty';
    td.textContent = state.rows.length ? 'No node matches the filter.' : 'No node is connected.';
    const tr = document.createElement('tr');
    tr.append(td);
    body.replaceChildren(tr);
  }
  $('node-count').textContent = rows.length === state.rows.length
    ? `${state.rows.length} shown` : `${rows.length} of ${state.rows.length} shown`;
  for (const th of $('nodes-table').tHead.rows[0].cells) {
    if (th.dataset.col === key) th.setAttribute('aria-sort', desc ? 'descending' : 'ascending');
    else th.removeAttribute('aria-sort');
  }
}

function drawSegments() {
  const box = $('segments');
  if (!state.segments.length) {
    const p = document.createElement('p');
    p.className = 'empty';
    p.textContent = 'No segment: no node is connected.';
    box.replaceChildren(p);
    return;
  }
  box.replaceChildren(...state.segments.map((s) => {
    const section = document.createElement('section');
    section.className = 'segment';
    section.dataset.meshId = s.mesh_id;
    const h = document.createElement('h3');
    h.textContent = `${displayId(s.mesh_id)} `;
    const count = document.createElement('span');
    count.className = 'muted';
    count.textContent = `${formatCount(s.count)} node${s.count === 1 ? '' : 's'}`;
    h.append(count);
    const list = document.createElement('ul');
    // The relay lists members in no defined order; sorted, they stay put between polls.
    for (const id of [...(s.node_ids ?? [])].sort()) {
      const li = document.createElement('li');
      li.className = 'mono';
      li.dataset.nodeId = id;
      li.textContent = displayId(id);
      list.append(li);
    }
    section.append(h, list);
    return section;
  }));
}

// ---- start ----------------------------------------------------------------------------------

buildHeader();
chartLine('chart-recv');
chartLine('chart-send');
$('token-form').addEventListener('submit', onSubmit);
$('token-forget').addEventListener('click', () => forgetToken(''));
$('node-filter').addEventListener('input', drawNodes);
const saved = storage((s) => s.getItem(TOKEN_KEY));
if (saved && !tokenProblem(saved)) useToken(saved);
else showForm('');
