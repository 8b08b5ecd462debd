'use strict';
// The cases of the performed procedure step tests, run on one store each:
// the real binary with --mpps, dcmjs-dimse's N-CREATE and N-SET, the entries
// written by the real taskfind-worklist and read back by C-FIND.
//
// A store is { name, open() } where open() makes a fresh worklist AE and
// answers { args (the server's), addEntry(entry) (through the tool),
// stepUids() (the performed steps kept, sorted), dir (the worklist folder,
// or null where the tool's show and expire do not reach it) }.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const h = require('./harness');

const WORKLIST_BIN = process.env.TASKFIND_WORKLIST_BIN || path.join(__dirname, '../../build/taskfind-worklist');
const MPPS = '1.2.840.10008.3.1.2.3.3';
const AE = 'WLM';

function runTool(args, input) {
  const run = spawnSync(WORKLIST_BIN, args, { input, timeout: 20000 });
  assert.equal(run.status, 0, run.stdout.toString() + run.stderr.toString());
}

const directoryStore = {
  name: 'directory',
  open() {
    const db = h.makeDatabase({ [AE]: {} });
    const dir = path.join(db, AE);
    return {
      args: ['--database-path', db],
      dir,
      addEntry: (entry) => runTool(['add', dir, '-'], JSON.stringify(entry)),
      stepUids: () => (fs.existsSync(path.join(dir, 'mpps')) ? fs.readdirSync(path.join(dir, 'mpps')) : [])
        .map((name) => name.replace(/\.dcm$/, '')).sort(),
    };
  },
};

// One scheduled entry per (accession, step ID), all of study 1.2.840.99.<n>.
function addEntry(ctx, n, stepIds = [`SPS${n}`]) {
  const entry = {
    PatientName: `PATIENT^${n}`, PatientID: `PAT${n}`, AccessionNumber: `ACC${n}`, StudyInstanceUID: `1.2.840.99.${n}`,
    ScheduledProcedureStepSequence: stepIds.map((id) => ({
      Modality: 'MR', ScheduledStationAETitle: 'MR1', ScheduledProcedureStepStartDate: '20300115',
      ScheduledProcedureStepID: id, ScheduledProcedureStepStatus: 'SCHEDULED',
    })),
  };
  ctx.addEntry(entry);
}

// A complete N-CREATE attribute list; link { study, step, accession } or
// none for an unscheduled exam.
function creation(link, overrides = {}) {
  return {
    ScheduledStepAttributesSequence: [{
      StudyInstanceUID: link.study, ReferencedStudySequence: [], AccessionNumber: link.accession || '',
      RequestedProcedureID: '', RequestedProcedureDescription: '', ScheduledProcedureStepID: link.step || '',
      ScheduledProcedureStepDescription: '', ScheduledProtocolCodeSequence: [],
    }],
    PatientName: '', PatientID: '', PatientBirthDate: '', PatientSex: '', ReferencedPatientSequence: [],
    PerformedProcedureStepID: 'PPS1', PerformedStationAETitle: 'MR1', PerformedStationName: '', PerformedLocation: '',
    PerformedProcedureStepStartDate: '20300115', PerformedProcedureStepStartTime: '0830',
    PerformedProcedureStepStatus: 'IN PROGRESS', PerformedProcedureStepDescription: '',
    PerformedProcedureTypeDescription: '', ProcedureCodeSequence: [], PerformedProcedureStepEndDate: '',
    PerformedProcedureStepEndTime: '', Modality: 'MR', StudyID: '', PerformedProtocolCodeSequence: [],
    PerformedSeriesSequence: [],
    ...overrides,
  };
}

function finishing(status, withSeries = true) {
  const set = { PerformedProcedureStepStatus: status };
  if (!withSeries) return set;
  return {
    ...set, PerformedProcedureStepEndDate: '20300115', PerformedProcedureStepEndTime: '0900',
    PerformedSeriesSequence: [{
      PerformingPhysicianName: '', ProtocolName: 'KNEE', OperatorsName: '', SeriesInstanceUID: '1.2.840.99.7.1',
      SeriesDescription: '', RetrieveAETitle: '', ReferencedImageSequence: [], ReferencedNonImageCompositeSOPInstanceSequence: [],
    }],
  };
}

function nCreate(uid, elements) {
  const request = new h.dimse.requests.NCreateRequest(MPPS, uid);
  request.setDataset(new h.dimse.Dataset(elements));
  return request;
}

function nSet(uid, elements) {
  const request = new h.dimse.requests.NSetRequest(MPPS, uid);
  request.setDataset(new h.dimse.Dataset(elements));
  return request;
}

async function exchange(server, requests) {
  const outcome = await h.runClient(server.port, AE, requests);
  assert.equal(outcome.accepted, true, outcome.error || 'association refused');
  assert.equal(outcome.responses.length, requests.length, server.output);
  return outcome.responses;
}

// The step status of every scheduled step a find for all of them answers,
// as { 'SPS1': 'STARTED', ... }.
async function stepStatuses(server) {
  const outcome = await h.find(server.port, AE, {
    ScheduledProcedureStepSequence: [{ ScheduledProcedureStepID: '', ScheduledProcedureStepStatus: '' }],
  });
  const statuses = {};
  for (const response of outcome.responses) {
    if (!response.dataset) continue;
    for (const item of response.dataset.ScheduledProcedureStepSequence) {
      statuses[item.ScheduledProcedureStepID] = item.ScheduledProcedureStepStatus;
    }
  }
  return statuses;
}

async function withServer(store, args, fn) {
  const ctx = store.open();
  const server = await h.startServer({ args: [...ctx.args, '--mpps', ...args], readyAe: AE });
  try {
    await fn(server, ctx);
  } finally {
    await server.stop();
  }
}

function register(store) {
  test(`${store.name}: create starts the step, complete and discontinue finish it, --hide-finished hides it (cached too)`, async () => {
    for (const hide of [false, true]) {
      // The hiding run keeps the entries in the cache too: it must see each change at the next find.
      await withServer(store, hide ? ['--hide-finished', '--cache'] : [], async (server, ctx) => {
        for (const n of [1, 2, 3]) addEntry(ctx, n);
        const created = await exchange(server, [
          nCreate('1.2.840.99.100.1', creation({ study: '1.2.840.99.1', step: 'SPS1' })),
          nCreate('1.2.840.99.100.2', creation({ study: '9.9', accession: 'ACC2' })),
        ]);
        assert.deepEqual(created.map((r) => r.status), [0, 0]);
        assert.equal(created[0].command.AffectedSOPInstanceUID, '1.2.840.99.100.1');
        assert.deepEqual(await stepStatuses(server), { SPS1: 'STARTED', SPS2: 'STARTED', SPS3: 'SCHEDULED' });

        const finished = await exchange(server, [
          nSet('1.2.840.99.100.1', finishing('COMPLETED')),
          nSet('1.2.840.99.100.2', finishing('DISCONTINUED')),
        ]);
        assert.deepEqual(finished.map((r) => r.status), [0, 0]);
        assert.deepEqual(await stepStatuses(server),
          hide ? { SPS3: 'SCHEDULED' } : { SPS1: 'COMPLETED', SPS2: 'DISCONTINUED', SPS3: 'SCHEDULED' });
        // A query that asks nothing of the steps still leaves out an entry whose every step is finished.
        const byPatient = await h.find(server.port, AE, { PatientID: '' });
        assert.deepEqual(byPatient.responses.filter((r) => r.dataset).map((r) => r.dataset.PatientID).sort(),
          hide ? ['PAT3'] : ['PAT1', 'PAT2', 'PAT3']);

        // Finished is final.
        const late = await exchange(server, [nSet('1.2.840.99.100.1', { PerformedProcedureStepDescription: 'again' })]);
        assert.equal(late[0].status, 0x0110);
        assert.equal(late[0].command.ErrorID, 0xa710);
        assert.deepEqual(ctx.stepUids(), ['1.2.840.99.100.1', '1.2.840.99.100.2']);
        if (hide || !ctx.dir) return;
        const dir = ctx.dir;
        // taskfind-worklist shows an entry's steps and expires the finished entries with them.
        const shown = spawnSync(WORKLIST_BIN, ['show', path.join(dir, 'ACC1.wl')], { timeout: 20000 }).stdout.toString();
        assert.match(shown, /^# Performed Procedure Step 1\.2\.840\.99\.100\.1: COMPLETED, MR1, 20300115 0830 to 20300115 0900$/m);
        const early = spawnSync(WORKLIST_BIN, ['expire', dir, '--finished-before', '20300115'], { timeout: 20000 });
        assert.equal(early.status, 0, early.stderr.toString());
        assert.equal(early.stdout.toString(), '');
        const expired = spawnSync(WORKLIST_BIN, ['expire', dir, '--finished-before', '20300116'], { timeout: 20000 });
        assert.equal(expired.status, 0, expired.stderr.toString());
        assert.deepEqual(expired.stdout.toString().split('\n').filter(Boolean).map((line) => path.basename(line)),
          ['ACC1.wl', 'ACC2.wl', '1.2.840.99.100.1.dcm', '1.2.840.99.100.2.dcm']);
        assert.deepEqual(await stepStatuses(server), { SPS3: 'SCHEDULED' });
        assert.deepEqual(ctx.stepUids(), []);
      });
    }
  });

  test(`${store.name}: refusals change nothing, an unscheduled step links nothing, each request is audited`, async () => {
    const auditFile = path.join(fs.mkdtempSync(path.join(require('node:os').tmpdir(), 'taskfind-mpps-audit-')), 'audit.log');
    await withServer(store, ['--verbose', '--audit-file', auditFile], async (server, ctx) => {
      addEntry(ctx, 1);
      const link = { study: '1.2.840.99.1', step: 'SPS1' };
      const noStepId = creation(link);
      delete noStepId.PerformedProcedureStepID;
      const responses = await exchange(server, [
        nCreate('1.2.840.99.200.1', creation(link, { PerformedProcedureStepStatus: 'COMPLETED' })),
        nCreate('1.2.840.99.200.2', noStepId),
        nSet('1.2.840.99.200.3', finishing('COMPLETED')),
        nCreate('1.2.840.99.200.4', creation({ study: '1.2.840.99.77' })),
        nCreate('1.2.840.99.200.4', creation({ study: '1.2.840.99.77' })),
        nSet('1.2.840.99.200.4', finishing('COMPLETED', false)),
        nCreate('1.2.840.99.200.5', creation({ study: '1.2.840.99.1', step: 'NOSUCH' })),
      ]);
      assert.deepEqual(responses.map((r) => r.status), [0x0106, 0x0120, 0x0112, 0, 0x0111, 0x0110, 0]);
      assert.equal(responses[1].command.AttributeIdentifierList, 0x00400253);
      assert.deepEqual(await stepStatuses(server), { SPS1: 'SCHEDULED' });
      await server.waitForOutput(/no worklist entry for Study Instance UID 1\.2\.840\.99\.1, Scheduled Procedure Step ID NOSUCH/);
      await server.waitForOutput('Performed Procedure Step N-Create Response [status: Failure: Missing Attribute]');
    });
    // One Procedure Record per request: the kept step created, the duplicate refused.
    const records = fs.readFileSync(auditFile, 'utf8').split('\n').filter((line) => line.includes('<MPPS UID="1.2.840.99.200.4"/>'));
    assert.deepEqual(records.map((line) => /EventActionCode="(.)"/.exec(line)[1] + /EventOutcomeIndicator="(\d+)"/.exec(line)[1]),
      ['C0', 'C8', 'U8']);
    fs.rmSync(path.dirname(auditFile), { recursive: true, force: true });
  });

  test(`${store.name}: 20 modalities create and complete steps while finds run`, async () => {
    const modalities = 20;
    await withServer(store, ['--max-associations', '40'], async (server, ctx) => {
      for (let n = 1; n <= modalities; n++) addEntry(ctx, n);
      let running = true;
      const seen = [];
      const finder = (async () => {
        while (running) {
          const outcome = await h.find(server.port, AE, {
            ScheduledProcedureStepSequence: [{ ScheduledProcedureStepID: '', ScheduledProcedureStepStatus: '' }],
          });
          seen.push(outcome);
        }
      })();
      const work = [];
      for (let n = 1; n <= modalities; n++) {
        const uid = `1.2.840.99.400.${n}`;
        work.push(exchange(server, [
          nCreate(uid, creation({ study: `1.2.840.99.${n}`, step: `SPS${n}` })),
          nSet(uid, { PerformedProcedureStepDescription: `step ${n}` }),
          nSet(uid, finishing('COMPLETED')),
        ]));
      }
      const answered = await Promise.all(work);
      running = false;
      await finder;
      for (const responses of answered) assert.deepEqual(responses.map((r) => r.status), [0, 0, 0]);
      // Every find saw every entry whole, each step in one of its states.
      assert.ok(seen.length > 0);
      for (const outcome of seen) {
        assert.deepEqual(outcome.responses.map((r) => r.status).slice(-1), [0]);
        const items = outcome.responses.filter((r) => r.dataset).map((r) => r.dataset.ScheduledProcedureStepSequence[0]);
        assert.equal(items.length, modalities);
        for (const item of items) assert.ok(['SCHEDULED', 'STARTED', 'COMPLETED'].includes(item.ScheduledProcedureStepStatus), JSON.stringify(item));
      }
      const expected = {};
      for (let n = 1; n <= modalities; n++) expected[`SPS${n}`] = 'COMPLETED';
      assert.deepEqual(await stepStatuses(server), expected);
      assert.equal(ctx.stepUids().length, modalities);
    });
  });
}

module.exports = {
  AE, directoryStore, register, addEntry, creation, finishing, nCreate, nSet, exchange, stepStatuses, withServer,
};
