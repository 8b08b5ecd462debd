'use strict';
// The performed procedure step cases of tests/e2e on the PostgreSQL store:
// a database of each worklist's own in the tests' private cluster, entries
// brought in by taskfind-worklist import, the steps read back with psql.
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const pg = require('./pg');
const { AE, register } = require('../e2e/mpps_cases');

function runTool(args) {
  const run = spawnSync(pg.TOOL, args, { encoding: 'utf8', timeout: 20000 });
  assert.equal(run.status, 0, run.stdout + run.stderr);
}

let databases = 0;
const postgresStore = {
  name: 'postgresql',
  open() {
    const name = `mpps_${process.pid}_${++databases}`;
    const url = pg.freshDatabase(name);
    runTool(['db-init', url]);
    runTool(['ae', 'add', AE, '--database-url', url]);
    // Entries are written into a folder of their own and imported from it,
    // the way a site moves a directory worklist over.
    const base = fs.mkdtempSync(path.join(os.tmpdir(), 'taskfind-mpps-pg-'));
    process.on('exit', () => fs.rmSync(base, { recursive: true, force: true }));
    const dir = path.join(base, AE);
    fs.mkdirSync(dir);
    return {
      args: ['--database-url', url],
      dir: null,
      addEntry(entry) {
        const add = spawnSync(pg.TOOL, ['add', dir, '-'], { input: JSON.stringify(entry), encoding: 'utf8', timeout: 20000 });
        assert.equal(add.status, 0, add.stdout + add.stderr);
        runTool(['import', base, '--database-url', url]);
      },
      stepUids: () => pg.psql(name, `SELECT uid FROM performed_steps WHERE ae_title = '${AE}' ORDER BY uid`)
        .split('\n').filter(Boolean),
    };
  },
};

register(postgresStore);
