'use strict';
// SIGHUP, as log rotation sends it: the server goes on (an association in
// progress too), reopens its log and audit files, and re-reads its
// --allow-callers files; taskfind-hl7 goes on and reopens its log and audit
// files.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const h = require('./harness');
const pdu = require('./pdu');
const { order, mllpSend, BINARY_DIR, HL7_BIN } = require('./hl7_cases');

const FIX = path.join(__dirname, 'fixtures');
const IDENTIFIER = Buffer.concat([pdu.dataElement(0x0010, 0x0010, ''), pdu.dataElement(0x0010, 0x0020, '')]);

function scratch(t) {
  const dir = fs.mkdtempSync(path.join(BINARY_DIR, 'signals-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

async function waitFor(what, predicate, ms = 10000) {
  const deadline = Date.now() + ms;
  while (!predicate()) {
    assert.ok(Date.now() < deadline, `timeout waiting for ${what}`);
    await h.sleep(20);
  }
}

const read = (file) => (fs.existsSync(file) ? fs.readFileSync(file, 'latin1') : '');

test('SIGHUP ends neither the server nor an association in progress, with and without --audit-file', async (t) => {
  const dir = scratch(t);
  const db = h.makeDatabase({ WLM: { 'ct1.wl': path.join(FIX, 'ct1.wl') } });
  for (const args of [[], ['--audit-file', path.join(dir, 'audit.log')], ['--max-associations', '4']]) {
    const server = await h.startServer({ db, args, readyAe: 'WLM' });
    try {
      const reply = await pdu.associate(server.port, {
        calledAe: 'WLM', contexts: [{ id: 1, abstractSyntax: pdu.WORKLIST_FIND, transferSyntaxes: [pdu.IMPLICIT_LE] }],
      });
      assert.equal(reply.type, 0x02, `${args}`);
      for (let i = 0; i < 3; i++) server.proc.kill('SIGHUP');
      await h.sleep(300);
      assert.ok(server.alive, `${args}: ended by SIGHUP: ${JSON.stringify(server.exit)}`);
      // The open association goes on: its find is served, its release answered.
      const responses = await pdu.runFind(reply.peer, IDENTIFIER);
      assert.deepEqual(responses.map((r) => r.status), [0xff00, 0], `${args}`);
      reply.peer.send(pdu.releaseRq());
      const released = await reply.peer.nextPdu();
      reply.peer.close();
      assert.equal(released && released.type, 0x06, `${args}: no A-RELEASE-RP`);
      const echoed = await h.echo(server.port, 'WLM');
      assert.deepEqual(echoed.responses.map((r) => r.status), [0], `${args}`);
      // Only the worklist file the find read is named.
      const lines = server.output.slice(server.probeOutputLength).split('\n').filter((l) => l && !l.endsWith('ct1.wl'));
      assert.deepEqual(lines, [], `${args}: SIGHUP wrote something`);
      assert.deepEqual(await server.stop(), { code: 0, signal: null });
    } finally {
      await server.stop();
    }
  }
});

test('--log-file takes the log, and SIGHUP reopens it and the audit file after rotation', async (t) => {
  const dir = scratch(t);
  const log = path.join(dir, 'taskfind.log');
  const auditFile = path.join(dir, 'audit.log');
  const db = h.makeDatabase({ WLM: { 'ct1.wl': path.join(FIX, 'ct1.wl') } });
  const server = await h.startServer({ db, args: ['--verbose', '--log-file', log, '--audit-file', auditFile], readyAe: 'WLM' });
  try {
    assert.ok((await h.find(server.port, 'WLM', { PatientName: '' })).accepted);
    await waitFor('the find in the log', () => read(log).includes('Received Find SCP'));
    assert.equal(server.output, 'NOTICE: Datakit auto correction disabled!!\n', 'the standard streams get only what comes before the options');
    assert.equal(fs.statSync(log).mode & 0o007, 0, 'others may not read the log');
    await waitFor('the audit file', () => read(auditFile).includes('</AuditMessage>'));

    fs.renameSync(log, `${log}.1`);
    fs.renameSync(auditFile, `${auditFile}.1`);
    server.proc.kill('SIGHUP');
    await waitFor('a new log file', () => fs.existsSync(log));
    await waitFor('a new audit file', () => fs.existsSync(auditFile));
    const rotated = read(`${log}.1`);
    assert.ok((await h.find(server.port, 'WLM', { PatientName: '' })).accepted);
    await waitFor('the second find in the new log', () => read(log).includes('Received Find SCP'));
    await waitFor('the second find in the new audit file', () => read(auditFile).includes('</AuditMessage>'));
    assert.deepEqual(await server.stop(), { code: 0, signal: null });
    assert.equal(read(`${log}.1`), rotated, 'the rotated log grew after the reopen');
    assert.equal(rotated.split('Received Find SCP').length - 1, 1);
    assert.equal(read(log).split('Received Find SCP').length - 1, 1);
    assert.match(read(log), /\+\+\+\+\n$/, 'the new log ends with the last association, whole');
    assert.equal(server.output, 'NOTICE: Datakit auto correction disabled!!\n');
  } finally {
    await server.stop();
  }
});

test('a log file that cannot be reopened on SIGHUP: the log stays in the open file, with one line', async (t) => {
  const dir = scratch(t);
  fs.mkdirSync(path.join(dir, 'logs'));
  const log = path.join(dir, 'logs', 'taskfind.log');
  const db = h.makeDatabase({ WLM: { 'ct1.wl': path.join(FIX, 'ct1.wl') } });
  const server = await h.startServer({ db, args: ['--log-file', log], readyAe: 'WLM' });
  try {
    fs.renameSync(path.join(dir, 'logs'), path.join(dir, 'moved'));
    const moved = path.join(dir, 'moved', 'taskfind.log');
    server.proc.kill('SIGHUP');
    await waitFor('the line about the failed reopen', () => read(moved).includes('SIGHUP'));
    assert.ok((await h.find(server.port, 'WLM', { PatientName: '' })).accepted);
    assert.deepEqual(await server.stop(), { code: 0, signal: null });
    const lines = read(moved).split('\n');
    assert.deepEqual(lines.filter((l) => l.includes('SIGHUP')),
      [`taskfind: SIGHUP: cannot open log file ${log}: No such file or directory; the log stays in the file open before`]);
    assert.ok(lines.some((l) => l.endsWith('ct1.wl')), 'the find after it is not in the open file');
  } finally {
    await server.stop();
  }
});

test('a log file that cannot be opened is a command line error', async (t) => {
  const dir = scratch(t);
  const { spawnSync } = require('node:child_process');
  const run = spawnSync(h.BIN, ['--log-file', path.join(dir, 'missing', 'x.log'), '104'], { encoding: 'latin1' });
  assert.equal(run.status, 1);
  assert.match(run.stdout, /error: cannot open log file .*missing\/x\.log: No such file or directory\n$/);
});

test('SIGHUP re-reads --allow-callers: a changed file takes effect, a bad one keeps the old list with one error line', async (t) => {
  const dir = scratch(t);
  const list = path.join(dir, 'callers');
  fs.writeFileSync(list, 'CT1\n');
  const db = h.makeDatabase({ WLM: { 'ct1.wl': path.join(FIX, 'ct1.wl') } });
  const server = await h.startServer({ db, args: ['--allow-callers', list, '--allow-caller', 'CR1', '--max-associations', '4'], readyAe: 'WLM' });
  const allowed = async (callingAe) => {
    const outcome = await h.echo(server.port, 'WLM', { callingAe });
    if (outcome.accepted) return true;
    assert.ok(outcome.rejected, `${callingAe}: neither accepted nor rejected`);
    assert.deepEqual([outcome.rejected.result, outcome.rejected.source, outcome.rejected.reason], [1, 1, 3]);
    return false;
  };
  try {
    assert.deepEqual([await allowed('CT1'), await allowed('MR1'), await allowed('CR1')], [true, false, true]);

    fs.writeFileSync(list, 'MR1\n');
    const passes = async (predicate) => {
      server.proc.kill('SIGHUP');
      const deadline = Date.now() + 10000;
      while (!(await predicate())) {
        assert.ok(Date.now() < deadline, 'the SIGHUP was not acted on');
        await h.sleep(50);
      }
    };
    await passes(async () => !(await allowed('CT1')));
    assert.deepEqual([await allowed('MR1'), await allowed('CR1')], [true, true]);

    const errorLines = () => server.output.split('\n').filter((l) => l.includes('SIGHUP'));
    fs.writeFileSync(list, 'US1\nNOT\\A TITLE\n');
    server.proc.kill('SIGHUP');
    await server.waitForOutput('cannot re-read');
    assert.deepEqual(errorLines(), [
      `taskfind: SIGHUP: cannot re-read --allow-callers ${list}: line 2: not an AE title: NOT\\A TITLE; the allow-list stays as it was`,
    ]);
    assert.deepEqual([await allowed('MR1'), await allowed('CR1'), await allowed('US1')], [true, true, false]);

    fs.rmSync(list);
    server.proc.kill('SIGHUP');
    await server.waitForOutput((() => errorLines().length === 2));
    assert.equal(errorLines()[1],
      `taskfind: SIGHUP: cannot re-read --allow-callers ${list}: No such file or directory; the allow-list stays as it was`);
    assert.deepEqual([await allowed('MR1'), await allowed('CT1')], [true, false]);
    assert.deepEqual(await server.stop(), { code: 0, signal: null });
  } finally {
    await server.stop();
  }
});

test('taskfind-hl7: SIGHUP does not end it and reopens its log and audit files', async (t) => {
  const dir = scratch(t);
  const auditFile = path.join(dir, 'audit.log');
  const log = path.join(dir, 'hl7.log');
  const base = h.makeDatabase({ WLHL7: {} });
  const port = await h.freePort();
  const proc = spawn(HL7_BIN, ['--database-path', base, '--worklist', 'WLHL7', '--audit-file', auditFile, '--log-file', log, String(port)],
    { stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  let exit = null;
  const exited = new Promise((resolve) => proc.on('exit', (code, signal) => { exit = { code, signal }; resolve(exit); }));
  proc.stdout.on('data', (d) => { output += d; });
  proc.stderr.on('data', (d) => { output += d; });
  const stop = async () => {
    if (exit) return exit;
    proc.kill('SIGTERM');
    if (!(await Promise.race([exited, h.sleep(5000).then(() => null)]))) { proc.kill('SIGKILL'); await exited; }
    return exit;
  };
  try {
    await waitFor('listening in the log', () => read(log).includes(`listening on port ${port}`) || exit !== null);
    assert.equal(exit, null, output);
    assert.deepEqual((await mllpSend(port, [order('S1', 'NW')])).map((a) => a.code), ['AA']);
    await waitFor('the audit file', () => read(auditFile).includes('</AuditMessage>'));
    fs.renameSync(auditFile, `${auditFile}.1`);
    fs.renameSync(log, `${log}.1`);
    proc.kill('SIGHUP');
    await waitFor('a new audit file', () => fs.existsSync(auditFile));
    await waitFor('a new log file', () => fs.existsSync(log));
    assert.equal(exit, null, `ended by SIGHUP: ${JSON.stringify(exit)}`);
    assert.deepEqual((await mllpSend(port, [order('S2', 'NW')])).map((a) => a.code), ['AA']);
    await waitFor('the second order in the new audit file', () => read(auditFile).includes('</AuditMessage>'));
    assert.deepEqual(await stop(), { code: 0, signal: null });
    assert.match(read(`${log}.1`), /listening on port[^]*message S1 [^\n]*\n$/);
    assert.match(read(log), /^[^\n]*message S2 [^\n]*\ntaskfind-hl7: stopped\n$/);
    assert.equal(output, '', 'the standard streams got log lines');
  } finally {
    await stop();
  }
});
