'use strict';
// Many modalities at once, and no peer that can hold the server: the limit
// on concurrent associations, the time-outs, the per-directory read lock
// and the clean stop, with the real binary and independent clients.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const path = require('node:path');

const h = require('./harness');
const pdu = require('./pdu');

const FIX = path.join(__dirname, 'fixtures');
const PENDING = 0xff00;

const layout = {
  WLM: { 'ct1.wl': path.join(FIX, 'ct1.wl'), 'ct2.wl': path.join(FIX, 'ct2.wl'), 'ct3.wl': path.join(FIX, 'ct3.wl'), 'mr1.wl': path.join(FIX, 'mr1.wl') },
  OTHER: { 'mr1.wl': path.join(FIX, 'mr1.wl') },
};

function statuses(outcome) { return outcome.responses.map((r) => r.status); }

function patientIds(outcome) {
  return outcome.responses.filter((r) => r.dataset).map((r) => r.dataset.PatientID).sort();
}

async function withServer(args, fn) {
  const db = h.makeDatabase(layout);
  const server = await h.startServer({ db, args, readyAe: 'WLM' });
  try {
    await fn(server, db);
  } finally {
    await server.stop();
  }
  // Under ThreadSanitizer (make test-tsan) a race report fails the test.
  assert.doesNotMatch(server.output, /WARNING: ThreadSanitizer/);
}

// Opens count connections that never send a byte.
async function idleConnections(port, count) {
  const peers = [];
  for (let n = 0; n < count; ++n) peers.push(await pdu.RawPeer.connect(port));
  return peers;
}

async function timed(promise) {
  const start = Date.now();
  const value = await promise;
  return { value, ms: Date.now() - start };
}

test('twenty modalities querying at once all get complete and correct answers', async () => {
  // With the cache the twenty share the kept files.
  for (const cache of [[], ['--cache']]) await withServer(['--max-associations', '20', '--verbose', ...cache], async (server) => {
    const expected = { CT: null, MR: null };
    for (const modality of Object.keys(expected)) {
      const alone = await h.find(server.port, 'WLM', { PatientID: '', ScheduledProcedureStepSequence: [{ Modality: modality }] });
      expected[modality] = patientIds(alone);
    }
    assert.ok(expected.CT.length >= 2 && expected.MR.length >= 1, JSON.stringify(expected));
    const runs = [];
    for (let n = 0; n < 20; ++n) {
      const modality = n % 2 === 0 ? 'CT' : 'MR';
      runs.push(h.find(server.port, 'WLM', { PatientID: '', ScheduledProcedureStepSequence: [{ Modality: modality }] },
        { callingAe: `SCU-${n}`, timeoutMs: 30000 }).then((outcome) => ({ modality, outcome })));
    }
    for (const { modality, outcome } of await Promise.all(runs)) {
      assert.equal(outcome.accepted, true, outcome.error);
      assert.deepEqual(patientIds(outcome), expected[modality]);
      assert.deepEqual(statuses(outcome), [...expected[modality].map(() => PENDING), 0]);
    }
    // Every line of an association carries its number: the twenty traces
    // can be told apart although they ran at the same time.
    await server.waitForOutput(() => (server.output.match(/\+{29}\n/g) || []).length >= 23);
    const lines = server.output.split('\n');
    const received = lines.filter((line) => /Association Received \(.*SCU-\d+ -> WLM\)$/.test(line));
    assert.equal(received.length, 20);
    const tagOf = (line) => (line.match(/^\[(\d+)\] /) || [])[1];
    for (const line of received) assert.ok(tagOf(line), `untagged: ${line}`);
    assert.equal(new Set(received.map(tagOf)).size, 20);
    // Each association's own lines, gathered by its tag, tell its story in order.
    for (const line of received) {
      const own = lines.filter((l) => tagOf(l) === tagOf(line)).map((l) => l.replace(/^\[\d+\] /, ''));
      assert.match(own[0], /^Association Received/);
      assert.equal(own[own.length - 1], '+'.repeat(29));
      assert.ok(own.includes('Association Release'), own.join('\n'));
    }
  });
});

test('ten idle connections do not keep a C-ECHO waiting', async () => {
  await withServer(['--max-associations', '20'], async (server) => {
    const idle = await idleConnections(server.port, 10);
    try {
      const { value: outcome, ms } = await timed(h.echo(server.port, 'WLM'));
      assert.deepEqual(statuses(outcome), [0]);
      assert.ok(ms < 1000, `the echo took ${ms} ms`);
    } finally {
      for (const peer of idle) peer.close();
    }
  });
});

test('a find sleeping under --sleep-during holds only its own association', async () => {
  await withServer(['--max-associations', '4', '--sleep-during', '2'], async (server) => {
    const sleeping = h.find(server.port, 'OTHER', { PatientID: '' }, { timeoutMs: 20000 });
    await h.sleep(300);
    const { value: outcome, ms } = await timed(h.echo(server.port, 'WLM'));
    assert.deepEqual(statuses(outcome), [0]);
    assert.ok(ms < 1000, `the echo took ${ms} ms`);
    assert.equal(statuses(await sleeping).pop(), 0);
  });
});

test('the association beyond the limit is refused 2/3/2 and the server goes on', async () => {
  await withServer(['--max-associations', '20', '--verbose'], async (server) => {
    const held = [];
    try {
      for (let n = 0; n < 20; ++n) {
        const reply = await pdu.associate(server.port, { calledAe: 'WLM' });
        held.push(reply.peer);
        assert.equal(reply.type, 0x02, `association ${n + 1} was not accepted`);
      }
      const refused = await h.echo(server.port, 'WLM');
      assert.equal(refused.accepted, false);
      assert.deepEqual({ ...refused.rejected }, { result: 2, source: 3, reason: 2 });
      await server.waitForOutput('Refusing Association (TooManyAssociations)');
    } finally {
      for (const peer of held) peer.close();
    }
    // The slots come free as the peers go.
    let outcome = null;
    for (let attempt = 0; attempt < 50; ++attempt) {
      outcome = await h.echo(server.port, 'WLM');
      if (outcome.accepted) break;
      await h.sleep(100);
    }
    assert.deepEqual(statuses(outcome), [0]);
  });
});

test('the ACSE time-out is 30 seconds unless set', () => {
  const help = require('node:child_process').spawnSync(h.BIN, ['--help'], { encoding: 'latin1', timeout: 10000 });
  assert.match(help.stdout, /--acse-timeout {9}\[s\]econds: integer\n {33}timeout for association request and close\n {33}\(default: 30\)\n/);
});

test('with one association at a time an idle connection is closed after the ACSE time-out and the next client is served', async () => {
  await withServer(['--acse-timeout', '1', '--verbose'], async (server) => {
    const [idle] = await idleConnections(server.port, 1);
    const { value: outcome, ms } = await timed(h.echo(server.port, 'WLM'));
    assert.deepEqual(statuses(outcome), [0]);
    assert.ok(ms >= 500 && ms < 4000, `the echo took ${ms} ms`);
    assert.equal(await idle.waitClosed(1000), true);
    await server.waitForOutput(/No association request within 1 seconds \([^)]*\): connection closed\n/);
  });
});

test('a peer trickling its request a byte at a time is cut off at the ACSE time-out', async () => {
  await withServer(['--acse-timeout', '2'], async (server) => {
    const peer = await pdu.RawPeer.connect(server.port);
    const request = pdu.associateRq({ calledAe: 'WLM' });
    const start = Date.now();
    let sent = 0;
    const timer = setInterval(() => { if (sent < request.length) peer.send(request.subarray(sent, ++sent)); }, 250);
    try {
      assert.equal(await peer.waitClosed(6000), true, 'the trickling peer was never cut off');
      const ms = Date.now() - start;
      assert.ok(ms >= 1500 && ms < 3500, `cut off after ${ms} ms`);
    } finally {
      clearInterval(timer);
      peer.close();
    }
    assert.deepEqual(statuses(await h.echo(server.port, 'WLM')), [0]);
  });
});

test('the DIMSE time-out aborts an association that goes quiet', async () => {
  await withServer(['--dimse-timeout', '1'], async (server) => {
    const reply = await pdu.associate(server.port, { calledAe: 'WLM' });
    assert.equal(reply.type, 0x02);
    const start = Date.now();
    const next = await reply.peer.nextPdu(5000);
    const ms = Date.now() - start;
    assert.equal(next && next.type, 0x07, 'no A-ABORT');
    assert.ok(ms >= 800 && ms < 3000, `aborted after ${ms} ms`);
    assert.equal(await reply.peer.waitClosed(3000), true);
    reply.peer.close();
    // A peer that keeps talking is not cut off.
    const busy = await h.runClient(server.port, 'WLM', [new h.dimse.requests.CEchoRequest(), new h.dimse.requests.CEchoRequest()]);
    assert.deepEqual(statuses(busy), [0, 0]);
  });
});

// A writer of another program holding the exclusive lock on one directory's
// lockfile until told to let go.
async function lockDirectory(directory) {
  const script = 'import fcntl,sys\nf=open(sys.argv[1],"r+")\nfcntl.lockf(f,fcntl.LOCK_EX)\nprint("locked",flush=True)\nsys.stdin.read()\n';
  const writer = spawn('python3', ['-c', script, path.join(directory, 'lockfile')], { stdio: ['pipe', 'pipe', 'inherit'] });
  await h.withTimeout(new Promise((resolve, reject) => {
    writer.stdout.on('data', (d) => { if (d.toString().includes('locked')) resolve(); });
    writer.on('exit', (code) => reject(new Error(`writer exited with ${code}`)));
  }), 10000, 'writer lock');
  return {
    release: () => new Promise((resolve) => {
      if (writer.exitCode !== null) { resolve(); return; }
      writer.on('exit', resolve);
      writer.stdin.end();
    }),
  };
}

test('a writer holding one directory delays only the finds on that directory', async () => {
  await withServer(['--max-associations', '8'], async (server, db) => {
    const writer = await lockDirectory(path.join(db, 'WLM'));
    let blockedDone = false;
    let blocked;
    try {
      blocked = h.find(server.port, 'WLM', { PatientID: '' }, { timeoutMs: 30000 })
        .then((outcome) => { blockedDone = true; return outcome; });
      await h.sleep(300);
      const { value: echoed, ms: echoMs } = await timed(h.echo(server.port, 'WLM'));
      assert.deepEqual(statuses(echoed), [0]);
      assert.ok(echoMs < 1000, `echo took ${echoMs} ms`);
      const { value: other, ms: otherMs } = await timed(h.find(server.port, 'OTHER', { PatientID: '' }));
      assert.deepEqual(statuses(other), [PENDING, 0]);
      assert.ok(otherMs < 1000, `find on another directory took ${otherMs} ms`);
      assert.equal(blockedDone, false, 'the find on the locked directory did not wait for the writer');
    } finally {
      await writer.release();
    }
    const outcome = await blocked;
    assert.deepEqual(statuses(outcome), [PENDING, PENDING, PENDING, PENDING, 0]);
  });
});

test('SIGTERM and SIGINT abort the open associations and end the program with 0 within 2 seconds', async () => {
  for (const signal of ['SIGTERM', 'SIGINT']) {
    for (const args of [[], ['--max-associations', '4', '--sleep-during', '30']]) {
      const db = h.makeDatabase(layout);
      const server = await h.startServer({ db, args: [...args, '--verbose'], readyAe: 'WLM' });
      try {
        const reply = await pdu.associate(server.port, { calledAe: 'WLM' });
        assert.equal(reply.type, 0x02);
        let sleeping = null;
        if (args.length > 0) {
          sleeping = h.find(server.port, 'WLM', { PatientID: '' }, { timeoutMs: 10000 });
          await server.waitForOutput('SLEEPING (during find)');
        }
        const start = Date.now();
        server.proc.kill(signal);
        const exit = await Promise.race([server.exited, h.sleep(5000).then(() => null)]);
        const ms = Date.now() - start;
        assert.deepEqual(exit, { code: 0, signal: null }, `${signal} ${args}: ${server.output}`);
        assert.ok(ms < 2000, `${signal} ${args}: exit took ${ms} ms`);
        const abort = await reply.peer.nextPdu(2000).catch(() => null);
        assert.equal(abort && abort.type, 0x07, `${signal} ${args}: the open association got no A-ABORT`);
        reply.peer.close();
        if (sleeping) await sleeping;
      } finally {
        await server.stop();
      }
    }
  }
});

test('a connection closed before any byte costs at most one verbose line', async () => {
  await withServer(['--verbose'], async (server) => {
    const from = server.output.length;
    const peer = await pdu.RawPeer.connect(server.port);
    peer.close();
    await server.waitForOutput(() => server.output.slice(from).includes('Connection closed before'));
    const outcome = await h.echo(server.port, 'WLM', { callingAe: 'AFTER-PROBE' });
    assert.deepEqual(statuses(outcome), [0]);
    await server.waitForOutput(/AFTER-PROBE[\s\S]*\+{29}\n/);
    // The readiness probe's own last lines may come after `from`; the
    // closed connection's lines are those between the probe's end and the
    // echo's first line.
    const text = server.output.slice(from);
    const probeEnd = text.indexOf('+'.repeat(29) + '\n');
    const echoStart = text.indexOf('Association Received (', text.indexOf('Connection closed before'));
    const between = text.slice(probeEnd >= 0 && probeEnd < echoStart ? probeEnd + 30 : 0, echoStart);
    assert.match(between, /^Connection closed before an association request \([^)]+\)\n$/);
  });
});
