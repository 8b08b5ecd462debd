'use strict';
// Starts the real taskfind binary on 127.0.0.1 with a free port and talks to
// it with the independent dcmjs-dimse client. Every wait is bounded and every
// server is stopped by its own pid.
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');

const dimse = require('dcmjs-dimse');
const { associate } = require('./pdu');

const BIN = process.env.TASKFIND_BIN || path.join(__dirname, '../../build/taskfind');
const SOURCE_DIR = process.env.TASKFIND_SOURCE_DIR || path.join(__dirname, '../..');

// dcmjs-dimse logs to the console by default; the tests read results only.
dimse.log.setLevel('silent');

// A port free now, below the kernel's range for outgoing connections
// (32768 and up), so that no test's client connection can take it before
// the server listens; a port the kernel picks when none is found there.
function portIsFree(port) {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.once('error', (e) => (e.code === 'EADDRINUSE' || e.code === 'EACCES' ? resolve(0) : reject(e)));
    srv.listen(port, '127.0.0.1', () => {
      const bound = srv.address().port;
      srv.close(() => resolve(bound));
    });
  });
}

async function freePort() {
  for (let i = 0; i < 20; ++i) {
    const port = await portIsFree(20000 + Math.floor(Math.random() * 12000));
    if (port) return port;
  }
  return portIsFree(0);
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Runs a program to its end with optional standard input (a string or
// bytes); resolves { code, stdout, stderr } (code null when a signal ended
// it), with the output decoded as `encoding`. Rejects when it cannot start
// or outlasts timeoutMs (it is killed then). A program that exits without
// reading its input is no error.
function runProgram(program, args, { input, timeoutMs = 20000, encoding = 'utf8' } = {}) {
  return new Promise((resolve, reject) => {
    const proc = spawn(program, args, { stdio: ['pipe', 'pipe', 'pipe'] });
    proc.stdout.setEncoding(encoding);
    proc.stderr.setEncoding(encoding);
    let stdout = '';
    let stderr = '';
    const timer = setTimeout(() => {
      proc.kill('SIGKILL');
      reject(new Error(`timeout: ${program} ${args.join(' ')}`));
    }, timeoutMs);
    proc.stdout.on('data', (d) => { stdout += d; });
    proc.stderr.on('data', (d) => { stderr += d; });
    proc.on('error', (e) => { clearTimeout(timer); reject(e); });
    // 'close', not 'exit': the output is whole only once its pipes close.
    proc.on('close', (code) => { clearTimeout(timer); resolve({ code, stdout, stderr }); });
    proc.stdin.on('error', () => {});
    if (input === undefined) proc.stdin.end(); else proc.stdin.end(input);
  });
}

function withTimeout(promise, ms, what) {
  let timer;
  return Promise.race([
    promise,
    new Promise((_, reject) => { timer = setTimeout(() => reject(new Error(`timeout: ${what}`)), ms); }),
  ]).finally(() => clearTimeout(timer));
}

// Temporary databases, removed when the test process ends.
const temporaryDirectories = [];
process.on('exit', () => {
  for (const dir of temporaryDirectories) fs.rmSync(dir, { recursive: true, force: true });
});

// A temporary worklist database: { AETITLE: { 'file.wl': Buffer|path } }.
// A directory gets a "lockfile" unless its spec has lockfile: false.
function makeDatabase(layout) {
  const base = fs.mkdtempSync(path.join(os.tmpdir(), 'taskfind-e2e-'));
  temporaryDirectories.push(base);
  for (const [ae, files] of Object.entries(layout)) {
    const dir = path.join(base, ae);
    fs.mkdirSync(dir, { recursive: true });
    const { lockfile = true, ...entries } = files;
    if (lockfile) fs.writeFileSync(path.join(dir, 'lockfile'), '');
    for (const [name, content] of Object.entries(entries)) {
      const bytes = Buffer.isBuffer(content) ? content : fs.readFileSync(content);
      fs.writeFileSync(path.join(dir, name), bytes);
    }
  }
  return base;
}

class Server {
  constructor(proc, port) {
    this.proc = proc;
    this.port = port;
    this.output = '';
    this.exit = null;
    this.exited = new Promise((resolve) => {
      proc.on('exit', (code, signal) => { this.exit = { code, signal }; resolve(this.exit); });
    });
    proc.stdout.on('data', (d) => { this.output += d.toString('latin1'); });
    proc.stderr.on('data', (d) => { this.output += d.toString('latin1'); });
  }

  get alive() { return this.exit === null; }

  // Waits until the output holds text (string or RegExp), or until the
  // predicate function returns true.
  async waitForOutput(text, timeoutMs = 10000) {
    const deadline = Date.now() + timeoutMs;
    const has = () => {
      if (typeof text === 'function') return text();
      return typeof text === 'string' ? this.output.includes(text) : text.test(this.output);
    };
    while (!has()) {
      if (Date.now() > deadline) throw new Error(`timeout waiting for output ${text}; output so far:\n${this.output}`);
      if (!this.alive) throw new Error(`server exited (${JSON.stringify(this.exit)}) before ${text}:\n${this.output}`);
      await sleep(20);
    }
  }

  async stop() {
    if (this.alive) {
      this.proc.kill('SIGTERM');
      const done = await Promise.race([this.exited, sleep(5000).then(() => null)]);
      if (!done) {
        this.proc.kill('SIGKILL');
        await this.exited;
      }
    }
    return this.exit;
  }
}

// Starts taskfind with the options given (the port is appended) and waits
// until it answers an association (accepted or rejected), or, with probe
// (an async function of the port), until the probe resolves true.
// A port found free can be taken by another test's outgoing connection
// before the server binds it: the start is then tried on another port.
async function startServer(options = {}) {
  for (let attempt = 1; ; ++attempt) {
    try {
      return await startServerOn(await freePort(), options);
    } catch (e) {
      if (attempt === 5 || !/Address already in use/.test(e.message)) throw e;
    }
  }
}

async function startServerOn(port, { db, args = [], env = {}, readyAe = null, probe = null } = {}) {
  const argv = [...args];
  if (db) argv.push('--database-path', db);
  argv.push(String(port));
  const proc = spawn(BIN, argv, { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
  const server = new Server(proc, port);
  const deadline = Date.now() + 15000;
  for (;;) {
    if (!server.alive) throw new Error(`taskfind exited at start (${JSON.stringify(server.exit)}):\n${server.output}`);
    try {
      if (probe) {
        if (await withTimeout(probe(port), 5000, 'probe')) break;
        throw new Error('probe not answered');
      }
      const reply = await withTimeout(associate(port, { calledAe: readyAe || 'READY-PROBE' }), 5000, 'probe');
      reply.peer.close();
      if (reply.type === 0x02 || reply.type === 0x03) break;
    } catch (e) {
      if (Date.now() > deadline) { await server.stop(); throw new Error(`taskfind not ready: ${e.message}\n${server.output}`); }
      await sleep(50);
    }
  }
  // The probe is answered before the server is back in its accept loop;
  // callers that check the output start from here.
  server.probeOutputLength = server.output.length;
  return server;
}

// Runs dcmjs-dimse requests on one association. Resolves with
// { accepted, rejected: {result, source, reason} | null, error, responses }.
// securityOptions (dcmjs-dimse's TLS options) makes it connect over TLS.
// The client's own association and PDU time-outs are 60 s unless
// peerWaitMs sets them.
function runClient(port, calledAe, requests, { callingAe = 'E2E-SCU', timeoutMs = 20000, onResponse, securityOptions, peerWaitMs } = {}) {
  return withTimeout(new Promise((resolve) => {
    const client = new dimse.Client();
    const outcome = { accepted: false, rejected: null, error: null, responses: [], aborted: false };
    for (const request of requests) {
      request.on('response', (response) => {
        outcome.responses.push({
          status: response.getStatus(),
          dataset: response.getDataset() ? response.getDataset().getElements() : null,
          command: response.getCommandDataset().getElements(),
        });
        if (onResponse) onResponse(client, request, response, outcome);
      });
      client.addRequest(request);
    }
    client.on('associationAccepted', () => { outcome.accepted = true; });
    client.on('associationRejected', (reject) => { outcome.rejected = reject; });
    client.on('networkError', (e) => { outcome.error = e.message || String(e); });
    client.on('closed', () => resolve(outcome));
    client.send('127.0.0.1', port, callingAe, calledAe, {
      associationLingerTimeout: 0,
      ...(securityOptions ? { securityOptions } : {}),
      ...(peerWaitMs ? { associationTimeout: peerWaitMs, pduTimeout: peerWaitMs } : {}),
    });
  }), timeoutMs, 'dicom client');
}

function echo(port, calledAe, options) {
  return runClient(port, calledAe, [new dimse.requests.CEchoRequest()], options);
}

// A Modality Worklist C-FIND with exactly the given identifier elements
// (naturalised dcmjs form, e.g. { PatientName: '*', ScheduledProcedureStepSequence: [{ Modality: 'CT' }] }).
function worklistFind(elements) {
  const request = new dimse.requests.CFindRequest();
  request.setAffectedSopClassUid(dimse.constants.SopClass.ModalityWorklistInformationModelFind);
  request.setDataset(new dimse.Dataset(elements));
  return request;
}

function find(port, calledAe, elements, options = {}) {
  return runClient(port, calledAe, [worklistFind(elements)], options);
}

module.exports = {
  BIN, SOURCE_DIR, dimse, freePort, sleep, withTimeout, runProgram, makeDatabase, startServer, runClient, echo, find,
  worklistFind,
};
