// The status page's DOM side: token form, polling, and drawing what the relay answers.
//
// Element ids a browser test can rely on:
//   token-form, token-input, token-message   the token form and what it has to say
//   token-forget                             drops the stored token
//   updated                                  when the figures were last all in, with the zone
//   unreachable                              banner while the relay does not answer (or answers 5xx)
//   forbidden, problem                       banners for 403 and for other unexpected answers
//   dashboard                                everything below; hidden while the form shows
//   relay-id, relay-version, relay-uptime, relay-started, relay-running
//   nodes-connected, nodes-limit (empty while the limit is unknown), nodes-meter, nodes-full
//     (shown while the relay holds its limit), nodes-card (class full, near or ok)
//   rate-recv-bytes, rate-recv-frames, rate-send-bytes, rate-send-frames   the newest 10 s step
//   chart-recv, chart-send                   <svg>s; their path.line gets a new `d` per step
//   chart-recv-max, chart-send-max           the top of each chart's scale
//   chart-recv-axis, chart-send-axis         value labels, top to bottom
//   chart-recv-time, chart-send-time         time labels, left to right
//   chart-nodes (with -axis, -time)          connected nodes over the same steps
//   refused, disconnects                     dl of counts over the history, dd[data-key] per
//                                            reason or cause; refused-total, disconnects-total
//   process-rss, process-cpu, process-fds, cert-expiry, api-errors
//   node-filter, node-count, nodes-wrap (scrolls within itself), nodes-pager, nodes-prev,
//   nodes-next, nodes-page
//   nodes-table  rows tr[data-node-id] (the raw ID), cells td[data-col] with the COLUMNS keys of
//                status.mjs: id rate bytes-recv bytes-sent frames-recv frames-sent seen since
//                addr mesh; header cells th[data-col] hold the sort buttons. The table has the
//                class one-mesh (the mesh column hidden) while every node is in one segment.
//   segments     one details.segment[data-mesh-id] per segment, its summary the count; the
//                members li[data-node-id] are listed once it is opened
//   Only for a token with the admin role (the drain endpoint answered it 200):
//   drain-box (in the relay card) with drain-state, drain-toggle and drain-message;
//   nodes-draining, the nodes card's badge while the relay is in drain; a last column
//   th/td[data-col="kick"] in the node table with one button.kick per row (disabled for an ID
//   the API cannot name), and nodes-message for what the last disconnect came to.
//
// Everything that comes from the relay goes into the page as text (textContent, attributes),
// never as markup: node IDs are arbitrary bytes chosen by whoever connects to the mesh port.

import {
  COLUMNS, DISCONNECTS, REFUSALS, STEP_MS, answerKind, appendHistory, axisLabels, chartPath,
  chartWindow, displayId, expirySoon, filterRows, formatAge, formatByteRate, formatBytes,
  formatCount, formatDuration, formatExpiry, formatFrameRate, formatPercent, formatZoned,
  fullness, historyPoints, meshesOf, niceByteMax, niceMax, nodeRates, nodeRows, pageOf, parseTime,
  processFigures, rateBase, relayNow, retryDelay, sortRows, sumCounts, timeLabels, tokenProblem,
  DRAIN_PATH, adminFromAnswer, drainOutcome, drainText, kickOutcome, kickable, nodePath, withoutKicked,
} from './status.mjs';

const TOKEN_KEY = 'vrx-relay-token';
const API = '/api/v1/relay/';
const ENDPOINTS = ['status', 'stats', 'nodes', 'segments'];
// The history changes once a step; asking for it every round would fetch the same hour again.
const HISTORY = 'history';
// The drain state changes only when someone changes it, and the page draws its own changes from
// their answers: once a step is enough, and a relay that is down is not asked more for it.
const DRAIN = 'drain';
// A request that hangs would stop the polling loop, which waits for each round to end.
const REQUEST_TIMEOUT_MS = 10000;
const SVG_NS = 'http://www.w3.org/2000/svg';
const CHART_W = 600;
const CHART_H = 100;
const CHART_LABELS = {
  'chart-recv': 'Bytes received per second',
  'chart-send': 'Bytes sent per second',
  'chart-nodes': 'Connected nodes',
};
const DASH = '\u2013';
// Counters line up on the right; IDs, addresses and times read from the left.
const RIGHT = new Set(['bytes-recv', 'bytes-sent', 'frames-recv', 'frames-sent', 'rate']);
// Node snapshots kept for the table's rates: enough to reach one step back at the poll pace.
const SNAPSHOT_WINDOW_MS = STEP_MS + 4000;

const $ = (id) => document.getElementById(id);

const state = {
  token: null,
  // Bumped whenever the token changes, so that a round still running for the old token drops
  // its answers instead of drawing them or scheduling a second loop.
  generation: 0,
  timer: 0,
  failures: 0,
  limit: null,
  history: null,
  historyT: -Infinity,
  snapshots: [],
  segments: [],
  openSegments: new Set(),
  rows: [],
  page: 1,
  now: NaN,
  connected: NaN,
  sort: { key: 'id', desc: false },
  // true once the drain endpoint answered this token, false once it refused it; the controls
  // exist only while it is true.
  admin: null,
  drain: null,
  drainT: -Infinity,
  // Node ID -> when its kick was answered (performance.now()), for lists asked before that.
  kicks: new Map(),
  busy: false,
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
  setAdmin(null);
  $('login').hidden = false;
  $('token-message').textContent = message;
  $('token-input').focus();
}

function useToken(token) {
  Object.assign(state, {
    token, generation: state.generation + 1, failures: 0, limit: null, history: null,
    historyT: -Infinity, snapshots: [], rows: [], page: 1, drainT: -Infinity, kicks: new Map(),
  });
  clearTimeout(state.timer);
  // What the last token could do must not carry over to this one.
  setAdmin(null);
  for (const id of ['nodes-message', 'drain-message']) $(id).hidden = true;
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
    const res = await fetch(name === DRAIN ? DRAIN_PATH : API + name, {
      headers: { Authorization: `Bearer ${token}` }, cache: 'no-store', signal: ctrl.signal,
    });
    const kind = answerKind(res.status);
    if (kind === 'forbidden') {
      const body = await res.json().catch(() => ({}));
      return { name, kind, role: typeof body.required_role === 'string' ? body.required_role : null };
    }
    if (kind !== 'ok') return { name, kind, status: res.status };
    const body = await res.json();
    return { name, kind, body, t: performance.now() };
  } catch (e) {
    return { name, kind: e instanceof SyntaxError ? 'unexpected' : 'unreachable', status: 'unreadable' };
  } finally {
    clearTimeout(timer);
  }
}

// One change; never throws. The answer's body is read as JSON whatever its content type, since
// the relay's error bodies are JSON sent as text; a body that is not JSON is left out.
async function change(method, path, token) {
  const ctrl = new AbortController();
  const timer = setTimeout(() => ctrl.abort(), REQUEST_TIMEOUT_MS);
  try {
    const res = await fetch(path, {
      method, headers: { Authorization: `Bearer ${token}` }, cache: 'no-store', signal: ctrl.signal,
    });
    const text = await res.text();
    let body = null;
    try { body = JSON.parse(text); } catch { /* a plain-text answer: its status says enough */ }
    return { kind: answerKind(res.status), status: res.status, body };
  } catch {
    return { kind: 'unreachable', status: null, body: null };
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
  // The history is asked for when the page opens and then once a step.
  const sentAt = performance.now();
  const wantHistory = sentAt - state.historyT >= STEP_MS;
  // Until the role is known the drain is asked every round; a token it refused is not asked again.
  const wantDrain = state.admin === null || (state.admin && sentAt - state.drainT >= STEP_MS);
  if (wantDrain) state.drainT = sentAt;
  const names = [...ENDPOINTS, ...(wantHistory ? [HISTORY] : []), ...(wantDrain ? [DRAIN] : [])];
  const answers = await Promise.all(names.map((n) => get(n, token)));
  if (generation !== state.generation) return false;
  if (answers.some((a) => a.kind === 'token')) {
    forgetToken('The relay refused this token. Enter the current API token.');
    return false;
  }
  const ok = (name) => answers.find((a) => a.name === name && a.kind === 'ok') ?? null;
  const [status, stats, nodes, segments, history] = [...ENDPOINTS, HISTORY].map(ok);
  const drain = answers.find((a) => a.name === DRAIN);
  if (segments) state.segments = segments.body.segments ?? [];
  if (stats) state.now = relayNow(stats.body);
  if (history) takeHistory(history.body, history.t);
  if (status) drawStatus(status.body);
  if (drain) takeDrain(drain);
  if (nodes) takeNodes(withoutKicked(nodes.body.nodes ?? [], state.kicks, sentAt), nodes.t);
  if (segments) drawSegments();
  drawLimit();
  // A kick is kept in mind only until a list asked after it came in.
  if (nodes) for (const [id, at] of state.kicks) if (at <= sentAt) state.kicks.delete(id);

  // The drain's refusal is the answer that this token is no admin's, not a failure.
  const failed = answers.filter((a) => a.kind !== 'ok' && !(a.name === DRAIN && a.kind === 'forbidden'));
  state.failures = failed.length ? state.failures + 1 : 0;
  if (!failed.length) $('updated').textContent = `Updated ${formatZoned(Date.now(), { dateToo: false })}`;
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

// ---- admin controls -------------------------------------------------------------------------

// The controls are made only while the relay has said that this token is an admin's; for any
// other token they are not in the page at all, not merely hidden or disabled.
function setAdmin(admin) {
  const changed = state.admin !== admin;
  state.admin = admin;
  if (admin !== true) state.drain = null;
  drawDrain();
  if (changed) {
    $('nodes-table').tHead.rows[0].querySelector('th[data-col="kick"]').hidden = admin !== true;
    drawNodes();
  }
}

function takeDrain(answer) {
  const admin = adminFromAnswer(answer.kind);
  // A relay that did not answer leaves things as they were.
  if (admin === null) return;
  if (admin && typeof answer.body?.draining === 'boolean') state.drain = answer.body;
  setAdmin(admin);
}

function drawDrain() {
  const shown = state.admin === true;
  $('drain-box').hidden = !shown;
  const draining = shown && state.drain?.draining === true;
  $('nodes-draining').hidden = !draining;
  $('drain-state').textContent = shown ? drainText(state.drain) : '';
  const known = shown && typeof state.drain?.draining === 'boolean';
  const button = $('drain-toggle');
  button.disabled = !known || state.busy;
  button.textContent = draining ? 'End drain' : 'Start drain';
}

function say(id, outcome) {
  const el = $(id);
  el.hidden = false;
  el.textContent = outcome.text;
  el.className = `message ${outcome.ok ? 'ok' : 'bad-text'}`;
}

// A change's answer of 401 means the token went stale, as for a poll.
function tokenGone(answer) {
  if (answer.kind !== 'token') return false;
  forgetToken('The relay refused this token. Enter the current API token.');
  return true;
}

async function toggleDrain() {
  if (state.admin !== true || state.busy || typeof state.drain?.draining !== 'boolean') return;
  const start = !state.drain.draining;
  const { generation, token } = state;
  state.busy = true;
  drawDrain();
  const answer = await change(start ? 'PUT' : 'DELETE', DRAIN_PATH, token);
  state.busy = false;
  if (generation !== state.generation || tokenGone(answer)) return;
  say('drain-message', drainOutcome(start, answer));
  if (answer.kind === 'ok' && typeof answer.body?.draining === 'boolean') {
    state.drain = answer.body;
    state.drainT = performance.now();
  }
  // A refusal stays on screen with the controls; the next drain poll's 403 takes them away.
  drawDrain();
}

async function kick(id) {
  if (state.admin !== true || !kickable(id)) return;
  if (!window.confirm(`Disconnect node ${displayId(id)}? It may connect again at once.`)) return;
  const { generation, token } = state;
  const answer = await change('DELETE', nodePath(id), token);
  if (generation !== state.generation || tokenGone(answer)) return;
  say('nodes-message', kickOutcome(id, answer));
  // Gone either way: kicked now, or already before (404).
  if (answer.kind === 'ok' || answer.status === 404) {
    state.kicks.set(id, performance.now());
    state.rows = state.rows.filter((r) => r.id !== id);
    drawNodes();
  }
}

// ---- relay figures --------------------------------------------------------------------------

function drawStatus(s) {
  $('relay-id').textContent = displayId(s.node_id ?? '');
  $('relay-version').textContent = s.version ?? DASH;
  $('relay-uptime').textContent = formatDuration(s.uptime_seconds);
  $('relay-started').textContent = formatZoned(parseTime(s.started_at));
  $('relay-started').title = s.started_at ?? '';
  $('relay-running').textContent = s.running ? 'running' : 'not running';
  $('relay-running').className = s.running ? 'ok' : 'bad-text';
  $('nodes-connected').textContent = formatCount(s.connected_nodes);
  state.connected = s.connected_nodes;
  const segments = s.mesh_segments;
  $('nodes-segments').textContent = Number.isFinite(segments)
    ? `in ${formatCount(segments)} segment${segments === 1 ? '' : 's'}` : '';
  document.title = `VRX Relay ${displayId(s.node_id ?? '')}`;
}

// Green below nine tenths of the limit, amber up to one short of it, red at the limit: the
// meter's optimum lies in its low region, so its high region is the worst.
function drawLimit() {
  const known = Number.isFinite(state.limit);
  $('nodes-limit').textContent = known ? ` of ${formatCount(state.limit)}` : '';
  const meter = $('nodes-meter');
  meter.hidden = !known || !Number.isFinite(state.connected);
  const level = fullness(state.connected, state.limit);
  $('nodes-card').classList.remove('full', 'near', 'ok');
  if (level !== 'unknown') $('nodes-card').classList.add(level);
  $('nodes-full').hidden = level !== 'full';
  if (!meter.hidden) {
    meter.max = state.limit;
    meter.optimum = 0;
    meter.low = state.limit * 0.9;
    meter.high = state.limit - 0.5;
    meter.value = state.connected;
  }
}

function takeHistory(body, t) {
  state.history = body;
  state.historyT = t;
  const figures = processFigures(body);
  if (figures.maxNodes !== null) state.limit = figures.maxNodes;
  const points = historyPoints(body);
  const last = points.at(-1) ?? {};
  $('rate-recv-bytes').textContent = formatByteRate(last.bytesRecv);
  $('rate-recv-frames').textContent = formatFrameRate(last.framesRecv);
  $('rate-send-bytes').textContent = formatByteRate(last.bytesSent);
  $('rate-send-frames').textContent = formatFrameRate(last.framesSent);
  drawChart('chart-recv', 'bytesRecv', points);
  drawChart('chart-send', 'bytesSent', points);
  drawChart('chart-nodes', 'nodes', points);
  drawCounts('refused', REFUSALS, sumCounts(body.steps, 'refused', REFUSALS.map(([k]) => k)));
  drawCounts('disconnects', DISCONNECTS, sumCounts(body.steps, 'disconnects', DISCONNECTS.map(([k]) => k)));
  const { windowMs } = chartWindow(points);
  const covered = points.length ? Math.min(windowMs, points.at(-1).t - points[0].t + (points[0].ms ?? 0)) : 0;
  $('events-window').textContent = covered >= 59 * 60000 ? 'last hour' : `last ${formatDuration(covered / 1000)}`;
  drawProcess(figures);
}

// Reasons that never happened are dimmed rather than left out, so the list reads the same way
// every time.
function drawCounts(id, names, counts) {
  const dl = $(id);
  const items = [];
  let total = 0;
  for (const [key, label] of names) {
    const dt = document.createElement('dt');
    dt.textContent = label;
    const dd = document.createElement('dd');
    dd.dataset.key = key;
    dd.textContent = formatCount(counts[key]);
    if (!counts[key]) { dt.className = 'zero'; dd.className = 'zero'; }
    total += counts[key];
    items.push(dt, dd);
  }
  dl.replaceChildren(...items);
  $(`${id}-total`).textContent = formatCount(total);
}

function drawProcess(f) {
  $('process-rss').textContent = formatBytes(f.rss ?? NaN);
  $('process-cpu').textContent = f.cpuBusy === null ? DASH
    : f.cpus ? `${formatPercent(f.cpuShare)} of ${f.cpus} CPU${f.cpus === 1 ? '' : 's'}`
      : `${formatPercent(f.cpuBusy)} of one CPU`;
  $('process-fds').textContent = f.fds === null ? DASH
    : f.maxFds ? `${formatCount(f.fds)} of ${formatCount(f.maxFds)} (${formatPercent(f.fds / f.maxFds)})`
      : formatCount(f.fds);
  $('process-fds').className = f.maxFds && f.fds / f.maxFds >= 0.9 ? 'bad-text' : '';
  const now = Number.isFinite(state.now) ? state.now : Date.now();
  const expiry = f.certificateExpiry;
  $('cert-expiry').textContent = expiry === null ? DASH
    : `${formatZoned(expiry).slice(0, 10)}, ${formatExpiry(expiry, now)}`;
  $('cert-expiry').title = expiry === null ? '' : formatZoned(expiry);
  $('cert-expiry').className = expirySoon(expiry, now) ? 'bad-text' : '';
  $('api-errors').textContent = f.errorShare === null ? DASH
    : `${formatPercent(f.errorShare)} of ${formatCount(f.requests)}` + (f.serverErrors ? `, ${formatCount(f.serverErrors)} 5xx` : '');
  $('api-errors').title = 'answers with a 4xx or 5xx status, over the history';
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
      'aria-label': CHART_LABELS[id],
    });
    for (const y of [CHART_H / 4, CHART_H / 2, (CHART_H * 3) / 4]) {
      chart.append(svg('line', { class: 'grid', x1: 0, x2: CHART_W, y1: y, y2: y, 'vector-effect': 'non-scaling-stroke' }));
    }
    chart.append(svg('path', { class: 'line', d: '', 'vector-effect': 'non-scaling-stroke' }));
    $(`${id}-box`).prepend(chart);
  }
  return chart.querySelector('path.line');
}

// Nodes are counted, rates are bytes.
function drawChart(id, key, points) {
  const { end, windowMs } = chartWindow(points);
  const counted = key === 'nodes';
  const top = Math.max(0, ...points.map((p) => p[key] ?? 0));
  const max = counted ? niceMax(top) : niceByteMax(top);
  const format = counted ? formatCount : formatByteRate;
  // A step is drawn at its end; a gap of more than two steps (the relay was stopped, or the
  // sampler fell behind) breaks the line.
  chartLine(id).setAttribute('d', chartPath(points, key, { width: CHART_W, height: CHART_H, end, windowMs, max, gapMs: 2.5 * STEP_MS }));
  if ($(`${id}-max`)) $(`${id}-max`).textContent = format(max);
  axisLabels(max, format).forEach((text, i) => { $(`${id}-axis`).children[i].textContent = text; });
  timeLabels(windowMs).forEach((text, i) => { $(`${id}-time`).children[i].textContent = text; });
}

// ---- nodes ----------------------------------------------------------------------------------

function takeNodes(nodes, t) {
  const base = rateBase(state.snapshots, t);
  const rates = nodeRates(base?.nodes, base?.t ?? 0, nodes, t);
  state.snapshots = appendHistory(state.snapshots, { t, nodes }, SNAPSHOT_WINDOW_MS, 16);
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
      state.page = 1;
      drawNodes();
    });
    th.append(button);
    tr.append(th);
  }
  const th = document.createElement('th');
  th.dataset.col = 'kick';
  th.scope = 'col';
  th.hidden = true;
  const label = document.createElement('span');
  label.className = 'visually-hidden';
  label.textContent = 'Disconnect';
  th.append(label);
  tr.append(th);
}

function kickCell(id) {
  const td = document.createElement('td');
  td.dataset.col = 'kick';
  const button = document.createElement('button');
  button.type = 'button';
  button.className = 'kick';
  button.textContent = 'Disconnect';
  if (kickable(id)) {
    button.setAttribute('aria-label', `Disconnect node ${displayId(id)}`);
  } else {
    button.disabled = true;
    td.title = 'The API names nodes by hexadecimal IDs only; this one cannot be disconnected here.';
  }
  td.append(button);
  return td;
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
    cell('rate', formatByteRate(r.rate)),
    cell('bytes-recv', formatBytes(n.bytes_recv), { title: formatCount(n.bytes_recv) }),
    cell('bytes-sent', formatBytes(n.bytes_sent), { title: formatCount(n.bytes_sent) }),
    cell('frames-recv', formatCount(n.frames_recv)),
    cell('frames-sent', formatCount(n.frames_sent)),
    cell('seen', formatAge(n.last_seen, state.now), { title: n.last_seen }),
    cell('since', formatZoned(parseTime(n.connected_at)), { title: n.connected_at }),
    cell('addr', r.addr ?? DASH, { className: 'mono' }),
    cell('mesh', displayId(r.mesh)),
  );
  if (state.admin === true) tr.append(kickCell(r.id));
  return tr;
}

function drawNodes() {
  const { key, desc } = state.sort;
  const rows = sortRows(filterRows(state.rows, $('node-filter').value), key, desc);
  const shown = pageOf(rows, state.page);
  state.page = shown.page;
  const body = $('nodes-table').tBodies[0];
  if (rows.length) {
    body.replaceChildren(...shown.rows.map(nodeRow));
  } else {
    const td = document.createElement('td');
    td.colSpan = COLUMNS.length + (state.admin === true ? 1 : 0);
    td.className = 'empty';
    td.textContent = state.rows.length ? 'No node matches the filter.' : 'No node is connected.';
    const tr = document.createElement('tr');
    tr.append(td);
    body.replaceChildren(tr);
  }
  $('nodes-table').classList.toggle('one-mesh', meshesOf(state.rows) <= 1);
  const count = rows.length === state.rows.length
    ? `${formatCount(state.rows.length)} shown` : `${formatCount(rows.length)} of ${formatCount(state.rows.length)} shown`;
  $('node-count').textContent = count;
  $('nodes-pager').hidden = shown.pages <= 1;
  $('nodes-page').textContent = `${formatCount(shown.first)}–${formatCount(shown.last)} of ${formatCount(rows.length)}, page ${shown.page} of ${shown.pages}`;
  $('nodes-prev').disabled = shown.page <= 1;
  $('nodes-next').disabled = shown.page >= shown.pages;
  for (const th of $('nodes-table').tHead.rows[0].cells) {
    if (th.dataset.col === key) th.setAttribute('aria-sort', desc ? 'descending' : 'ascending');
    else th.removeAttribute('aria-sort');
  }
}

function turnPage(by) {
  state.page += by;
  drawNodes();
  $('nodes-wrap').scrollTop = 0;
}

// Segments show their counts; the member IDs, which at 500 nodes fill screens, are listed only
// for a segment that was opened, and kept open across polls.
function drawSegments() {
  const box = $('segments');
  if (!state.segments.length) {
    const p = document.createElement('p');
    p.className = 'empty';
    p.textContent = 'No segment: no node is connected.';
    box.replaceChildren(p);
    return;
  }
  const sorted = [...state.segments].sort((a, b) => (a.mesh_id < b.mesh_id ? -1 : a.mesh_id > b.mesh_id ? 1 : 0));
  box.replaceChildren(...sorted.map((s) => {
    const details = document.createElement('details');
    details.className = 'segment';
    details.dataset.meshId = s.mesh_id;
    const summary = document.createElement('summary');
    const h = document.createElement('h3');
    h.textContent = `${displayId(s.mesh_id)} `;
    const count = document.createElement('span');
    count.className = 'muted';
    count.textContent = `${formatCount(s.count)} node${s.count === 1 ? '' : 's'}`;
    h.append(count);
    summary.append(h);
    details.append(summary);
    const fill = () => {
      const list = document.createElement('ul');
      // The relay lists members in no defined order; sorted, they stay put between polls.
      for (const id of [...(s.node_ids ?? [])].sort()) {
        const li = document.createElement('li');
        li.className = 'mono';
        li.dataset.nodeId = id;
        li.textContent = displayId(id);
        list.append(li);
      }
      details.append(list);
    };
    if (state.openSegments.has(s.mesh_id)) {
      details.open = true;
      fill();
    }
    details.addEventListener('toggle', () => {
      if (details.open) {
        state.openSegments.add(s.mesh_id);
        if (!details.querySelector('ul')) fill();
      } else {
        state.openSegments.delete(s.mesh_id);
      }
    });
    return details;
  }));
}

// ---- start ----------------------------------------------------------------------------------

buildHeader();
chartLine('chart-recv');
chartLine('chart-send');
chartLine('chart-nodes');
$('token-form').addEventListener('submit', onSubmit);
$('token-forget').addEventListener('click', () => forgetToken(''));
$('node-filter').addEventListener('input', () => { state.page = 1; drawNodes(); });
$('nodes-prev').addEventListener('click', () => turnPage(-1));
$('nodes-next').addEventListener('click', () => turnPage(1));
$('drain-toggle').addEventListener('click', toggleDrain);
// One listener for every row's button: rows are made anew at each poll.
$('nodes-table').tBodies[0].addEventListener('click', (event) => {
  const button = event.target.closest('button.kick');
  if (button && !button.disabled) kick(button.closest('tr').dataset.nodeId);
});
const saved = storage((s) => s.getItem(TOKEN_KEY));
if (saved && !tokenProblem(saved)) useToken(saved);
else showForm('');
