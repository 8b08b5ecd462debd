'use strict';
// --skip-bad-files end to end: a worklist file that cannot be used is
// named in its error lines and left out of the answer, with and without
// the cache, and answered once mended; without the option it still fails
// the find with 0xC000.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const h = require('./harness');
const { api, startHttpServer } = require('./http_client');

const FIX = path.join(__dirname, 'fixtures');
const UNIT_FIX = path.join(__dirname, '../worklist/fixtures');
const PENDING = 0xff00;
const query = { PatientName: '', PatientID: '' };

const statuses = (outcome) => outcome.responses.map((r) => r.status);
const patientIds = (outcome) => outcome.responses.filter((r) => r.dataset).map((r) => r.dataset.PatientID).sort();

// Two good files beside one cut short and one that parses but has no
// scheduled step.
function badDatabase() {
  return h.makeDatabase({
    WLM: {
      'ct1.wl': path.join(FIX, 'ct1.wl'),
      'cut.wl': path.join(UNIT_FIX, 'truncated.wl'),
      'mr1.wl': path.join(FIX, 'mr1.wl'),
      'nosteps.wl': path.join(UNIT_FIX, 'missing_steps.wl'),
    },
  });
}

async function withServer(args, fn) {
  const db = badDatabase();
  const server = await h.startServer({ db, args, readyAe: 'WLM' });
  try {
    await fn(server, db);
  } finally {
    await server.stop();
  }
}

// The error lines of one find name both bad files, as without the option.
async function expectBadFilesNamed(server, db, from) {
  const cut = `: reading worklist file: ${path.join(db, 'WLM', 'cut.wl')}\n`;
  const noSteps = `WLDB ERROR: missing ScheduledProcedureStepSequence in worklist database file: ${path.join(db, 'WLM', 'nosteps.wl')}\n`;
  await server.waitForOutput(() => server.output.indexOf(cut, from) >= 0 && server.output.indexOf(noSteps, from) >= 0);
}

test('without --skip-bad-files a bad file fails the find with 0xC000, as before', async () => {
  await withServer([], async (server) => {
    const outcome = await h.find(server.port, 'WLM', query);
    assert.deepEqual(statuses(outcome), [0xc000]);
    assert.equal(outcome.responses[0].command.ErrorComment, 'Error in SCP Worklist Database');
  });
});

test('--skip-bad-files answers the good files and names the bad ones', async () => {
  await withServer(['--skip-bad-files'], async (server, db) => {
    for (let round = 0; round < 2; round++) {
      const from = server.output.length;
      const outcome = await h.find(server.port, 'WLM', query);
      assert.deepEqual(statuses(outcome), [PENDING, PENDING, 0], `round ${round}:\n${server.output}`);
      assert.deepEqual(patientIds(outcome), ['P1001', 'P1004']);
      assert.equal(outcome.responses[2].command.ErrorComment, undefined);
      await expectBadFilesNamed(server, db, from);
    }
  });
});

test('--skip-bad-files with --cache skips a bad file at every find and answers it once mended', async () => {
  await withServer(['--skip-bad-files', '--cache'], async (server, db) => {
    for (let round = 0; round < 3; round++) {
      const from = server.output.length;
      const outcome = await h.find(server.port, 'WLM', query);
      assert.deepEqual(statuses(outcome), [PENDING, PENDING, 0], `round ${round}:\n${server.output}`);
      assert.deepEqual(patientIds(outcome), ['P1001', 'P1004']);
      await expectBadFilesNamed(server, db, from);
    }
    // Mended as writers do it: the whole file written aside, then renamed.
    const target = path.join(db, 'WLM', 'nosteps.wl');
    fs.copyFileSync(path.join(FIX, 'ct2.wl'), `${target}.tmp`);
    fs.renameSync(`${target}.tmp`, target);
    for (const pass of ['loaded', 'kept']) {
      const mended = await h.find(server.port, 'WLM', query);
      assert.deepEqual(statuses(mended), [PENDING, PENDING, PENDING, 0], `${pass}:\n${server.output}`);
      assert.deepEqual(patientIds(mended), ['P1001', 'P1002', 'P1004'], pass);
    }
  });
});

test('the entries API searches as C-FIND does: 500 without --skip-bad-files, the good entries with it', async () => {
  for (const [args, expected] of [[[], null], [['--skip-bad-files'], ['P1001', 'P1004']]]) {
    const server = await startHttpServer(badDatabase(), args);
    try {
      const answer = await api(server.httpPort, 'GET', '/api/v1/worklists/WLM/entries');
      if (expected === null) {
        assert.equal(answer.status, 500, answer.body);
      } else {
        assert.equal(answer.status, 200, answer.body);
        assert.deepEqual(answer.json.entries.map((e) => e.dataset['00100020'].Value[0]).sort(), expected);
      }
    } finally {
      await server.stop();
    }
  }
});
