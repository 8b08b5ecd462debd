'use strict';
// The server's HTTP side end to end: the real binary with --http-port,
// curl as the HTTP client, dcmjs-dimse for the DICOM traffic the metrics
// must count, promtool for the metrics format, raw sockets for clients
// that stall.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');

const h = require('./harness');
const hc = require('./http_client');

const { run, curl } = hc;

const FIX = path.join(__dirname, 'fixtures');
const layout = {
  WLM: { 'ct1.wl': path.join(FIX, 'ct1.wl'), 'ct2.wl': path.join(FIX, 'ct2.wl'), 'mr1.wl': path.join(FIX, 'mr1.wl') },
};
const query = { PatientName: '', PatientID: '', ScheduledProcedureStepSequence: [{ Modality: '' }] };

async function startHttpServer(args = [], db = h.makeDatabase(layout)) {
  return hc.startHttpServer(db, args);
}

// The samples of a metrics text: { 'name{labels}': value }.
function samples(text) {
  const out = {};
  for (const line of text.split('\n')) {
    if (line === '' || line.startsWith('#')) continue;
    const space = line.lastIndexOf(' ');
    out[line.slice(0, space)] = Number(line.slice(space + 1));
  }
  return out;
}

test('health, readiness and metrics', async (t) => {
  const server = await startHttpServer(['--cache']);
  t.after(() => server.stop());

  const health = await curl(server.httpPort, '/healthz');
  assert.equal(health.status, 200);
  assert.deepEqual(JSON.parse(health.body), { status: 'ok' });
  const ready = await curl(server.httpPort, '/readyz');
  assert.equal(ready.status, 200);
  assert.equal((await curl(server.httpPort, '/healthz', ['-I'])).status, 200);

  await t.test('the metrics pass promtool and count the traffic', async () => {
    const before = samples((await curl(server.httpPort, '/metrics')).body);
    for (let i = 0; i < 2; ++i) assert.equal((await h.find(server.port, 'WLM', query)).responses.length, 4);
    assert.equal((await h.echo(server.port, 'WLM')).accepted, true);
    assert.equal((await h.echo(server.port, 'NOSUCHAE')).accepted, false);

    const metrics = await curl(server.httpPort, '/metrics');
    assert.equal(metrics.status, 200);
    assert.match(metrics.headers['content-type'], /^text\/plain; version=0\.0\.4/);
    const checked = await run('promtool', ['check', 'metrics'], metrics.body);
    assert.equal(checked.code, 0, checked.stdout + checked.stderr);
    const after = samples(metrics.body);
    const moved = (name) => (after[name] ?? 0) - (before[name] ?? 0);
    assert.equal(moved('taskfind_associations_total{outcome="accepted"}'), 3);
    assert.equal(moved('taskfind_associations_total{outcome="rejected",reason="BadAEService"}'), 1);
    assert.equal(moved('taskfind_finds_total{status="0000"}'), 2);
    assert.equal(moved('taskfind_find_responses_total'), 8);
    assert.equal(moved('taskfind_find_duration_seconds_count'), 2);
    // Each find looks at the three entries, read or found in the cache.
    assert.equal(moved('taskfind_cache_hits_total') + moved('taskfind_cache_misses_total'), 6);
    assert.equal(moved('taskfind_entries_read_total'), moved('taskfind_cache_misses_total'));
    assert.ok(moved('taskfind_entries_read_total') >= 3);
    assert.equal(moved('taskfind_entry_read_errors_total'), 0);
    assert.equal(after['taskfind_cache_entries'], 3);
    assert.ok(after['taskfind_cache_bytes'] > 0);
    assert.equal(after['taskfind_associations_active'], 0);
    assert.equal(after['taskfind_build_info{program="taskfind",version="3.5.1"}'], 1);
  });

  await t.test('readiness follows the worklist base directory', async () => {
    const moved = `${server.db}.away`;
    fs.renameSync(server.db, moved);
    try {
      const down = await curl(server.httpPort, '/readyz');
      assert.equal(down.status, 503);
      const body = JSON.parse(down.body);
      assert.equal(body.status, 'unavailable');
      assert.match(body.reason, new RegExp(`worklist base directory ${server.db} is missing`));
      assert.equal((await curl(server.httpPort, '/healthz')).status, 200);
    } finally {
      fs.renameSync(moved, server.db);
    }
    assert.equal((await curl(server.httpPort, '/readyz')).status, 200);
  });

  // Probes write nothing and are no associations.
  assert.doesNotMatch(server.output, /HTTP|healthz|readyz/);
});

test('unknown paths, wrong methods and large bodies', async (t) => {
  const server = await startHttpServer();
  t.after(() => server.stop());
  const cases = [
    { path: '/nope', args: [], status: 404 },
    { path: '/healthz/more', args: [], status: 404 },
    { path: '/healthz', args: ['-X', 'POST', '-d', ''], status: 405, allow: 'GET, HEAD' },
    { path: '/metrics', args: ['-X', 'DELETE'], status: 405, allow: 'GET, HEAD' },
    { path: '/healthz', args: ['-X', 'POST', '-H', 'Content-Type: application/json', '--data-binary', '@-'],
      input: `"${'x'.repeat((1 << 20) + 10)}"`, status: 413 },
  ];
  for (const c of cases) {
    const answer = await curl(server.httpPort, c.path, c.args, c.input);
    assert.equal(answer.status, c.status, `${c.args.join(' ')} ${c.path}`);
    assert.equal(typeof JSON.parse(answer.body).error, 'string', answer.body);
    if (c.allow) assert.equal(answer.headers.allow, c.allow);
  }
  // Writes are logged, whatever their status; the body never.
  await server.waitForOutput('HTTP POST /healthz 405');
  assert.doesNotMatch(server.output, /xxxx/);
});

// A socket that sends the start of a request and then one byte at a time.
function trickle(port, everyMs) {
  const socket = net.connect(port, '127.0.0.1');
  const state = { closed: false, closedAt: 0, socket };
  socket.on('error', () => {});
  socket.on('close', () => { state.closed = true; state.closedAt = Date.now(); });
  socket.write('GET /healthz HTTP/1.1\r\nHost: x\r\n');
  state.timer = setInterval(() => { if (!state.closed) socket.write('X'); }, everyMs);
  return state;
}

// A request on a connection that stays open once answered (kept alive);
// resolves with the socket and the answer's status.
function keptRequest(port) {
  return h.withTimeout(new Promise((resolve, reject) => {
    const socket = net.connect(port, '127.0.0.1', () => socket.write('GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n'));
    let received = '';
    socket.on('data', (d) => {
      received += d.toString('latin1');
      const head = received.indexOf('\r\n\r\n');
      const length = /\r\ncontent-length: *(\d+)/i.exec(received);
      if (head >= 0 && length && received.length >= head + 4 + Number(length[1])) {
        resolve({ socket, status: Number(received.split(' ')[1]) });
      }
    });
    socket.on('error', reject);
    socket.on('close', () => reject(new Error(`closed after ${JSON.stringify(received)}`)));
  }), 10000, 'kept-alive request');
}

test('slow clients neither hold a worker nor starve a request', async (t) => {
  // A head time-out of 2 s leaves room for a loaded machine: a request that
  // waited for a slow one would take the whole time-out.
  const server = await startHttpServer(['--http-timeout', '2', '--http-connections', '4']);
  t.after(() => server.stop());

  const started = Date.now();
  const slow = [trickle(server.httpPort, 100), trickle(server.httpPort, 100), trickle(server.httpPort, 100)];
  t.after(() => slow.forEach((s) => { clearInterval(s.timer); s.socket.destroy(); }));
  await h.sleep(100);
  const asked = Date.now();
  // Its connection stays open, so that it counts until the check below: a
  // closed one counts only until the server has seen it close, and on a
  // loaded machine that can still be after the next connection came.
  const normal = await keptRequest(server.httpPort);
  t.after(() => normal.socket.destroy());
  assert.equal(normal.status, 200);
  assert.ok(Date.now() - asked < 1500, 'a normal request waits for no slow one');

  // Over the cap (the three slow connections and the normal one), a
  // connection is answered 503 at once.
  assert.equal((await curl(server.httpPort, '/healthz')).status, 503);

  // Trickling does not stretch the head's time-out: the connection ends
  // with the answer to a head that ran out of time, not a whole time-out
  // after.
  await h.withTimeout((async () => { while (!slow.every((s) => s.closed)) await h.sleep(50); })(), 6000, 'slow close');
  for (const s of slow) assert.ok(s.closedAt - started < 3500, `closed after ${s.closedAt - started} ms`);
  assert.equal((await curl(server.httpPort, '/healthz')).status, 200);
});

test('an address that cannot be listened on ends the start', async () => {
  const { code, stdout } = await run(h.BIN, ['--http-port', '1', '--http-address', '192.0.2.1',
    '--database-path', h.makeDatabase(layout), String(await h.freePort())]);
  assert.equal(code, 10);
  assert.match(stdout, /cannot listen for HTTP on 192\.0\.2\.1:1: /);
});

test('taskfind-hl7 serves its health and its message metrics', async (t) => {
  const { AE, startHl7, order, rawPeer, frame } = require('./hl7_cases');
  const base = h.makeDatabase({ [AE]: {} });
  const httpPort = await h.freePort();
  const feed = await startHl7(['--database-path', base], ['--http-port', String(httpPort)]);
  t.after(() => feed.stop());
  assert.equal((await curl(httpPort, '/healthz')).status, 200);
  assert.equal((await curl(httpPort, '/readyz')).status, 200);

  const got = await rawPeer(feed.port, [frame(order('M1', 'NW')), frame('not a message')], 2);
  assert.deepEqual(got.answers.map((a) => a.code), ['AA', 'AR']);
  const metrics = await curl(httpPort, '/metrics');
  const checked = await run('promtool', ['check', 'metrics'], metrics.body);
  assert.equal(checked.code, 0, checked.stdout + checked.stderr);
  const values = samples(metrics.body);
  assert.equal(values['taskfind_hl7_messages_total{ack="AA",type="ORM^O01"}'], 1);
  assert.equal(values['taskfind_hl7_messages_total{ack="AR",type="other"}'], 1);
  assert.equal(values['taskfind_hl7_ack_latency_seconds_count'], 2);
  // The server's own families are not the feed's.
  assert.doesNotMatch(metrics.body, /taskfind_finds_total/);

  fs.renameSync(base, `${base}.away`);
  try {
    assert.equal((await curl(httpPort, '/readyz')).status, 503);
  } finally {
    fs.renameSync(`${base}.away`, base);
  }
  assert.equal((await curl(httpPort, '/readyz')).status, 200);
});

test('HTTPS with the DICOM port\'s TLS set-up; with --tls-ca a client certificate is asked for', async (t) => {
  const { execFileSync } = require('node:child_process');
  const certs = path.join(process.env.TASKFIND_BINARY_DIR || path.join(__dirname, '../../build'), 'tls-test-certificates');
  execFileSync('sh', [path.join(h.SOURCE_DIR, 'tools/make_test_certificates.sh'), certs]);
  const cert = (name) => path.join(certs, name);
  const clientCert = ['--cert', cert('client.pem'), '--key', cert('client.key')];
  // The status curl got over HTTPS, or its exit code when it got none.
  const https = async (port, args, urlPath = '/healthz') => {
    const r = await run('curl', ['-s', '-o', '/dev/null', '-w', '%{http_code}', '--max-time', '5', '--cacert', cert('ca.pem'),
      ...args, `https://127.0.0.1:${port}${urlPath}`]);
    return r.code === 0 ? Number(r.stdout) : `exit ${r.code}`;
  };
  const start = async (extra, probeArgs) => {
    const httpPort = await h.freePort();
    const server = await h.startServer({
      db: h.makeDatabase(layout),
      args: ['--tls-key', cert('server.key'), '--tls-cert', cert('server.pem'), ...extra, '--http-port', String(httpPort)],
      probe: async () => (await https(httpPort, probeArgs)) === 200,
    });
    t.after(() => server.stop());
    return httpPort;
  };

  const plain = await start([], []);
  assert.equal(await https(plain, [], '/readyz'), 200);
  // Plain HTTP to the HTTPS port is no request, and counts as a failed handshake.
  const refused = await run('curl', ['-s', '--max-time', '5', `http://127.0.0.1:${plain}/healthz`]);
  assert.notEqual(refused.code, 0);
  const metrics = await run('curl', ['-s', '--cacert', cert('ca.pem'), `https://127.0.0.1:${plain}/metrics`]);
  assert.ok(samples(metrics.stdout)['taskfind_tls_handshake_failures_total'] >= 1, metrics.stdout);

  const mutual = await start(['--tls-ca', cert('ca.pem')], clientCert);
  assert.equal(await https(mutual, clientCert), 200);
  assert.notEqual(await https(mutual, []), 200);
});
