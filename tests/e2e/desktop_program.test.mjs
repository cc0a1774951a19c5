// The desktop program itself under Xvfb, driven through its page as a user drives it, against the
// fake relay service, a cloud peer on noise-c and the real gateway: activation that goes wrong,
// the gateway child, the status badge, restarts, the log, and files it cannot read.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readdirSync, readFileSync, renameSync, statSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { cleanup } from './lib/cleanup.mjs';
import { connectCloudPeer, generateKeyPair } from './lib/cloud_peer.mjs';
import { desktopBinary, processesIn, startSession, waitFor } from './lib/desktop.mjs';
import { startFakeRelay } from './lib/fake_relay.mjs';
import { gatewayBinary } from './lib/gateway.mjs';

// Records its start, then waits to be killed.
const FAKE_GATEWAY = `#!/bin/sh
echo "$$ $# \${LD_LIBRARY_PATH-unset} $(pwd)" >> "$GATEWAY_RECORD"
exec sleep 600
`;

const IDENTITY = { device_id: 'dev-1', device_token: 'token-1', relay_url: 'ws://127.0.0.1:9/ws', peer_id: 'cloud-1' };

// The page is read and driven over the accessibility bus, which at-spi2-core provides.
const accessible = existsSync('/usr/libexec/at-spi-bus-launcher');
const built = existsSync(desktopBinary());
const skip = !built ? 'veltraxon-desktop is not built (VELTRAXON_BUILD_DESKTOP=OFF)'
  : !accessible ? 'at-spi2-core is not installed (scripts/setup installs it)' : false;
let session;

before(async () => {
  if (!skip) session = await startSession({ accessibility: true });
});
after(() => session?.stop());

async function relayFor(later) {
  const relay = await startFakeRelay();
  later(() => relay.stop());
  return relay;
}

async function cloudFor(later, relay, options = {}) {
  const cloud = await connectCloudPeer({ relay, id: 'cloud-1', ...options });
  later(() => cloud.close());
  return cloud;
}

async function programFor(later, options) {
  const desk = await session.install(options);
  later(() => desk.cleanup());
  return { desk, app: desk.start() };
}

const mode = (file) => statSync(file).mode & 0o777;
const lines = (file) => (existsSync(file) ? readFileSync(file, 'utf8').split('\n').filter(Boolean) : []);

// Fills in the form as a user does and presses Connect: the code, and the relay URL under
// "Show advanced" (which stays open, and keeps its text, after a failure).
async function submit(app, code, relayUrl) {
  await app.type('Activation code', code);
  if (relayUrl !== undefined) {
    if ((await app.page()).some((e) => e.role === 'push button' && e.name === 'Show advanced')) {
      await app.press('Show advanced');
    }
    await app.type('Relay URL', relayUrl);
  }
  await app.press('Connect');
}

// The page's line that starts with `start` (an error line, say), once it shows.
function pageLine(app, start, timeoutMs) {
  return app.waitForElement((e) => e.role === 'paragraph' && e.text.startsWith(start), `the line "${start}"`, timeoutMs);
}

// The relay's devices other than the cloud peer: those that activations registered.
const registered = (relay) => [...relay.devices.values()].filter((d) => d.id !== 'cloud-1');

test('a registration nobody answers fails after 15 s; Quit during one ends the program within 2 s', { skip }, async (t) => {
  const later = cleanup(t);
  const relay = await relayFor(later);
  const pending = [];
  relay.handleHttp = (request, response) => {
    pending.push(response);
    relay.watch.notify();
  };
  later(() => pending.forEach((response) => response.destroy()));
  const { app } = await programFor(later, { gateway: FAKE_GATEWAY });

  await submit(app, '123456', relay.url({ path: '' }));
  const sent = Date.now();
  await relay.waitFor(() => (pending.length === 1 ? true : undefined), { what: 'the registration' });
  const failure = await pageLine(app, 'relay device registration failed', 25000);
  const elapsed = Date.now() - sent;
  assert.equal(failure.text,
    `relay device registration failed: no complete answer from ${relay.httpUrl()}/api/v1/devices within 15 s`);
  assert.ok(elapsed >= 14000 && elapsed < 20000, `the page heard back after ${elapsed} ms`);

  await app.press('Connect');
  await relay.waitFor(() => (pending.length === 2 ? true : undefined), { what: 'the second registration' });
  const quit = Date.now();
  await app.clickTrayItem('Quit');
  assert.deepEqual(await app.exited, { code: 0, signal: null });
  assert.ok(Date.now() - quit < 2000, `Quit took ${Date.now() - quit} ms`);
});

test('Quit while the code is being paired ends the program within 2 s and starts no gateway', { skip }, async (t) => {
  const later = cleanup(t);
  const relay = await relayFor(later);
  const cloud = await cloudFor(later, relay);
  const { desk, app } = await programFor(later, { gateway: FAKE_GATEWAY });
  const { code } = await cloud.requestPairCode();
  relay.holdPairing = true;

  await submit(app, code, relay.url({ path: '' }));
  const [device, accept] = await relay.waitFor(() => {
    const [d] = registered(relay);
    const frame = d?.frames.find((f) => f.json?.type === 'pair_accept');
    return frame ? [d, frame] : undefined;
  }, { what: 'the pairing' });
  // The cloud accepts as the Quit goes out.
  await app.waitForTrayMenu();
  const quit = Date.now();
  const quitting = app.clickTrayItem('Quit');
  await new Promise((resolve) => setTimeout(resolve, 20));
  relay.handlePairing(device, device.socket, accept.json);
  await quitting;

  assert.deepEqual(await app.exited, { code: 0, signal: null });
  assert.ok(Date.now() - quit < 2000, `Quit took ${Date.now() - quit} ms`);
  const workDir = path.join(desk.dataDir, 'gatewaywork');
  assert.deepEqual(existsSync(workDir) ? processesIn(workDir) : [], []);
  assert.deepEqual(await desk.gatewayStarts(), []);
});

test('five refused codes leave no relay connection and no thread behind; the data folder is private', { skip }, async (t) => {
  const later = cleanup(t);
  const relay = await relayFor(later);
  const { desk, app } = await programFor(later, { gateway: FAKE_GATEWAY });
  await app.waitForElement((e) => e.role === 'push button' && e.name === 'Connect', 'the page');
  const threadsBefore = app.threads();

  for (let attempt = 1; attempt <= 5; attempt += 1) {
    await submit(app, `00000${attempt}`, attempt === 1 ? relay.url({ path: '' }) : undefined);
    // Each activation is a new device that said goodbye when the relay refused its code.
    await relay.waitFor(() => (registered(relay).length === attempt && registered(relay).every((d) => d.closes.length)
      ? true : undefined), { what: `activation ${attempt} to end` });
    await pageLine(app, 'internal server error: invalid pairing code: pairing code not found');
  }

  for (const device of registered(relay)) {
    assert.deepEqual(device.closes, [{ code: 1000 }], device.id);
    assert.equal(relay.isOnline(device.id), false, device.id);
  }
  await waitFor(() => app.threads() <= threadsBefore, `the threads to be back to ${threadsBefore} (${app.threads()})`);
  assert.equal(mode(desk.dataDir), 0o700);
  assert.ok(!existsSync(path.join(desk.dataDir, 'identity.json')));
  await app.clickTrayItem('Quit');
  assert.deepEqual(await app.exited, { code: 0, signal: null });
});

test('after an activation through the page the gateway holds descriptors 0, 1 and 2 only', { skip }, async (t) => {
  const later = cleanup(t);
  const relay = await relayFor(later);
  const cloud = await cloudFor(later, relay);
  const { desk, app } = await programFor(later, { gateway: FAKE_GATEWAY });

  await submit(app, (await cloud.requestPairCode()).code, relay.url({ path: '' }));
  await pageLine(app, 'Peer id: cloud-1');
  const [start] = await waitFor(() => desk.gatewayStarts().then((s) => s.length && s), 'the gateway to start');
  // No socket of the activation, no file of the web view, no end of another pipe.
  assert.deepEqual(readdirSync(`/proc/${start.pid}/fd`).sort(), ['0', '1', '2']);
  const [device] = registered(relay);
  assert.deepEqual(device.closes, [{ code: 1000 }]);
  assert.equal(relay.isOnline(device.id), false);
  await app.clickTrayItem('Quit');
  assert.deepEqual(await app.exited, { code: 0, signal: null });
});

test('a device id with a line break round-trips through the gateway files; the badge reads Connected while the relay transport is', { skip }, async (t) => {
  const later = cleanup(t);
  const relay = await relayFor(later);
  const cloud = await cloudFor(later, relay);
  const deviceId = 'dev-ctl\nline2';
  const { device_token: token } = relay.registerDevice(deviceId);
  relay.handleHttp = (request, response) => {
    request.resume();
    request.on('end', () => {
      response.writeHead(200, { 'content-type': 'application/json' });
      response.end(JSON.stringify({ device_id: deviceId, device_token: token }));
    });
  };
  const { desk, app } = await programFor(later, { gatewayBinary: gatewayBinary() });

  await submit(app, (await cloud.requestPairCode()).code, relay.url({ path: '' }));
  await pageLine(app, 'Peer id: cloud-1');
  // The gateway read the escaped id back whole: it is the same device, and the cloud reaches it.
  await relay.waitFor(() => (relay.device(deviceId).connections === 2 && relay.isOnline(deviceId) ? true : undefined),
    { what: 'the gateway to connect as the device' });
  await cloud.waitForReady(deviceId, { count: 2 });
  const config = path.join(desk.dataDir, 'gatewaywork', 'gateway', 'config');
  assert.match(readFileSync(path.join(config, 'relay_credentials.yaml'), 'utf8'), /^device_id: "dev-ctl\\nline2"$/m);
  assert.match(readFileSync(path.join(config, 'fleet_state.yaml'), 'utf8'), /^ {2}- ward_id: "dev-ctl\\nline2"$/m);

  // The status view shows on the next start; its badge follows the gateway's relay transport,
  // also past the lines the gateway prints after connecting.
  await app.clickTrayItem('Quit');
  assert.deepEqual(await app.exited, { code: 0, signal: null });
  const log = path.join(desk.dataDir, 'gateway.log');
  const before = lines(log).length;
  const again = desk.start();
  await again.clickTrayItem('Show Veltraxon Desktop');
  const badge = (text) => (e) => e.role === 'status bar' && e.text === text;
  await again.waitForElement(badge('Connected'), 'the badge to read Connected');
  await waitFor(() => lines(log).slice(before).some((l) => l.includes('loaded')), "the gateway's later lines");
  await waitFor(() => relay.isOnline(deviceId), 'the gateway to be connected');
  assert.ok((await again.page()).some(badge('Connected')));

  // The relay goes away: the badge no longer claims a connection.
  await relay.stop();
  await again.waitForElement(badge('Running'), 'the badge to read Running');
  await again.clickTrayItem('Quit');
  assert.deepEqual(await again.exited, { code: 0, signal: null });
});

test("re-activation after a disconnect, with the cloud peer's key changed, reaches the gateway", { skip }, async (t) => {
  const later = cleanup(t);
  const relay = await relayFor(later);
  const first = await connectCloudPeer({ relay, id: 'cloud-1' });
  const { desk, app } = await programFor(later, { gatewayBinary: gatewayBinary() });
  const log = path.join(desk.dataDir, 'gateway.log');
  const ready = () => lines(log).filter((l) => l.includes('relay transport peer cloud-1 ready')).length;

  await submit(app, (await first.requestPairCode()).code, relay.url({ path: '' }));
  await pageLine(app, 'Peer id: cloud-1');
  await waitFor(() => ready() === 1, 'the gateway to be ready with the cloud peer');

  await app.press('Disconnect');
  await app.waitForElement((e) => e.role === 'push button' && e.name === 'Connect', 'the form again');
  // The cloud peer comes back with a new key, and without the machine that was disconnected.
  await first.close();
  for (const device of registered(relay)) relay.unpairDevices('cloud-1', device.id);
  const second = await cloudFor(later, relay, { keyPair: generateKeyPair() });
  assert.notEqual(second.publicKey, first.publicKey);

  await submit(app, (await second.requestPairCode()).code);
  await pageLine(app, 'Peer id: cloud-1');
  await waitFor(() => ready() === 2, 'the gateway to be ready with the new key');
  const pins = JSON.parse(readFileSync(path.join(desk.root, 'home', '.strelix', 'peers.json'), 'utf8'));
  assert.equal(pins['cloud-1'].static_key, second.publicKey);
  await app.clickTrayItem('Quit');
  assert.deepEqual(await app.exited, { code: 0, signal: null });
});

test('a long error page is cut to about 300 characters and Connect stays in sight; a relay URL with a blank is refused', { skip }, async (t) => {
  const later = cleanup(t);
  const relay = await relayFor(later);
  relay.handleHttp = (request, response) => {
    request.resume();
    response.writeHead(502, { 'content-type': 'text/html' });
    response.end(`<html><body>${'upstream unavailable '.repeat(250)}</body></html>`);
  };
  const { app } = await programFor(later, { gateway: FAKE_GATEWAY });

  await submit(app, '123456', relay.url({ path: '' }));
  const prefix = 'relay device registration failed: 502 Bad Gateway ';
  const failure = await pageLine(app, prefix);
  assert.equal(failure.text, `${prefix}${`<html><body>${'upstream unavailable '.repeat(250)}`.slice(0, 300)}\u2026`);
  assert.ok((await app.page()).find((e) => e.name === 'Connect').states.has('showing'));

  await submit(app, '123456', `${relay.url({ path: '' }).replace('127.0.0.1', '127.0.0 .1')}`);
  await pageLine(app, 'relay URL must not contain white space or control characters');
  await app.clickTrayItem('Quit');
  assert.deepEqual(await app.exited, { code: 0, signal: null });
});

test('a gateway restart that cannot start is tried again after the next delay, until it starts', { skip }, async (t) => {
  const later = cleanup(t);
  const { desk, app } = await programFor(later, { gateway: FAKE_GATEWAY, identity: IDENTITY });
  mkdirSync(path.join(desk.dataDir, 'gatewaywork'));
  const [first] = await waitFor(() => desk.gatewayStarts().then((s) => s.length && s), 'the gateway to start');

  const program = path.join(desk.bin, 'veltraxon_gateway');
  renameSync(program, `${program}.away`);
  process.kill(first.pid, 'SIGKILL');
  const failed = 'veltraxon-desktop: sidecar restart failed: No such file or directory (os error 2)\n';
  await waitFor(() => app.stderr() === failed + failed, 'two failed restarts');
  renameSync(`${program}.away`, program);
  await waitFor(() => desk.gatewayStarts().then((s) => s.length === 2), 'the gateway to start again');
  await app.clickTrayItem('Quit');
  assert.deepEqual(await app.exited, { code: 0, signal: null });
});

test('gateway.log is private and rotates at 10 MiB, keeping one older file', { skip }, async (t) => {
  const later = cleanup(t);
  const line = `[info] ${'a line of the gateway, as long as its lines tend to be '.padEnd(92, '.')}`;
  const count = 110000;  // a little more than 10 MiB
  const { desk, app } = await programFor(later, {
    gateway: `#!/bin/sh\nyes '${line}' | head -n ${count}\nexec sleep 600\n`,
    identity: IDENTITY,
  });
  const log = path.join(desk.dataDir, 'gateway.log');
  writeFileSync(log, 'an older line\n', { mode: 0o644 });
  mkdirSync(path.join(desk.dataDir, 'gatewaywork'));

  const old = `${log}.1`;
  await waitFor(() => lines(old).length + lines(log).length === count + 1, 'every line in the two files', 60000);
  assert.equal(lines(old)[0], 'an older line');
  assert.ok(statSync(old).size <= 10 * 1024 * 1024, `${statSync(old).size} bytes`);
  assert.equal(mode(log), 0o600);
  assert.equal(mode(old), 0o600);
  assert.deepEqual(readdirSync(desk.dataDir).filter((name) => name.startsWith('gateway.log')).sort(), ['gateway.log', 'gateway.log.1']);
  await app.clickTrayItem('Quit');
  assert.deepEqual(await app.exited, { code: 0, signal: null });
});

test('an identity.json that cannot be read is reported and moved aside, and the page offers activation', { skip }, async (t) => {
  const later = cleanup(t);
  const { desk, app } = await programFor(later, { gateway: FAKE_GATEWAY, identity: '{"device_id": "dev-1", "devi' });
  await app.waitForElement((e) => e.role === 'entry' && e.name.startsWith('Activation code'), 'the activation form');
  const aside = readdirSync(desk.dataDir).filter((name) => name.startsWith('identity.json.unreadable-'));
  assert.equal(aside.length, 1);
  assert.equal(readFileSync(path.join(desk.dataDir, aside[0]), 'utf8'), '{"device_id": "dev-1", "devi');
  assert.ok(!existsSync(path.join(desk.dataDir, 'identity.json')));
  assert.match(app.stderr(), new RegExp(`identity\\.json is unreadable \\(not an identity of this program\\); moved aside to .*${aside[0]}\\n`));
  assert.deepEqual(await desk.gatewayStarts(), []);
  await app.clickTrayItem('Quit');
  assert.deepEqual(await app.exited, { code: 0, signal: null });
});
