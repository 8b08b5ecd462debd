'use strict';
// One bad peer must cost only its own association: after each malformed or
// hostile input the same server process answers the next association.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const fs = require('node:fs');

const h = require('./harness');
const pdu = require('./pdu');

const FIX = path.join(__dirname, 'fixtures');

function u16(v) { const b = Buffer.alloc(2); b.writeUInt16BE(v); return b; }

// An A-ASSOCIATE-RQ whose first presentation context item claims more bytes
// than its parent holds.
function overrunningRq() {
  const rq = Buffer.from(pdu.associateRq({ calledAe: 'WLM' }));
  const pcAt = rq.indexOf(Buffer.from([0x20, 0x00]), 6 + 68);
  rq.writeUInt16BE(0xfff0, pcAt + 2);
  return rq;
}

function rqWithoutContexts() { return pdu.associateRq({ calledAe: 'WLM', contexts: [] }); }

function rqContextWithoutTransferSyntax() {
  return pdu.associateRq({ calledAe: 'WLM', contexts: [{ id: 1, abstractSyntax: pdu.VERIFICATION, transferSyntaxes: [] }] });
}

// [name, bytes, what the verbose server says about it (null: nothing fixed)]
const badInputs = [
  ['an unknown first PDU type', () => pdu.pdu(0x09, Buffer.alloc(10)), 'Failed to receive association:'],
  ['a truncated A-ASSOCIATE-RQ', () => pdu.associateRq({ calledAe: 'WLM' }).subarray(0, 40), 'Failed to receive association:'],
  ['an A-ASSOCIATE-RQ whose item overruns its parent', overrunningRq, 'Failed to receive association:'],
  // An A-ASSOCIATE-AC without any context cannot be sent: the acknowledgement fails.
  ['an A-ASSOCIATE-RQ without presentation context', rqWithoutContexts, '0006:030f DUL List error'],
  ['a presentation context without transfer syntax', rqContextWithoutTransferSyntax, 'Failed to receive association:'],
  ['a P-DATA-TF before any association', () => pdu.pdataTf(1, 3, Buffer.alloc(20)), null],
  ['a PDU header claiming 4 GB', () => Buffer.from([0x01, 0, 0xff, 0xff, 0xff, 0xff, 0, 1]), 'Failed to receive association:'],
  ['plain text', () => Buffer.from('GET / HTTP/1.0\r\n\r\n'), 'Failed to receive association:'],
];

async function expectServing(server) {
  const outcome = await h.echo(server.port, 'WLM');
  assert.equal(outcome.accepted, true, `server no longer answers:\n${server.output.slice(-3000)}`);
  assert.deepEqual(outcome.responses.map((r) => r.status), [0]);
}

async function sendAndLeave(port, bytes, { waitMs = 2000 } = {}) {
  const peer = await pdu.RawPeer.connect(port);
  peer.send(bytes);
  // Give the server the chance to answer or close, then go away.
  await peer.waitClosed(waitMs);
  peer.close();
}

test('malformed association requests cost only their own association', async (t) => {
  const db = h.makeDatabase({ WLM: { 'ct1.wl': path.join(FIX, 'ct1.wl') } });
  const server = await h.startServer({ db, args: ['--verbose'], readyAe: 'WLM' });
  try {
    for (const [name, make, said] of badInputs) {
      await t.test(name, async () => {
        const start = server.output.length;
        await sendAndLeave(server.port, make());
        await expectServing(server);
        // The server's output comes through a pipe and may lag behind its
        // answers on the socket: wait for it rather than look once.
        if (said) await server.waitForOutput(() => server.output.slice(start).includes(said));
      });
    }

    await t.test('a context of 51 unknown transfer syntaxes is refused as a context, the association goes on', async () => {
      const transferSyntaxes = Array.from({ length: 51 }, (_, i) => `1.2.826.0.1.3680043.10.1001.${i}`);
      const reply = await pdu.associate(server.port, { calledAe: 'WLM', contexts: [{ id: 1, abstractSyntax: pdu.VERIFICATION, transferSyntaxes }] });
      reply.peer.close();
      assert.equal(reply.type, 0x02, 'expected an A-ASSOCIATE-AC');
      assert.deepEqual(reply.ac.contexts.map((c) => [c.id, c.result]), [[1, 4]]);
      await expectServing(server);
    });

    await t.test('protocol version 2 is rejected with 1/2/2 and the server goes on', async () => {
      const reply = await pdu.associate(server.port, { calledAe: 'WLM', protocolVersion: 2 });
      reply.peer.close();
      assert.equal(reply.type, 0x03);
      assert.deepEqual(reply.rj, { result: 1, source: 2, reason: 2 });
      await expectServing(server);
      await server.waitForOutput('DUL Unsupported peer protocol 0002; expected 0001');
    });

    await t.test('a peer that closes in the middle of a PDU', async () => {
      const rq = pdu.associateRq({ calledAe: 'WLM' });
      await sendAndLeave(server.port, rq.subarray(0, rq.length - 7), { waitMs: 200 });
      await expectServing(server);
    });

    await t.test('a peer that aborts right after the association is acknowledged', async () => {
      const reply = await pdu.associate(server.port, { calledAe: 'WLM' });
      assert.equal(reply.type, 0x02);
      reply.peer.send(pdu.abort());
      await reply.peer.waitClosed(2000);
      reply.peer.close();
      await expectServing(server);
    });

    await t.test('a peer that closes in the middle of a command PDU', async () => {
      const reply = await pdu.associate(server.port, { calledAe: 'WLM' });
      assert.equal(reply.type, 0x02);
      const echoRq = pdu.pdataTf(1, 0x03, pdu.commandSet([
        [0x0002, 'UI', pdu.VERIFICATION], [0x0100, 'US', 0x0030], [0x0110, 'US', 1], [0x0800, 'US', 0x0101],
      ]));
      reply.peer.send(echoRq.subarray(0, echoRq.length - 9));
      await h.sleep(100);
      reply.peer.close();
      await expectServing(server);
    });

    await t.test('a peer that sends garbage inside an association', async () => {
      const reply = await pdu.associate(server.port, { calledAe: 'WLM' });
      reply.peer.send(Buffer.from([0x04, 0, 0, 0, 0, 10, 0, 0, 0, 99, 1, 3, 1, 2, 3, 4]));
      await reply.peer.waitClosed(3000);
      reply.peer.close();
      await expectServing(server);
    });
  } finally {
    await server.stop();
  }
});

test('a peer that vanishes in the middle of a C-FIND response train', async () => {
  // Each response is delayed, so the server is still writing the train when
  // the peer resets the connection.
  const ct = fs.readFileSync(path.join(FIX, 'ct1.wl'));
  const db = h.makeDatabase({ WLM: { 'a.wl': ct, 'b.wl': ct, 'c.wl': ct, 'd.wl': ct } });
  const server = await h.startServer({ db, args: ['--sleep-during', '1'], readyAe: 'WLM' });
  try {
    const reply = await pdu.associate(server.port, {
      calledAe: 'WLM', contexts: [{ id: 1, abstractSyntax: pdu.WORKLIST_FIND, transferSyntaxes: [pdu.IMPLICIT_LE] }],
    });
    assert.equal(reply.type, 0x02);
    reply.peer.send(pdu.pdataTf(1, 0x03, pdu.findRq(1)));
    // Identifier: (0010,0010) PatientsName, empty, in implicit VR little endian.
    reply.peer.send(pdu.pdataTf(1, 0x02, Buffer.from([0x10, 0, 0x10, 0, 0, 0, 0, 0])));
    const first = await reply.peer.nextPdu(10000);
    assert.equal(first && first.type, 0x04, 'expected the first C-FIND-RSP');
    reply.peer.socket.resetAndDestroy();
    await expectServing(server);
  } finally {
    await server.stop();
  }
});

test('a peer that resets while the server is blocked writing a long response train', async () => {
  // The peer stops reading, so the server's writes fill the socket buffers
  // and block; the reset then fails a write in progress and the abort that
  // follows writes on a dead connection. Neither may end the process.
  const ct = fs.readFileSync(path.join(FIX, 'ct1.wl'));
  const files = {};
  for (let i = 0; i < 2000; i++) files[`f${i}.wl`] = ct;
  const db = h.makeDatabase({ WLM: files });
  const server = await h.startServer({ db, readyAe: 'WLM' });
  try {
    const reply = await pdu.associate(server.port, {
      calledAe: 'WLM', contexts: [{ id: 1, abstractSyntax: pdu.WORKLIST_FIND, transferSyntaxes: [pdu.IMPLICIT_LE] }],
    });
    assert.equal(reply.type, 0x02);
    reply.peer.socket.pause();
    const keys = (pairs) => Buffer.concat(pairs.map(([g, e]) => pdu.dataElement(g, e)));
    const identifier = Buffer.concat([
      keys([[0x0008, 0x0050], [0x0010, 0x0010], [0x0010, 0x0020], [0x0010, 0x0030], [0x0010, 0x0040], [0x0020, 0x000d], [0x0032, 0x1060]]),
      pdu.dataSequence(0x0040, 0x0100, [keys([[0x0008, 0x0060], [0x0040, 0x0001], [0x0040, 0x0002], [0x0040, 0x0007], [0x0040, 0x0009]])]),
    ]);
    reply.peer.send(pdu.pdataTf(1, 0x03, pdu.findRq(1)));
    reply.peer.send(pdu.pdataTf(1, 0x02, identifier));
    // Every file is named as it is scanned; then the train starts.
    await server.waitForOutput(() => server.output.split('/f').length > 2000, 20000);
    await h.sleep(500);
    reply.peer.socket.resetAndDestroy();
    await expectServing(server);
    await server.waitForOutput(/Find SCP Failed:\n0006:020e DIMSE Failed to send message/);
  } finally {
    await server.stop();
  }
});

// A small deterministic generator, so the stress run is the same every time.
function lcg(seed) {
  let s = seed >>> 0;
  return () => { s = (Math.imul(s, 1664525) + 1013904223) >>> 0; return s; };
}

function mutated(random) {
  const base = pdu.associateRq({ calledAe: 'WLM' });
  const kind = random() % 4;
  if (kind === 0) return base.subarray(0, random() % base.length);
  const bytes = Buffer.from(base);
  const flips = 1 + (random() % 8);
  for (let i = 0; i < flips; i++) bytes[random() % bytes.length] = random() & 0xff;
  if (kind === 1) return bytes;
  if (kind === 2) { bytes.writeUInt32BE(random(), 2); return bytes; }
  return Buffer.concat([u16(random() & 0xffff), bytes.subarray(2, 2 + (random() % 60))]);
}

test('200 malformed connections in a row, then a good association', async () => {
  const db = h.makeDatabase({ WLM: { 'ct1.wl': path.join(FIX, 'ct1.wl') } });
  const server = await h.startServer({ db, readyAe: 'WLM' });
  try {
    const random = lcg(20261220);
    for (let i = 0; i < 200; i++) {
      const peer = await pdu.RawPeer.connect(server.port);
      peer.send(mutated(random));
      // Half of them leave at once, the others wait briefly for an answer.
      if (i % 2) await peer.waitClosed(300);
      peer.close();
      assert.ok(server.alive, `server died at connection ${i}:\n${server.output.slice(-2000)}`);
    }
    await expectServing(server);
  } finally {
    await server.stop();
  }
});
