// The client example of the documentation (gateway/docs/examples/first_client.mjs), run as a user
// runs it against a gateway on its first start: it must keep working as the gateway changes.
//
// The gateway's seed wards listen on the fixed ports 24540 to 24542, so these tests must not run
// beside another gateway (the suite runs its files one at a time).
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { test } from 'node:test';
import { freePort, startGateway } from './lib/gateway.mjs';
import { SimVehicle } from '../sim/harness.mjs';

const EXAMPLE = fileURLToPath(new URL('../../gateway/docs/examples/first_client.mjs', import.meta.url));

// Runs the example to its end: { code, lines }.
function runExample(args) {
  return new Promise((resolve) => {
    execFile(process.execPath, [EXAMPLE, ...args], { timeout: 60000 }, (error, stdout, stderr) => {
      resolve({ code: error ? (error.code ?? error.signal) : 0, lines: stdout.split('\n'), output: stdout + stderr });
    });
  });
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
