// The desktop program as it starts: its window, its tray, the single instance, the boot start of
// the gateway for a stored identity, and Quit.
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { mkdir, readFile } from 'node:fs/promises';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { desktopBinary, isAlive, secondLaunch, startSession, waitFor } from './lib/desktop.mjs';

// Records its start, prints two lines the way the gateway does, then waits to be killed.
const FAKE_GATEWAY = `#!/bin/sh
echo "$$ $# \${LD_LIBRARY_PATH-unset} $(pwd)" >> "$GATEWAY_RECORD"
echo "[info] transport: relay (wss://relay.test/ws), credentials from 'gateway/config/relay_credentials.yaml'"
echo "[info] loaded 1 ward(s) from 'gateway/config/fleet_state.yaml'" >&2
exec sleep 600
`;

const IDENTITY = { device_id: 'dev-1', device_token: 'token-1', relay_url: 'wss://relay.test/ws', peer_id: 'cloud-1' };

const built = existsSync(desktopBinary());
let session;

before(async () => {
  if (built) session = await startSession();
});
after(() => session?.stop());

const skip = built ? false : 'veltraxon-desktop is not built (VELTRAXON_BUILD_DESKTOP=OFF)';

test('without an identity: window shown, tray menu on the bus, no gateway; Quit ends with 0', { skip }, async (t) => {
  const desk = await session.install({ gateway: FAKE_GATEWAY });
  t.after(() => desk.cleanup());
  const app = desk.start();

  const menu = await app.waitForTrayMenu();
  assert.deepEqual(menu.map((i) => i.label), ['Show Veltraxon Desktop', 'Quit']);
  // The window exists before it is mapped: what counts is that it comes up, and stays up.
  await waitFor(async () => (await app.window())?.viewable, 'the main window to be shown');
  assert.deepEqual(await desk.gatewayStarts(), []);

  await app.clickTrayItem('Quit');
  assert.deepEqual(await app.exited, { code: 0, signal: null });
  assert.equal(app.stderr(), '');
});

test('with a stored identity: window hidden, gateway started from the program folder; Quit kills it', { skip }, async (t) => {
  const desk = await session.install({ gateway: FAKE_GATEWAY, identity: IDENTITY });
  t.after(() => desk.cleanup());
  // The supervisor runs the gateway in gatewaywork, which activation created.
  const workDir = path.join(desk.dataDir, 'gatewaywork');
  await mkdir(workDir);
  const app = desk.start();

  const [start] = await waitFor(() => desk.gatewayStarts().then((s) => s.length && s), 'the gateway to start');
  assert.equal(start.cwd, workDir);
  assert.equal(start.args, 0);
  assert.equal(start.ldLibraryPath, path.join(desk.bin, 'gateway-libs', 'lib'));

  const log = path.join(desk.dataDir, 'gateway.log');
  await waitFor(async () => existsSync(log) && (await readFile(log, 'utf8')).split('\n').length === 3, 'gateway.log');
  const lines = (await readFile(log, 'utf8')).split('\n');
  assert.ok(lines.includes("[info] transport: relay (wss://relay.test/ws), credentials from 'gateway/config/relay_credentials.yaml'"));
  assert.ok(lines.includes("[info] loaded 1 ward(s) from 'gateway/config/fleet_state.yaml'"));

  await app.waitForTrayMenu();
  // The window exists, hidden by the boot start.
  await waitFor(async () => (await app.window())?.viewable === false, 'the main window to be hidden');

  // A second launch ends at once and brings the running instance's window up.
  assert.deepEqual(await secondLaunch(desk), { code: 0, signal: null });
  await waitFor(async () => (await app.window())?.viewable, 'the window to be shown');
  assert.equal((await desk.gatewayStarts()).length, 1);

  await app.clickTrayItem('Quit');
  assert.deepEqual(await app.exited, { code: 0, signal: null });
  await waitFor(() => !isAlive(start.pid), 'the gateway to be killed');
});

test('with a stored identity but no gateway: error line, window hidden, Show brings it back', { skip }, async (t) => {
  const desk = await session.install({ identity: IDENTITY });
  t.after(() => desk.cleanup());
  const app = desk.start();

  await waitFor(() => app.stderr().includes('\n'), 'the boot start to fail');
  assert.equal(app.stderr(), 'veltraxon-desktop: failed to start sidecar on boot: No such file or directory (os error 2)\n');
  await app.waitForTrayMenu();
  await waitFor(async () => (await app.window())?.viewable === false, 'the main window to be hidden');

  await app.clickTrayItem('Show Veltraxon Desktop');
  await waitFor(async () => (await app.window())?.viewable, 'the window to be shown');
  await app.clickTrayItem('Quit');
  assert.deepEqual(await app.exited, { code: 0, signal: null });
});
