'use strict';
// taskfind-worklist setting up a PostgreSQL store: db-init and the served
// AE titles, against the tests' private cluster.
const test = require('node:test');
const assert = require('node:assert/strict');

const pg = require('./pg');
const { parseFrame, validate, EVENT } = require('../e2e/audit_messages');

test('db-init creates the schema once, then reports it current', async () => {
  const url = pg.freshDatabase('tool_dbinit');
  const where = `postgresql ${pg.DIR}/tool_dbinit as taskfind`;
  let run = await pg.tool(['db-init', url]);
  assert.equal(run.code, 0, run.stderr);
  assert.equal(run.stdout, `${where}: created schema version 1\n`);
  run = await pg.tool(['db-init', url]);
  assert.equal(run.code, 0, run.stderr);
  assert.equal(run.stdout, `${where}: schema version 1 is current; nothing changed\n`);

  pg.psql('tool_dbinit', 'UPDATE taskfind_schema SET version = 7');
  run = await pg.tool(['db-init', url]);
  assert.equal(run.code, 1);
  assert.match(run.stderr, /^error: PostgreSQL .* holds schema version 7, newer than version 1 of this program: left as it is\n$/);
  assert.equal(pg.psql('tool_dbinit', 'SELECT version FROM taskfind_schema'), '7');
});

test('ae adds, lists and removes served AE titles, idempotently', async () => {
  const url = pg.freshDatabase('tool_ae');
  assert.equal((await pg.tool(['db-init', url])).code, 0);
  let run = await pg.tool(['ae', 'add', 'WL_B', 'WL_A', '--database-url', url]);
  assert.equal(run.code, 0, run.stderr);
  assert.equal(run.stdout, 'added WL_B\nadded WL_A\n');
  run = await pg.tool(['ae', 'add', 'WL_A', 'BAD\\TITLE', '--database-url', url]);
  assert.equal(run.code, 1);
  assert.equal(run.stdout, 'WL_A is served already\n');
  assert.equal(run.stderr, 'error: not an AE title: "BAD\\TITLE"\n');
  run = await pg.tool(['ae', 'list', '--database-url', url]);
  assert.equal(run.stdout, 'WL_A\nWL_B\n');
  run = await pg.tool(['ae', 'remove', 'WL_B', 'WL_C', '--database-url', url]);
  assert.equal(run.code, 0, run.stderr);
  assert.equal(run.stdout, 'removed WL_B\nWL_C is not served\n');
  assert.equal((await pg.tool(['ae', 'list', '--database-url', url])).stdout, 'WL_A\n');
});

test('the command line is checked and a password never printed', async () => {
  const cases = [
    [['ae', 'add', 'WL1'], /ae needs --database-url URL/],
    [['ae', 'list', 'WL1', '--database-url', 'x'], /usage: taskfind-worklist ae add\|remove\|list/],
    [['ae', 'rename', 'A', '--database-url', 'x'], /usage: taskfind-worklist ae/],
    [['db-init', 'x', '--database-url', 'x'], /--database-url does not apply to db-init/],
  ];
  for (const [args, expected] of cases) {
    const run = await pg.tool(args);
    assert.notEqual(run.code, 0, args.join(' '));
    assert.match(run.stderr, expected, args.join(' '));
  }
  for (const url of [`host=${pg.DIR} dbname=no_such_db user=taskfind password=s3cret`,
    'postgresql://taskfind:s3cret@127.0.0.1:1/x']) {
    const run = await pg.tool(['db-init', url]);
    assert.equal(run.code, 1);
    assert.match(run.stderr, /^error: PostgreSQL .*\n$/);
    assert.doesNotMatch(run.stderr + run.stdout, /s3cret/);
  }
});

test('import and export copy every worklist byte for byte, and again change nothing', async () => {
  const fs = require('node:fs');
  const os = require('node:os');
  const path = require('node:path');
  const fixtures = path.join(__dirname, '../worklist/fixtures');
  const base = fs.mkdtempSync(path.join(os.tmpdir(), 'taskfind-import-'));
  const back = fs.mkdtempSync(path.join(os.tmpdir(), 'taskfind-export-'));
  try {
    fs.mkdirSync(path.join(base, 'WL1', 'mpps'), { recursive: true });
    fs.mkdirSync(path.join(base, 'WL2'));
    fs.copyFileSync(path.join(fixtures, 'doe_john_mr.wl'), path.join(base, 'WL1', 'a.wl'));
    fs.copyFileSync(path.join(fixtures, 'latin1_mueller.wl'), path.join(base, 'WL1', 'b.wl'));
    fs.copyFileSync(path.join(fixtures, 'big_endian_mr.wl'), path.join(base, 'WL2', 'c.wl'));
    fs.copyFileSync(path.join(fixtures, 'doe_john_mr.wl'), path.join(base, 'WL1', 'mpps', '1.2.3.dcm'));
    const url = pg.freshDatabase('tool_copy');
    assert.equal((await pg.tool(['db-init', url])).code, 0);
    const summary = (verb, counts) =>
      `${verb} 2 worklists ${verb === 'imported' ? 'into' : 'from'} postgresql ${pg.DIR}/tool_copy as taskfind: ${counts}\n`;

    const auditFile = path.join(back, 'audit.log');
    const audited = () => fs.readFileSync(auditFile, 'utf8').split('\n').filter(Boolean).map(parseFrame);
    let run = await pg.tool(['import', base, '--database-url', url, '--audit-file', auditFile]);
    assert.equal(run.code, 0, run.stderr);
    // A Procedure Record per entry and performed step written, by the user.
    let records = audited();
    validate(records);
    assert.deepEqual(records.map((f) => [f.event, f.action, f.attr('ActiveParticipant', 'UserID')]),
      Array(4).fill([EVENT.procedure, 'C', os.userInfo().username]));
    assert.deepEqual(records.map((f) => f.text('ParticipantObjectName')),
      [`postgresql ${pg.DIR}/tool_copy as taskfind WL1/a.wl`, `postgresql ${pg.DIR}/tool_copy as taskfind WL1/b.wl`,
        `postgresql ${pg.DIR}/tool_copy as taskfind WL1/1.2.3`, `postgresql ${pg.DIR}/tool_copy as taskfind WL2/c.wl`]);
    assert.equal(records[2].attr('MPPS', 'UID'), '1.2.3');
    assert.equal(run.stdout, 'added AE title WL1\nadded worklist entry WL1/a.wl\nadded worklist entry WL1/b.wl\n' +
      'added performed procedure step WL1/1.2.3\n' +
      'added AE title WL2\nadded worklist entry WL2/c.wl\n' +
      summary('imported', '4 added, 0 replaced, 0 unchanged, 0 differing left as they are'));
    run = await pg.tool(['import', base, '--database-url', url]);
    assert.equal(run.stdout, summary('imported', '0 added, 0 replaced, 4 unchanged, 0 differing left as they are'));

    // A file changed since: left unless --replace.
    fs.copyFileSync(path.join(fixtures, 'ascii_no_charset.wl'), path.join(base, 'WL1', 'a.wl'));
    run = await pg.tool(['import', base, '--database-url', url]);
    assert.equal(run.code, 1);
    assert.equal(run.stderr, 'warning: worklist entry WL1/a.wl differs; left as it is (--replace overwrites it)\n');
    run = await pg.tool(['import', base, '--database-url', url, '--replace', '--audit-file', auditFile]);
    assert.equal(run.code, 0, run.stderr);
    records = audited();
    assert.equal(records.length, 5);
    assert.equal(records[4].action, 'U');
    fs.rmSync(auditFile);
    assert.match(run.stdout, /^replaced worklist entry WL1\/a.wl\n.* 0 added, 1 replaced, 3 unchanged,/s);

    run = await pg.tool(['export', back, '--database-url', url]);
    assert.equal(run.code, 0, run.stderr);
    assert.match(run.stdout, new RegExp(`^made worklist directory ${back}/WL1\n`));
    assert.match(run.stdout, /4 added, 0 replaced, 0 unchanged/);
    for (const name of ['WL1/a.wl', 'WL1/b.wl', 'WL2/c.wl', 'WL1/mpps/1.2.3.dcm'])
      assert.deepEqual(fs.readFileSync(path.join(back, name)), fs.readFileSync(path.join(base, name)), name);
    run = await pg.tool(['export', back, '--database-url', url]);
    assert.equal(run.stdout, summary('exported', '0 added, 0 replaced, 4 unchanged, 0 differing left as they are'));
  } finally {
    fs.rmSync(base, { recursive: true, force: true });
    fs.rmSync(back, { recursive: true, force: true });
  }
});

test('add, show, list, remove and expire work on the database as on a directory', async () => {
  const url = pg.freshDatabase('tool_entries');
  assert.equal((await pg.tool(['db-init', url])).code, 0);
  assert.equal((await pg.tool(['ae', 'add', 'WL1', '--database-url', url])).code, 0);
  const db = ['--database-url', url];
  const keys = (id, date) => ['-k', `PatientName=DOE^${id}`, '-k', `PatientID=${id}`, '-k', `AccessionNumber=A${id}`,
    '-k', 'Modality=MR', '-k', 'ScheduledStationAETitle=MR1', '-k', `ScheduledProcedureStepStartDate=${date}`];

  let run = await pg.tool(['add', 'WL1', ...keys('P1', '20200101'), ...db]);
  assert.equal(run.code, 0, run.stderr);
  assert.equal(run.stdout, 'WL1/AP1.wl\n');
  assert.equal((await pg.tool(['add', 'WL1', ...keys('P2', '20991231'), ...db])).code, 0);
  run = await pg.tool(['add', 'WL1', ...keys('P1', '20200101'), ...db]);
  assert.equal(run.code, 1);
  assert.equal(run.stderr, 'error: worklist entry WL1/AP1.wl exists\n');
  assert.equal((await pg.tool(['add', 'WL1', ...keys('P1', '20200102'), '--replace', ...db])).code, 0);
  run = await pg.tool(['add', 'NOPE', ...keys('P3', '20200101'), ...db]);
  assert.equal(run.code, 1);
  assert.equal(run.stderr, 'error: the worklist NOPE is not served\n');

  run = await pg.tool(['list', 'WL1', ...db]);
  assert.equal(run.code, 0, run.stderr);
  assert.equal(run.stdout, 'AP1.wl\tDOE^P1\tP1\tAP1\tMR\tMR1\t20200102\t\nAP2.wl\tDOE^P2\tP2\tAP2\tMR\tMR1\t20991231\t\n');
  run = await pg.tool(['show', 'WL1/AP1', '--json', ...db]);
  assert.equal(run.code, 0, run.stderr);
  assert.equal(JSON.parse(run.stdout)['00100020'].Value[0], 'P1');

  run = await pg.tool(['expire', 'WL1', '--before', '20210101', '--dry-run', ...db]);
  assert.equal(run.stdout, 'WL1/AP1.wl\n');
  assert.equal((await pg.tool(['list', 'WL1', ...db])).stdout.split('\n').length, 3);
  run = await pg.tool(['expire', 'WL1', '--before', '20210101', ...db]);
  assert.equal(run.stdout, 'WL1/AP1.wl\n');

  run = await pg.tool(['remove', 'WL1', 'AP2', 'AP9', ...db]);
  assert.equal(run.code, 1);
  assert.equal(run.stderr, 'error: no worklist entry WL1/AP9.wl\n');
  run = await pg.tool(['remove', 'WL1', 'AP2', ...db]);
  assert.equal(run.code, 0, run.stderr);
  assert.equal(run.stdout, 'WL1/AP2.wl\n');
  assert.equal((await pg.tool(['list', 'WL1', ...db])).stdout, '');

  // Two accession numbers with one safe form are two rows, and --replace
  // takes only its own: the naming reads in the writing transaction here too.
  const order = (accession, id) => ['-k', `AccessionNumber=${accession}`, '-k', `PatientID=${id}`, '-k', 'Modality=MR'];
  const spaced = await pg.tool(['add', 'WL1', ...order('2024 0001', 'SPACED'), ...db]);
  assert.equal(spaced.code, 0, spaced.stderr);
  assert.match(spaced.stdout, /^WL1\/2024_0001-[0-9a-f]{8}\.wl\n$/);
  const plain = await pg.tool(['add', 'WL1', ...order('2024_0001', 'PLAIN'), '--replace', ...db]);
  assert.equal(plain.code, 0, plain.stderr);
  assert.equal(plain.stdout, 'WL1/2024_0001.wl\n');
  const again = await pg.tool(['add', 'WL1', ...order('2024 0001', 'AGAIN'), '--replace', ...db]);
  assert.equal(again.stdout, spaced.stdout);
  run = await pg.tool(['list', 'WL1', ...db]);
  assert.deepEqual(run.stdout.split('\n').filter(Boolean).map((line) => line.split('\t').slice(2, 4).join('=')).sort(),
    ['AGAIN=2024 0001', 'PLAIN=2024_0001']);
});
