'use strict';
// What a peer sends must not decide what the server spends: memory follows
// the bytes that arrived, a command set and a query identifier have bounds,
// and a request that goes past them costs only its own association.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const h = require('./harness');
const pdu = require('./pdu');

const FIX = path.join(__dirname, 'fixtures');
const FIND_CONTEXT = [{ id: 1, abstractSyntax: pdu.WORKLIST_FIND, transferSyntaxes: [pdu.IMPLICIT_LE] }];

// Resident and virtual size of a process in kB, from /proc.
function memoryOf(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'latin1');
  const field = (name) => Number((status.match(new RegExp(`^${name}:\\s+(\\d+) kB`, 'm')) || [0, 0])[1]);
  return { rss: field('VmRSS'), size: field('VmSize') };
}

// An implicit VR little endian element header with any declared length.
function header(group, element, length) {
  const b = Buffer.alloc(8);
  b.writeUInt16LE(group, 0); b.writeUInt16LE(element, 2); b.writeUInt32LE(length >>> 0, 4);
  return b;
}

// A P-DATA-TF carrying one data set fragment (not the last one).
const dataFragment = (bytes) => pdu.pdataTf(1, 0x00, bytes);

async function findAssociation(server) {
  const reply = await pdu.associate(server.port, { calledAe: 'WLM', contexts: FIND_CONTEXT });
  assert.equal(reply.type, 0x02, 'association not accepted');
  return reply.peer;
}

// Sends fragments from `next` (null when there are none left) while the
// server keeps the connection, pacing on the socket's buffer. Resolves with
// the PDU the server answered, or null when it closed: a server that closes
// with our bytes still unread resets the connection, which may drop its
// A-ABORT on the way.
async function streamUntilAnswered(peer, next) {
  const answer = peer.nextPdu(60000);
  let settled = false;
  answer.then(() => { settled = true; }, () => { settled = true; });
  for (let chunk = next(); chunk && !settled && !peer.closed; chunk = next()) {
    if (!peer.socket.write(chunk)) await new Promise((r) => { peer.socket.once('drain', r); peer.socket.once('close', r); });
  }
  return answer;
}

// An A-ASSOCIATE-RQ with `contexts` Verification contexts and `roles` role
// selection items for distinct SOP classes, spread over as many user
// information items as their 16-bit lengths need.
function crowdedRq(contexts, roles) {
  const u16 = (v) => { const b = Buffer.alloc(2); b.writeUInt16BE(v); return b; };
  const item = (type, body) => Buffer.concat([Buffer.from([type, 0]), u16(body.length), body]);
  const uid = (type, text) => item(type, Buffer.from(text, 'latin1'));
  const parts = [uid(0x10, pdu.APPLICATION_CONTEXT)];
  for (let i = 0; i < contexts; ++i) {
    parts.push(item(0x20, Buffer.concat([Buffer.from([(2 * i + 1) & 0xff, 0, 0, 0]), uid(0x30, pdu.VERIFICATION), uid(0x40, pdu.IMPLICIT_LE)])));
  }
  let user = [item(0x51, Buffer.from([0, 0, 0x40, 0]))];
  let size = 8;
  for (let r = 0; r < roles; ++r) {
    const sop = Buffer.from(`1.2.${r}`, 'latin1');
    const role = item(0x54, Buffer.concat([u16(sop.length), sop, Buffer.from([1, 0])]));
    if (size + role.length > 0xffff) { parts.push(item(0x50, Buffer.concat(user))); user = []; size = 0; }
    user.push(role);
    size += role.length;
  }
  parts.push(item(0x50, Buffer.concat(user)));
  const called = Buffer.from('WLM'.padEnd(16, ' '), 'latin1');
  const calling = Buffer.from('E2E-SCU'.padEnd(16, ' '), 'latin1');
  const body = Buffer.concat([u16(1), u16(0), called, calling, Buffer.alloc(32), ...parts]);
  const head = Buffer.alloc(6);
  head[0] = 0x01; head.writeUInt32BE(body.length, 2);
  return Buffer.concat([head, body]);
}

async function expectServing(server) {
  const outcome = await h.echo(server.port, 'WLM');
  assert.equal(outcome.accepted, true, `server no longer answers:\n${server.output.slice(-3000)}`);
  assert.deepEqual(outcome.responses.map((r) => r.status), [0]);
}

test('limits on what a peer sends', async (t) => {
  const db = h.makeDatabase({ WLM: { 'ct1.wl': path.join(FIX, 'ct1.wl') } });
  const server = await h.startServer({ db, readyAe: 'WLM' });
  try {
    await t.test('a value declaring 0xFFFFFFF0 bytes of which 10 arrive reserves no memory for the rest', async () => {
      const before = memoryOf(server.proc.pid);
      const peer = await findAssociation(server);
      peer.send(pdu.pdataTf(1, 0x03, pdu.findRq()));
      peer.send(dataFragment(Buffer.concat([header(0x0010, 0x0010, 0xfffffff0), Buffer.from('DOE^JOHN^^')])));
      // Give the server the time to take in both PDUs.
      await h.sleep(300);
      const during = memoryOf(server.proc.pid);
      peer.close();
      // Growth, not size: a sanitizer build starts far above a plain one.
      assert.ok(during.rss - before.rss < 50 * 1024, `resident ${before.rss} kB, then ${during.rss} kB`);
      assert.ok(during.size - before.size < 64 * 1024, `virtual size grew from ${before.size} to ${during.size} kB`);
      await expectServing(server);
    });

    // [name, generator of the identifier's fragments, line the server prints]
    const oversized = [
      ['a 256 MB Patient\'s Name', () => {
        const total = 256 * 1024 * 1024;
        const piece = Buffer.alloc(16000, 0x41);
        let sent = -1;
        return () => {
          if (sent < 0) { sent = 0; return dataFragment(header(0x0010, 0x0010, total)); }
          if (sent >= total) return null;
          sent += piece.length;
          return dataFragment(piece);
        };
      }, 'DIMSE: Data set exceeds the limit of 1048576 bytes'],
      ['2,000,000 elements of two bytes', () => {
        // Private tags in ascending order: 61,440 elements per odd group.
        let index = 0;
        return () => {
          if (index >= 2000000) return null;
          const parts = [];
          for (let i = 0; i < 1600 && index < 2000000; ++i, ++index) {
            const group = 0x0009 + 2 * Math.floor(index / 0xf000);
            parts.push(header(group, 0x1000 + (index % 0xf000), 2), Buffer.from('AB'));
          }
          return dataFragment(Buffer.concat(parts));
        };
      }, 'DIMSE: Data set exceeds the limit of 10000 elements'],
    ];
    for (const [name, fragments, said] of oversized) {
      await t.test(`an identifier of ${name} aborts the association and the server goes on`, async () => {
        const start = server.output.length;
        const before = memoryOf(server.proc.pid);
        const peer = await findAssociation(server);
        peer.send(pdu.pdataTf(1, 0x03, pdu.findRq()));
        const began = Date.now();
        const answer = await streamUntilAnswered(peer, fragments());
        peer.close();
        assert.ok(answer === null || answer.type === 0x07, `expected an A-ABORT, got ${answer && answer.type}`);
        assert.ok(Date.now() - began < 10000, 'the abort came late');
        await server.waitForOutput(() => server.output.slice(start).includes(said));
        // Growth, not the absolute size: a sanitizer build starts near 50 MB.
        const after = memoryOf(server.proc.pid);
        assert.ok(after.rss - before.rss < 32 * 1024, `resident memory grew from ${before.rss} to ${after.rss} kB`);
        await expectServing(server);
      });
    }

    // [name, contexts, role items, answer PDU type]
    const crowded = [
      ['40,000 contexts and 80,000 role selection items are rejected with 1/2/2', 40000, 80000, 0x03],
      ['128 contexts and 80,000 role selection items are answered', 128, 80000, 0x02],
    ];
    for (const [name, contexts, roles, type] of crowded) {
      await t.test(`${name} within a second`, async () => {
        const rq = crowdedRq(contexts, roles);
        const peer = await pdu.RawPeer.connect(server.port);
        const began = Date.now();
        peer.send(rq);
        const answer = await peer.nextPdu(30000);
        const took = Date.now() - began;
        peer.close();
        assert.equal(answer && answer.type, type);
        if (type === 0x03) assert.deepEqual([...answer.body.subarray(1, 4)], [1, 2, 2]);
        assert.ok(took < 1000, `answered after ${took} ms`);
        await expectServing(server);
      });
    }

    await t.test('a command set of more than 64 KB aborts the association', async () => {
      const start = server.output.length;
      const peer = await findAssociation(server);
      // One element whose value would be 200,000 bytes.
      let sent = 0;
      const answer = await streamUntilAnswered(peer, () => {
        if (sent++ === 0) return pdu.pdataTf(1, 0x01, header(0x0000, 0x0902, 200000));
        return sent < 16 ? pdu.pdataTf(1, 0x01, Buffer.alloc(16000, 0x20)) : null;
      });
      peer.close();
      assert.ok(answer === null || answer.type === 0x07, `expected an A-ABORT, got ${answer && answer.type}`);
      await server.waitForOutput(() => server.output.slice(start).includes('DIMSE: Command set exceeds the limit of 65536 bytes'));
      await expectServing(server);
    });
  } finally {
    await server.stop();
  }
});

test('--max-query-bytes sets the bound of an identifier', async () => {
  const db = h.makeDatabase({ WLM: { 'ct1.wl': path.join(FIX, 'ct1.wl') } });
  const server = await h.startServer({ db, args: ['--max-query-bytes', '100'], readyAe: 'WLM' });
  try {
    // A query of a few bytes is answered as before ...
    const small = await pdu.rawFind(server.port, 'WLM', pdu.dataElement(0x0010, 0x0010, '*'));
    assert.deepEqual(small.map((r) => r.status), [0xff00, 0x0000]);
    // ... one of 200 bytes ends the association.
    const peer = await findAssociation(server);
    peer.send(pdu.pdataTf(1, 0x03, pdu.findRq()));
    peer.send(pdu.pdataTf(1, 0x02, pdu.dataElement(0x0010, 0x0010, 'A'.repeat(192))));
    const answer = await peer.nextPdu();
    peer.close();
    assert.equal(answer && answer.type, 0x07);
    await server.waitForOutput('DIMSE: Data set exceeds the limit of 100 bytes');
  } finally {
    await server.stop();
  }
});

test('entries that are no worklist files cost nothing but a warning', async () => {
  const db = h.makeDatabase({ WLM: { 'ct1.wl': path.join(FIX, 'ct1.wl'), 'mr1.wl': path.join(FIX, 'mr1.wl') } });
  const dir = path.join(db, 'WLM');
  // A FIFO without a writer (an open() of it would wait forever), a
  // directory, and a name whose file is gone by the time it is opened.
  require('node:child_process').execFileSync('mkfifo', [path.join(dir, 'x.wl')]);
  fs.mkdirSync(path.join(dir, 'y.wl'));
  fs.symlinkSync('deleted-meanwhile.wl', path.join(dir, 'gone.wl'));
  const server = await h.startServer({ db, readyAe: 'WLM' });
  try {
    const outcome = await h.find(server.port, 'WLM', { PatientName: '', PatientID: '' }, { timeoutMs: 10000 });
    assert.deepEqual(outcome.responses.map((r) => r.status), [0xff00, 0xff00, 0]);
    for (const line of [
      `WLDB: warning: not a regular file, skipped: ${path.join(dir, 'x.wl')}`,
      `WLDB: warning: not a regular file, skipped: ${path.join(dir, 'y.wl')}`,
      `WLDB: warning: worklist file vanished before it was read, skipped: ${path.join(dir, 'gone.wl')}`,
    ]) await server.waitForOutput(line);
  } finally {
    await server.stop();
  }
});

test('--lock-timeout 1 ends a find with 0xA700 after about a second while a writer holds the lock', async () => {
  const db = h.makeDatabase({ WLM: { 'ct1.wl': path.join(FIX, 'ct1.wl') } });
  const server = await h.startServer({ db, args: ['--lock-timeout', '1'], readyAe: 'WLM' });
  // A writer of the lock protocol: an exclusive record lock on the lockfile.
  const writer = require('node:child_process').spawn('python3', ['-c', [
    'import fcntl, sys, time',
    `f = open(${JSON.stringify(path.join(db, 'WLM', 'lockfile'))}, "r+")`,
    'fcntl.lockf(f, fcntl.LOCK_EX)',
    'print("locked", flush=True)',
    'time.sleep(30)',
  ].join('\n')], { stdio: ['ignore', 'pipe', 'inherit'] });
  try {
    await h.withTimeout(new Promise((resolve) => writer.stdout.once('data', resolve)), 10000, 'writer lock');
    const began = Date.now();
    const outcome = await h.find(server.port, 'WLM', { PatientName: '', PatientID: '' });
    const took = Date.now() - began;
    assert.deepEqual(outcome.responses.map((r) => r.status), [0xa700]);
    assert.equal(outcome.responses[0].command.ErrorComment, 'Worklist database busy');
    assert.ok(took >= 900 && took < 5000, `answered after ${took} ms`);
    // An echo does not touch the database and is answered at once.
    const began2 = Date.now();
    const echo = await h.echo(server.port, 'WLM');
    assert.deepEqual(echo.responses.map((r) => r.status), [0]);
    assert.ok(Date.now() - began2 < 900);
    await server.waitForOutput('WLDB: worklist database busy: no read lock on');
    // Once the writer is gone, finds are answered again.
    writer.kill('SIGKILL');
    await new Promise((resolve) => writer.once('exit', resolve));
    const after = await h.find(server.port, 'WLM', { PatientName: '', PatientID: '' });
    assert.deepEqual(after.responses.map((r) => r.status), [0xff00, 0]);
  } finally {
    if (writer.exitCode === null && writer.signalCode === null) writer.kill('SIGKILL');
    await server.stop();
  }
});
