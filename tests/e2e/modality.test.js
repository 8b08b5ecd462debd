'use strict';
// The modality options and the character set handling end to end: the real
// binary, the independent client.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const h = require('./harness');

const FIX = path.join(__dirname, 'fixtures');
const WL_FIX = path.join(h.SOURCE_DIR, 'tests', 'worklist', 'fixtures');
const PENDING = 0xff00;

const layout = {
  WLM: { 'ct1.wl': path.join(FIX, 'ct1.wl'), 'ct2.wl': path.join(FIX, 'ct2.wl'), 'ct3.wl': path.join(FIX, 'ct3.wl'), 'mr1.wl': path.join(FIX, 'mr1.wl') },
  NAMES: { 'latin1.wl': path.join(WL_FIX, 'latin1_mueller.wl'), 'utf8.wl': path.join(WL_FIX, 'utf8_mueller.wl'), 'ascii.wl': path.join(WL_FIX, 'ascii_no_charset.wl') },
  BROKEN: { 'ct1.wl': path.join(FIX, 'ct1.wl'), 'broken.wl': path.join(FIX, 'broken.wl') },
};

const ctQuery = { PatientName: '', PatientID: '', ScheduledProcedureStepSequence: [{ Modality: 'CT', ScheduledStationAETitle: '' }] };

function personName(value) {
  const v = Array.isArray(value) ? value[0] : value;
  return typeof v === 'object' && v !== null ? v.Alphabetic : v;
}

const statuses = (outcome) => outcome.responses.map((r) => r.status);
const ids = (outcome) => outcome.responses.filter((r) => r.dataset).map((r) => r.dataset.PatientID).sort();

async function withServer(args, fn) {
  const db = h.makeDatabase(layout);
  const server = await h.startServer({ db, args, readyAe: 'WLM' });
  try {
    await fn(server, db);
  } finally {
    await server.stop();
  }
}

test('--allow-caller and --allow-callers refuse other calling AE titles with 1/1/3', async () => {
  const list = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'taskfind-callers-')), 'callers.txt');
  fs.writeFileSync(list, '# modalities of room 2\nCT-ROOM2\n');
  try {
    await withServer(['--verbose', '--allow-caller', 'E2E-SCU', '--allow-callers', list], async (server) => {
      for (const callingAe of ['E2E-SCU', 'CT-ROOM2']) {
        const outcome = await h.find(server.port, 'WLM', ctQuery, { callingAe });
        assert.equal(outcome.accepted, true, callingAe);
        assert.deepEqual(statuses(outcome), [PENDING, PENDING, PENDING, 0], callingAe);
      }
      const refused = await h.echo(server.port, 'WLM', { callingAe: 'INTRUDER' });
      assert.equal(refused.accepted, false);
      assert.deepEqual([refused.rejected.result, refused.rejected.source, refused.rejected.reason], [1, 1, 3]);
      await server.waitForOutput('Calling AE title not allowed: INTRUDER\nRefusing Association (BadAEPeer)\n');
      // The caller is checked first: whatever it calls, an unknown caller
      // learns nothing of the called titles served.
      const unknown = await h.echo(server.port, 'NOSUCH', { callingAe: 'INTRUDER' });
      assert.equal(unknown.rejected.reason, 3);
    });
  } finally {
    fs.rmSync(path.dirname(list), { recursive: true, force: true });
  }
});

test('--station-from-caller scopes a query without station to the calling AE title', async () => {
  await withServer(['--station-from-caller'], async (server) => {
    const scoped = await h.find(server.port, 'WLM', ctQuery, { callingAe: 'CTSCAN1' });
    assert.deepEqual(ids(scoped), ['P1001', 'P1002']);
    for (const r of scoped.responses.filter((x) => x.dataset)) {
      assert.equal(r.dataset.ScheduledProcedureStepSequence[0].ScheduledStationAETitle, 'CTSCAN1');
    }
    const named = await h.find(server.port, 'WLM', { PatientID: '', ScheduledProcedureStepSequence: [{ ScheduledStationAETitle: 'CTSCAN2' }] }, { callingAe: 'CTSCAN1' });
    assert.deepEqual(ids(named), ['P1003'], 'a query naming its station keeps it');
  });
});

test('--max-answers ends a long list with 0xA700 "Too many matches"', async () => {
  await withServer(['--max-answers', '2'], async (server) => {
    const cut = await h.find(server.port, 'WLM', ctQuery);
    assert.deepEqual(statuses(cut), [PENDING, PENDING, 0xa700]);
    assert.equal(cut.responses[2].command.ErrorComment, 'Too many matches');
    await server.waitForOutput('WLDB: too many matches: 3 worklist files matched, answering the first 2');
    const short = await h.find(server.port, 'WLM', { PatientID: 'P1004' });
    assert.deepEqual(statuses(short), [PENDING, 0]);
  });
});

test('--quiet names no worklist file but still reports a broken one', async () => {
  await withServer(['--quiet'], async (server, db) => {
    const from = server.output.length;
    assert.deepEqual(statuses(await h.find(server.port, 'WLM', ctQuery)), [PENDING, PENDING, PENDING, 0]);
    assert.deepEqual(statuses(await h.find(server.port, 'BROKEN', ctQuery)), [0xc000]);
    await server.waitForOutput('WLDB: error: ');
    const fileLines = server.output.slice(from).split('\n').filter((line) => line.startsWith(db));
    assert.deepEqual(fileLines, []);
  });
});

test('responses name the character set of files beyond ASCII', async () => {
  await withServer([], async (server) => {
    const outcome = await h.find(server.port, 'NAMES', { PatientName: '', PatientID: '' });
    assert.deepEqual(statuses(outcome), [PENDING, PENDING, PENDING, 0]);
    const byId = Object.fromEntries(outcome.responses.filter((r) => r.dataset).map((r) => [r.dataset.PatientID, r.dataset]));
    // The client decodes names by the character set the response names (and
    // then reports its own text as UTF-8).
    assert.equal(personName(byId['1101'].PatientName), 'Müller^Jürgen');
    assert.equal(personName(byId['1102'].PatientName), 'Müller^Anna');
    assert.equal(personName(byId['1103'].PatientName), 'Plain^Ascii');
    // The query's own character set is no unsupported key: 0xFF00, and the
    // client reads every response.
    const declared = await h.find(server.port, 'NAMES', { SpecificCharacterSet: 'ISO_IR 192', PatientName: '', PatientID: '' });
    assert.deepEqual(statuses(declared), [PENDING, PENDING, PENDING, 0]);
  });
});

test('a UTF-8 query finds a Latin-1 name, and --names-ignore-case ignores its case', async () => {
  await withServer([], async (server) => {
    const outcome = await h.find(server.port, 'NAMES', { SpecificCharacterSet: 'ISO_IR 192', PatientName: 'Müller*', PatientID: '' });
    assert.deepEqual(ids(outcome), ['1101', '1102']);
    const folded = await h.find(server.port, 'NAMES', { SpecificCharacterSet: 'ISO_IR 192', PatientName: 'müller^j*', PatientID: '' });
    assert.deepEqual(ids(folded), [], 'case counts without the option');
  });
  await withServer(['--names-ignore-case'], async (server) => {
    const folded = await h.find(server.port, 'NAMES', { SpecificCharacterSet: 'ISO_IR 192', PatientName: 'müller^j*', PatientID: '' });
    assert.deepEqual(ids(folded), ['1101']);
    const ascii = await h.find(server.port, 'WLM', { PatientName: 'doe^john', PatientID: '' });
    assert.deepEqual(ids(ascii), ['P1001']);
  });
});

test('--lenient-query matches top-level step keys in the item and answers them at the top', async () => {
  await withServer(['--lenient-query', '--verbose'], async (server) => {
    const outcome = await h.find(server.port, 'WLM', { PatientID: '', Modality: 'MR', ScheduledStationAETitle: '' });
    assert.deepEqual(statuses(outcome), [PENDING, 0]);
    assert.equal(outcome.responses[0].dataset.Modality, 'MR');
    assert.equal(outcome.responses[0].dataset.ScheduledStationAETitle, 'MRSCAN1');
    assert.equal(outcome.responses[0].dataset.ScheduledProcedureStepSequence, undefined);
    await server.waitForOutput('Lenient query: (0008,0060) Modality matched in the Scheduled Procedure Step Sequence item\n');
  });
});

test('--cache answers as without it, and sees a changed file at the next find', async () => {
  const plain = [];
  await withServer([], async (server) => {
    for (const query of [ctQuery, { PatientID: '', ScheduledProcedureStepSequence: [{}] }]) {
      plain.push(await h.find(server.port, 'WLM', query));
    }
  });
  await withServer(['--cache', '--cache-mb', '16'], async (server, db) => {
    for (let round = 0; round < 2; round++) {
      const cached = [];
      for (const query of [ctQuery, { PatientID: '', ScheduledProcedureStepSequence: [{}] }]) {
        cached.push(await h.find(server.port, 'WLM', query));
      }
      assert.deepEqual(cached.map(statuses), plain.map(statuses), `round ${round}`);
      assert.deepEqual(cached.map((o) => o.responses.map((r) => r.dataset)), plain.map((o) => o.responses.map((r) => r.dataset)), `round ${round}`);
    }
    fs.rmSync(path.join(db, 'WLM', 'ct3.wl'));
    fs.copyFileSync(path.join(FIX, 'broken.wl'), path.join(db, 'WLM', 'ct2.wl'));
    const broken = await h.find(server.port, 'WLM', ctQuery);
    assert.deepEqual(statuses(broken), [0xc000]);
    fs.copyFileSync(path.join(FIX, 'ct1.wl'), path.join(db, 'WLM', 'ct2.wl'));
    assert.deepEqual(statuses(await h.find(server.port, 'WLM', ctQuery)), [PENDING, PENDING, 0]);
  });
});
