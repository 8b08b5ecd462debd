'use strict';
// Association slots go to associations: connections still sending their
// request are capped on their own and the oldest of them gives way, so
// peers trickling their requests (and reconnecting when cut) cannot keep a
// fresh modality out.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');

const h = require('./harness');
const pdu = require('./pdu');

const FIX = path.join(__dirname, 'fixtures');

// count peers that each send an association request a byte every 500 ms and
// connect again whenever the server closes them. stop() ends them all.
function tricklers(port, count) {
  const request = pdu.associateRq({ calledAe: 'WLM' });
  const peers = new Set();
  let stopped = false;
  let connections = 0;
  const one = async () => {
    while (!stopped) {
      let peer;
      try { peer = await pdu.RawPeer.connect(port); } catch (e) { await h.sleep(50); continue; }
      ++connections;
      if (stopped) { peer.close(); break; }
      peers.add(peer);
      let sent = 0;
      const timer = setInterval(() => { if (sent < request.length) peer.send(request.subarray(sent, ++sent)); }, 500);
      await peer.waitClosed(60000);
      clearInterval(timer);
      peers.delete(peer);
      peer.close();
    }
  };
  const running = Array.from({ length: count }, one);
  return {
    connections: () => connections,
    stop: async () => { stopped = true; for (const p of peers) p.close(); await Promise.all(running); },
    halt: () => { stopped = true; },
  };
}

for (const count of [32, 100]) {
  test(`${count} reconnecting tricklers under -ma 32 -ta 10: a fresh echo is served within 2 s`, async () => {
    const db = h.makeDatabase({ WLM: { 'ct1.wl': path.join(FIX, 'ct1.wl') } });
    const server = await h.startServer({ db, args: ['-ma', '32', '-ta', '10'], readyAe: 'WLM' });
    const crowd = tricklers(server.port, count);
    try {
      // Until every trickler is connected (the 100 keep cutting each other).
      await server.waitForOutput(() => crowd.connections() >= count, 10000);
      await h.sleep(500);
      for (let n = 0; n < 3; ++n) {
        const start = Date.now();
        const outcome = await h.echo(server.port, 'WLM', { timeoutMs: 10000 });
        const ms = Date.now() - start;
        assert.equal(outcome.accepted, true, `echo ${n} not accepted: ${JSON.stringify(outcome.rejected || outcome.error)}`);
        assert.deepEqual(outcome.responses.map((r) => r.status), [0]);
        assert.ok(ms < 2000, `echo ${n} took ${ms} ms`);
      }
      assert.ok(server.alive);
    } finally {
      crowd.halt();
      await server.stop();
      await crowd.stop();
    }
  });
}

test('a request read while every slot is taken is refused 2/3/2; the slot is not held by connections still sending', async () => {
  const db = h.makeDatabase({ WLM: { 'ct1.wl': path.join(FIX, 'ct1.wl') } });
  const server = await h.startServer({ db, args: ['-ma', '2', '-v'], readyAe: 'WLM' });
  try {
    // Ten connections that sent nothing: pending, holding no slot.
    const idle = [];
    for (let n = 0; n < 10; ++n) idle.push(await pdu.RawPeer.connect(server.port));
    // Two associations take both slots; a third request is refused.
    const first = await pdu.associate(server.port, { calledAe: 'WLM' });
    const second = await pdu.associate(server.port, { calledAe: 'WLM' });
    assert.deepEqual([first.type, second.type], [0x02, 0x02]);
    const third = await pdu.associate(server.port, { calledAe: 'WLM' });
    assert.equal(third.type, 0x03);
    assert.deepEqual(third.rj, { result: 2, source: 3, reason: 2 });
    third.peer.close();
    // The cap on pending connections (8 here) cut the oldest idle ones.
    await server.waitForOutput('Too many pending connections: closing the oldest, from 127.0.0.1');
    let cut = 0;
    for (const peer of idle) if (await peer.waitClosed(50)) ++cut;
    assert.ok(cut >= 2, `${cut} idle connections cut`);
    for (const peer of [...idle, first.peer, second.peer]) peer.close();
    // The slots come free once the server has seen the two go.
    let outcome;
    for (const deadline = Date.now() + 5000; Date.now() < deadline; await h.sleep(50)) {
      outcome = await h.echo(server.port, 'WLM');
      if (outcome.accepted) break;
    }
    assert.deepEqual(outcome.responses.map((r) => r.status), [0]);
  } finally {
    await server.stop();
  }
});
