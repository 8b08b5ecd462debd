'use strict';
// The entries API end to end: curl against the real server, the answers
// compared with C-FINDs by dcmjs-dimse and taskfind-query, entries written
// by taskfind-worklist read back over HTTP.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const h = require('./harness');
const { api, run, startHttpServer } = require('./http_client');

const FIX = path.join(__dirname, 'fixtures');
const TOOL = process.env.TASKFIND_WORKLIST_BIN || path.join(__dirname, '../../build/taskfind-worklist');
const QUERY = process.env.QUERY_BIN || path.join(__dirname, '../../build/taskfind-query');
const TOKEN = 'e2e-token-7f3a';
const ENTRIES = '/api/v1/worklists/WLM/entries';

function database() {
  return h.makeDatabase({
    WLM: Object.fromEntries(['ct1', 'ct2', 'ct3', 'mr1'].map((n) => [`${n}.wl`, path.join(FIX, `${n}.wl`)])),
    OTHER: {},
  });
}

async function startWithToken(t) {
  const dir = fs.mkdtempSync(path.join(require('node:os').tmpdir(), 'taskfind-tokens-'));
  const tokens = path.join(dir, 'tokens');
  fs.writeFileSync(tokens, `# writers\n  other-token  \n${TOKEN}\n\n`);
  const server = await startHttpServer(database(), ['--http-token-file', tokens]);
  t.after(async () => { await server.stop(); fs.rmSync(dir, { recursive: true, force: true }); });
  return server;
}

const entry = (accession, extra = {}) => ({
  PatientName: 'HTTP^PATIENT', PatientID: `PID-${accession}`, AccessionNumber: accession,
  ScheduledProcedureStepSequence: [{
    Modality: 'CT', ScheduledStationAETitle: 'CTSCAN9', ScheduledProcedureStepStartDate: '20270103',
    ScheduledProcedureStepStartTime: '101500', ScheduledProcedureStepID: `SPS-${accession}`,
  }],
  ...extra,
});

const STEP_KEYS = new Set(['Modality', 'ScheduledStationAETitle', 'ScheduledProcedureStepStartDate',
  'ScheduledProcedureStepStartTime', 'ScheduledPerformingPhysicianName', 'ScheduledProcedureStepStatus']);

// The Study Instance UIDs a C-FIND with the keys (and that return key)
// answers.
async function findStudies(port, keys) {
  const top = { StudyInstanceUID: '' };
  const step = {};
  for (const [k, v] of Object.entries(keys)) (STEP_KEYS.has(k) ? step : top)[k] = v;
  const outcome = await h.find(port, 'WLM', { ...top, ScheduledProcedureStepSequence: [step] });
  assert.equal(outcome.error, null);
  return outcome.responses.filter((r) => r.dataset).map((r) => r.dataset.StudyInstanceUID);
}

// The same over HTTP, with the same return key.
async function getStudies(port, keys) {
  const answer = await api(port, 'GET', `${ENTRIES}?${new URLSearchParams({ StudyInstanceUID: '', ...keys })}`);
  assert.equal(answer.status, 200, answer.body);
  assert.equal(answer.json.total, answer.json.entries.length);
  return answer.json.entries.map((e) => e.dataset['0020000D'].Value[0]);
}

test('a search gives the entries a C-FIND with the same keys gives, in the same order', async (t) => {
  const server = await startWithToken(t);
  const cases = [
    {}, { PatientName: 'DOE*' }, { PatientName: '*OE^J*' }, { PatientID: 'P1003' }, { PatientID: 'P100?' },
    { Modality: 'CT' }, { ScheduledStationAETitle: 'CTSCAN1' }, { ScheduledProcedureStepStartDate: '20261220' },
    { ScheduledProcedureStepStartDate: '20261221-' }, { ScheduledProcedureStepStartTime: '090000-120000' },
    { ScheduledPerformingPhysicianName: 'JONES^MARK' },
    { Modality: 'CT', ScheduledStationAETitle: 'CTSCAN1', ScheduledProcedureStepStartDate: '20261220' },
    { PatientName: 'NOBODY' },
  ];
  for (const keys of cases) {
    const found = await findStudies(server.port, keys);
    assert.deepEqual(await getStudies(server.httpPort, keys), found, JSON.stringify(keys));
  }

  // Pages of the same answer.
  const all = await api(server.httpPort, 'GET', ENTRIES);
  const page = await api(server.httpPort, 'GET', `${ENTRIES}?limit=2&offset=1`);
  assert.equal(page.json.total, 4);
  assert.deepEqual(page.json.entries.map((e) => e.name), all.json.entries.slice(1, 3).map((e) => e.name));
  assert.deepEqual((await api(server.httpPort, 'GET', '/api/v1/worklists')).json, { worklists: ['OTHER', 'WLM'] });
});

test('written over HTTP, answered by C-FIND; written by the tool, read over HTTP', async (t) => {
  const server = await startWithToken(t);
  const added = await api(server.httpPort, 'POST', ENTRIES, { token: TOKEN, body: entry('ACC-HTTP-1') });
  assert.equal(added.status, 201, added.body);
  assert.equal(added.headers.location, `${ENTRIES}/ACC-HTTP-1.wl`);
  assert.deepEqual(added.json, { name: 'ACC-HTTP-1.wl', warnings: [] });

  const found = await h.find(server.port, 'WLM', { PatientID: 'PID-ACC-HTTP-1', PatientName: '', ScheduledProcedureStepSequence: [{ Modality: '' }] });
  const answers = found.responses.filter((r) => r.dataset);
  assert.equal(answers.length, 1);
  assert.equal(answers[0].dataset.PatientName[0].Alphabetic, 'HTTP^PATIENT');
  const queried = await run(QUERY, ['--call', 'WLM', '--json', '-k', 'AccessionNumber=ACC-HTTP-1', '-k', 'PatientID',
    '127.0.0.1', String(server.port)]);
  assert.equal(queried.code, 0, queried.stderr);
  assert.match(queried.stdout, /"PID-ACC-HTTP-1"/);

  const fromTool = await run(TOOL, ['add', path.join(server.db, 'WLM'), '-k', 'PatientName=TOOL^WRITTEN',
    '-k', 'PatientID=T1', '-k', 'AccessionNumber=ACC-TOOL-1', '-k', 'Modality=MR', '-k', 'ScheduledProcedureStepStartDate=20270104']);
  assert.equal(fromTool.code, 0, fromTool.stdout + fromTool.stderr);
  const read = await api(server.httpPort, 'GET', `${ENTRIES}/ACC-TOOL-1.wl`);
  assert.equal(read.status, 200);
  assert.match(read.headers['content-type'], /^application\/dicom\+json/);
  assert.equal(read.json['00100010'].Value[0].Alphabetic, 'TOOL^WRITTEN');
  assert.deepEqual(await getStudies(server.httpPort, { PatientID: 'T1' }), await findStudies(server.port, { PatientID: 'T1' }));

  // Replace, set the step status, remove: each seen by the next C-FIND.
  const replaced = await api(server.httpPort, 'PUT', `${ENTRIES}/ACC-HTTP-1.wl`,
    { token: TOKEN, body: entry('ACC-HTTP-1', { PatientName: 'HTTP^RENAMED' }) });
  assert.equal(replaced.status, 200, replaced.body);
  const created = await api(server.httpPort, 'PUT', `${ENTRIES}/manual.wl`, { token: TOKEN, body: entry('ACC-HTTP-2') });
  assert.equal(created.status, 201, created.body);
  assert.equal(created.headers.location, `${ENTRIES}/manual.wl`);
  const started = await api(server.httpPort, 'POST', `${ENTRIES}/ACC-HTTP-1.wl/status`,
    { token: TOKEN, body: { status: 'STARTED' }, type: 'application/json' });
  assert.equal(started.status, 200, started.body);
  const step = await h.find(server.port, 'WLM', { PatientName: '', ScheduledProcedureStepSequence: [{ ScheduledProcedureStepStatus: 'STARTED' }] });
  assert.deepEqual(step.responses.filter((r) => r.dataset).map((r) => r.dataset.PatientName[0].Alphabetic), ['HTTP^RENAMED']);
  assert.equal((await api(server.httpPort, 'DELETE', `${ENTRIES}/ACC-HTTP-1.wl`, { token: TOKEN })).status, 204);
  assert.deepEqual(await findStudies(server.port, { PatientID: 'PID-ACC-HTTP-1' }), []);
  assert.equal((await api(server.httpPort, 'GET', `${ENTRIES}/ACC-HTTP-1.wl`)).status, 404);

  // One line per write, none for reads; no token anywhere.
  await server.waitForOutput('HTTP DELETE /api/v1/worklists/WLM/entries/ACC-HTTP-1.wl 204');
  assert.match(server.output, /HTTP POST \/api\/v1\/worklists\/WLM\/entries 201 \/api\/v1\/worklists\/WLM\/entries\/ACC-HTTP-1\.wl/);
  assert.doesNotMatch(server.output, /HTTP GET/);
  assert.doesNotMatch(server.output, new RegExp(TOKEN));
});

test('bad requests are refused with the reason', async (t) => {
  const server = await startWithToken(t);
  await api(server.httpPort, 'POST', ENTRIES, { token: TOKEN, body: entry('ACC-DUP') });
  const cases = [
    { name: 'no token', method: 'POST', path: ENTRIES, body: entry('A1'), status: 401 },
    { name: 'a wrong token', method: 'DELETE', path: `${ENTRIES}/ct1.wl`, token: 'nope', status: 401 },
    { name: 'a prefix of the token', method: 'DELETE', path: `${ENTRIES}/ct1.wl`, token: TOKEN.slice(0, -1), status: 401 },
    { name: 'malformed JSON', method: 'POST', path: ENTRIES, token: TOKEN, body: '{"PatientName": ', status: 400 },
    { name: 'an invalid value', method: 'POST', path: ENTRIES, token: TOKEN, status: 400,
      body: entry('A2', { PatientID: 'x'.repeat(70) }), attribute: 'PatientID (0010,0020)' },
    { name: 'a step key outside the step', method: 'POST', path: ENTRIES, token: TOKEN, status: 400,
      body: { ...entry('A3'), Modality: 'CT' }, attribute: 'Modality (0008,0060)' },
    { name: 'an unknown keyword', method: 'POST', path: ENTRIES, token: TOKEN, status: 400, body: { NoSuchKeyword: 'x' } },
    { name: 'a taken name', method: 'POST', path: ENTRIES, token: TOKEN, body: entry('ACC-DUP'), status: 409 },
    // The writers' refusals: nothing changed on the way, nothing too large.
    { name: 'a NUL in a value', method: 'POST', path: ENTRIES, token: TOKEN, status: 400,
      body: entry('A6', { PatientName: 'NULB\u0000X' }), attribute: 'PatientName' },
    { name: 'a member given twice', method: 'POST', path: ENTRIES, token: TOKEN, status: 400,
      body: JSON.stringify(entry('A7')).replace('{', '{"PatientID":"OTHER",') },
    { name: 'more than 100 steps', method: 'POST', path: ENTRIES, token: TOKEN, status: 400,
      body: entry('A8', { ScheduledProcedureStepSequence: Array(101).fill({ Modality: 'CT' }) }),
      attribute: 'ScheduledProcedureStepSequence (0040,0100)' },
    { name: 'not JSON', method: 'POST', path: ENTRIES, token: TOKEN, body: 'PatientName=X', type: 'text/plain', status: 415 },
    { name: 'a bad step status', method: 'POST', path: `${ENTRIES}/ct1.wl/status`, token: TOKEN, body: { status: 'DONE' },
      status: 400, attribute: 'ScheduledProcedureStepStatus (0040,0020)' },
    { name: 'an unknown worklist', method: 'GET', path: '/api/v1/worklists/NOPE/entries', status: 404 },
    { name: 'an unknown entry', method: 'GET', path: `${ENTRIES}/none.wl`, status: 404 },
    { name: 'no entry to remove', method: 'DELETE', path: `${ENTRIES}/none.wl`, token: TOKEN, status: 404 },
    { name: 'a name outside the worklist', method: 'PUT', path: `${ENTRIES}/..%2Fx.wl`, token: TOKEN, body: entry('A4'), status: 404 },
    { name: 'a name that is no entry', method: 'PUT', path: `${ENTRIES}/lockfile`, token: TOKEN, body: entry('A5'), status: 400 },
    { name: 'an unknown search key', method: 'GET', path: `${ENTRIES}?NoSuchKey=1`, status: 400 },
    { name: 'a NUL in a search value', method: 'GET', path: `${ENTRIES}?PatientName=DOE%00X`, status: 400, attribute: 'PatientName' },
    { name: 'a bad limit', method: 'GET', path: `${ENTRIES}?limit=-1`, status: 400, attribute: 'limit' },
    { name: 'a wrong method', method: 'PATCH', path: `${ENTRIES}/ct1.wl`, status: 405 },
  ];
  for (const c of cases) {
    const answer = await api(server.httpPort, c.method, c.path, { token: c.token, body: c.body, type: c.type });
    assert.equal(answer.status, c.status, `${c.name}: ${answer.body}`);
    assert.equal(typeof answer.json.error, 'string', c.name);
    if (c.attribute) assert.equal(answer.json.attribute, c.attribute, `${c.name}: ${answer.body}`);
  }
  const wrongMethod = await api(server.httpPort, 'PATCH', `${ENTRIES}/ct1.wl`);
  assert.equal(wrongMethod.headers.allow, 'GET, HEAD, PUT, DELETE');
  // Nothing of the refused writes reached the worklist.
  assert.deepEqual(fs.readdirSync(path.join(server.db, 'WLM')).filter((n) => n.endsWith('.wl')).sort(),
    ['ACC-DUP.wl', 'ct1.wl', 'ct2.wl', 'ct3.wl', 'mr1.wl']);

  // Two accession numbers with one safe form are two entries.
  const spaced = await api(server.httpPort, 'POST', ENTRIES, { token: TOKEN, body: entry('ACC 9') });
  const underscored = await api(server.httpPort, 'POST', ENTRIES, { token: TOKEN, body: entry('ACC_9') });
  assert.equal(spaced.status, 201, spaced.body);
  assert.equal(underscored.status, 201, underscored.body);
  assert.match(spaced.json.name, /^ACC_9-[0-9a-f]{8}\.wl$/);
  assert.equal(underscored.json.name, 'ACC_9.wl');
  // By patient ID: the accession number is no matching key, and a query
  // holding one is answered 0xFF01, which the npm client takes as final.
  for (const accession of ['ACC 9', 'ACC_9'])
    assert.equal((await findStudies(server.port, { PatientID: `PID-${accession}` })).length, 1, accession);
});

test('without a token file the API only reads', async (t) => {
  const server = await startHttpServer(database());
  t.after(() => server.stop());
  assert.equal((await api(server.httpPort, 'GET', `${ENTRIES}/ct1.wl`)).status, 200);
  for (const [method, urlPath, body] of [['POST', ENTRIES, entry('A9')], ['PUT', `${ENTRIES}/ct1.wl`, entry('A9')],
    ['DELETE', `${ENTRIES}/ct1.wl`], ['POST', `${ENTRIES}/ct1.wl/status`, { status: 'STARTED' }]]) {
    const answer = await api(server.httpPort, method, urlPath, { token: TOKEN, body });
    assert.equal(answer.status, 403, `${method} ${urlPath}`);
  }
  assert.ok(fs.existsSync(path.join(server.db, 'WLM', 'ct1.wl')));
});

test('with auditing: a Query per search, a Procedure Record per write by its token, a Security Alert per refused write', async (t) => {
  const { parseFrame, validate, EVENT } = require('./audit_messages');
  const dir = fs.mkdtempSync(path.join(require('node:os').tmpdir(), 'taskfind-api-audit-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const tokens = path.join(dir, 'tokens');
  fs.writeFileSync(tokens, `# writers\nother-token\n${TOKEN}\n`);
  const auditFile = path.join(dir, 'audit.log');
  const server = await startHttpServer(database(), ['--http-token-file', tokens, '--audit-file', auditFile]);
  try {
    assert.equal((await api(server.httpPort, 'GET', `${ENTRIES}?PatientName=DOE*&Modality=CT`)).status, 200);
    assert.equal((await api(server.httpPort, 'POST', ENTRIES, { token: TOKEN, body: entry('AUD1') })).status, 201);
    const name = 'AUD1.wl';
    assert.equal((await api(server.httpPort, 'PUT', `${ENTRIES}/${name}`, { token: TOKEN, body: entry('AUD1') })).status, 200);
    assert.equal((await api(server.httpPort, 'POST', `${ENTRIES}/${name}/status`,
      { token: 'other-token', body: { status: 'STARTED' }, type: 'application/json' })).status, 200);
    assert.equal((await api(server.httpPort, 'DELETE', `${ENTRIES}/${name}`, { token: 'wrong-token' })).status, 401);
    assert.equal((await api(server.httpPort, 'DELETE', `${ENTRIES}/${name}`, { token: TOKEN })).status, 204);
  } finally {
    await server.stop();
  }
  const frames = fs.readFileSync(auditFile, 'utf8').split('\n').filter(Boolean).map(parseFrame);
  validate(frames);
  for (const f of frames) assert.ok(!f.xml.includes(TOKEN) && !f.xml.includes('other-token') && !f.xml.includes('wrong-token'));

  const queries = frames.filter((f) => f.event === EVENT.query);
  assert.equal(queries.length, 1);
  const search = queries[0];
  assert.equal(Buffer.from(search.text('ParticipantObjectQuery'), 'base64').toString(), `${ENTRIES}?PatientName=DOE*&Modality=CT`);
  assert.equal(search.attr('ActiveParticipant', 'NetworkAccessPointID', 0), '127.0.0.1');

  const records = frames.filter((f) => f.event === EVENT.procedure);
  assert.deepEqual(records.map((f) => [f.action, f.attr('ActiveParticipant', 'UserID', 0)]),
    [['C', 'HTTP API token 2'], ['U', 'HTTP API token 2'], ['U', 'HTTP API token 1'], ['D', 'HTTP API token 2']]);
  for (const f of records) {
    assert.equal(f.attr('Accession', 'Number'), 'AUD1');
    assert.equal(f.attr('ParticipantObjectIdentification', 'ParticipantObjectID', 1), 'PID-AUD1');
    assert.equal(f.attr('ActiveParticipant', 'NetworkAccessPointID', 0), '127.0.0.1');
  }
  // (The start-up probe's refused association is one too.)
  const alerts = frames.filter((f) => f.event === EVENT.alert && f.xml.includes('HTTP '));
  assert.equal(alerts.length, 1);
  assert.equal(alerts[0].outcome, '4');
  assert.match(alerts[0].text('EventOutcomeDescription'), /^HTTP DELETE \/api\/v1\/worklists\/WLM\/entries\/AUD1\.wl refused: no valid bearer token$/);
});
