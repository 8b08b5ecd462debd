'use strict';
// The node tests' side of the private cluster (cluster.sh): a database of
// each test's own, and the worklist tool run to its end, bounded.
const { spawnSync } = require('node:child_process');
const path = require('node:path');

const { runProgram } = require('../e2e/harness');

const PG_BIN = process.env.PG_BIN || '/usr/lib/postgresql/15/bin';
const DIR = process.env.TASKFIND_PG_DIR;
const TOOL = process.env.TASKFIND_WORKLIST_BIN || path.join(__dirname, '../../build/taskfind-worklist');

function url(database, dir = DIR) {
  return `host=${dir} user=taskfind dbname=${database}`;
}

// SQL run by psql as the cluster's owner; its output, trimmed.
function psql(database, ...commands) {
  const args = [url(database), '-qAtX', '-v', 'ON_ERROR_STOP=1'];
  for (const command of commands) args.push('-c', command);
  const run = spawnSync(path.join(PG_BIN, 'psql'), args, { encoding: 'utf8', timeout: 20000 });
  if (run.status !== 0) throw new Error(`psql ${commands.join('; ')}: ${run.stderr}`);
  return run.stdout.trim();
}

// A new empty database (the name is the test's own constant).
function freshDatabase(name, dir = DIR) {
  const args = [url('postgres', dir), '-qAtX', '-v', 'ON_ERROR_STOP=1',
    '-c', `DROP DATABASE IF EXISTS ${name} WITH (FORCE)`, '-c', `CREATE DATABASE ${name}`];
  const run = spawnSync(path.join(PG_BIN, 'psql'), args, { encoding: 'utf8', timeout: 20000 });
  if (run.status !== 0) throw new Error(`cannot create database ${name}: ${run.stderr}`);
  return url(name, dir);
}

// Runs the tool; { code, stdout, stderr }.
function tool(args, options) {
  return runProgram(TOOL, args, options);
}

module.exports = { PG_BIN, DIR, TOOL, url, psql, freshDatabase, tool };
