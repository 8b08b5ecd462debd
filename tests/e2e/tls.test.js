'use strict';
// The server over TLS end to end: the real binary, dcmjs-dimse over TLS as
// the independent client, openssl s_client for what dcmjs-dimse cannot
// show, and raw sockets for peers that break off. Certificates are made
// for the run by tools/make_test_certificates.sh.
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync, spawn } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const tls = require('node:tls');
const path = require('node:path');

const h = require('./harness');
const pdu = require('./pdu');

const FIX = path.join(__dirname, 'fixtures');
const BINARY_DIR = process.env.TASKFIND_BINARY_DIR || path.join(__dirname, '../../build');
const CERTS = path.join(BINARY_DIR, 'tls-test-certificates');
execFileSync('sh', [path.join(h.SOURCE_DIR, 'tools/make_test_certificates.sh'), CERTS]);
const cert = (name) => path.join(CERTS, name);
const pem = (name) => fs.readFileSync(cert(name));

const layout = {
  WLM: { 'ct1.wl': path.join(FIX, 'ct1.wl'), 'ct2.wl': path.join(FIX, 'ct2.wl'), 'mr1.wl': path.join(FIX, 'mr1.wl') },
};
const query = { PatientName: '', PatientID: '', ScheduledProcedureStepSequence: [{ Modality: '', ScheduledStationAETitle: '' }] };

// dcmjs-dimse's TLS options (node's tls.connect): trust our CA, present
// the named client certificate (none when name is null).
function security(name = 'client', extra = {}) {
  const options = { ca: pem('ca.pem'), rejectUnauthorized: true, ...extra };
  if (name) Object.assign(options, { key: pem(`${name}.key`), cert: pem(`${name}.pem`) });
  return options;
}

const tlsArgs = (withCa) => [
  '--disable-host-lookup', '--tls-key', cert('server.key'), '--tls-cert', cert('server.pem'),
  ...(withCa ? ['--tls-ca', cert('ca.pem')] : []),
];

async function startTlsServer(args, securityOptions = security()) {
  const db = h.makeDatabase(layout);
  return h.startServer({
    db,
    args,
    probe: async (port) => (await h.echo(port, 'WLM', { securityOptions, timeoutMs: 4000 })).accepted,
  });
}

// The answers without what differs between two runs anyway.
function answers(outcome) {
  return outcome.responses.map((r) => ({ status: r.status, dataset: r.dataset })).sort((a, b) =>
    JSON.stringify(a).localeCompare(JSON.stringify(b)));
}

function sClient(port, args) {
  return new Promise((resolve) => {
    const child = spawn('openssl', ['s_client', '-connect', `127.0.0.1:${port}`, '-CAfile', cert('ca.pem'), ...args],
      { stdio: ['pipe', 'pipe', 'pipe'] });
    let output = '';
    child.stdout.on('data', (d) => { output += d; });
    child.stderr.on('data', (d) => { output += d; });
    const timer = setTimeout(() => child.kill('SIGKILL'), 10000);
    child.on('exit', (code) => { clearTimeout(timer); resolve({ code, output }); });
    child.stdin.end();
  });
}

// Bytes a raw peer sends before it hangs up.
function rawPeer(port, bytes) {
  return h.withTimeout(new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1', () => { socket.end(bytes); });
    socket.on('error', () => {});
    socket.on('close', resolve);
    socket.resume();
  }), 10000, 'raw peer');
}

// A TLS connection as a raw PDU peer.
function tlsPeer(port, name = 'client') {
  return h.withTimeout(new Promise((resolve, reject) => {
    const socket = tls.connect({ host: '127.0.0.1', port, ...security(name) }, () => resolve(new pdu.RawPeer(socket)));
    socket.once('error', reject);
  }), 10000, 'TLS connect');
}

const halfClientHello = Buffer.from([0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01, 0xfc, 0x03, 0x03, 1, 2, 3]);

// Each bad peer, and what the verbose line says OpenSSL found.
const badPeers = [
  ['plain DICOM to the TLS port', (port) => h.echo(port, 'WLM', { timeoutMs: 10000 }), 'wrong version number'],
  ['no client certificate', (port) => h.echo(port, 'WLM', { securityOptions: security(null), timeoutMs: 10000 }),
    'peer did not return a certificate'],
  ['a certificate from another CA', (port) => h.echo(port, 'WLM', { securityOptions: security('other'), timeoutMs: 10000 }),
    'unable to get local issuer certificate'],
  ['an expired certificate', (port) => h.echo(port, 'WLM', { securityOptions: security('expired'), timeoutMs: 10000 }),
    'certificate has expired'],
  ['a TLS 1.1 client', (port) => h.echo(port, 'WLM', {
    securityOptions: security('client', { minVersion: 'TLSv1', maxVersion: 'TLSv1.1', ciphers: 'DEFAULT@SECLEVEL=0' }),
    timeoutMs: 10000,
  }), 'unsupported protocol'],
  ['a handshake cut half-way', (port) => rawPeer(port, halfClientHello), 'connection closed during the TLS handshake'],
];

test('C-ECHO and C-FIND over TLS answer as over plain TCP, with and without client certificate', async () => {
  const plain = await h.startServer({ db: h.makeDatabase(layout), args: ['--disable-host-lookup'], readyAe: 'WLM' });
  const mutual = await startTlsServer(['--debug', ...tlsArgs(true)]);
  const serverOnly = await startTlsServer(tlsArgs(false), security(null));
  try {
    const expected = await h.find(plain.port, 'WLM', query);
    assert.equal(expected.responses.length, 4);
    assert.deepEqual((await h.echo(plain.port, 'WLM')).responses.map((r) => r.status), [0]);
    for (const [server, securityOptions] of [[mutual, security()], [serverOnly, security(null)]]) {
      const echo = await h.echo(server.port, 'WLM', { securityOptions });
      assert.equal(echo.accepted, true, server.output);
      assert.deepEqual(echo.responses.map((r) => r.status), [0]);
      const found = await h.find(server.port, 'WLM', query, { securityOptions });
      assert.deepEqual(answers(found), answers(expected));
    }
    // The debug dump shows the PDUs as they were before encryption.
    assert.match(mutual.output, /PDU Type: Associate Request PDU Length: \d+\n  01  00  00  00/);
  } finally {
    await Promise.all([plain.stop(), mutual.stop(), serverOnly.stop()]);
  }
});

for (const verbose of [false, true]) {
  test(`each bad peer is one line${verbose ? ' with the reason' : ''}, and the next client is served`, async () => {
    const server = await startTlsServer([...(verbose ? ['--verbose'] : []), ...tlsArgs(true)]);
    try {
      // A served association's verbose lines end with this one; wait for
      // them so that only the bad peer's lines are counted.
      const served = () => !verbose || server.output.endsWith('+++++++++++++++++++++++++++++\n');
      for (const [what, peer, reason] of badPeers) {
        await server.waitForOutput(served);
        const before = server.output.length;
        const outcome = await peer(server.port);
        if (outcome && 'accepted' in outcome) assert.equal(outcome.accepted, false, what);
        await server.waitForOutput(() => server.output.slice(before).includes('\n'));
        const lines = server.output.slice(before).split('\n').filter(Boolean);
        const expected = 'taskfind: TLS handshake with 127.0.0.1 failed';
        assert.equal(lines.length, 1, `${what}:\n${lines.join('\n')}`);
        if (verbose) assert.ok(lines[0].startsWith(`${expected}: `) && lines[0].includes(reason), `${what}: ${lines[0]}`);
        else assert.equal(lines[0], expected, what);

        const next = await h.echo(server.port, 'WLM', { securityOptions: security() });
        assert.equal(next.accepted, true, `${what}: next client not served\n${server.output}`);
      }
      assert.ok(!server.output.includes('PRIVATE KEY'));
    } finally {
      await server.stop();
    }
  });
}

test('openssl s_client: the negotiated version, and TLS 1.1 and unlisted suites refused', async () => {
  const server = await startTlsServer(['--verbose', ...tlsArgs(true)]);
  const thirteen = await startTlsServer(['--tls-min-version', '1.3', ...tlsArgs(true)]);
  const client = ['-cert', cert('client.pem'), '-key', cert('client.key')];
  try {
    const cases = [
      [server, [], true, /New, TLSv1\.3, Cipher is TLS_/],
      [server, ['-tls1_2'], true, /New, TLSv1\.2, Cipher is ECDHE-ECDSA-(AES\d+-GCM-SHA\d+|CHACHA20-POLY1305)/],
      [server, ['-tls1_2', '-cipher', 'ECDHE-ECDSA-AES128-GCM-SHA256'], true, /Cipher is ECDHE-ECDSA-AES128-GCM-SHA256/],
      [server, ['-tls1_1', '-cipher', 'DEFAULT@SECLEVEL=0'], false, /alert protocol version/],
      [server, ['-tls1_2', '-cipher', 'ECDHE-ECDSA-AES128-SHA256'], false, /alert handshake failure/],
      [server, ['-tls1_2', '-cipher', 'ECDHE-ECDSA-AES256-SHA'], false, /alert handshake failure/],
      [thirteen, ['-tls1_2'], false, /alert protocol version/],
      [thirteen, [], true, /New, TLSv1\.3/],
    ];
    for (const [target, args, ok, pattern] of cases) {
      const run = await sClient(target.port, [...client, ...args]);
      assert.match(run.output, pattern, args.join(' '));
      if (ok) assert.match(run.output, /Verify return code: 0 \(ok\)/, args.join(' '));
      else assert.notEqual(run.code, 0, args.join(' '));
    }
    await server.waitForOutput('no shared cipher');
    assert.match(server.output, /TLS handshake with 127\.0\.0\.1 failed: unsupported protocol/);
    assert.equal((await h.echo(server.port, 'WLM', { securityOptions: security() })).accepted, true);
  } finally {
    await Promise.all([server.stop(), thirteen.stop()]);
  }
});

test('TLS associations served at once all get complete answers', async () => {
  const server = await startTlsServer(['--max-associations', '12', ...tlsArgs(true)]);
  try {
    const expected = answers(await h.find(server.port, 'WLM', query, { securityOptions: security() }));
    assert.equal(expected.length, 4);
    const outcomes = await Promise.all(Array.from({ length: 8 }, (_, n) =>
      h.find(server.port, 'WLM', query, { securityOptions: security(), callingAe: `TLS-SCU-${n}` })));
    for (const outcome of outcomes) assert.deepEqual(answers(outcome), expected);
  } finally {
    await server.stop();
  }
});

test('a stalled handshake ends at the ACSE time-out with one line, and the next client is served', async () => {
  const server = await startTlsServer(['--verbose', '--acse-timeout', '2', ...tlsArgs(true)]);
  try {
    for (const [what, bytes] of [['a silent peer', Buffer.alloc(0)], ['half a client hello', halfClientHello]]) {
      await server.waitForOutput(() => server.output.endsWith('+'.repeat(29) + '\n'));
      const before = server.output.length;
      const peer = await pdu.RawPeer.connect(server.port);
      if (bytes.length > 0) peer.send(bytes);
      const start = Date.now();
      assert.equal(await peer.waitClosed(6000), true, `${what}: the connection stayed open`);
      const ms = Date.now() - start;
      assert.ok(ms > 1500 && ms < 4000, `${what}: closed after ${ms} ms`);
      await server.waitForOutput(() => server.output.slice(before).includes('\n'));
      assert.equal(server.output.slice(before),
        'taskfind: TLS handshake with 127.0.0.1 failed: no TLS handshake within 2 seconds\n', what);
      assert.equal((await h.echo(server.port, 'WLM', { securityOptions: security() })).accepted, true, what);
    }
  } finally {
    await server.stop();
  }
});

test('a probe that connects and closes is no TLS failure', async () => {
  const server = await startTlsServer(tlsArgs(true));
  try {
    const before = server.output.length;
    const peer = await pdu.RawPeer.connect(server.port);
    peer.close();
    assert.equal((await h.echo(server.port, 'WLM', { securityOptions: security() })).accepted, true);
    assert.equal(server.output.slice(before), '');
  } finally {
    await server.stop();
  }
});

test('SIGTERM aborts an open TLS association over TLS and ends the program with 0 within 2 seconds', async () => {
  const server = await startTlsServer(tlsArgs(true));
  try {
    const peer = await tlsPeer(server.port);
    peer.send(pdu.associateRq({ calledAe: 'WLM' }));
    const reply = await peer.nextPdu();
    assert.equal(reply && reply.type, 0x02, server.output);
    const start = Date.now();
    server.proc.kill('SIGTERM');
    const exit = await Promise.race([server.exited, h.sleep(5000).then(() => null)]);
    assert.deepEqual(exit, { code: 0, signal: null }, server.output);
    assert.ok(Date.now() - start < 2000, `exit took ${Date.now() - start} ms`);
    const abort = await peer.nextPdu(2000).catch(() => null);
    assert.equal(abort && abort.type, 0x07, 'the open association got no A-ABORT');
    peer.socket.destroy();
  } finally {
    await server.stop();
  }
});

test('TLS half-handshakes hold no association slot: 20 of them under -ma 2, and a fresh TLS echo is served within 2 s', async () => {
  const server = await startTlsServer([...tlsArgs(false), '-ma', '2', '-ta', '10']);
  const halves = [];
  try {
    // Connections that never send a ClientHello: pending, capped at 8, the
    // oldest cut for each new one.
    for (let n = 0; n < 20; ++n) halves.push(await pdu.RawPeer.connect(server.port));
    for (let n = 0; n < 2; ++n) {
      const start = Date.now();
      const outcome = await h.echo(server.port, 'WLM', { securityOptions: security(), timeoutMs: 8000 });
      const ms = Date.now() - start;
      assert.equal(outcome.accepted, true, JSON.stringify(outcome.error));
      assert.deepEqual(outcome.responses.map((r) => r.status), [0]);
      assert.ok(ms < 2000, `echo ${n} took ${ms} ms`);
    }
  } finally {
    for (const peer of halves) peer.close();
    await server.stop();
  }
});
