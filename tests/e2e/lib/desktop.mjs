// Runs the real desktop program ($VELTRAXON_BUILD/desktop/veltraxon-desktop) on a private X
// server (Xvfb) and a private D-Bus session bus, from a folder of its own that also holds a
// stand-in gateway, with its data, configuration and runtime folders in a fresh temporary home.
// The program is observed through what a user's desktop sees: X windows (xwininfo), the tray
// item's menu on the session bus (gdbus), the gateway child and the files it leaves; with
// { accessibility: true } also its page, read and driven as assistive technology does (AT-SPI,
// through desktop_page_tool).
//
//   const session = await startSession();        // Xvfb (a free display) + dbus-daemon
//   const desk = await session.install({ gateway: FAKE_GATEWAY, identity: {...} });
//   const app = desk.start();
//   await app.waitForTrayMenu();
//   await app.type('Activation code', '123456');   // accessibility sessions only
//   await app.press('Connect');
//   await app.clickTrayItem('Quit');
import { spawn, execFile } from 'node:child_process';
import { randomInt } from 'node:crypto';
import { existsSync, readdirSync, readFileSync, readlinkSync, realpathSync, rmSync, writeFileSync } from 'node:fs';
import { chmod, copyFile, mkdir, mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { builtFile } from './build.mjs';

const run = promisify(execFile);
export const DEFAULT_TIMEOUT_MS = 30000;
export const APP_ID = 'com.quor.veltraxon.desktop';
const MENU_PATH = '/org/ayatana/NotificationItem/veltraxon_desktop/Menu';
const X_CLOSE_WINDOW = path.join(path.dirname(fileURLToPath(import.meta.url)), 'x_close_window.py');

export function desktopBinary() {
  return builtFile(['desktop', 'veltraxon-desktop']);
}

// The stand-in gateway program of the desktop's unit tests: it takes its orders from
// fake_gateway.txt in its working folder ("hang" waits until killed; see desktop/tests).
export function fakeGatewayBinary() {
  return builtFile(['desktop', 'tests', 'desktop_fake_gateway'], { mustExist: true });
}

function pageToolBinary() {
  return builtFile(['desktop', 'tests', 'desktop_page_tool'], { mustExist: true });
}

export async function waitFor(check, what, timeoutMs = DEFAULT_TIMEOUT_MS) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

function firstLine(stream) {
  return new Promise((resolve, reject) => {
    const lines = readline.createInterface({ input: stream });
    lines.once('line', (line) => resolve(line.trim()));
    stream.once('error', reject);
    stream.once('end', () => reject(new Error('stream ended before its first line')));
  });
}

function stopProcess(child, signal = 'SIGKILL') {
  if (child.exitCode === null && child.signalCode === null) child.kill(signal);
}

function ended(child) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => child.once('exit', resolve));
}

// Claims display number `n` as X servers do, with /tmp/.X<n>-lock holding the claimer's process
// id, made only where there is none (or where the one there names a process that is gone). Xvfb
// with -displayfd takes no lock and looks only at its sockets, which a private network namespace
// hides: test runs side by side would all get :0. This lock is seen by every run.
function claimDisplay(n) {
  const lock = `/tmp/.X${n}-lock`;
  if (existsSync(`/tmp/.X11-unix/X${n}`) && !existsSync(lock)) return null;  // a server without a lock
  for (let tries = 0; tries < 2; tries += 1) {
    try {
      writeFileSync(lock, `${String(process.pid).padStart(10)}\n`, { flag: 'wx', mode: 0o444 });
      return lock;
    } catch (error) {
      if (error.code !== 'EEXIST') throw error;
    }
    const holder = Number(readFileSync(lock, 'utf8').trim());
    if (!holder || isAlive(holder)) return null;
    rmSync(lock, { force: true });  // left by a run that is gone
  }
  return null;
}

// An X server on a display number of its own, for the tests of one file.
async function startXvfb() {
  for (let attempt = 0; attempt < 200; attempt += 1) {
    const number = 100 + randomInt(900);
    const lock = claimDisplay(number);
    if (!lock) continue;
    const xvfb = spawn('Xvfb', [`:${number}`, '-displayfd', '3', '-screen', '0', '1024x768x24', '-nolisten', 'tcp'], {
      stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
    });
    try {
      return { xvfb, lock, display: `:${await firstLine(xvfb.stdio[3])}` };
    } catch {
      stopProcess(xvfb);
      rmSync(lock, { force: true });
    }
  }
  throw new Error('no free X display number');
}

// An X server and a session bus for the tests of one file, private to it: its own display number,
// its own bus, and a runtime folder of its own for what the bus starts (the accessibility bus puts
// its socket there, named after the display number). With `accessibility`, the programs started in
// it publish their user interface on the session's accessibility bus.
export async function startSession({ accessibility = false } = {}) {
  const { xvfb, lock, display } = await startXvfb();
  const runtime = await mkdtemp(path.join(os.tmpdir(), 'veltraxon-session-'));
  await chmod(runtime, 0o700);
  // What the bus starts (the accessibility bus, which synthesises key presses) needs the display.
  const dbus = spawn('dbus-daemon', ['--session', '--nofork', '--print-address=1'], {
    stdio: ['ignore', 'pipe', 'ignore'],
    env: { ...process.env, DISPLAY: display, XDG_RUNTIME_DIR: runtime },
  });
  const busAddress = await firstLine(dbus.stdout);
  const env = { ...process.env, DISPLAY: display, DBUS_SESSION_BUS_ADDRESS: busAddress };
  if (accessibility) delete env.NO_AT_BRIDGE;
  else env.NO_AT_BRIDGE = '1';

  return {
    env,
    async install(options) {
      return install(env, options);
    },
    async stop() {
      // The bus starts the accessibility bus on demand; it ends with the bus only when told.
      if (accessibility) {
        const a11y = await busOwnerPid(env, 'org.a11y.Bus');
        if (a11y) {
          try {
            process.kill(a11y, 'SIGTERM');
          } catch {
            // already gone
          }
        }
      }
      stopProcess(dbus, 'SIGTERM');
      stopProcess(xvfb, 'SIGTERM');
      await Promise.all([ended(dbus), ended(xvfb)]);
      await rm(runtime, { recursive: true, force: true });
      rmSync(lock, { force: true });
    },
  };
}

// The process id of the owner of `name` on the session bus, or null.
async function busOwnerPid(env, name) {
  try {
    const { stdout } = await run('gdbus', ['call', '--session', '--dest', 'org.freedesktop.DBus', '--object-path',
      '/org/freedesktop/DBus', '--method', 'org.freedesktop.DBus.GetConnectionUnixProcessID', name], { env });
    const match = /uint32 (\d+)/.exec(stdout);
    return match ? Number(match[1]) : null;
  } catch {
    return null;
  }
}

// One element of the page as the accessibility bus shows it.
function pageElement(line) {
  const [depth, role, name, text, states] = line.split('\t');
  return { depth: Number(depth), role, name, text, states: new Set(states ? states.split(',') : []) };
}

// The running processes (not those that have ended, zombies included) whose working folder is
// `dir`: [{ pid, exe }].
export function processesIn(dir) {
  const wanted = realpathSync(dir);
  const found = [];
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      if (readlinkSync(`/proc/${name}/cwd`) !== wanted) continue;
      found.push({ pid: Number(name), exe: readlinkSync(`/proc/${name}/exe`) });
    } catch {
      // gone meanwhile, ended, or not ours to look at
    }
  }
  return found;
}

// A folder with a copy of the program (so that it finds the gateway beside itself) and a home.
// `gateway` is the text of a stand-in gateway script, `gatewayBinary` a gateway program to copy
// (the real one, say), `gatewayOrders` the orders for a copy of the fake gateway program (written
// to gatewaywork, which is made); `identity` an object written as identity.json, or a string
// written as it is.
async function install(sessionEnv, { gateway = null, gatewayBinary = null, gatewayOrders = null, identity = null } = {}) {
  const root = await mkdtemp(path.join(os.tmpdir(), 'veltraxon-desktop-e2e-'));
  const bin = path.join(root, 'bin');
  const home = path.join(root, 'home');
  const runtime = path.join(root, 'run');
  const dataDir = path.join(home, '.local', 'share', APP_ID);
  await mkdir(bin, { recursive: true });
  await mkdir(dataDir, { recursive: true });
  await mkdir(runtime, { mode: 0o700 });
  await copyFile(desktopBinary(), path.join(bin, 'veltraxon-desktop'));
  await chmod(path.join(bin, 'veltraxon-desktop'), 0o755);
  if (gateway) {
    await writeFile(path.join(bin, 'veltraxon_gateway'), gateway, { mode: 0o755 });
  }
  if (gatewayBinary) await copyFile(gatewayBinary, path.join(bin, 'veltraxon_gateway'));
  const workDir = path.join(dataDir, 'gatewaywork');
  if (gatewayOrders !== null) {
    await copyFile(fakeGatewayBinary(), path.join(bin, 'veltraxon_gateway'));
    await mkdir(workDir);
    await writeFile(path.join(workDir, 'fake_gateway.txt'), gatewayOrders);
  }
  if (identity) {
    await writeFile(path.join(dataDir, 'identity.json'), typeof identity === 'string' ? identity : JSON.stringify(identity));
  }

  const env = {
    ...sessionEnv,
    HOME: home,
    XDG_RUNTIME_DIR: runtime,
    LD_LIBRARY_PATH: '/inherited/lib',
    GATEWAY_RECORD: path.join(root, 'gateway-starts.txt'),
  };
  for (const key of ['XDG_DATA_HOME', 'XDG_CONFIG_HOME']) delete env[key];

  const apps = [];
  return {
    root,
    bin,
    dataDir,
    workDir,
    env,
    start() {
      const app = startApp(path.join(bin, 'veltraxon-desktop'), env);
      apps.push(app);
      return app;
    },
    // Each start of the stand-in gateway: { pid, cwd, args, ldLibraryPath }.
    async gatewayStarts() {
      if (!existsSync(env.GATEWAY_RECORD)) return [];
      return (await readFile(env.GATEWAY_RECORD, 'utf8'))
        .split('\n')
        .filter(Boolean)
        .map((line) => {
          const [pid, args, ldLibraryPath, ...cwd] = line.split(' ');
          return { pid: Number(pid), args: Number(args), ldLibraryPath, cwd: cwd.join(' ') };
        });
    },
    // The processes that run this folder's gateway program in its working folder.
    gateways() {
      const program = path.join(bin, 'veltraxon_gateway');
      if (!existsSync(workDir) || !existsSync(program)) return [];
      const real = realpathSync(program);
      return processesIn(workDir).filter((p) => p.exe === real).map((p) => p.pid);
    },
    async cleanup() {
      // Children first noted: a killed program may leave its gateway running.
      const gateways = [...(await this.gatewayStarts()).map((start) => start.pid), ...this.gateways()];
      for (const app of apps) {
        if (app.child.exitCode === null && app.child.signalCode === null) gateways.push(...app.children());
        await app.kill();
      }
      for (const pid of gateways) {
        try {
          process.kill(pid, 'SIGKILL');
        } catch {
          // already gone
        }
      }
      await rm(root, { recursive: true, force: true });
    },
  };
}

function startApp(binary, env) {
  const child = spawn(binary, [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (chunk) => (stderr += chunk));
  child.stdout.resume();
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  const gdbus = (...args) => run('gdbus', args, { env }).then(({ stdout }) => stdout);

  return {
    child,
    exited,
    stderr: () => stderr,
    async kill() {
      stopProcess(child);
      await exited;
    },
    // The main window's X id and whether it is shown, or null while there is none. The toolkit
    // also makes small unmapped windows with the same title (the tray's among them): the main
    // window is the one of the configured size, 460 x 640.
    async window() {
      // A window that goes away while xwininfo walks the tree makes it fail: no answer this time.
      try {
        const { stdout } = await run('xwininfo', ['-root', '-tree'], { env });
        const line = stdout.split('\n').find((l) => /"Veltraxon Desktop": \([^)]*\)\s+460x640\+/.test(l));
        if (!line) return null;
        const id = line.trim().split(/\s+/)[0];
        const info = (await run('xwininfo', ['-id', id], { env })).stdout;
        return { id, viewable: /Map State: IsViewable/.test(info) };
      } catch {
        return null;
      }
    },
    // Asks the main window to close, as a window manager's close button does.
    async closeWindow() {
      const window = await waitFor(() => this.window(), 'the main window');
      await run('/usr/bin/python3', [X_CLOSE_WINDOW, window.id], { env });
    },
    // The tray menu's items as { id, label }, or null until the tray is on the bus.
    async trayMenu() {
      let layout;
      try {
        layout = await gdbus('call', '--session', '--dest', APP_ID, '--object-path', MENU_PATH, '--method',
          'com.canonical.dbusmenu.GetLayout', '--', '0', '-1', '[]');
      } catch {
        return null;
      }
      const items = [...layout.matchAll(/\((\d+), \{[^}]*'label': <'([^']*)'>/g)].map((m) => ({
        id: Number(m[1]),
        label: m[2],
      }));
      return items.length ? items : null;
    },
    async waitForTrayMenu() {
      return waitFor(() => this.trayMenu(), 'the tray menu on the session bus');
    },
    // The page's elements, in document order, or null while the page is not on the bus.
    async page() {
      try {
        const { stdout } = await run(pageToolBinary(), ['tree', String(child.pid)], { env });
        const elements = stdout.split('\n').filter(Boolean).map(pageElement);
        return elements.length ? elements : null;
      } catch {
        return null;
      }
    },
    // The first element for which `match` holds, once there is one. A program that has ended
    // meanwhile is named in the failure, with what it printed.
    async waitForElement(match, what, timeoutMs) {
      try {
        return await waitFor(async () => (await this.page())?.find(match), what, timeoutMs);
      } catch (error) {
        if (child.exitCode === null && child.signalCode === null) throw error;
        throw new Error(`${error.message}; the program ended (${child.exitCode ?? child.signalCode}): ${stderr}`);
      }
    },
    // Empties the entry whose name starts with `name` and types `text` into it, key by key.
    async type(name, text) {
      await this.waitForElement((e) => e.role === 'entry' && e.name.startsWith(name), `the field ${name}`);
      await run(pageToolBinary(), ['type', String(child.pid), name, text], { env });
    },
    // Presses the button `name` once it is enabled.
    async press(name) {
      await this.waitForElement((e) => e.role === 'push button' && e.name === name && e.states.has('enabled'),
        `the button ${name}`);
      await run(pageToolBinary(), ['press', String(child.pid), name], { env });
    },
    // The number of the program's threads.
    threads() {
      return readdirSync(`/proc/${child.pid}/task`).length;
    },
    // The process ids of the program's children (the gateway).
    children() {
      const pids = [];
      for (const task of readdirSync(`/proc/${child.pid}/task`)) {
        try {
          pids.push(...readFileSync(`/proc/${child.pid}/task/${task}/children`, 'utf8').split(' ').filter(Boolean).map(Number));
        } catch {
          // the thread has ended meanwhile
        }
      }
      return pids;
    },
    // Chooses the item with that label, as a tray host does when the user clicks it.
    async clickTrayItem(label) {
      const item = (await this.waitForTrayMenu()).find((i) => i.label === label);
      if (!item) throw new Error(`no tray item '${label}'`);
      await gdbus('call', '--session', '--dest', APP_ID, '--object-path', MENU_PATH, '--method',
        'com.canonical.dbusmenu.Event', '--', String(item.id), 'clicked', '<0>', '0');
    },
  };
}

// Runs a second launch of the installed program and resolves with its exit status.
export function secondLaunch(desk) {
  return new Promise((resolve) => {
    const child = spawn(path.join(desk.bin, 'veltraxon-desktop'), ['--ignored', 'argument'], {
      env: desk.env,
      stdio: 'ignore',
    });
    child.once('exit', (code, signal) => resolve({ code, signal }));
  });
}

export function isAlive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}
