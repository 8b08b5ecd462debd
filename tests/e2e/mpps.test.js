'use strict';
// Modality performed procedure steps end to end on the directory store (the
// PostgreSQL store runs the same cases in tests/postgres), the query tool's
// N-CREATE and N-SET, and the class refused without --mpps.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const h = require('./harness');
const {
  AE, directoryStore, register, addEntry, creation, finishing, nCreate, nSet, exchange, stepStatuses, withServer,
} = require('./mpps_cases');

const QUERY_BIN = process.env.QUERY_BIN || path.join(__dirname, '../../build/taskfind-query');

register(directoryStore);

test('taskfind-query sends N-CREATE and N-SET from files, the server makes the UID', async () => {
  await withServer(directoryStore, [], async (server, ctx) => {
    addEntry(ctx, 1);
    const files = fs.mkdtempSync(path.join(os.tmpdir(), 'taskfind-mpps-'));
    try {
      const write = (name, content) => { const file = path.join(files, name); fs.writeFileSync(file, JSON.stringify(content)); return file; };
      const query = (args) => spawnSync(QUERY_BIN, ['-aec', AE, ...args, '127.0.0.1', String(server.port)], { timeout: 20000 });
      const created = query(['--mpps-create', write('create.json', creation({ study: '1.2.840.99.1', step: 'SPS1' }))]);
      const createdText = created.stdout.toString();
      assert.equal(created.status, 0, createdText + created.stderr.toString());
      const uid = /^Affected SOP Instance UID: ([0-9.]+)$/m.exec(createdText);
      assert.match(createdText, /^N-CREATE status: 0x0000 Success$/m);
      assert.ok(uid, createdText);

      const incomplete = query(['--mpps-set', uid[1], write('bare.json', finishing('COMPLETED', false))]);
      assert.equal(incomplete.status, 4);
      assert.match(incomplete.stdout.toString(), /^N-SET status: 0x0110 Failure: Processing Failure$/m);
      assert.match(incomplete.stderr.toString() + incomplete.stdout.toString(), /error: N-SET answered with 0x0110/);

      const completed = query(['--mpps-set', uid[1], write('done.json', finishing('COMPLETED'))]);
      assert.equal(completed.status, 0, completed.stdout.toString() + completed.stderr.toString());
      assert.deepEqual(await stepStatuses(server), { SPS1: 'COMPLETED' });
    } finally {
      fs.rmSync(files, { recursive: true, force: true });
    }
  });
});

test('without --mpps the performed step class is refused as before', async () => {
  const { args } = directoryStore.open();
  const server = await h.startServer({ args, readyAe: AE });
  try {
    const outcome = await h.runClient(server.port, AE, [nCreate('1.2.840.99.300.1', creation({ study: '1.2.3' }))]);
    assert.equal(outcome.responses.length, 0);
  } finally {
    await server.stop();
  }
});

test('audited N-CREATE and N-SET: valid records naming the modality by address, the step and its patient', async () => {
  const { parseFrame, validate, EVENT } = require('./audit_messages');
  const auditFile = path.join(os.tmpdir(), `taskfind-mpps-audit-${process.pid}.log`);
  try {
    await withServer(directoryStore, ['--audit-file', auditFile], async (server, ctx) => {
      addEntry(ctx, 1);
      const responses = await exchange(server, [
        nCreate('1.2.840.99.100.1', creation({ study: '1.2.840.99.1', step: 'SPS1', accession: 'ACC1' },
          { PatientID: 'PAT1', PatientName: 'PATIENT^1' })),
        nSet('1.2.840.99.100.1', finishing('COMPLETED')),
        nSet('1.2.840.99.100.9', finishing('COMPLETED')),
      ]);
      assert.deepEqual(responses.map((r) => r.status), [0, 0, 0x0112]);
    });
    const records = fs.readFileSync(auditFile, 'utf8').split('\n').filter(Boolean).map(parseFrame)
      .filter((f) => f.event === EVENT.procedure);
    validate(records);
    assert.deepEqual(records.map((f) => [f.action, f.outcome, f.attr('MPPS', 'UID')]),
      [['C', '0', '1.2.840.99.100.1'], ['U', '0', '1.2.840.99.100.1'], ['U', '8', '1.2.840.99.100.9']]);
    for (const f of records.slice(0, 2)) {
      // The modality asked; the patient and order are the step's, for an N-SET too.
      assert.equal(f.attr('ActiveParticipant', 'AlternativeUserID', 0), 'AETITLES=E2E-SCU');
      assert.equal(f.attr('ActiveParticipant', 'NetworkAccessPointID', 0), '127.0.0.1');
      assert.equal(f.attr('Accession', 'Number'), 'ACC1');
      assert.equal(f.attr('ParticipantObjectIdentification', 'ParticipantObjectID', 0), '1.2.840.99.1');
      assert.equal(f.attr('ParticipantObjectIdentification', 'ParticipantObjectID', 1), 'PAT1');
    }
    assert.ok(records[2].text('EventOutcomeDescription'));
  } finally {
    fs.rmSync(auditFile, { force: true });
  }
});
