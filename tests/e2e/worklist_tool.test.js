'use strict';
// taskfind-worklist end to end: entries it writes are read by pydicom and
// served by the real server to an independent client; writers and readers
// follow one lock protocol, so a scan never sees a half entry.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const h = require('./harness');

const TOOL = process.env.TASKFIND_WORKLIST_BIN || path.join(__dirname, '../../build/taskfind-worklist');
const PYTHON = '/usr/bin/python3';
const CHECKER = path.join(h.SOURCE_DIR, 'tools/check_written_file.py');
const PENDING = 0xff00;

// Runs the tool to its end (bounded); { code, stdout, stderr }.
function tool(args, options) {
  return h.runProgram(TOOL, args, options);
}

function pydicomAvailable() {
  return spawnSync(PYTHON, ['-c', 'import pydicom'], { timeout: 20000 }).status === 0;
}

function personName(value) {
  const v = Array.isArray(value) ? value[0] : value;
  return typeof v === 'object' && v !== null ? v.Alphabetic : v;
}

function entries(dir) { return fs.readdirSync(dir).sort(); }

const everyKey = {
  PatientName: '', PatientID: '', AccessionNumber: '', StudyInstanceUID: '', SpecificCharacterSet: '',
  PatientBirthDate: '', PatientSex: '', RequestedProcedureID: '', RequestedProcedureDescription: '',
  ScheduledProcedureStepSequence: [{
    Modality: '', ScheduledStationAETitle: '', ScheduledProcedureStepStartDate: '',
    ScheduledProcedureStepStartTime: '', ScheduledProcedureStepDescription: '', ScheduledProcedureStepID: '',
  }],
};

// An entry of 1.2 MB encoded: 60 steps with a comment of 10240 two-byte characters.
const bigEntry = {
  PatientName: 'BIG^ENTRY', PatientID: 'BIG', AccessionNumber: 'BIG1',
  ScheduledProcedureStepSequence: Array(60).fill({ Modality: 'MR', ScheduledProcedureStepStartDate: '20300101', CommentsOnTheScheduledProcedureStep: 'ü'.repeat(10240) }),
};

// A standard-model entry with a name beyond ASCII and no character set.
const mullerEntry = {
  '00100010': { vr: 'PN', Value: [{ Alphabetic: 'MÜLLER^JÜRGEN' }] },
  '00100020': { vr: 'LO', Value: ['PAT-7'] },
  '00080050': { vr: 'SH', Value: ['ACC/7'] },
  '00100030': { vr: 'DA', Value: ['19700101'] },
  '00100040': { vr: 'CS', Value: ['M'] },
  '00401001': { vr: 'SH', Value: ['RP7'] },
  '00321060': { vr: 'LO', Value: ['MR Knie links'] },
  '00400100': { vr: 'SQ', Value: [{
    '00080060': { vr: 'CS', Value: ['MR'] },
    '00400001': { vr: 'AE', Value: ['MR1'] },
    '00400002': { vr: 'DA', Value: ['20300115'] },
    '00400003': { vr: 'TM', Value: ['083000'] },
    '00400007': { vr: 'LO', Value: ['Knie nativ'] },
    '00400009': { vr: 'SH', Value: ['SPS7'] },
  }] },
};

test('entries written by the tool are read by pydicom and served with every value intact', async (t) => {
  const db = h.makeDatabase({ WLM: {} });
  const dir = path.join(db, 'WLM');
  fs.rmSync(path.join(dir, 'lockfile'));  // the tool makes the lock file itself

  const fromJson = await tool(['add', dir, '-'], { input: JSON.stringify(mullerEntry) });
  assert.equal(fromJson.code, 0, fromJson.stderr);
  // The accession number names the file, made safe and, as it had to be
  // changed, with a hash of it.
  assert.match(fromJson.stdout, new RegExp(`^${dir}/ACC_7-[0-9a-f]{8}\\.wl\n$`));
  assert.equal(fromJson.stderr, '');
  const mullerName = path.basename(fromJson.stdout.trim());

  const fromKeys = await tool(['add', dir, '-k', 'PatientName=DOE^JOHN', '-k', 'PatientID=PAT-8', '-k', 'AccessionNumber=ACC8',
    '-k', 'Modality=CT', '-k', 'ScheduledStationAETitle=CT1', '-k', 'ScheduledProcedureStepStartDate=20300116',
    '-k', 'ScheduledProcedureStepSequence[0].ScheduledProcedureStepStartTime=1015']);
  assert.equal(fromKeys.code, 0, fromKeys.stderr);
  assert.equal(fromKeys.stdout, `${dir}/ACC8.wl\n`);
  assert.deepEqual(entries(dir), ['ACC8.wl', mullerName, 'lockfile']);

  if (pydicomAvailable()) {
    const check = spawnSync(PYTHON, [CHECKER, path.join(dir, mullerName),
      'TransferSyntaxUID=1.2.840.10008.1.2.1', 'SpecificCharacterSet=ISO_IR 192', 'PatientName=MÜLLER^JÜRGEN',
      'AccessionNumber=ACC/7', 'ScheduledProcedureStepSequence[0].Modality=MR',
      'ScheduledProcedureStepSequence[0].ScheduledProcedureStepStartTime=083000'], { encoding: 'utf8', timeout: 30000 });
    assert.equal(check.status, 0, check.stdout + check.stderr);
  } else {
    t.diagnostic('pydicom is not installed for /usr/bin/python3 (python3-pydicom): its check is skipped');
  }

  // The example in the README, with a key on top of the JSON.
  const example = await tool(['add', dir, path.join(h.SOURCE_DIR, 'example/entry.json'), '-k', 'PatientID=PAT-9']);
  assert.equal(example.code, 0, example.stderr);
  assert.equal(example.stderr, '', 'the example draws no warning');
  assert.equal(example.stdout, `${dir}/A20001.wl\n`);

  const server = await h.startServer({ db, readyAe: 'WLM' });
  try {
    const outcome = await h.find(server.port, 'WLM', everyKey);
    assert.deepEqual(outcome.responses.map((r) => r.status), [PENDING, PENDING, PENDING, 0], server.output);
    const example = outcome.responses.find((r) => r.dataset && r.dataset.AccessionNumber === 'A20001');
    assert.equal(example.dataset.PatientID, 'PAT-9', 'keys override the JSON');
    assert.equal(personName(example.dataset.PatientName), 'MÜLLER^JÜRGEN');
    const byId = Object.fromEntries(outcome.responses.slice(0, 3).map((r) => [r.dataset.PatientID, r.dataset]));
    const muller = byId['PAT-7'];
    assert.equal(personName(muller.PatientName), 'MÜLLER^JÜRGEN');
    assert.equal(muller.SpecificCharacterSet, 'ISO_IR 192');
    assert.equal(muller.AccessionNumber, 'ACC/7');
    assert.equal(muller.PatientBirthDate, '19700101');
    assert.equal(muller.PatientSex, 'M');
    assert.equal(muller.RequestedProcedureID, 'RP7');
    assert.equal(muller.RequestedProcedureDescription, 'MR Knie links');
    assert.match(muller.StudyInstanceUID, /^[0-9.]+$/, 'a Study Instance UID was generated');
    const { _vrMap, ...mullerStep } = muller.ScheduledProcedureStepSequence[0];
    assert.deepEqual(mullerStep, {
      Modality: 'MR', ScheduledStationAETitle: 'MR1', ScheduledProcedureStepStartDate: '20300115',
      ScheduledProcedureStepStartTime: '083000', ScheduledProcedureStepDescription: 'Knie nativ', ScheduledProcedureStepID: 'SPS7',
    });
    const doe = byId['PAT-8'];
    assert.equal(personName(doe.PatientName), 'DOE^JOHN');
    assert.equal(doe.ScheduledProcedureStepSequence[0].Modality, 'CT');
    assert.equal(doe.ScheduledProcedureStepSequence[0].ScheduledProcedureStepStartTime, '1015');
  } finally {
    await server.stop();
  }
});

test('bad input is refused with one error line and leaves the directory as it was', async () => {
  const db = h.makeDatabase({ WLM: {} });
  const dir = path.join(db, 'WLM');
  const step = { Modality: 'MR', ScheduledProcedureStepStartDate: '20300101' };
  const ok = { PatientName: 'A^B', PatientID: '1', AccessionNumber: 'X1', ScheduledProcedureStepSequence: [step] };
  const cases = [
    { name: 'invalid JSON names line and column', input: '{\n  "PatientName": "A^B",\n  oops\n}', error: /line 3, column 3/ },
    { name: 'an unknown keyword', input: JSON.stringify({ ...ok, PatientNmae: 'A' }), error: /PatientNmae/ },
    { name: 'a value of the wrong type', input: JSON.stringify({ ...ok, PatientID: { no: 1 } }), error: /PatientID/ },
    { name: 'a step attribute at the top level', input: JSON.stringify({ ...ok, Modality: 'MR' }), error: /Modality.*belongs in the ScheduledProcedureStepSequence item/ },
    { name: 'an attribute the server does not support', input: JSON.stringify({ ...ok, StudyDate: '20300101' }), error: /StudyDate.*not supported/ },
    { name: 'no scheduled step', input: JSON.stringify({ PatientName: 'A^B' }), error: /ScheduledProcedureStepSequence.*missing/ },
    { name: 'an empty step sequence', input: JSON.stringify({ PatientName: 'A^B', ScheduledProcedureStepSequence: [] }), error: /no item/ },
    { name: 'a date that is no date', input: JSON.stringify({ ...ok, ScheduledProcedureStepSequence: [{ ...step, ScheduledProcedureStepStartDate: '2030-01-01' }] }), error: /ScheduledProcedureStepStartDate.*YYYYMMDD/ },
    { name: 'a backslash in a single value', input: JSON.stringify({ ...ok, PatientID: '1\\2' }), error: /PatientID.*backslash/ },
    { name: 'a value too long', input: JSON.stringify({ ...ok, AccessionNumber: 'X'.repeat(17) }), error: /AccessionNumber.*longer than 16/ },
    { name: 'a lower-case code string', input: JSON.stringify({ ...ok, ScheduledProcedureStepSequence: [{ ...step, Modality: 'mr' }] }), error: /Modality.*upper-case/ },
    { name: 'UTF-8 text under another character set', input: JSON.stringify({ ...ok, SpecificCharacterSet: 'ISO_IR 100', PatientName: 'MÜLLER' }), error: /SpecificCharacterSet.*ISO_IR 100.*UTF-8/ },
    // JSON is taken as it is or refused, never changed on the way.
    { name: 'a NUL in a value', input: '{"PatientName": "NULB\\u0000X", "ScheduledProcedureStepSequence": [{"Modality": "MR"}]}', error: /PatientName: value 0 holds the control character U\+0000, which VR PN does not allow/ },
    { name: 'a control character the VR forbids', input: JSON.stringify({ ...ok, PatientID: 'P\t1' }), error: /PatientID: .*U\+0009, which VR LO/ },
    { name: 'a member given twice', input: '{"PatientName": "A^B", "PatientName": "C^D", "ScheduledProcedureStepSequence": [{"Modality": "MR"}]}', error: /member "PatientName" is given twice/ },
    { name: 'a step member given twice', input: '{"ScheduledProcedureStepSequence": [{"Modality": "MR", "Modality": "CT"}]}', error: /ScheduledProcedureStepSequence\[0\]: member "Modality" is given twice/ },
    // The limits: steps, and bytes encoded (UTF-8 comments of 10240 characters, 20 kB each).
    { name: 'more than 100 steps', input: JSON.stringify({ ...ok, ScheduledProcedureStepSequence: Array(101).fill(step) }), error: /ScheduledProcedureStepSequence \(0040,0100\) has 101 items, more than the limit of 100/ },
    { name: 'more than 1 MiB', input: JSON.stringify(bigEntry), error: /^error: the entry is \d+ bytes encoded, more than the limit of 1048576 bytes$/ },
    { name: 'more than --max-entry-bytes', args: ['add', dir, '-', '--max-entry-bytes', '1024'], input: JSON.stringify({ ...ok, ScheduledProcedureStepSequence: [{ ...step, CommentsOnTheScheduledProcedureStep: 'x'.repeat(2000) }] }), error: /more than the limit of 1024 bytes/ },
    { name: 'a missing directory', args: ['add', path.join(db, 'NOPE'), '-'], input: JSON.stringify(ok), error: /NOPE.*does not exist/ },
    { name: 'a missing input file', args: ['add', dir, path.join(db, 'nothing.json')], error: /nothing\.json/ },
  ];
  for (const c of cases) {
    const result = await tool(c.args || ['add', dir, '-'], { input: c.input });
    assert.equal(result.code, 1, `${c.name}: ${result.stderr}`);
    assert.equal(result.stdout, '', c.name);
    const lines = result.stderr.split('\n').filter((l) => l !== '');
    assert.equal(lines.length, 1, `${c.name}: ${result.stderr}`);
    assert.match(lines[0], /^error: /, c.name);
    assert.match(lines[0], c.error, c.name);
    assert.deepEqual(entries(dir), ['lockfile'], `${c.name}: nothing written, no temporary file`);
  }
  // The limit is the option's; the limits themselves are allowed.
  const wider = await tool(['add', dir, '-', '--max-entry-bytes', '4194304'], { input: JSON.stringify(bigEntry) });
  assert.equal(wider.code, 0, wider.stderr);
  const hundred = await tool(['add', dir, '-'], { input: JSON.stringify({ ...ok, AccessionNumber: 'X100', ScheduledProcedureStepSequence: Array(100).fill(step) }) });
  assert.equal(hundred.code, 0, hundred.stderr);
});

test('accession numbers that share a safe name are both kept, and --replace replaces only its own', async () => {
  const db = h.makeDatabase({ WLM: {} });
  const dir = path.join(db, 'WLM');
  const add = (accession, patient, ...options) => tool(['add', dir, '-k', `AccessionNumber=${accession}`, '-k', `PatientID=${patient}`,
    '-k', 'PatientName=A^B', '-k', 'Modality=MR', '-k', 'ScheduledProcedureStepStartDate=20300101', ...options]);
  const spaced = await add('2024 0001', 'P-SPACED');
  assert.equal(spaced.code, 0, spaced.stderr);
  assert.match(spaced.stdout, new RegExp(`^${dir}/2024_0001-[0-9a-f]{8}\\.wl\n$`));
  const underscored = await add('2024_0001', 'P-UNDERSCORED');
  assert.equal(underscored.code, 0, underscored.stderr);
  assert.equal(underscored.stdout, `${dir}/2024_0001.wl\n`);

  // The same key again: refused without --replace, and --replace takes only it.
  const again = await add('2024 0001', 'P-AGAIN');
  assert.equal(again.code, 1);
  assert.equal(again.stderr, `error: worklist entry ${spaced.stdout.trim()} exists (give --replace to overwrite it)\n`);
  const replaced = await add('2024_0001', 'P-REPLACED', '--replace');
  assert.equal(replaced.code, 0, replaced.stderr);
  assert.equal(replaced.stdout, underscored.stdout);

  // An entry named before the hash ("2025 0002" under its safe form) is
  // still found by its accession number, and its name is no other's.
  const legacy = await add('2025 0002', 'P-LEGACY');
  assert.equal(legacy.code, 0, legacy.stderr);
  fs.renameSync(legacy.stdout.trim(), path.join(dir, '2025_0002.wl'));
  const legacyAgain = await add('2025 0002', 'P-LEGACY-NEW', '--replace');
  assert.equal(legacyAgain.code, 0, legacyAgain.stderr);
  assert.equal(legacyAgain.stdout, `${dir}/2025_0002.wl\n`);
  const beside = await add('2025_0002', 'P-BESIDE', '--replace');
  assert.equal(beside.code, 0, beside.stderr);
  assert.match(beside.stdout, new RegExp(`^${dir}/2025_0002-[0-9a-f]{8}\\.wl\n$`));
  assert.equal(entries(dir).length, 5);

  const server = await h.startServer({ db, readyAe: 'WLM' });
  try {
    const outcome = await h.find(server.port, 'WLM', { AccessionNumber: '', PatientID: '' });
    const found = outcome.responses.filter((r) => r.dataset).map((r) => `${r.dataset.AccessionNumber}=${r.dataset.PatientID}`).sort();
    assert.deepEqual(found, ['2024 0001=P-SPACED', '2024_0001=P-REPLACED', '2025 0002=P-LEGACY-NEW', '2025_0002=P-BESIDE']);
  } finally {
    await server.stop();
  }
});

test('bad command lines print the program header and an error line', async () => {
  const cases = [
    [['frob', '/tmp'], /unknown command "frob"/],
    [['add'], /usage: taskfind-worklist add DIR \[FILE\|-\]/],
    [['add', '/tmp'], /add needs a JSON file/],
    [['list', '/tmp', '--replace'], /--replace does not apply to list/],
    [['expire', '/tmp'], /expire needs --before/],
    [['expire', '/tmp', '--before', '20241301'], /^error: Invalid value for option --before \(20241301\)$/],
    [['expire', '/tmp', '--before', ''], /^error: Invalid value for option --before \(\)$/],
    [['add', '/tmp', '-k', 'PatientNmae=A'], /^error: Invalid value for option --key \(PatientNmae=A\): unknown keyword 'PatientNmae'$/],
    [['add', '/tmp', '-k', 'PatientName'], /^error: Invalid value for option --key \(PatientName\): a key for an entry needs a value/],
    [['show', 'a.wl', '--dry-run'], /--dry-run does not apply to show/],
    [['list', '/tmp', '--max-entry-bytes', '2048'], /--max-entry-bytes does not apply to list/],
    [['add', '/tmp', '-k', 'PatientID=1', '--max-entry-bytes', '1000'], /^error: Invalid value for option --max-entry-bytes/],
    [['list', '--nope', '/tmp'], /Unknown option --nope/],
  ];
  for (const [args, message] of cases) {
    const result = await tool(args);
    assert.equal(result.code, 1, args.join(' '));
    assert.equal(result.stdout, '');
    const lines = result.stderr.split('\n').filter(Boolean);
    assert.equal(lines[0], 'taskfind-worklist: create, show, list and expire worklist entries', args.join(' '));
    assert.match(lines[lines.length - 1], /^error: /);
    assert.match(lines[lines.length - 1], message, args.join(' '));
  }
  const help = await tool(['--help']);
  assert.equal(help.code, 0);
  assert.equal(help.stderr, fs.readFileSync(path.join(__dirname, 'fixtures/worklist_help.txt'), 'latin1'));
});

test('names, duplicates, list, show and remove', async () => {
  const db = h.makeDatabase({ WLM: {} });
  const dir = path.join(db, 'WLM');
  const step = { Modality: 'CT', ScheduledStationAETitle: 'CT1', ScheduledProcedureStepStartDate: '20300101', ScheduledProcedureStepStartTime: '0800' };
  const entry = { PatientName: 'ROE^JANE', PatientID: 'P1', AccessionNumber: '..A1', ScheduledProcedureStepSequence: step };
  const first = await tool(['add', dir, '-'], { input: JSON.stringify(entry) });
  assert.equal(first.code, 0, first.stderr);
  assert.match(first.stdout, new RegExp(`^${dir}/_\\.A1-[0-9a-f]{8}\\.wl\n$`), 'no leading dot');
  const a1 = path.basename(first.stdout.trim());

  const again = await tool(['add', dir, '-'], { input: JSON.stringify({ ...entry, PatientID: 'P2' }) });
  assert.equal(again.code, 1);
  assert.match(again.stderr, /^error: .*exists.*--replace/);
  const replaced = await tool(['add', dir, '-', '--replace'], { input: JSON.stringify({ ...entry, PatientID: 'P2' }) });
  assert.equal(replaced.code, 0, replaced.stderr);

  // Without an accession number the name is a UID, and the empties warn.
  const bare = await tool(['add', dir, '-k', 'Modality=MR']);
  assert.equal(bare.code, 0, bare.stderr);
  assert.match(bare.stdout, /^.*\/[0-9.]+\.wl\n$/);
  for (const what of ['PatientName', 'PatientID', 'AccessionNumber', 'ScheduledProcedureStepStartDate'])
    assert.match(bare.stderr, new RegExp(`warning: .*${what}.* is empty`), what);
  const bareName = path.basename(bare.stdout.trim());

  const list = await tool(['list', dir]);
  assert.equal(list.code, 0, list.stderr);
  assert.deepEqual(list.stdout.split('\n').filter(Boolean).sort(), [
    `${bareName}\t\t\t\tMR\t\t\t`,
    `${a1}\tROE^JANE\tP2\t..A1\tCT\tCT1\t20300101\t0800`,
  ].sort());
  const listJson = await tool(['list', dir, '--json']);
  assert.equal(listJson.code, 0, listJson.stderr);
  const listed = JSON.parse(listJson.stdout).find((e) => e.file === a1);
  assert.equal(listed.PatientID, 'P2');
  assert.equal(listed.ScheduledProcedureStepSequence[0].ScheduledStationAETitle, 'CT1');

  const show = await tool(['show', path.join(dir, a1)]);
  assert.equal(show.code, 0, show.stderr);
  assert.match(show.stdout, /\(0010,0020\) LO\s+\[P2\]/);
  assert.match(show.stdout, /TransferSyntax: LittleEndianExplicit/);
  const showJson = await tool(['show', path.join(dir, a1), '--json']);
  assert.equal(showJson.code, 0, showJson.stderr);
  assert.deepEqual(JSON.parse(showJson.stdout)['00100020'], { vr: 'LO', Value: ['P2'] });

  const missing = await tool(['remove', dir, a1, 'nothere']);
  assert.equal(missing.code, 1);
  assert.match(missing.stderr, /^error: no worklist entry .*nothere\.wl/);
  assert.equal(entries(dir).length, 3, 'a missing name removes nothing');
  const removed = await tool(['remove', dir, a1, bareName.replace(/\.wl$/, '')]);
  assert.equal(removed.code, 0, removed.stderr);
  assert.deepEqual(entries(dir), ['lockfile']);
  const sneaky = await tool(['remove', dir, '../WLM/lockfile']);
  assert.equal(sneaky.code, 1);
  assert.deepEqual(entries(dir), ['lockfile']);
});

test('expire removes exactly the entries whose every step starts before the date', async () => {
  const db = h.makeDatabase({ WLM: {} });
  const dir = path.join(db, 'WLM');
  const add = async (accession, ...dates) => {
    const steps = dates.map((d) => (d ? { Modality: 'MR', ScheduledProcedureStepStartDate: d } : { Modality: 'MR' }));
    const r = await tool(['add', dir, '-'], { input: JSON.stringify({ PatientName: 'A^B', PatientID: accession, AccessionNumber: accession, ScheduledProcedureStepSequence: steps }) });
    assert.equal(r.code, 0, r.stderr);
  };
  await add('OLD', '20240101');
  await add('OLD2', '20240101', '20240614');
  await add('EDGE', '20240615');
  await add('MIXED', '20240101', '20240701');
  await add('NODATE', '');
  const expected = [`${dir}/OLD.wl`, `${dir}/OLD2.wl`];

  const dry = await tool(['expire', dir, '--before', '20240615', '--dry-run']);
  assert.equal(dry.code, 0, dry.stderr);
  assert.deepEqual(dry.stdout.split('\n').filter(Boolean).sort(), expected);
  assert.equal(entries(dir).length, 6, 'a dry run removes nothing');

  const real = await tool(['expire', dir, '--before', '20240615']);
  assert.equal(real.code, 0, real.stderr);
  assert.deepEqual(real.stdout.split('\n').filter(Boolean).sort(), expected);
  assert.deepEqual(entries(dir), ['EDGE.wl', 'MIXED.wl', 'NODATE.wl', 'lockfile']);

  // An entry the server would refuse is reported and left alone.
  fs.writeFileSync(path.join(dir, 'junk.wl'), 'PatientName=DOE\n');
  const list = await tool(['list', dir]);
  assert.equal(list.code, 1);
  assert.equal(list.stdout.split('\n').filter(Boolean).length, 3);
  assert.match(list.stderr, /^error: .*junk\.wl: cannot be read/);
  const withJunk = await tool(['expire', dir, '--before', '20991231']);
  assert.equal(withJunk.code, 0, withJunk.stderr);
  assert.match(withJunk.stderr, /^warning: .*junk\.wl: cannot be read.*left as it is/);
  assert.deepEqual(entries(dir), ['NODATE.wl', 'junk.wl', 'lockfile']);

  const bad = await tool(['expire', dir, '--before', '2024-06-15']);
  assert.equal(bad.code, 1);
  assert.match(bad.stderr, /error: Invalid value for option --before \(2024-06-15\)/);
});

// The tool's run to its end under python, which tells its peak resident
// memory: { code, stdout, maxKb }. Under AddressSanitizer freed memory is
// not held back for reuse checks, which would count as resident.
function toolMemory(args) {
  const asan = process.env.ASAN_OPTIONS;
  const env = { ...process.env, ASAN_OPTIONS: `${asan ? `${asan}:` : ''}quarantine_size_mb=0` };
  const script = 'import resource, subprocess, sys\n' +
    'r = subprocess.run(sys.argv[1:], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)\n' +
    'sys.stdout.write("%d %d\\n" % (r.returncode, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss))\n' +
    'sys.stdout.buffer.write(r.stdout)\n';
  const run = spawnSync(PYTHON, ['-c', script, TOOL, ...args], { timeout: 60000, encoding: 'latin1', env });
  assert.equal(run.status, 0, String(run.stderr));
  const [head, ...rest] = run.stdout.split('\n');
  const [code, maxKb] = head.split(' ').map(Number);
  return { code, stdout: rest.join('\n'), maxKb };
}

test('list and a dry-run expire hold one entry at a time, however large the worklist', async (t) => {
  if (!fs.existsSync(PYTHON)) { t.skip(`${PYTHON} measures the memory and is not installed`); return; }
  const db = h.makeDatabase({ WLM: {} });
  const dir = path.join(db, 'WLM');
  const big = await tool(['add', dir, '-', '--max-entry-bytes', '4194304'], { input: JSON.stringify(bigEntry) });
  assert.equal(big.code, 0, big.stderr);
  const one = { list: toolMemory(['list', dir]), expire: toolMemory(['expire', dir, '--before', '20300101', '--dry-run']) };
  // 40 more entries of 1.2 MB each (links to the one file: no disk).
  const copies = 40;
  for (let n = 0; n < copies; ++n) fs.linkSync(big.stdout.trim(), path.join(dir, `COPY${n}.wl`));
  for (const [name, args] of [['list', ['list', dir]], ['expire', ['expire', dir, '--before', '20300101', '--dry-run']]]) {
    const many = toolMemory(args);
    assert.equal(many.code, 0, name);
    if (name === 'list') assert.equal(many.stdout.split('\n').filter(Boolean).length, copies + 1);
    // Holding every entry's bytes at once took 48 MB more.
    assert.ok(many.maxKb - one[name].maxKb < 16 * 1024,
      `${name}: ${one[name].maxKb} kB with one entry, ${many.maxKb} kB with ${copies + 1}`);
  }
});

// A python process holding a whole-file lock on the lock file until its
// standard input closes.
function lockHolder(lockFile, exclusive) {
  const script = `import fcntl, sys\nf = open(sys.argv[1], "r+")\nfcntl.lockf(f, fcntl.LOCK_EX if sys.argv[2] == "x" else fcntl.LOCK_SH)\nprint("locked", flush=True)\nsys.stdin.read()\n`;
  const proc = spawn(PYTHON, ['-c', script, lockFile, exclusive ? 'x' : 's'], { stdio: ['pipe', 'pipe', 'inherit'] });
  const locked = new Promise((resolve) => proc.stdout.on('data', (d) => { if (String(d).includes('locked')) resolve(); }));
  const exited = new Promise((resolve) => proc.on('exit', resolve));
  return {
    locked: h.withTimeout(locked, 10000, 'lock holder'),
    release: async () => { proc.stdin.end(); await h.withTimeout(exited, 10000, 'lock holder exit'); },
    kill: () => proc.kill('SIGKILL'),
  };
}

test('a writer waits for a reader holding the lock, and a scan waits for a writer', async (t) => {
  if (!fs.existsSync(PYTHON)) { t.skip(`${PYTHON} holds the locks and is not installed`); return; }
  const db = h.makeDatabase({ WLM: {} });
  const dir = path.join(db, 'WLM');
  const lockFile = path.join(dir, 'lockfile');

  const reader = lockHolder(lockFile, false);
  try {
    await reader.locked;
    let finished = false;
    const add = tool(['add', dir, '-k', 'AccessionNumber=W1', '-k', 'Modality=MR']).then((r) => { finished = true; return r; });
    await h.sleep(700);
    assert.equal(finished, false, 'the writer must wait while the shared lock is held');
    assert.deepEqual(entries(dir), ['lockfile']);
    await reader.release();
    const result = await add;
    assert.equal(result.code, 0, result.stderr);
    assert.deepEqual(entries(dir), ['W1.wl', 'lockfile']);
  } finally {
    reader.kill();
  }

  const server = await h.startServer({ db, readyAe: 'WLM' });
  const writer = lockHolder(lockFile, true);
  try {
    await writer.locked;
    let answered = false;
    const find = h.find(server.port, 'WLM', { AccessionNumber: '' }).then((o) => { answered = true; return o; });
    await h.sleep(700);
    assert.equal(answered, false, 'the scan must wait while the exclusive lock is held');
    await writer.release();
    const outcome = await find;
    assert.deepEqual(outcome.responses.map((r) => r.status), [PENDING, 0]);
  } finally {
    writer.kill();
    await server.stop();
  }
});

test('a reader scanning in a loop during 200 adds and removes never sees 0xC000 or half an entry', async (t) => {
  const db = h.makeDatabase({ WLM: {} });
  const dir = path.join(db, 'WLM');
  const addEntry = (n) => tool(['add', dir, '-k', `PatientName=NAME^${n}`, '-k', `PatientID=P${n}`, '-k', `AccessionNumber=A${n}`,
    '-k', 'Modality=MR', '-k', 'ScheduledProcedureStepStartDate=20300101', '-k', 'ScheduledStationAETitle=MR1']);
  // One entry stays through it all, so that every find has an entry to
  // check however the scans and the writes fall on a loaded machine.
  const staying = await addEntry(1000);
  assert.equal(staying.code, 0, staying.stderr);
  const server = await h.startServer({ db, readyAe: 'WLM' });
  const seen = { finds: 0, responses: 0, staying: 0 };
  const problems = [];
  let writing = true;
  const scanner = (async () => {
    while (writing || seen.finds < 3) {
      const outcome = await h.find(server.port, 'WLM', everyKey);
      seen.finds += 1;
      const statuses = outcome.responses.map((r) => r.status);
      if (statuses.length === 0 || statuses[statuses.length - 1] !== 0 || statuses.slice(0, -1).some((s) => s !== PENDING))
        problems.push(`statuses ${statuses.map((s) => s.toString(16))}`);
      if (outcome.responses.some((r) => r.dataset && r.dataset.AccessionNumber === 'A1000')) seen.staying += 1;
      for (const r of outcome.responses.slice(0, -1)) {
        seen.responses += 1;
        const d = r.dataset;
        const n = String(d.PatientID || '').replace(/^P/, '');
        const step = (d.ScheduledProcedureStepSequence || [])[0] || {};
        if (!n || personName(d.PatientName) !== `NAME^${n}` || d.AccessionNumber !== `A${n}` || step.Modality !== 'MR' ||
            step.ScheduledStationAETitle !== 'MR1' || step.ScheduledProcedureStepStartDate !== '20300101')
          problems.push(`half an entry: ${JSON.stringify(d)}`);
      }
    }
  })();
  try {
    // 100 adds and 100 removes, four tool processes at a time.
    const order = [];
    for (let i = 0; i < 100; i += 4) {
      const batch = [];
      for (let k = i; k < i + 4 && k < 100; k += 1) batch.push(k);
      order.push(batch.map((k) => ['add', k]));
      order.push(batch.map((k) => ['remove', k]));
    }
    let calls = 0;
    for (const batch of order) {
      const results = await Promise.all(batch.map(([what, n]) => (what === 'add'
        ? addEntry(n) : tool(['remove', dir, `A${n}.wl`]))));
      for (const r of results) assert.equal(r.code, 0, r.stderr);
      calls += results.length;
    }
    assert.equal(calls, 200);
  } finally {
    writing = false;
    await scanner;
    await server.stop();
  }
  t.diagnostic(`${seen.finds} finds saw ${seen.responses} entries`);
  assert.deepEqual(problems, []);
  assert.equal(seen.staying, seen.finds, 'every find answered the entry that stayed');
  assert.ok(seen.finds >= 3, `the reader scanned ${seen.finds} times`);
  assert.deepEqual(entries(dir), ['A1000.wl', 'lockfile'], 'no temporary file left');
});
