'use strict';
// What a peer's association request names: AE titles are checked as sent
// (a NUL or control character is refused, never cut), an allow-list is
// asked before the called title so an unknown caller learns nothing, and a
// context crowded with transfer syntaxes is negotiated like any other.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');

const h = require('./harness');
const pdu = require('./pdu');

const FIX = path.join(__dirname, 'fixtures');
const CT_STORAGE = '1.2.840.10008.5.1.4.1.1.2';

async function answer(port, options) {
  const reply = await pdu.associate(port, options);
  reply.peer.close();
  if (reply.type === 0x03) return [reply.rj.result, reply.rj.source, reply.rj.reason];
  return reply.type === 0x02 ? 'accepted' : `PDU ${reply.type}`;
}

test('AE titles are checked as sent, the caller first when there is an allow-list', async (t) => {
  const db = h.makeDatabase({ WLM: { 'ct1.wl': path.join(FIX, 'ct1.wl') } });
  // [server arguments, [[called, calling, answer]]]
  const cases = [
    [[], [
      ['WLM\0X', 'E2E-SCU', [1, 1, 7]],
      ['WLM\x01', 'E2E-SCU', [1, 1, 7]],
      ['WLM', 'SCU\0X', [1, 1, 3]],
      ['WLM', 'SCU\x1b', [1, 1, 3]],
      // NULs after the title are padding, as blanks are.
      ['WLM'.padEnd(16, '\0'), 'E2E-SCU'.padEnd(16, '\0'), 'accepted'],
    ]],
    [['--allow-caller', 'GOOD'], [
      ['WLM', 'EVIL', [1, 1, 3]],
      ['NOPE', 'EVIL', [1, 1, 3]],
      ['WLM\0X', 'EVIL', [1, 1, 3]],
      ['GOOD\0X', 'GOOD', [1, 1, 7]],
      ['NOPE', 'GOOD', [1, 1, 7]],
      ['WLM', 'GOOD\0', 'accepted'],
      ['WLM', 'GOOD\0X', [1, 1, 3]],
      ['WLM', 'GOOD', 'accepted'],
    ]],
  ];
  for (const [args, rows] of cases) {
    const server = await h.startServer({ db, args, readyAe: 'WLM' });
    try {
      for (const [calledAe, callingAe, expected] of rows) {
        await t.test(`${args.join(' ') || 'no allow-list'}: ${JSON.stringify(callingAe)} -> ${JSON.stringify(calledAe)}`, async () => {
          assert.deepEqual(await answer(server.port, { calledAe, callingAe }), expected);
        });
      }
    } finally {
      await server.stop();
    }
  }
});

test('a context proposing 100 transfer syntaxes is negotiated and the worklist context beside it served', async () => {
  const db = h.makeDatabase({ WLM: { 'ct1.wl': path.join(FIX, 'ct1.wl') } });
  const server = await h.startServer({ db, readyAe: 'WLM' });
  try {
    const many = Array.from({ length: 99 }, (_, i) => `1.2.3.${i + 1}`);
    const reply = await pdu.associate(server.port, {
      calledAe: 'WLM',
      contexts: [
        { id: 1, abstractSyntax: CT_STORAGE, transferSyntaxes: [...many, pdu.IMPLICIT_LE] },
        { id: 3, abstractSyntax: pdu.VERIFICATION, transferSyntaxes: [...many, pdu.IMPLICIT_LE] },
        { id: 5, abstractSyntax: pdu.WORKLIST_FIND, transferSyntaxes: [pdu.IMPLICIT_LE] },
      ],
    });
    assert.equal(reply.type, 0x02, `not accepted: ${JSON.stringify(reply.rj || reply.type)}`);
    const results = Object.fromEntries(reply.ac.contexts.map((c) => [c.id, c.result]));
    assert.deepEqual(results, { 1: 3, 3: 0, 5: 0 });
    const responses = await pdu.runFind(reply.peer, pdu.dataElement(0x0010, 0x0010, '*'), { contextId: 5 });
    assert.deepEqual(responses.map((r) => r.status), [0xff00, 0]);
    reply.peer.close();
  } finally {
    await server.stop();
  }
});
