// A ward on a serial radio: a pseudo-terminal bridged to the simulated vehicle and reached through
// a link of a stable name (as /dev/serial/by-id/... is), pulled out and plugged in again under the
// same path. The gateway lets the gone device go, tells its clients once, tries the path like any
// failed connection, and takes the device up again when it is back.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { readdirSync, readlinkSync } from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import { test } from 'node:test';
import { builtFile } from './lib/build.mjs';
import { cleanup, tempDir } from './lib/cleanup.mjs';
import { connectClient } from './lib/client.mjs';
import { startGateway } from './lib/gateway.mjs';
import { sleep, Watch } from './lib/watch.mjs';
import { SimVehicle, freeUdpPort } from '../sim/harness.mjs';

// tests/support/pty_udp_bridge: "plug" and "unplug" on its input, each answered with a line.
class Radio {
  static start(later, link, vehiclePort) {
    const binary = builtFile(['tests', 'support', 'pty_udp_bridge'], { mustExist: true });
    const radio = new Radio(spawn(binary, [link, String(vehiclePort)], { stdio: ['pipe', 'pipe', 'inherit'] }));
    later(() => radio.stop());
    return radio;
  }

  constructor(child) {
    this.child = child;
    this.lines = [];
    this.watch = new Watch();
    this.ended = new Promise((resolve) => child.once('exit', resolve));
    child.once('exit', () => this.watch.fail(new Error('the radio bridge ended')));
    readline.createInterface({ input: child.stdout }).on('line', (line) => {
      this.lines.push(line);
      this.watch.notify();
    });
  }

  async command(line, answer) {
    const from = this.lines.length;
    this.child.stdin.write(`${line}\n`);
    return this.watch.waitUntil(() => this.lines.slice(from).find((l) => l.startsWith(answer)), { what: answer });
  }

  plug() {
    return this.command('plug', 'plugged ');
  }

  unplug() {
    return this.command('unplug', 'unplugged');
  }

  async stop() {
    this.child.stdin.end();
    await this.ended;
  }
}

// The descriptors of a process that name a device file removed since it was opened.
function deletedDevices(pid) {
  const held = [];
  for (const fd of readdirSync(`/proc/${pid}/fd`)) {
    try {
      const target = readlinkSync(`/proc/${pid}/fd/${fd}`);
      if (target.startsWith('/dev/') && target.endsWith(' (deleted)')) held.push(target);
    } catch {
      // closed meanwhile
    }
  }
  return held;
}

test('serial ward: a radio pulled out and plugged in again under its path is connected again', async (t) => {
  const later = cleanup(t);
  const link = path.join(tempDir(later, 'veltraxon-serial-'), 'radio');
  const url = `serial://${link}:57600`;
  const vehiclePort = await freeUdpPort();
  // Server mode: the vehicle answers whoever speaks to it, here the bridge.
  const sim = await SimVehicle.start({ port: vehiclePort, mode: 'server', sysid: 1 });
  later(() => sim.stop());
  const radio = Radio.start(later, link, vehiclePort);
  await radio.plug();

  const wards = ['wards:', '  - ward_id: radio', `    connection_url: ${url}`, '    mavlink_system_id: 0',
    '    name: ""', '    ward_class: WARD_CLASS_MULTIROTOR'].join('\n');
  const gw = await startGateway({ files: { 'gateway/config/fleet_state.yaml': wards } });
  later(() => gw.stop());
  const client = await connectClient(gw.url());
  later(() => client.close());
  const wardState = (predicate, options) => client.waitForPayload(
    'wardState', (e) => e.wardState.wardId === 'radio' && predicate(e.wardState), options);
  const linkEvents = (from) => client.envelopes.slice(from)
    .filter((e) => e.payload === 'event' && e.event.wardId === 'radio' && e.event.code.startsWith('LINK_'))
    .map((e) => e.event.code);
  await wardState((s) => s.connected && Math.abs(s.position.latitudeDeg - 47.397742) < 1e-6, { timeoutMs: 15000 });

  // Pulled: told once, and the gateway holds nothing of the gone device.
  const beforePull = client.envelopes.length;
  const linesBeforePull = gw.lines.length;
  await radio.unplug();
  const lost = await client.waitForPayload('event', (e) => e.event.wardId === 'radio' && e.event.code === 'LINK_LOST',
    { from: beforePull, timeoutMs: 10000 });
  assert.equal(lost.event.message, 'ward link lost, reconnecting');
  // Nothing the gateway prints need follow the release: its descriptors are looked at until then.
  for (const deadline = Date.now() + 5000; deletedDevices(gw.pid).length > 0; await sleep(50)) {
    assert.ok(Date.now() < deadline, 'the gone device released within 5 s');
  }
  // While it is missing, the path is tried like any failed connection.
  await gw.waitForLine(`retrying connection to ${url}`, { from: linesBeforePull, timeoutMs: 15000 });
  await wardState((s) => !s.connected, { from: beforePull });

  // Plugged in again under the same path: connected again, with the vehicle's state.
  const beforePlug = client.envelopes.length;
  await radio.plug();
  await client.waitForPayload('event', (e) => e.event.wardId === 'radio' && e.event.code === 'LINK_CONNECTED',
    { from: beforePlug, timeoutMs: 15000 });
  const connectedAgain = client.envelopes.length;
  await wardState((s) => s.connected && Math.abs(s.position.latitudeDeg - 47.397742) < 1e-6,
    { from: connectedAgain, timeoutMs: 5000 });
  // A second of states later, still exactly one loss and one return.
  await client.watch.waitUntil(() => (client.envelopes.slice(connectedAgain)
    .filter((e) => e.payload === 'wardState' && e.wardState.wardId === 'radio').length >= 5 ? true : undefined),
  { what: 'five more ward states' });
  assert.deepEqual(linkEvents(beforePull), ['LINK_LOST', 'LINK_CONNECTED']);
  assert.deepEqual(deletedDevices(gw.pid), []);
});
