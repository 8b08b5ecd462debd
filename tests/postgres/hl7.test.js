'use strict';
// taskfind-hl7 on the PostgreSQL store of the private cluster: the store's
// tests of tests/e2e/hl7_cases.js, with taskfind reading the same database.
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const h = require('../e2e/harness');
const { AE, storeTests } = require('../e2e/hl7_cases');
const pg = require('./pg');

let databases = 0;

async function postgresStore() {
  const url = pg.freshDatabase(`hl7_${process.pid}_${++databases}`);
  assert.strictEqual((await pg.tool(['db-init', url])).code, 0);
  assert.strictEqual((await pg.tool(['ae', 'add', AE, '--database-url', url])).code, 0);
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'taskfind-hl7-pg-'));
  const dicom = await h.startServer({ args: ['--database-url', url] });
  return {
    name: 'postgresql',
    args: ['--database-url', url, '--answer-file', path.join(work, 'answers')],
    withDicom: (fn) => fn(dicom.port),
    async close() {
      await dicom.stop();
      fs.rmSync(work, { recursive: true, force: true });
    },
  };
}

storeTests('postgresql', postgresStore);
