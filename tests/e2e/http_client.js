'use strict';
// HTTP from outside for the end-to-end tests: curl as the client, and the
// server started with --http-port on a free port.
const assert = require('node:assert/strict');

const h = require('./harness');

// Runs a program with optional standard input: { code, stdout, stderr },
// the output as latin1 (a body's bytes kept one to a character).
function run(program, args, input) {
  return h.runProgram(program, args, { input, timeoutMs: 15000, encoding: 'latin1' });
}

// One request with curl: { status, headers (lower-case names), body }.
// input (optional) goes to curl's standard input ("--data-binary @-").
async function curl(port, urlPath, args = [], input = undefined) {
  let { code, stdout, stderr } = await run('curl', ['-s', '-i', '--max-time', '10', ...args,
    `http://127.0.0.1:${port}${urlPath}`], input);
  assert.equal(code, 0, `curl ${urlPath} failed: ${stderr}`);
  while (stdout.startsWith('HTTP/1.1 100')) stdout = stdout.slice(stdout.indexOf('\r\n\r\n') + 4);
  const split = stdout.indexOf('\r\n\r\n');
  const head = stdout.slice(0, split).split('\r\n');
  const headers = {};
  for (const line of head.slice(1)) {
    const colon = line.indexOf(':');
    headers[line.slice(0, colon).toLowerCase()] = line.slice(colon + 1).trim();
  }
  // Bodies are UTF-8; curl's bytes came in as latin1.
  return { status: Number(head[0].split(' ')[1]), headers, body: Buffer.from(stdout.slice(split + 4), 'latin1').toString('utf8') };
}

// JSON in and out: curl with the method, an optional bearer token and body.
async function api(port, method, urlPath, { token, body, type = 'application/dicom+json' } = {}) {
  const args = ['-X', method];
  if (token) args.push('-H', `Authorization: Bearer ${token}`);
  if (body !== undefined) args.push('-H', `Content-Type: ${type}`, '--data-binary', '@-');
  const answer = await curl(port, urlPath, args, body === undefined ? undefined : (typeof body === 'string' ? body : JSON.stringify(body)));
  answer.json = answer.body ? JSON.parse(answer.body) : null;
  return answer;
}

async function startHttpServer(db, args = []) {
  const httpPort = await h.freePort();
  const server = await h.startServer({ db, args: ['--http-port', String(httpPort), ...args] });
  server.httpPort = httpPort;
  server.db = db;
  return server;
}

module.exports = { run, curl, api, startHttpServer };
