// The client examples of the documentation (gateway/docs/examples/), run as a user runs them
// against a gateway on its first start: they must keep working as the gateway changes.
//
// The gateway's seed wards listen on the fixed ports 24540 to 24542, so the file runs in a network
// of its own.
import './lib/private_network.mjs';
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { cpSync, mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';
import { test } from 'node:test';
import { freePort, startGateway } from './lib/gateway.mjs';
import { Watch } from './lib/watch.mjs';
import { SimVehicle } from '../sim/harness.mjs';

const REPO = fileURLToPath(new URL('../../', import.meta.url));
const EXAMPLE = path.join(REPO, 'gateway/docs/examples/first_client.mjs');
const FLIGHT = path.join(REPO, 'gateway/docs/examples/first_flight.mjs');

// Runs the example to its end: { code, lines }.
function runExample(args, file = EXAMPLE) {
  return new Promise((resolve) => {
    execFile(process.execPath, [file, ...args], { timeout: 60000 }, (error, stdout, stderr) => {
      resolve({ code: error ? (error.code ?? error.signal) : 0, lines: stdout.split('\n'), output: stdout + stderr });
    });
  });
}

// Starts an example and follows its output as it comes: lines, waitForLine(prefix), ended.
function startExample(file, args) {
  const child = spawn(process.execPath, [file, ...args], { stdio: ['ignore', 'pipe', 'pipe'] });
  const run = { lines: [], stderr: '', code: null };
  run.output = () => `${run.lines.join('\n')}\n${run.stderr}`;
  const watch = new Watch(() => `\n${run.output()}`);
  readline.createInterface({ input: child.stdout }).on('line', (line) => {
    run.lines.push(line);
    watch.notify();
  });
  child.stderr.on('data', (data) => { run.stderr += data; });
  run.ended = new Promise((resolve) => child.once('close', (code, signal) => {
    run.code = code ?? signal;
    watch.fail(new Error(`the example ended (${run.code})`));
    resolve(run);
  }));
  run.waitForLine = (prefix) => watch.waitUntil(() => run.lines.find((line) => line.startsWith(prefix)), { what: `a line "${prefix}…"` });
  run.kill = () => child.kill('SIGKILL');
  return run;
}

function lineStarting(run, prefix) {
  return run.lines.find((line) => line.startsWith(prefix));
}

async function firstStart(t) {
  const gw = await startGateway();
  t.after(() => gw.stop());
  await gw.waitForLine("ward 'sitl-3' registered");
  return gw;
}

test('without a vehicle: the snapshot, a state of NaN values, a disarm refused at once with its event', async (t) => {
  const gw = await firstStart(t);
  const run = await runExample(['--url', gw.url(), '--ward', 'sitl-1', '--timeout', '40']);
  assert.equal(run.code, 0, run.output);
  for (const ward of ['sitl-1', 'sitl-2', 'sitl-3']) {
    assert.equal(lineStarting(run, `ward ${ward}:`),
      `ward ${ward}: WARD_CLASS_MULTIROTOR, autopilot -, firmware -, system id 0, origin WARD_ORIGIN_UNSPECIFIED`, run.output);
  }
  assert.match(lineStarting(run, 'state of sitl-1:') ?? '',
    /^state of sitl-1: link down; latitude unknown \(NaN\); longitude unknown \(NaN\);.* battery unknown \(NaN\)/, run.output);
  const acks = run.lines.filter((line) => line.startsWith('acknowledgement:'));
  // No command is queued for a ward whose link is not up: one refusal, nothing accepted.
  assert.deepEqual(acks, ['acknowledgement: COMMAND_STATUS_REJECTED "ward link is down; command not sent"'], run.output);
  // The refusal is not the ward gate's, so the example waits for the event that follows it.
  assert.deepEqual(run.lines.slice(-3), [
    'event COMMAND_REJECTED (SEVERITY_WARNING) on sitl-1: ward link is down; command not sent',
    'done',
    '',
  ], run.output);
});

test('with the simulated vehicle on sitl-1: the autopilot in the snapshot and a disarm that succeeds', async (t) => {
  const gw = await firstStart(t);
  const sim = await SimVehicle.start({ port: 24540, sysid: 1 });
  t.after(() => sim.stop());
  await gw.waitForLine('connected to udp://:24540 (system_id=1)');
  const run = await runExample(['--url', gw.url(), '--timeout', '40']);
  assert.equal(run.code, 0, run.output);
  assert.match(lineStarting(run, 'ward sitl-1:') ?? '', /^ward sitl-1: WARD_CLASS_MULTIROTOR, autopilot PX4, firmware \d+\.\d+\.\d+.*, system id 1,/, run.output);
  assert.match(lineStarting(run, 'state of sitl-1:') ?? '', /^state of sitl-1: link up;/, run.output);
  const acks = run.lines.filter((line) => line.startsWith('acknowledgement:'));
  assert.deepEqual(acks, [
    'acknowledgement: COMMAND_STATUS_ACCEPTED "queued"',
    'acknowledgement: COMMAND_STATUS_SUCCESS ""',
  ], run.output);
});

test('no gateway at the address: a clear error and exit status 1', async () => {
  const run = await runExample(['--url', `ws://127.0.0.1:${await freePort()}/`, '--timeout', '40']);
  assert.equal(run.code, 1, run.output);
  assert.match(run.output, /first_client: cannot connect to ws:\/\/127\.0\.0\.1:\d+\/: /);
});

test('the flight example waits for the vehicle, arms, climbs to 10 m, lands and ends once it has disarmed', async (t) => {
  const gw = await firstStart(t);
  const flight = startExample(FLIGHT, ['--url', gw.url(), '--timeout', '30']);
  t.after(() => flight.kill());
  await flight.waitForLine('waiting for the vehicle of sitl-1');
  // A brisk vehicle keeps the flight to seconds: 5 m/s up and down, disarmed 0.5 s after touchdown.
  const sim = await SimVehicle.start({ port: 24540, sysid: 1, climbRate: 5 });
  t.after(() => sim.stop());
  await sim.set({ params: { COM_DISARM_LAND: 0.5 } });
  const run = await flight.ended;
  assert.equal(run.code, 0, run.output());
  assert.equal(run.stderr, '');

  const at = (prefix) => {
    const index = run.lines.findIndex((line) => line.startsWith(prefix));
    assert.ok(index >= 0, `no line "${prefix}…" in\n${run.output()}`);
    return index;
  };
  const steps = ['sitl-1 is connected and healthy:', 'arm: accepted by the autopilot', 'takeoff: accepted by the autopilot',
    'holding at ', 'land: accepted by the autopilot', 'landed and disarmed', 'done'].map(at);
  assert.deepEqual(steps, [...steps].sort((a, b) => a - b), run.output());

  // The climb, printed from the ward's state between take-off and hold: rising through the middle.
  const altitudes = run.lines.slice(steps[2], steps[3]).map((line) => /^ {2}(-?\d+\.\d) m above home/.exec(line))
    .filter(Boolean).map((match) => Number(match[1]));
  assert.ok(altitudes.some((a) => a > 2 && a < 8), run.output());
  assert.deepEqual(altitudes, [...altitudes].sort((a, b) => a - b), run.output());
  const top = Number(/^holding at (\d+\.\d) m/.exec(run.lines[steps[3]])[1]);
  assert.ok(top >= 9.5 && top <= 10.5, run.lines[steps[3]]);

  // What the vehicle itself went through: up to 10 m (the take-off altitude asked for), down,
  // disarmed by the landing.
  const states = sim.events.filter((e) => e.event === 'state').map((e) => e.state);
  assert.equal(Math.max(...states.map((s) => s.position.altRel)), 10);
  const last = await sim.state();
  assert.equal(last.armed, false);
  assert.equal(last.position.altRel, 0);
  assert.ok(sim.events.some((e) => e.event === 'state' && e.change === 'armed' && e.reason === 'landed'));
});

test('before scripts/setup node, the examples and the simulated vehicle say what to run', async (t) => {
  // A copy of the programs with no tests/node_modules beside them.
  const copy = mkdtempSync(path.join(os.tmpdir(), 'veltraxon-no-modules-'));
  t.after(() => rmSync(copy, { recursive: true, force: true }));
  for (const dir of ['gateway/docs/examples', 'tests/sim']) cpSync(path.join(REPO, dir), path.join(copy, dir), { recursive: true });
  const cases = [
    { program: 'gateway/docs/examples/first_client.mjs', args: [], status: 1, says: 'first_client: ' },
    { program: 'gateway/docs/examples/first_flight.mjs', args: [], status: 1, says: 'first_flight: ' },
    { program: 'tests/sim/vehicle.mjs', args: ['--port', '24540'], status: 2, says: 'vehicle: ' },
  ];
  for (const { program, args, status, says } of cases) {
    const run = await runExample(args, path.join(copy, program));
    assert.equal(run.code, status, `${program}: ${run.output}`);
    assert.ok(run.output.includes(`${says}the node modules of tests/ are missing: run scripts/setup node first\n`), `${program}: ${run.output}`);
    assert.doesNotMatch(run.output, /\n\s+at /, `${program}: a stack trace`);
  }
});
