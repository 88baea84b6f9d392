// Unit tests of the admin controls' logic: the drain and the kick of one node.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';

import {
  DRAIN_PATH,
  adminFromAnswer,
  answerKind,
  drainOutcome,
  drainText,
  kickOutcome,
  kickable,
  nodePath,
  withoutKicked,
} from '../../ui/status.mjs';

function cases(rows, check) {
  for (const row of rows) test(row.name, () => check(row));
}

// An answer as the page's change request makes it.
const answer = (status, body = null) => ({ kind: answerKind(status), status, body });
const unreachable = { kind: 'unreachable', status: null, body: null };

describe('who sees the controls', () => {
  cases(
    [
      { name: 'the drain answered: an admin', status: 200, want: true },
      { name: 'refused for the role: no admin', status: 403, want: false },
      { name: 'token refused: not known', status: 401, want: null },
      { name: 'a server error: not known', status: 503, want: null },
      { name: 'an odd answer: not known', status: 404, want: null },
    ],
    ({ status, want }) => assert.equal(adminFromAnswer(answerKind(status)), want),
  );
  test('no answer at all says nothing either', () => assert.equal(adminFromAnswer('unreachable'), null));
  test('the probe is the admin drain endpoint', () => assert.equal(DRAIN_PATH, '/api/v1/admin/drain'));
});

describe('node paths', () => {
  cases(
    [
      { name: 'a plain ID', id: 'a1b2c3d4', path: '/api/v1/relay/nodes/a1b2c3d4', kick: true },
      { name: 'capitals are hex too', id: '0000BEEF', path: '/api/v1/relay/nodes/0000BEEF', kick: true },
      { name: 'one digit', id: 'f', path: '/api/v1/relay/nodes/f', kick: true },
      { name: '32 digits', id: 'a'.repeat(32), path: `/api/v1/relay/nodes/${'a'.repeat(32)}`, kick: true },
      { name: '33 digits', id: 'a'.repeat(33), path: `/api/v1/relay/nodes/${'a'.repeat(33)}`, kick: false },
      { name: 'markup', id: '<script>', path: '/api/v1/relay/nodes/%3Cscript%3E', kick: false },
      { name: 'a path of its own', id: '../purge', path: '/api/v1/relay/nodes/..%2Fpurge', kick: false },
      { name: 'a query and a fragment', id: 'a?b#c&d', path: '/api/v1/relay/nodes/a%3Fb%23c%26d', kick: false },
      { name: 'a space and a percent', id: 'a b%20', path: '/api/v1/relay/nodes/a%20b%2520', kick: false },
      { name: 'a control byte', id: 'ab\x00cd', path: '/api/v1/relay/nodes/ab%00cd', kick: false },
      { name: 'not hex', id: 'n0000003', path: '/api/v1/relay/nodes/n0000003', kick: false },
      { name: 'empty', id: '', path: '/api/v1/relay/nodes/', kick: false },
    ],
    ({ id, path, kick }) => {
      assert.equal(nodePath(id), path);
      assert.equal(kickable(id), kick);
    },
  );
  test('an ID that is no text cannot be kicked', () => assert.equal(kickable(undefined), false));
});

describe('drain', () => {
  cases(
    [
      { name: 'in drain', body: { connected_nodes: 3, draining: true, max_nodes: 500 }, want: 'Draining: new nodes are refused' },
      { name: 'not in drain', body: { connected_nodes: 3, draining: false, max_nodes: 500 }, want: 'Not draining: new nodes are taken' },
      { name: 'not known yet', body: null, want: '\u2013' },
      { name: 'an odd body', body: { draining: 'yes' }, want: '\u2013' },
    ],
    ({ body, want }) => assert.equal(drainText(body), want),
  );
  cases(
    [
      { name: 'started', start: true, answer: answer(200, { draining: true }), ok: true, text: 'The drain started.' },
      { name: 'ended', start: false, answer: answer(200, { draining: false }), ok: true, text: 'The drain ended.' },
      { name: 'asked to start, still not draining', start: true, answer: answer(200, { draining: false }), ok: false, text: 'The relay did not start the drain.' },
      { name: 'an unreadable 200', start: true, answer: answer(200, null), ok: false, text: "The relay's answer to the request to start the drain was unreadable." },
      {
        name: 'refused for the role', start: true, answer: answer(403, { error: 'forbidden', required_role: 'admin' }), ok: false,
        text: "This token's role may not start the drain (needs admin).",
      },
      { name: 'refused, no body', start: false, answer: answer(403), ok: false, text: "This token's role may not end the drain." },
      { name: 'no answer', start: false, answer: unreachable, ok: false, text: 'The relay could not be reached to end the drain.' },
      { name: 'a server error', start: true, answer: answer(503), ok: false, text: 'The relay answered 503 when asked to start the drain.' },
      {
        name: 'not allowed', start: true, answer: answer(405, { error: 'method not allowed' }), ok: false,
        text: 'The relay answered 405 when asked to start the drain: method not allowed.',
      },
    ],
    ({ start, answer: a, ok, text }) => assert.deepEqual(drainOutcome(start, a), { ok, text }),
  );
});

describe('kick', () => {
  cases(
    [
      { name: 'kicked', id: 'a1b2c3d4', answer: answer(200, { node_id: 'a1b2c3d4', status: 'kicked' }), ok: true, text: 'Node a1b2c3d4 was disconnected.' },
      { name: 'gone already', id: 'a1b2c3d4', answer: answer(404, { error: 'node not found' }), ok: false, text: 'Node a1b2c3d4 is no longer connected.' },
      {
        name: 'refused for the role', id: 'a1b2c3d4', answer: answer(403, { error: 'forbidden', required_role: 'operator' }), ok: false,
        text: "This token's role may not disconnect node a1b2c3d4 (needs operator).",
      },
      {
        name: 'an ID the API cannot name', id: 'a1b2c3d4', answer: answer(400, { error: 'invalid node_id format' }), ok: false,
        text: 'The relay answered 400 when asked to disconnect node a1b2c3d4: invalid node_id format.',
      },
      { name: 'no answer', id: 'a1b2c3d4', answer: unreachable, ok: false, text: 'The relay could not be reached to disconnect node a1b2c3d4.' },
      { name: 'a server error', id: 'a1b2c3d4', answer: answer(500), ok: false, text: 'The relay answered 500 when asked to disconnect node a1b2c3d4.' },
      // The message is text, but it still shows the ID as the table does.
      { name: 'an ID with a line end', id: 'ab\ncd', answer: answer(404), ok: false, text: 'Node ab\\x0acd is no longer connected.' },
    ],
    ({ id, answer: a, ok, text }) => assert.deepEqual(kickOutcome(id, a), { ok, text }),
  );

  const nodes = [{ node_id: 'aaaa0001' }, { node_id: 'bbbb0002' }, { node_id: 'cccc0003' }];
  cases(
    [
      { name: 'no kick: the list as it is', kicks: [], sentAt: 100, want: ['aaaa0001', 'bbbb0002', 'cccc0003'] },
      { name: 'a list asked before the kick was answered', kicks: [['bbbb0002', 150]], sentAt: 100, want: ['aaaa0001', 'cccc0003'] },
      // A node that connected again after its kick is in the list again, and stays.
      { name: 'a list asked after it', kicks: [['bbbb0002', 150]], sentAt: 200, want: ['aaaa0001', 'bbbb0002', 'cccc0003'] },
      { name: 'a kick of a node not in the list', kicks: [['dddd0004', 150]], sentAt: 100, want: ['aaaa0001', 'bbbb0002', 'cccc0003'] },
      { name: 'two kicks', kicks: [['aaaa0001', 150], ['cccc0003', 90]], sentAt: 100, want: ['bbbb0002', 'cccc0003'] },
    ],
    ({ kicks, sentAt, want }) => assert.deepEqual(withoutKicked(nodes, new Map(kicks), sentAt).map((n) => n.node_id), want),
  );
});
