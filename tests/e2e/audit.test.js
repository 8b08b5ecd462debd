'use strict';
// The audit trail end to end: the real server and taskfind-worklist send
// to a small Python collector on 127.0.0.1 (audit_collector.py) over UDP,
// TCP and TLS; every message received is checked against the committed
// schema with jing; a Query's identifier is decoded by pydicom. Finds keep
// their speed with the collector down or black-holing.
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync, spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');

const h = require('./harness');
const { parseFrame, validate, EVENT } = require('./audit_messages');

const FIX = path.join(__dirname, 'fixtures');
const BINARY_DIR = process.env.TASKFIND_BINARY_DIR || path.join(__dirname, '../../build');
const TOOL = process.env.TASKFIND_WORKLIST_BIN || path.join(BINARY_DIR, 'taskfind-worklist');
const COLLECTOR = path.join(__dirname, 'audit_collector.py');
// Debian's, where pydicom is installed.
const PYTHON = '/usr/bin/python3';
const CERTS = path.join(BINARY_DIR, 'tls-test-certificates');
execFileSync('sh', [path.join(h.SOURCE_DIR, 'tools/make_test_certificates.sh'), CERTS]);
const cert = (name) => path.join(CERTS, name);

const layout = { WLM: { 'ct1.wl': path.join(FIX, 'ct1.wl'), 'mr1.wl': path.join(FIX, 'mr1.wl') } };

// A collector process: its port, and the records it printed so far.
async function startCollector(mode, args = []) {
  const proc = spawn(PYTHON, [COLLECTOR, mode, ...args], { stdio: ['ignore', 'pipe', 'pipe'] });
  const collector = { proc, records: [], stderr: '', port: null };
  let pending = '';
  proc.stdout.on('data', (d) => {
    pending += d;
    let newline;
    while ((newline = pending.indexOf('\n')) >= 0) {
      const record = JSON.parse(pending.slice(0, newline));
      pending = pending.slice(newline + 1);
      if (record.port) collector.port = record.port; else collector.records.push(record);
    }
  });
  proc.stderr.on('data', (d) => { collector.stderr += d; });
  collector.frames = () => collector.records.filter((r) => r.frame).map((r) => parseFrame(r.frame));
  collector.waitFor = async (predicate, what, timeoutMs = 10000) => {
    const deadline = Date.now() + timeoutMs;
    while (!predicate(collector.frames())) {
      if (Date.now() > deadline) {
        throw new Error(`collector: timeout waiting for ${what}; got ${JSON.stringify(collector.records, null, 1)}\n${collector.stderr}`);
      }
      await h.sleep(20);
    }
    return collector.frames();
  };
  collector.stop = () => { if (proc.exitCode === null) proc.kill('SIGKILL'); };
  const deadline = Date.now() + 10000;
  while (collector.port === null) {
    if (Date.now() > deadline || proc.exitCode !== null) throw new Error(`collector did not start: ${collector.stderr}`);
    await h.sleep(20);
  }
  return collector;
}

// Every frame is one the syslog header allows, from the program named.
function checkHeaders(frames, app) {
  for (const f of frames) {
    assert.equal(f.pri, f.event === EVENT.alert ? 84 : 85, f.xml);
    assert.equal(f.app, app);
    assert.equal(f.msgId, 'IHE+RFC-3881');
    assert.match(f.time, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
  }
}

// No key material or password in any message.
function checkNoSecrets(frames) {
  const secrets = ['server.key', 'client.key'].map((k) => fs.readFileSync(cert(k), 'latin1'))
    .flatMap((pem) => pem.split('\n').filter((line) => line.length > 20 && !line.startsWith('-----')));
  for (const f of frames) {
    assert.doesNotMatch(f.xml, /PRIVATE KEY|password/i);
    for (const line of secrets) assert.ok(!f.xml.includes(line), 'key material in an audit message');
  }
}

// The identifier a Query carries, decoded by pydicom in its transfer syntax.
function decodeQuery(frame) {
  const query = frame.text('ParticipantObjectQuery');
  const syntax = Buffer.from(frame.attr('ParticipantObjectDetail', 'value'), 'base64').toString('latin1');
  const script = `
import base64, io, json, sys
from pydicom.filereader import read_dataset
implicit = sys.argv[2] == '1.2.840.10008.1.2'
big = sys.argv[2] == '1.2.840.10008.1.2.2'
ds = read_dataset(io.BytesIO(base64.b64decode(sys.argv[1])), implicit, not big)
def plain(ds):
    out = {}
    for e in ds:
        out[e.keyword] = [plain(i) for i in e.value] if e.VR == 'SQ' else str(e.value)
    return out
print(json.dumps(plain(ds)))`;
  return { syntax, elements: JSON.parse(execFileSync(PYTHON, ['-c', script, query, syntax], { encoding: 'utf8' })) };
}

const queryA = { PatientName: 'DOE*', PatientID: '', ScheduledProcedureStepSequence: [{ Modality: 'CT', ScheduledStationAETitle: '' }] };
const queryB = { PatientID: 'PAT-2', ScheduledProcedureStepSequence: [{ Modality: '' }] };

test('over TCP: the start, a Query per find with its identifier, a disallowed caller, the stop', async () => {
  const collector = await startCollector('tcp');
  const server = await h.startServer({
    db: h.makeDatabase(layout),
    // With host lookup on: the messages still give the peer's IP address.
    args: ['--allow-caller', 'E2E-SCU', '--audit-syslog', `tcp://127.0.0.1:${collector.port}`],
  });
  try {
    assert.ok((await h.find(server.port, 'WLM', queryA)).accepted);
    assert.ok((await h.find(server.port, 'WLM', queryB)).accepted);
    const refused = await h.find(server.port, 'WLM', queryA, { callingAe: 'INTRUDER' });
    assert.equal(refused.rejected.reason, 3);
    await server.stop();
    const frames = await collector.waitFor((f) => f.some((x) => x.type === '110121'), 'the stop event');
    checkHeaders(frames, 'taskfind');
    validate(frames);
    checkNoSecrets(frames);

    assert.equal(frames[0].event, EVENT.activity);
    assert.equal(frames[0].type, '110120');
    assert.equal(frames[frames.length - 1].type, '110121');

    const queries = frames.filter((f) => f.event === EVENT.query);
    assert.equal(queries.length, 2);
    for (const [frame, sent] of [[queries[0], queryA], [queries[1], queryB]]) {
      assert.equal(frame.outcome, '0');
      assert.equal(frame.attr('ActiveParticipant', 'UserID', 0), 'E2E-SCU');
      assert.equal(frame.attr('ActiveParticipant', 'NetworkAccessPointID', 0), '127.0.0.1');
      assert.equal(frame.attr('ActiveParticipant', 'AlternativeUserID', 1), 'AETITLES=WLM');
      assert.equal(frame.attr('ParticipantObjectIdentification', 'ParticipantObjectID'), '1.2.840.10008.5.1.4.31');
      const { elements } = decodeQuery(frame);
      if (sent.PatientName) assert.equal(elements.PatientName, sent.PatientName);
      assert.equal(elements.PatientID, sent.PatientID);
      assert.equal(elements.ScheduledProcedureStepSequence[0].Modality, sent.ScheduledProcedureStepSequence[0].Modality);
      assert.deepEqual(Object.keys(elements).sort(), Object.keys(sent).sort());
    }

    const intruder = frames.filter((f) => f.event === EVENT.alert && f.xml.includes('AETITLES=INTRUDER'));
    assert.equal(intruder.length, 1);
    assert.equal(intruder[0].outcome, '4');
    assert.equal(intruder[0].type, '110126');
    assert.match(intruder[0].text('EventOutcomeDescription'), /calling AE title not allowed/);
    assert.equal(intruder[0].attr('ActiveParticipant', 'NetworkAccessPointID', 1), '127.0.0.1');
    assert.deepEqual(collector.records.filter((r) => r.error), []);
  } finally {
    await server.stop();
    collector.stop();
  }
});

test('over UDP: one datagram per message', async () => {
  const collector = await startCollector('udp');
  const server = await h.startServer({
    db: h.makeDatabase(layout), args: ['--audit-syslog', `udp://127.0.0.1:${collector.port}`],
  });
  try {
    assert.ok((await h.find(server.port, 'WLM', queryA)).accepted);
    await server.stop();
    const frames = await collector.waitFor((f) => f.some((x) => x.type === '110121'), 'the stop event');
    checkHeaders(frames, 'taskfind');
    validate(frames);
    assert.equal(frames[0].type, '110120');
    assert.equal(frames.filter((f) => f.event === EVENT.query).length, 1);
  } finally {
    await server.stop();
    collector.stop();
  }
});

// A plain A-ASSOCIATE-RQ's first bytes where a TLS client hello belongs.
function plainPeer(port) {
  return h.withTimeout(new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1', () => socket.write(Buffer.from('0100000000cd0001', 'hex').toString('latin1').padEnd(64, '\0'), 'latin1'));
    socket.on('error', () => {});
    socket.on('close', resolve);
    socket.resume();
  }), 10000, 'plain peer');
}

test('over TLS: the collector is verified, a failed handshake is a Security Alert', async () => {
  const collector = await startCollector('tls', ['--cert', cert('server.pem'), '--key', cert('server.key')]);
  const tlsOptions = ['--tls-key', cert('server.key'), '--tls-cert', cert('server.pem')];
  const securityOptions = { ca: fs.readFileSync(cert('ca.pem')), rejectUnauthorized: true };
  const httpPort = await h.freePort();
  const server = await h.startServer({
    db: h.makeDatabase(layout),
    args: [...tlsOptions, '--http-port', String(httpPort), '--audit-syslog', `tls://127.0.0.1:${collector.port}`,
      '--audit-tls-ca', cert('ca.pem')],
    probe: async (port) => (await h.echo(port, 'WLM', { securityOptions, timeoutMs: 4000 })).accepted,
  });
  try {
    assert.ok((await h.find(server.port, 'WLM', queryA, { securityOptions })).accepted);
    await plainPeer(server.port);
    // Plain HTTP to the port that speaks HTTPS.
    await h.withTimeout(new Promise((resolve) => {
      const socket = net.connect(httpPort, '127.0.0.1', () => socket.write('GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n'));
      socket.on('error', () => {});
      socket.on('close', resolve);
      socket.resume();
    }), 10000, 'plain HTTP peer');
    const frames = await collector.waitFor((f) => f.filter((x) => x.event === EVENT.alert).length >= 2, 'the handshake alerts');
    const httpAlert = frames.find((f) => f.event === EVENT.alert && /^HTTP TLS handshake failed: /.test(f.text('EventOutcomeDescription')));
    assert.ok(httpAlert, 'no alert for the HTTP port');
    assert.equal(httpAlert.outcome, '4');
    await server.stop();
    const all = await collector.waitFor((f) => f.some((x) => x.type === '110121'), 'the stop event');
    checkHeaders(all, 'taskfind');
    validate(all);
    checkNoSecrets(all);
    const alert = frames.find((f) => f.event === EVENT.alert && /^TLS handshake failed: /.test(f.text('EventOutcomeDescription')));
    assert.equal(alert.outcome, '4');
    assert.equal(alert.type, '110126');
    assert.match(alert.text('EventOutcomeDescription'), /^TLS handshake failed: /);
    assert.equal(alert.attr('ParticipantObjectIdentification', 'ParticipantObjectID'), '127.0.0.1');
    assert.equal(all.filter((f) => f.event === EVENT.query).length, 1);
  } finally {
    await server.stop();
    collector.stop();
  }

  // A collector whose certificate does not chain to --audit-tls-ca gets
  // nothing; the server says so once and serves on.
  const stranger = await startCollector('tls', ['--cert', cert('other.pem'), '--key', cert('other.key')]);
  const second = await h.startServer({
    db: h.makeDatabase(layout),
    args: [...tlsOptions, '--audit-syslog', `tls://127.0.0.1:${stranger.port}`, '--audit-tls-ca', cert('ca.pem')],
    probe: async (port) => (await h.echo(port, 'WLM', { securityOptions, timeoutMs: 4000 })).accepted,
  });
  try {
    await second.waitForOutput(/audit: TLS handshake with tls:\/\/127\.0\.0\.1:\d+ failed/);
    assert.ok((await h.find(second.port, 'WLM', queryA, { securityOptions })).accepted);
    assert.deepEqual(stranger.frames(), []);
  } finally {
    await second.stop();
    stranger.stop();
  }
});

function tool(args) {
  const run = spawnSync(TOOL, args, { encoding: 'utf8', timeout: 20000 });
  return { code: run.status, stdout: run.stdout, stderr: run.stderr };
}

test('taskfind-worklist: a Procedure Record for every entry added, replaced, removed or expired', async () => {
  const collector = await startCollector('tcp');
  const audit = ['--audit-syslog', `tcp://127.0.0.1:${collector.port}`];
  const db = h.makeDatabase({ WLM: {} });
  const dir = path.join(db, 'WLM');
  const keys = (accession, date) => ['-k', 'PatientName=DOE^JANE', '-k', 'PatientID=PAT-5', '-k', `AccessionNumber=${accession}`,
    '-k', 'Modality=CT', '-k', 'ScheduledStationAETitle=CT1', '-k', `ScheduledProcedureStepStartDate=${date}`];
  try {
    for (const args of [['add', dir, ...keys('ACC1', '20200101')], ['add', dir, '--replace', ...keys('ACC1', '20200101')],
      ['add', dir, ...keys('ACC2', '20300101')], ['remove', dir, 'ACC2'], ['expire', dir, '--before', '20250101'],
      ['list', dir]]) {
      const run = tool([...args, ...audit]);
      assert.equal(run.code, 0, run.stderr);
    }
    const frames = await collector.waitFor((f) => f.length >= 4, 'four records');
    await h.sleep(200);  // nothing more comes: list writes nothing
    const records = collector.frames();
    checkHeaders(records, 'taskfind-worklist');
    validate(records);
    assert.deepEqual(records.map((f) => [f.event, f.action]), [
      [EVENT.procedure, 'C'], [EVENT.procedure, 'U'], [EVENT.procedure, 'C'], [EVENT.procedure, 'D'], [EVENT.procedure, 'D']]);
    assert.equal(frames.length >= 4, true);
    const accessions = records.map((f) => f.attr('Accession', 'Number'));
    assert.deepEqual(accessions, ['ACC1', 'ACC1', 'ACC2', 'ACC2', 'ACC1']);
    for (const f of records) {
      assert.equal(f.outcome, '0');
      assert.equal(f.attr('ActiveParticipant', 'UserIsRequestor', 0), 'true');
      assert.equal(f.attr('ActiveParticipant', 'UserID', 0), os.userInfo().username);
      assert.equal(f.attr('ParticipantObjectIdentification', 'ParticipantObjectID', 1), 'PAT-5');
      assert.match(f.xml, /<ParticipantObjectName>DOE\^JANE<\/ParticipantObjectName>/);
      assert.match(f.attr('ParticipantObjectIdentification', 'ParticipantObjectID', 0), /^[0-9.]+$/);
    }
    assert.match(records[4].text('EventOutcomeDescription'), /expired/);
  } finally {
    collector.stop();
  }
});

// Ten finds one association each; the milliseconds they took.
async function timeFinds(port) {
  const started = Date.now();
  for (let i = 0; i < 10; i++) assert.ok((await h.find(port, 'WLM', queryA)).accepted);
  return Date.now() - started;
}

test('with the collector down or black-holing, finds answer at their usual speed', async () => {
  const db = h.makeDatabase(layout);
  const plain = await h.startServer({ db });
  const usual = await timeFinds(plain.port);
  await plain.stop();

  const closedPort = await h.freePort();
  const hole = await startCollector('blackhole');
  try {
    for (const url of [`tcp://127.0.0.1:${closedPort}`, `tcp://127.0.0.1:${hole.port}`, `tls://127.0.0.1:${hole.port}`]) {
      const extra = url.startsWith('tls') ? ['--audit-tls-ca', cert('ca.pem')] : [];
      const server = await h.startServer({ db, args: ['--audit-syslog', url, ...extra] });
      try {
        const took = await timeFinds(server.port);
        assert.ok(took < usual * 2 + 1000, `${url}: ${took} ms against ${usual} ms without auditing`);
        // Not a line per event: at most one about the outage.
        const lines = server.output.split('\n').filter((l) => l.includes('audit'));
        assert.ok(lines.length <= 1, lines.join('\n'));
        const stopped = Date.now();
        await server.stop();
        assert.ok(Date.now() - stopped < 2500, `${url}: the stop took ${Date.now() - stopped} ms`);
        assert.equal(server.exit.code, 0);
      } finally {
        await server.stop();
      }
    }
  } finally {
    hole.stop();
  }
});

test('--audit-file: whole lines, and SIGHUP reopens the file after log rotation', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'taskfind-audit-file-'));
  const file = path.join(dir, 'audit.log');
  const lines = (name) => fs.readFileSync(name, 'utf8').split('\n').filter(Boolean).map(parseFrame);
  const server = await h.startServer({ db: h.makeDatabase(layout), args: ['--audit-file', file] });
  try {
    assert.ok((await h.find(server.port, 'WLM', queryA)).accepted);
    const waitFor = async (name, predicate) => {
      const deadline = Date.now() + 10000;
      while (!(fs.existsSync(name) && predicate(lines(name)))) {
        assert.ok(Date.now() < deadline, `timeout waiting for ${name}`);
        await h.sleep(20);
      }
    };
    await waitFor(file, (f) => f.some((x) => x.event === EVENT.query));
    fs.renameSync(file, `${file}.1`);
    server.proc.kill('SIGHUP');
    await waitFor(file, () => true);  // made again within a second
    assert.ok((await h.find(server.port, 'WLM', queryB)).accepted);
    await server.stop();
    assert.equal(server.exit.code, 0);
    const rotated = lines(`${file}.1`);
    const fresh = lines(file);
    validate([...rotated, ...fresh]);
    assert.equal(rotated[0].type, '110120');
    assert.equal(rotated.filter((f) => f.event === EVENT.query).length, 1);
    assert.equal(fresh.filter((f) => f.event === EVENT.query).length, 1);
    assert.equal(fresh[fresh.length - 1].type, '110121');
    // Every line is one whole message; the file ends with a newline.
    assert.ok(fs.readFileSync(file, 'utf8').endsWith('</AuditMessage>\n'));
  } finally {
    await server.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
