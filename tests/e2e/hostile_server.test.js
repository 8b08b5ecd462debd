'use strict';
// taskfind-query against a hostile server: whatever the server sends, and
// however slowly, the client ends within its --timeout (plus a second) and
// within a memory bound, with exit 2 and one error line.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');

const h = require('./harness');
const pdu = require('./pdu');

const QUERY = process.env.QUERY_BIN || path.join(__dirname, '../../build/taskfind-query');

function u16(v) { const b = Buffer.alloc(2); b.writeUInt16BE(v); return b; }
function item(type, body) { return Buffer.concat([Buffer.from([type, 0]), u16(body.length), body]); }

// An A-ASSOCIATE-AC accepting the client's find context (id 3) with
// implicit VR little endian.
function associateAc() {
  const ts = item(0x40, Buffer.from(pdu.IMPLICIT_LE, 'latin1'));
  const parts = [
    item(0x10, Buffer.from(pdu.APPLICATION_CONTEXT, 'latin1')),
    item(0x21, Buffer.concat([Buffer.from([3, 0, 0, 0]), ts])),
    item(0x50, item(0x51, Buffer.from([0, 0, 0x40, 0]))),
  ];
  const body = Buffer.concat([u16(1), u16(0), Buffer.from('ANY-SCP'.padEnd(16)), Buffer.from('TASKFIND-SCU'.padEnd(16)), Buffer.alloc(32), ...parts]);
  return pdu.pdu(0x02, body);
}

// A pending C-FIND-RSP announcing a data set.
function pendingRsp() {
  return pdu.commandSet([[0x0002, 'UI', pdu.WORKLIST_FIND], [0x0100, 'US', 0x8020], [0x0120, 'US', 1], [0x0800, 'US', 0x0000], [0x0900, 'US', 0xff00]]);
}

function elementHeader(group, element, length) {
  const b = Buffer.alloc(8);
  b.writeUInt16LE(group, 0); b.writeUInt16LE(element, 2); b.writeUInt32LE(length >>> 0, 4);
  return b;
}

// A server on loopback: answers the request with `ac` (a Buffer, or a
// function of the socket that sends it), then on the client's first
// P-DATA runs `afterFind(socket)`. Every socket is destroyed by close().
function hostileServer({ ac = (socket) => socket.write(associateAc()), afterFind = () => {} }) {
  const sockets = new Set();
  const timers = new Set();
  const server = net.createServer((socket) => {
    sockets.add(socket);
    socket.on('error', () => {});
    let phase = 0;
    socket.on('data', () => {
      if (phase === 0) { phase = 1; ac(socket, timers); } else if (phase === 1) { phase = 2; afterFind(socket, timers); }
    });
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({
    port: server.address().port,
    close: () => new Promise((done) => {
      for (const t of timers) clearInterval(t);
      for (const s of sockets) s.destroy();
      server.close(() => done());
    }),
  })));
}

// Sends `next()` chunks as fast as the socket drains, until it returns null
// or the socket closes.
function flood(socket, next) {
  const pump = () => {
    for (;;) {
      if (socket.destroyed) return;
      const chunk = next();
      if (!chunk) return;
      if (!socket.write(chunk)) { socket.once('drain', pump); return; }
    }
  };
  pump();
}

// Runs taskfind-query, polling its peak resident size; resolves
// { code, stderr, ms, peakKb }.
function runQuery(args) {
  return h.withTimeout(new Promise((resolve, reject) => {
    const start = Date.now();
    const proc = spawn(QUERY, args, { stdio: ['ignore', 'ignore', 'pipe'] });
    let stderr = '';
    let peakKb = 0;
    proc.stderr.on('data', (d) => { stderr += d; });
    const poll = setInterval(() => {
      try {
        const m = fs.readFileSync(`/proc/${proc.pid}/status`, 'latin1').match(/^VmHWM:\s+(\d+) kB/m);
        if (m) peakKb = Math.max(peakKb, Number(m[1]));
      } catch (e) { /* gone */ }
    }, 10);
    proc.on('error', reject);
    proc.on('close', (code) => { clearInterval(poll); resolve({ code, stderr, ms: Date.now() - start, peakKb }); });
    setTimeout(() => proc.kill('SIGKILL'), 30000).unref();
  }), 35000, `taskfind-query ${args.join(' ')}`);
}

const TIMEOUT = 2;
const cases = [
  ['a trickled A-ASSOCIATE-AC', {
    ac: (socket, timers) => {
      const bytes = associateAc();
      let sent = 0;
      timers.add(setInterval(() => { if (sent < bytes.length && !socket.destroyed) socket.write(bytes.subarray(sent, ++sent)); }, 200));
    },
  }],
  ['a trickled P-DATA-TF', {
    afterFind: (socket, timers) => {
      const bytes = pdu.pdataTf(3, 0x03, pendingRsp());
      let sent = 0;
      timers.add(setInterval(() => { if (sent < bytes.length && !socket.destroyed) socket.write(bytes.subarray(sent, ++sent)); }, 200));
    },
  }],
  ['endless small data set fragments, each in time', {
    afterFind: (socket, timers) => {
      socket.write(pdu.pdataTf(3, 0x03, pendingRsp()));
      let n = 0;
      timers.add(setInterval(() => {
        if (!socket.destroyed) socket.write(pdu.pdataTf(3, 0x00, pdu.dataElement(0x0009, 0x1000 + (n++ % 0xf000), 'AB')));
      }, 100));
    },
  }],
  ['a value declared 0xFFFFFFF0 long followed by endless fragments', {
    afterFind: (socket) => {
      socket.write(pdu.pdataTf(3, 0x03, pendingRsp()));
      socket.write(pdu.pdataTf(3, 0x00, elementHeader(0x0010, 0x0010, 0xfffffff0)));
      const piece = pdu.pdataTf(3, 0x00, Buffer.alloc(16000, 0x41));
      flood(socket, () => piece);
    },
  }],
];

// The memory bound: 100 MB. A sanitizer build (make test-sanitize sets
// ASAN_OPTIONS) starts near 50 MB and shadows what it allocates, so there
// the bound is on the growth over a run that ends at once.
async function memoryBoundKb() {
  if (!process.env.ASAN_OPTIONS) return 100 * 1024;
  const closing = await hostileServer({ ac: (socket) => socket.destroy() });
  try {
    const base = await runQuery(['127.0.0.1', String(closing.port)]);
    return 100 * 1024 + base.peakKb;
  } finally {
    await closing.close();
  }
}

for (const [name, behaviour] of cases) {
  test(`${name}: taskfind-query ends within --timeout plus 1 s and under 100 MB`, async () => {
    const boundKb = await memoryBoundKb();
    const server = await hostileServer(behaviour);
    try {
      const result = await runQuery(['--timeout', String(TIMEOUT), '127.0.0.1', String(server.port)]);
      assert.equal(result.code, 2, result.stderr);
      assert.match(result.stderr, /^error: [^\n]+\n$/);
      assert.ok(result.ms < (TIMEOUT + 1) * 1000, `ended after ${result.ms} ms: ${result.stderr}`);
      assert.ok(result.peakKb < boundKb, `peak resident ${result.peakKb} kB`);
    } finally {
      await server.close();
    }
  });
}

test('a response data set over --max-response-bytes ends the run with exit 2 and one line', async () => {
  const server = await hostileServer({
    afterFind: (socket) => {
      socket.write(pdu.pdataTf(3, 0x03, pendingRsp()));
      socket.write(pdu.pdataTf(3, 0x02, pdu.dataElement(0x0010, 0x0010, 'A'.repeat(2000))));
    },
  });
  try {
    const result = await runQuery(['--max-response-bytes', '1000', '127.0.0.1', String(server.port)]);
    assert.equal(result.code, 2);
    assert.equal(result.stderr, 'error: network error while receiving a C-FIND identifier, after 0 responses: '
      + 'DIMSE Failed to receive message: DIMSE: Data set exceeds the limit of 1000 bytes\n');
  } finally {
    await server.close();
  }
});
