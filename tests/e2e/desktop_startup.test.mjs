// The desktop program as it starts: its window, its tray, the single instance, the boot start of
// the gateway for a stored identity, Quit, and no gateway left behind by a program that was killed.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, writeFileSync } from 'node:fs';
import { mkdir, readFile } from 'node:fs/promises';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { cleanup } from './lib/cleanup.mjs';
import { desktopBinary, isAlive, processesIn, secondLaunch, startSession, waitFor } from './lib/desktop.mjs';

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

test('without a session bus: said once, one instance by its lock, and closing the window ends it and its gateway', { skip }, async (t) => {
  const desk = await session.install({ gateway: FAKE_GATEWAY, identity: IDENTITY });
  t.after(() => desk.cleanup());
  await mkdir(path.join(desk.dataDir, 'gatewaywork'));
  desk.env.DBUS_SESSION_BUS_ADDRESS = `unix:path=${path.join(desk.root, 'no-bus')}`;
  const app = desk.start();
  const [start] = await waitFor(() => desk.gatewayStarts().then((s) => s.length && s), 'the gateway to start');
  // The boot start hides the window into the tray; with no tray to bring it back, it stays up.
  await waitFor(async () => (await app.window())?.viewable, 'the main window to be shown');
  assert.match(app.stderr(), /^veltraxon-desktop: no D-Bus session bus \([^\n]+\): running without the tray icon, and closing the window ends the program; [^\n]*\n$/);

  const second = spawn(path.join(desk.bin, 'veltraxon-desktop'), [], { env: desk.env, stdio: ['ignore', 'ignore', 'pipe'] });
  let secondStderr = '';
  second.stderr.on('data', (chunk) => (secondStderr += chunk));
  assert.deepEqual(await new Promise((resolve) => second.once('close', (code, signal) => resolve({ code, signal }))),
    { code: 1, signal: null });
  assert.equal(secondStderr, `veltraxon-desktop: Veltraxon Desktop is already running (process ${app.child.pid}); this start ends here `
    + "(without a D-Bus session bus it cannot bring that one's window up)\n");
  assert.equal((await desk.gatewayStarts()).length, 1);

  await app.closeWindow();
  assert.deepEqual(await app.exited, { code: 0, signal: null });
  await waitFor(() => !isAlive(start.pid), 'the gateway to be killed');

  // The lock went with the program: the next start runs.
  const next = desk.start();
  await waitFor(async () => (await next.window())?.viewable, 'the next start\'s window');
  await next.closeWindow();
  assert.deepEqual(await next.exited, { code: 0, signal: null });
});

test('a program killed with SIGKILL takes its gateway with it; the next start runs exactly one', { skip }, async (t) => {
  const desk = await session.install({ gatewayOrders: 'hang\n', identity: IDENTITY });
  t.after(() => desk.cleanup());
  const first = desk.start();
  const [gateway] = await waitFor(() => desk.gateways().length && desk.gateways(), 'the gateway to start');

  await first.kill();
  const killed = Date.now();
  await waitFor(() => desk.gateways().length === 0, 'no gateway after the kill', 3000)
    .catch(() => assert.fail(`gateway ${gateway} still runs ${Date.now() - killed} ms after its program was killed`));

  const second = desk.start();
  const own = await waitFor(() => second.children().find((pid) => desk.gateways().includes(pid)), 'the new gateway');
  assert.deepEqual(desk.gateways(), [own]);
  await second.clickTrayItem('Quit');
  assert.deepEqual(await second.exited, { code: 0, signal: null });
});

test('a start ends a gateway left running in its folder, and no other process', { skip }, async (t) => {
  const later = cleanup(t);
  const desk = await session.install({ gatewayOrders: 'hang\n', identity: IDENTITY });
  later(() => desk.cleanup());
  const program = path.join(desk.bin, 'veltraxon_gateway');
  const started = [];
  const run = (file, args, cwd) => {
    const child = spawn(file, args, { cwd, stdio: 'ignore' });
    child.ended = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
    started.push(child);
    return child;
  };
  later(() => started.forEach((child) => child.kill('SIGKILL')));

  // Left by an earlier run of the program (one that could not take it along).
  const left = run(program, [], desk.workDir);
  // Not this folder's gateway: the same program in another folder, another program in this one.
  const elsewhere = path.join(desk.root, 'elsewhere');
  mkdirSync(elsewhere);
  writeFileSync(path.join(elsewhere, 'fake_gateway.txt'), 'hang\n');
  const sameProgram = run(program, [], elsewhere);
  const sameFolder = run('sleep', ['600'], desk.workDir);
  await waitFor(() => desk.gateways().includes(left.pid) && processesIn(elsewhere).length === 1
    && processesIn(desk.workDir).length === 2, 'the three processes');

  const app = desk.start();
  const own = await waitFor(() => app.children().find((pid) => desk.gateways().includes(pid)), "the program's gateway");
  assert.deepEqual(desk.gateways(), [own]);
  assert.deepEqual(await left.ended, { code: null, signal: 'SIGKILL' });
  assert.deepEqual(processesIn(elsewhere).map((p) => p.pid), [sameProgram.pid]);
  assert.deepEqual(processesIn(desk.workDir).map((p) => p.pid).sort(), [own, sameFolder.pid].sort());
  assert.equal(app.stderr(), `veltraxon-desktop: ended a gateway left running in ${desk.workDir} (process ${left.pid})\n`);

  // A second launch only shows the running instance: it leaves that instance's gateway alone.
  assert.deepEqual(await secondLaunch(desk), { code: 0, signal: null });
  assert.deepEqual(desk.gateways(), [own]);
  await app.clickTrayItem('Quit');
  assert.deepEqual(await app.exited, { code: 0, signal: null });
});
