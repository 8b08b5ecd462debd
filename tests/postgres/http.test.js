'use strict';
// The HTTP side on the PostgreSQL store, with a cluster of the test's own:
// entries written over HTTP answered by C-FIND, entries imported by the
// worklist tool read over HTTP, and /readyz following the cluster stopped
// and started again.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const h = require('../e2e/harness');
const { api } = require('../e2e/http_client');
const pg = require('./pg');

const CLUSTER = path.join(__dirname, 'cluster.sh');
const FIXTURES = path.join(__dirname, '../worklist/fixtures');
const TOKEN = 'pg-http-token';
const ENTRIES = '/api/v1/worklists/WL1/entries';

function cluster(action, dir) {
  const run = spawnSync('sh', [CLUSTER, action, dir], { encoding: 'utf8', timeout: 60000 });
  assert.equal(run.status, 0, `cluster ${action}: ${run.stderr}`);
}

// Asks /readyz until it answers `status` (bounded).
async function readyzTurns(port, status, ms) {
  const deadline = Date.now() + ms;
  for (;;) {
    const answer = await api(port, 'GET', '/readyz');
    if (answer.status === status) return answer;
    if (Date.now() > deadline) assert.fail(`/readyz stayed ${answer.status}: ${answer.body}`);
    await h.sleep(100);
  }
}

test('on PostgreSQL: writes over HTTP answered by C-FIND, the store\'s other writers seen, readiness', async () => {
  const dir = path.join(process.env.TASKFIND_BINARY_DIR || path.join(__dirname, '../../build'), `pg-http-${process.pid}`);
  cluster('start', dir);
  let server;
  try {
    const url = pg.freshDatabase('http_api', dir);
    assert.equal((await pg.tool(['db-init', url])).code, 0);
    assert.equal((await pg.tool(['ae', 'add', 'WL1', '--database-url', url])).code, 0);
    const tokens = path.join(dir, 'tokens');
    fs.writeFileSync(tokens, `${TOKEN}\n`);
    const httpPort = await h.freePort();
    server = await h.startServer({ args: ['--database-url', url, '--http-port', String(httpPort),
      '--http-token-file', tokens], readyAe: 'WL1' });
    assert.equal((await api(httpPort, 'GET', '/readyz')).status, 200);

    const added = await api(httpPort, 'POST', ENTRIES, { token: TOKEN, body: {
      PatientName: 'PG^HTTP', PatientID: 'PG1', AccessionNumber: 'ACC-PG-1',
      ScheduledProcedureStepSequence: [{ Modality: 'MR', ScheduledStationAETitle: 'MR1', ScheduledProcedureStepStartDate: '20270103' }],
    } });
    assert.equal(added.status, 201, added.body);
    const found = await h.find(server.port, 'WL1', { PatientName: '', PatientID: 'PG1', ScheduledProcedureStepSequence: [{ Modality: '' }] });
    assert.deepEqual(found.responses.filter((r) => r.dataset).map((r) => r.dataset.PatientName[0].Alphabetic), ['PG^HTTP']);

    const imported = await pg.tool(['import', h.makeDatabase({ WL1: { 'doe.wl': path.join(FIXTURES, 'doe_john_mr.wl') } }),
      '--database-url', url]);
    assert.equal(imported.code, 0, imported.stderr);
    const read = await api(httpPort, 'GET', `${ENTRIES}/doe.wl`);
    assert.equal(read.status, 200, read.body);
    const search = await api(httpPort, 'GET', `${ENTRIES}?Modality=MR`);
    const cfind = await h.find(server.port, 'WL1', { PatientID: '', ScheduledProcedureStepSequence: [{ Modality: 'MR' }] });
    assert.deepEqual(search.json.entries.map((e) => e.dataset['00100020'].Value[0]).sort(),
      cfind.responses.filter((r) => r.dataset).map((r) => r.dataset.PatientID).sort());
    assert.equal(search.json.total, 2);

    cluster('stop', dir);
    const down = await readyzTurns(httpPort, 503, 10000);
    assert.equal(down.json.status, 'unavailable');
    assert.equal(typeof down.json.reason, 'string');
    assert.equal((await api(httpPort, 'GET', '/healthz')).status, 200);
    cluster('resume', dir);
    await readyzTurns(httpPort, 200, 20000);
  } finally {
    if (server) await server.stop();
    cluster('stop', dir);
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
