'use strict';
// With the defaults, one associated peer that goes quiet must not silence
// the worklist: it is aborted after the 60-second DIMSE time-out, and the
// next modality is served. Alone in its file: it waits out the real default.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');

const h = require('./harness');
const pdu = require('./pdu');

const FIX = path.join(__dirname, 'fixtures');

test('under the defaults an idle associated peer is aborted after 60 s and a probe is served after it', { timeout: 120000 }, async () => {
  const db = h.makeDatabase({ WLM: { 'ct1.wl': path.join(FIX, 'ct1.wl') } });
  const server = await h.startServer({ db, readyAe: 'WLM' });
  try {
    const reply = await pdu.associate(server.port, { calledAe: 'WLM' });
    assert.equal(reply.type, 0x02);
    const start = Date.now();
    // One at a time: a probe waits behind the idle peer until it is gone.
    // Its client's own 60-s wait for the association would end a moment
    // after the server's abort of the idle peer, and a loaded machine
    // would lose that race: it waits longer.
    const probe = h.echo(server.port, 'WLM', { timeoutMs: 90000, peerWaitMs: 90000 });
    const next = await reply.peer.nextPdu(90000);
    const ms = Date.now() - start;
    reply.peer.close();
    assert.equal(next && next.type, 0x07, 'no A-ABORT');
    assert.ok(ms >= 59000 && ms < 63000, `aborted after ${ms} ms`);
    const probed = await probe;
    assert.deepEqual(probed.responses.map((r) => r.status), [0]);
    assert.ok(Date.now() - start < 64000, 'the probe waited past the abort');
  } finally {
    await server.stop();
  }
});
