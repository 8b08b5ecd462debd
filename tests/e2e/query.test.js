'use strict';
// taskfind-query end to end: against taskfind and against an independent
// SCP (dcmjs-dimse, tests/e2e/worklist_scp.js), compared with the answers the
// independent dcmjs-dimse client gets; every exit code; fragmented PDUs both
// ways; a peer that aborts mid-find or never answers.
const test = require('node:test');
const assert = require('node:assert');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');

const dcmjs = require('dcmjs');
const h = require('./harness');
const { startWorklistScp } = require('./worklist_scp');

const QUERY = process.env.QUERY_BIN || path.join(__dirname, '../../build/taskfind-query');
const FIXTURES = path.join(__dirname, 'fixtures');

// Runs taskfind-query; resolves { code, stdout, stderr }. Bounded in time.
function runQuery(args, timeoutMs = 20000) {
  return h.runProgram(QUERY, args, { timeoutMs });  // UTF-8, as the JSON model is
}

// The default query of taskfind-query in dcmjs' naturalised form.
const DEFAULT_QUERY = {
  PatientName: '', PatientID: '', PatientBirthDate: '', PatientSex: '', AccessionNumber: '',
  RequestedProcedureID: '', RequestedProcedureDescription: '', StudyInstanceUID: '',
  ScheduledProcedureStepSequence: [{
    Modality: '', ScheduledStationAETitle: '', ScheduledProcedureStepStartDate: '',
    ScheduledProcedureStepStartTime: '', ScheduledProcedureStepID: '', ScheduledProcedureStepDescription: '',
  }],
};

// One spelling for both sides: no VR maps, person names as their
// alphabetic text, empty values as '', single values unwrapped. The
// character set is left out: dcmjs turns every text into UTF-8 and names
// that set instead of the one on the wire.
function normalise(value) {
  if (value === null || value === undefined) return '';
  if (Array.isArray(value)) {
    const items = value.map(normalise);
    return items.length === 1 && typeof items[0] !== 'object' ? items[0] : items;
  }
  if (typeof value === 'object') {
    if ('Alphabetic' in value && Object.keys(value).every((k) => ['Alphabetic', 'Ideographic', 'Phonetic'].includes(k)))
      return value.Alphabetic;
    const out = {};
    for (const key of Object.keys(value).sort()) {
      if (key !== '_vrMap' && key !== 'SpecificCharacterSet') out[key] = normalise(value[key]);
    }
    return out;
  }
  return String(value);
}

const byPatientId = (a, b) => String(a.PatientID).localeCompare(String(b.PatientID));

// Our JSON lines, read by dcmjs' own reader of the JSON model.
function ourAnswers(stdout) {
  return stdout.trim().split('\n').filter(Boolean)
    .map((line) => normalise(dcmjs.data.DicomMetaDictionary.naturalizeDataset(JSON.parse(line))))
    .sort(byPatientId);
}

async function theirAnswers(port, calledAe, query, options = {}) {
  const outcome = await h.find(port, calledAe, query, options);
  assert.strictEqual(outcome.error, null);
  const statuses = outcome.responses.map((r) => r.status);
  assert.strictEqual(statuses[statuses.length - 1], 0x0000);
  return outcome.responses.filter((r) => r.dataset).map((r) => normalise(r.dataset)).sort(byPatientId);
}

function worklistDatabase() {
  return h.makeDatabase({
    WLM: { 'ct1.wl': path.join(FIXTURES, 'ct1.wl'), 'ct2.wl': path.join(FIXTURES, 'ct2.wl'),
      'mr1.wl': path.join(FIXTURES, 'mr1.wl') },
  });
}

// A TCP listener on 127.0.0.1 that accepts and then does what `onSocket` says.
function rawServer(onSocket) {
  const sockets = new Set();
  const server = net.createServer((socket) => { sockets.add(socket); onSocket(socket); });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({
    port: server.address().port,
    close: () => new Promise((done) => { for (const s of sockets) s.destroy(); server.close(() => done()); }),
  })));
}

test('against taskfind: the same answers as the independent client, in every output form', async () => {
  const server = await h.startServer({ db: worklistDatabase(), readyAe: 'WLM' });
  try {
    const port = String(server.port);
    const json = await runQuery(['--call', 'WLM', '--json', '127.0.0.1', port]);
    assert.strictEqual(json.code, 0, json.stderr);
    assert.match(json.stderr, /^Final status: 0x0000 Success, 3 responses$/m);
    assert.deepStrictEqual(ourAnswers(json.stdout), await theirAnswers(server.port, 'WLM', DEFAULT_QUERY));

    // Keys: a bare step keyword goes into the item, tags work as names.
    const keyed = await runQuery(['--call', 'WLM', '--json', '-k', 'PatientName', '-k', '(0010,0020)',
      '-k', 'Modality=CT', '127.0.0.1', port]);
    assert.strictEqual(keyed.code, 0, keyed.stderr);
    const ctQuery = { PatientName: '', PatientID: '', ScheduledProcedureStepSequence: [{ Modality: 'CT' }] };
    const ours = ourAnswers(keyed.stdout);
    assert.strictEqual(ours.length, 2);
    assert.deepStrictEqual(ours, await theirAnswers(server.port, 'WLM', ctQuery));

    const dump = await runQuery(['--call', 'WLM', '-k', 'Modality=MR', '-k', 'PatientName', '127.0.0.1', port]);
    assert.strictEqual(dump.code, 0, dump.stderr);
    assert.match(dump.stdout, /^Response 1: 0xff00 Pending$/m);
    assert.match(dump.stdout, /\(0008,0060\) CS\s+\[MR\]/);
    assert.match(dump.stdout, /^Final status: 0x0000 Success, 1 response$/m);

    const quiet = await runQuery(['--call', 'WLM', '--quiet', '127.0.0.1', port]);
    assert.deepStrictEqual([quiet.code, quiet.stdout, quiet.stderr], [0, '3\n', '']);

    const echo = await runQuery(['--call', 'WLM', '--echo', '127.0.0.1', port]);
    assert.deepStrictEqual([echo.code, echo.stdout], [0, 'C-ECHO status: 0x0000 Success\n']);

    // A worklist file as the query matches itself; a JSON file in the
    // keyword spelling works the same way.
    const fromFile = await runQuery(['--call', 'WLM', '--quiet', '--query', path.join(FIXTURES, 'ct1.wl'),
      '127.0.0.1', port]);
    assert.deepStrictEqual([fromFile.code, fromFile.stdout], [0, '1\n'], fromFile.stderr);
    const jsonFile = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'taskfind-query-')), 'q.json');
    fs.writeFileSync(jsonFile, JSON.stringify({ PatientName: '', ScheduledProcedureStepSequence: [{ Modality: 'MR' }] }));
    const fromJson = await runQuery(['--call', 'WLM', '--quiet', '--query', jsonFile, '127.0.0.1', port]);
    assert.deepStrictEqual([fromJson.code, fromJson.stdout], [0, '1\n'], fromJson.stderr);
    fs.rmSync(path.dirname(jsonFile), { recursive: true, force: true });

    const load = await runQuery(['--call', 'WLM', '--repeat', '20', '--concurrency', '2', '127.0.0.1', port]);
    assert.strictEqual(load.code, 0, load.stderr);
    assert.match(load.stdout, /^2 associations x 20 finds: 40 finds, 120 responses in [\d.]+ s$/m);
    assert.match(load.stdout, /^[\d.]+ finds\/s, [\d.]+ responses\/s$/m);
    assert.match(load.stdout, /^latency ms: p50 [\d.]+, p90 [\d.]+, p99 [\d.]+$/m);
  } finally {
    await server.stop();
  }
});

test('against taskfind: Latin-1 text comes out as UTF-8 JSON, as the independent client decodes it', async () => {
  const latin1 = path.join(h.SOURCE_DIR, 'tests/worklist/fixtures/latin1_mueller.wl');
  const server = await h.startServer({ db: h.makeDatabase({ WLM: { 'mueller.wl': latin1 } }), readyAe: 'WLM' });
  try {
    const json = await runQuery(['--call', 'WLM', '--json', '127.0.0.1', String(server.port)]);
    assert.strictEqual(json.code, 0, json.stderr);
    const line = JSON.parse(json.stdout);
    assert.strictEqual(line['00080005'].Value[0], 'ISO_IR 192');
    assert.match(line['00100010'].Value[0].Alphabetic, /ü/);
    assert.deepStrictEqual(ourAnswers(json.stdout), await theirAnswers(server.port, 'WLM', DEFAULT_QUERY));
  } finally {
    await server.stop();
  }
});

test('against taskfind: rejection, a failed query and a cancel give exit codes 3 and 4', async () => {
  const server = await h.startServer({ db: worklistDatabase(), readyAe: 'WLM' });
  try {
    const port = String(server.port);
    const rejected = await runQuery(['--call', 'NOSUCHAE', '127.0.0.1', port]);
    assert.strictEqual(rejected.code, 3);
    assert.strictEqual(rejected.stderr,
      'error: association rejected: result 1 (rejected-permanent), source 1 (service-user), ' +
      'reason 7 (called-AE-title-not-recognized)\n');

    const invalid = await runQuery(['--call', 'WLM', '-k', 'Modality=mr', '127.0.0.1', port]);
    assert.strictEqual(invalid.code, 4);
    assert.strictEqual(invalid.stdout,
      'Final status: 0xa900 Failed: IdentifierDoesNotMatchSOPClass, 0 responses\n' +
      'Error comment: Invalid Character Repertoir for CS\nOffending elements: (0008,0060)\n');
    assert.match(invalid.stderr, /^error: find ended with 0xa900 Failed: IdentifierDoesNotMatchSOPClass: Invalid Character Repertoir for CS$/m);
  } finally {
    await server.stop();
  }

  // Each response takes a second, so the cancel arrives while the find runs.
  const slow = await h.startServer({ db: worklistDatabase(), args: ['--sleep-during', '1'], readyAe: 'WLM' });
  try {
    const cancelled = await runQuery(['--call', 'WLM', '--cancel-after', '1', '--quiet', '127.0.0.1', String(slow.port)]);
    assert.strictEqual(cancelled.code, 4, cancelled.stderr);
    assert.match(cancelled.stderr, /^error: find ended with 0xfe00 Cancel: MatchingTerminatedDueToCancelRequest$/m);
    assert.ok(Number(cancelled.stdout) >= 1 && Number(cancelled.stdout) < 3, cancelled.stdout);
  } finally {
    await slow.stop();
  }
});

test('against the independent SCP: the same answers, with PDUs fragmented both ways', async () => {
  // The SCP takes PDUs of 4096 bytes at most and we too: a 6000-character
  // return key value goes out in pieces, a 10,000-character comment comes
  // back in pieces.
  const scp = await startWorklistScp({ maxPdu: 4096 });
  try {
    const longId = 'I'.repeat(6000);
    const args = ['--call', 'ANY', '--max-pdu', '4096', '--json', '-k', 'PatientName=DOE*', '-k', `PatientID=${longId}`,
      '-k', 'Modality', '-k', 'ScheduledProcedureStepSequence[0].CommentsOnTheScheduledProcedureStep',
      '127.0.0.1', String(scp.port)];
    const ours = await runQuery(args);
    assert.strictEqual(ours.code, 0, ours.stderr);
    const answers = ourAnswers(ours.stdout);
    assert.strictEqual(answers.length, 2);
    assert.ok(answers.some((a) => a.ScheduledProcedureStepSequence[0].CommentsOnTheScheduledProcedureStep.length === 10000));
    const query = { PatientName: 'DOE*', PatientID: longId,
      ScheduledProcedureStepSequence: [{ Modality: '', CommentsOnTheScheduledProcedureStep: '' }] };
    assert.deepStrictEqual(answers, await theirAnswers(scp.port, 'ANY', query));

    const all = await runQuery(['--call', 'ANY', '--json', '127.0.0.1', String(scp.port)]);
    assert.strictEqual(all.code, 0, all.stderr);
    assert.deepStrictEqual(ourAnswers(all.stdout), await theirAnswers(scp.port, 'ANY', DEFAULT_QUERY));
  } finally {
    await scp.close();
  }
});

test('against the independent SCP: rejection, a failure status and an abort mid-find', async () => {
  const cases = [
    [{ reject: true }, 3, /^error: association rejected: result 1 \(rejected-permanent\), source 1 \(service-user\), reason 3 \(calling-AE-title-not-recognized\)$/m],
    [{ final: { status: 0xc001, comment: 'database offline' } }, 4,
      /^error: find ended with 0xc001 Failed: UnableToProcess: database offline$/m],
    [{ abortAfter: 1 }, 3, /^error: association aborted by the peer while waiting for a C-FIND response, after 1 response$/m],
  ];
  for (const [behaviour, code, message] of cases) {
    const scp = await startWorklistScp(behaviour);
    try {
      const result = await runQuery(['--call', 'ANY', '--quiet', '127.0.0.1', String(scp.port)]);
      assert.strictEqual(result.code, code, `${JSON.stringify(behaviour)}: ${result.stderr}`);
      assert.match(result.stderr, message);
    } finally {
      await scp.close();
    }
  }
});

test('no connection, a silent peer and bad command lines give exit codes 2 and 1', async () => {
  const closedPort = await h.freePort();
  const refused = await runQuery(['127.0.0.1', String(closedPort)]);
  assert.strictEqual(refused.code, 2);
  assert.match(refused.stderr, new RegExp(`^error: cannot associate with 127.0.0.1:${closedPort}: .*Connection refused$`, 'm'));

  const silent = await rawServer(() => {});
  try {
    const result = await runQuery(['--timeout', '1', '127.0.0.1', String(silent.port)]);
    assert.strictEqual(result.code, 2);
    assert.strictEqual(result.stderr, 'error: no answer to the association request within 1 seconds\n');
  } finally {
    await silent.close();
  }

  const header = 'taskfind-query: query a worklist server with C-ECHO and C-FIND\n';
  const help = await runQuery([]);
  assert.strictEqual(help.code, 0);
  assert.ok(help.stderr.startsWith(`${header}usage: taskfind-query [options] peer port\n`), help.stderr);
  const bad = [
    [['127.0.0.1'], 'Missing parameter port'],
    [['127.0.0.1', '0'], 'Invalid parameter value 0 (underflow)'],
    [['--max-pdu', '100', '127.0.0.1', '104'], 'Invalid value for option --max-pdu (underflow: 100)'],
    [['--nope', '127.0.0.1', '104'], 'Unknown option --nope'],
    [['-k', 'NoSuchKeyword=1', '127.0.0.1', '104'], "Invalid value for option --key (NoSuchKeyword=1): unknown keyword 'NoSuchKeyword'"],
    [['-k', 'ScheduledProcedureStepSequence[x].Modality', '127.0.0.1', '104'],
      "Invalid value for option --key (ScheduledProcedureStepSequence[x].Modality): bad item index"],
    [['--aetitle', 'SEVENTEEN-LETTERS', '127.0.0.1', '104'], 'Invalid value for option --aetitle (SEVENTEEN-LETTERS)\n'],
    [['--call', '', '127.0.0.1', '104'], 'Invalid value for option --call ()\n'],
    [['--tls-ca', '', '127.0.0.1', '104'], 'Invalid value for option --tls-ca ()\n'],
    [['--mpps-set', '1.2.x', 'step.json', '127.0.0.1', '104'], 'Invalid value for option --mpps-set (1.2.x): not a UID\n'],
    [['--query', '/nonexistent/query.json', '127.0.0.1', '104'], 'cannot open query file /nonexistent/query.json'],
    [['--echo', '-k', 'PatientName', '127.0.0.1', '104'], '--echo takes no query keys'],
  ];
  for (const [args, message] of bad) {
    const result = await runQuery(args);
    assert.strictEqual(result.code, 1, args.join(' '));
    assert.ok(result.stderr.startsWith(header), result.stderr);
    assert.ok(result.stderr.includes(`error: ${message}`), `${args.join(' ')}: ${result.stderr}`);
  }
});

test('over TLS: with a client certificate the same answers as the independent client, without one exit code 2', async () => {
  const certs = path.join(process.env.TASKFIND_BINARY_DIR || path.join(__dirname, '../../build'), 'query-test-certificates');
  execFileSync('sh', [path.join(h.SOURCE_DIR, 'tools/make_test_certificates.sh'), certs]);
  const cert = (name) => path.join(certs, name);
  const securityOptions = { ca: fs.readFileSync(cert('ca.pem')), key: fs.readFileSync(cert('client.key')),
    cert: fs.readFileSync(cert('client.pem')), rejectUnauthorized: true };
  const server = await h.startServer({
    db: worklistDatabase(),
    args: ['--tls-key', cert('server.key'), '--tls-cert', cert('server.pem'), '--tls-ca', cert('ca.pem')],
    probe: async (port) => (await h.echo(port, 'WLM', { securityOptions, timeoutMs: 4000 })).accepted,
  });
  try {
    const port = String(server.port);
    const ours = await runQuery(['--call', 'WLM', '--json', '--tls-ca', cert('ca.pem'), '--tls-cert', cert('client.pem'),
      '--tls-key', cert('client.key'), '127.0.0.1', port]);
    assert.strictEqual(ours.code, 0, ours.stderr);
    assert.deepStrictEqual(ourAnswers(ours.stdout), await theirAnswers(server.port, 'WLM', DEFAULT_QUERY, { securityOptions }));

    const untrusted = await runQuery(['--call', 'WLM', '--tls-ca', cert('other-ca.pem'), '127.0.0.1', port]);
    assert.strictEqual(untrusted.code, 2, untrusted.stderr);
    assert.match(untrusted.stderr, /^error: cannot associate with 127.0.0.1:\d+: DUL secure transport layer: .*certificate verify failed/m);
  } finally {
    await server.stop();
  }
});
