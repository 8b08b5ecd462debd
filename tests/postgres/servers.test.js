'use strict';
// taskfind on the PostgreSQL store end to end: two servers answering from
// one database, a database lost and back under a running server, and two
// servers behind haproxy on loopback, each stopped by its pid.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const h = require('../e2e/harness');
const pg = require('./pg');

const PENDING = 0xff00;
const CLUSTER = path.join(__dirname, 'cluster.sh');
const FIXTURES = path.join(__dirname, '../worklist/fixtures');
const statuses = (outcome) => outcome.responses.map((r) => r.status);
const query = { PatientName: '', PatientID: '', ScheduledProcedureStepSequence: [{ Modality: '' }] };

// A database with the schema and the worklist WL1 holding the given
// fixtures (through import, as a site moves its directories in).
async function worklistDatabase(name, fixtures, dir = pg.DIR) {
  const url = pg.freshDatabase(name, dir);
  assert.equal((await pg.tool(['db-init', url])).code, 0);
  assert.equal((await pg.tool(['ae', 'add', 'WL1', '--database-url', url])).code, 0);
  await importEntries(url, fixtures);
  return url;
}

async function importEntries(url, fixtures) {
  const layout = { WL1: {} };
  for (const [name, fixture] of Object.entries(fixtures)) layout.WL1[name] = path.join(FIXTURES, fixture);
  const run = await pg.tool(['import', h.makeDatabase(layout), '--database-url', url]);
  assert.equal(run.code, 0, run.stderr);
}

async function removeEntry(url, name) {
  const run = await pg.tool(['remove', 'WL1', name, '--database-url', url]);
  assert.equal(run.code, 0, run.stderr);
}

async function patientIds(port) {
  const outcome = await h.find(port, 'WL1', query);
  assert.equal(outcome.accepted, true, JSON.stringify(outcome));
  assert.equal(statuses(outcome).at(-1), 0, JSON.stringify(statuses(outcome)));
  return outcome.responses.filter((r) => r.status === PENDING).map((r) => r.dataset.PatientID).sort();
}

test('two servers answer from one database, each write at its next find', async () => {
  const url = await worklistDatabase('servers_two', { 'doe.wl': 'doe_john_mr.wl' });
  const servers = [];
  try {
    // One with the cache: it must notice the change all the same.
    servers.push(await h.startServer({ args: ['--database-url', url], readyAe: 'WL1' }));
    servers.push(await h.startServer({ args: ['--database-url', url, '--cache'], readyAe: 'WL1' }));
    for (const server of servers) assert.deepEqual(await patientIds(server.port), ['1001']);

    await importEntries(url, { 'smith.wl': 'smith_anna_ct_steps.wl' });
    for (const server of servers) assert.deepEqual(await patientIds(server.port), ['1001', '1002']);
    await removeEntry(url, 'doe.wl');
    for (const server of servers) assert.deepEqual(await patientIds(server.port), ['1002']);

    // A title the database does not serve is refused as a missing folder is.
    const refused = await h.find(servers[0].port, 'NOT_SERVED', query);
    assert.equal(refused.accepted, false);
    assert.ok(refused.rejected, JSON.stringify(refused));
  } finally {
    for (const server of servers) await server.stop();
  }
});

test('the server refuses a database without the schema, naming db-init', async () => {
  const url = pg.freshDatabase('servers_no_schema');
  const port = await h.freePort();
  const run = spawnSync(h.BIN, ['--database-url', url, String(port)], { encoding: 'latin1', timeout: 20000 });
  assert.equal(run.status, 10);
  assert.match(run.stdout + run.stderr, /holds no worklist schema: run taskfind-worklist db-init URL/);
});

test('--skip-bad-files leaves out a row that does not decode, with and without --cache, until it is mended', async () => {
  const url = await worklistDatabase('servers_bad_row', { 'doe.wl': 'doe_john_mr.wl', 'smith.wl': 'smith_anna_ct_steps.wl' });
  // A row written around the writers' checks, as by hand in SQL; the
  // worklist's change counter moves as every writer's change moves it.
  pg.psql('servers_bad_row', "UPDATE worklist_entries SET bytes = '\\x0000' WHERE name = 'smith.wl'",
    "UPDATE worklists SET change_counter = nextval('worklist_changes') WHERE ae_title = 'WL1'");
  const servers = [];
  try {
    servers.push(await h.startServer({ args: ['--database-url', url], readyAe: 'WL1' }));
    servers.push(await h.startServer({ args: ['--database-url', url, '--skip-bad-files'], readyAe: 'WL1' }));
    servers.push(await h.startServer({ args: ['--database-url', url, '--skip-bad-files', '--cache'], readyAe: 'WL1' }));
    assert.deepEqual(statuses(await h.find(servers[0].port, 'WL1', query)), [0xc000]);
    for (const server of servers.slice(1)) {
      for (let round = 0; round < 2; round++) {
        const from = server.output.length;
        assert.deepEqual(await patientIds(server.port), ['1001']);
        await server.waitForOutput(() => server.output.indexOf(': reading worklist file: WL1/smith.wl\n', from) >= 0);
      }
    }
    await removeEntry(url, 'smith.wl');
    await importEntries(url, { 'smith.wl': 'smith_anna_ct_steps.wl' });
    for (const server of servers) assert.deepEqual(await patientIds(server.port), ['1001', '1002']);
  } finally {
    for (const server of servers) await server.stop();
  }
});

// A cluster of the test's own, to stop and start under a running server.
function cluster(action, dir) {
  const run = spawnSync('sh', [CLUSTER, action, dir], { encoding: 'utf8', timeout: 60000 });
  assert.equal(run.status, 0, `cluster ${action}: ${run.stderr}`);
}

test('a lost database fails finds with 0xC000 and one line, and is served again when back', async () => {
  const dir = path.join(process.env.TASKFIND_BINARY_DIR || path.join(__dirname, '../../build'), `pg-e2e-${process.pid}`);
  cluster('start', dir);
  let server;
  try {
    const url = await worklistDatabase('servers_lost', { 'doe.wl': 'doe_john_mr.wl' }, dir);
    server = await h.startServer({ args: ['--database-url', url], readyAe: 'WL1' });
    assert.deepEqual(await patientIds(server.port), ['1001']);

    cluster('stop', dir);
    const before = server.output.length;
    for (let i = 0; i < 3; i++) {
      const outcome = await h.find(server.port, 'WL1', query);
      assert.equal(outcome.accepted, true);
      assert.deepEqual(statuses(outcome), [0xc000]);
    }
    assert.deepEqual(statuses(await h.echo(server.port, 'WL1')), [0]);
    // The server's trace of a failed find (its status detail) aside.
    const lines = server.output.slice(before).split('\n').filter((l) => l !== '' && !/^ +Status Detail:/.test(l));
    assert.equal(lines.length, 1, lines.join('\n'));
    assert.match(lines[0], /^PostgreSQL .*servers_lost as taskfind unavailable: /);

    cluster('resume', dir);
    const deadline = Date.now() + 20000;
    let ids = null;
    while (ids === null && Date.now() < deadline) {
      const outcome = await h.find(server.port, 'WL1', query);
      if (statuses(outcome).at(-1) === 0) ids = outcome.responses.filter((r) => r.status === PENDING).map((r) => r.dataset.PatientID);
      else await h.sleep(100);
    }
    assert.deepEqual(ids, ['1001']);
    assert.match(server.output.slice(before), /available again\n/);
  } finally {
    if (server) await server.stop();
    cluster('remove', dir);
  }
});

// haproxy in front of two servers: TCP, round robin, a connection that a
// stopped server refuses sent to the other.
async function startHaproxy(backends) {
  const port = await h.freePort();
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'taskfind-haproxy-'));
  const config = path.join(dir, 'haproxy.cfg');
  fs.writeFileSync(config, [
    'global', '  maxconn 100',
    'defaults', '  mode tcp', '  timeout connect 2s', '  timeout client 30s', '  timeout server 30s',
    '  retries 2', '  option redispatch',
    'frontend dicom', `  bind 127.0.0.1:${port}`, '  default_backend taskfind',
    'backend taskfind', '  balance roundrobin',
    ...backends.map((p, i) => `  server s${i} 127.0.0.1:${p}`), '',
  ].join('\n'));
  const proc = spawn('haproxy', ['-db', '-f', config], { stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  proc.stdout.on('data', (d) => { output += d; });
  proc.stderr.on('data', (d) => { output += d; });
  const exited = new Promise((resolve) => proc.on('exit', resolve));
  const stop = async () => {
    proc.kill('SIGTERM');
    await Promise.race([exited, h.sleep(5000)]);
    fs.rmSync(dir, { recursive: true, force: true });
  };
  const deadline = Date.now() + 10000;
  for (;;) {
    const outcome = await h.echo(port, 'WL1');
    if (outcome.accepted) return { port, stop };
    if (Date.now() > deadline || proc.exitCode !== null) {
      await stop();
      throw new Error(`haproxy not ready: ${outcome.error}\n${output}`);
    }
    await h.sleep(50);
  }
}

test('behind haproxy, the next association after a server stops is served by the other', async () => {
  const url = await worklistDatabase('servers_haproxy', { 'doe.wl': 'doe_john_mr.wl' });
  const servers = [];
  let proxy;
  try {
    for (let i = 0; i < 2; i++) servers.push(await h.startServer({ args: ['--database-url', url], readyAe: 'WL1' }));
    proxy = await startHaproxy(servers.map((s) => s.port));
    for (let i = 0; i < 4; i++) assert.deepEqual(await patientIds(proxy.port), ['1001']);
    await servers[0].stop();
    for (let i = 0; i < 4; i++) assert.deepEqual(await patientIds(proxy.port), ['1001']);
  } finally {
    if (proxy) await proxy.stop();
    for (const server of servers) await server.stop();
  }
});
