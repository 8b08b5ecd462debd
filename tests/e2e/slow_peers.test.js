'use strict';
// Peers that send slowly on purpose: the DIMSE time-out bounds a whole
// message, however its bytes are spread over PDUs and fragments.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');

const h = require('./harness');
const pdu = require('./pdu');

const FIX = path.join(__dirname, 'fixtures');

// A C-ECHO-RQ command set.
function echoRq() {
  return pdu.commandSet([[0x0002, 'UI', pdu.VERIFICATION], [0x0100, 'US', 0x0030], [0x0110, 'US', 1], [0x0800, 'US', 0x0101]]);
}

test('a command dripped in 2-byte fragments is ended at the message deadline', async () => {
  const db = h.makeDatabase({ WLM: { 'ct1.wl': path.join(FIX, 'ct1.wl') } });
  const server = await h.startServer({ db, args: ['--dimse-timeout', '2'], readyAe: 'WLM' });
  try {
    const reply = await pdu.associate(server.port, { calledAe: 'WLM' });
    assert.equal(reply.type, 0x02);
    const { peer } = reply;
    const command = echoRq();
    // Every PDU comes well within the time-out; the message as a whole
    // would take about ten seconds.
    let sent = 0;
    const drip = () => {
      if (sent >= command.length || peer.closed) return;
      const last = sent + 2 >= command.length;
      peer.send(pdu.pdataTf(1, last ? 0x03 : 0x01, command.subarray(sent, sent + 2)));
      sent += 2;
    };
    const start = Date.now();
    drip();
    const timer = setInterval(drip, 300);
    try {
      const answer = await peer.nextPdu(15000);
      const ms = Date.now() - start;
      assert.equal(answer && answer.type, 0x07, `expected an A-ABORT, got ${answer && answer.type}`);
      assert.ok(ms >= 1800 && ms < 3500, `aborted after ${ms} ms`);
      assert.ok(sent < command.length, 'the whole command went through');
    } finally {
      clearInterval(timer);
      peer.close();
    }
    const outcome = await h.echo(server.port, 'WLM');
    assert.deepEqual(outcome.responses.map((r) => r.status), [0]);
  } finally {
    await server.stop();
  }
});

test('a peer that keeps sending whole messages in time is never cut off by the message deadline', async () => {
  const db = h.makeDatabase({ WLM: { 'ct1.wl': path.join(FIX, 'ct1.wl') } });
  const server = await h.startServer({ db, args: ['--dimse-timeout', '1'], readyAe: 'WLM' });
  try {
    const reply = await pdu.associate(server.port, { calledAe: 'WLM' });
    assert.equal(reply.type, 0x02);
    const { peer } = reply;
    // Three echoes 700 ms apart: 2.1 s in all, each message quick.
    for (let n = 0; n < 3; ++n) {
      await h.sleep(700);
      peer.send(pdu.pdataTf(1, 0x03, echoRq()));
      const m = await pdu.nextMessage(peer, 3000);
      assert.ok(m && m.command, `echo ${n} not answered`);
      assert.equal(m.command[0x0900].readUInt16LE(0), 0);
    }
    peer.send(pdu.releaseRq());
    const rp = await peer.nextPdu(3000);
    assert.equal(rp && rp.type, 0x06);
    peer.close();
  } finally {
    await server.stop();
  }
});
