// Runs desktop_relay_tool ($VELTRAXON_BUILD/desktop/tests): the desktop program's own relay client
// driven by lines on its standard input, or one activation; see the tool's source for the lines.
//
//   const client = startDesktopClient({ relay, id: 'desk-1', dir });   // registered at the relay
//   await client.waitForLine('connected ');
//   client.command(`accept-pair ${code}`);
//
//   const { line } = await runActivation({ appDir, code, relayUrl: relay.url({ path: '' }) });
import { spawn } from 'node:child_process';
import path from 'node:path';
import readline from 'node:readline';
import { builtFile } from './build.mjs';
import { Tool } from './strelix_tool.mjs';

export function desktopToolBinary() {
  return builtFile(['desktop', 'tests', 'desktop_relay_tool'], { mustExist: true });
}

// A relay client as device `id`: registered at `relay` unless `token` is given; pinned keys in
// `dir`/<id>-peers.json unless `store` says otherwise; a fresh key unless `key` names a key file.
export function startDesktopClient({ relay, url, id, token, dir, store, key, args = [], env = {} }) {
  let deviceToken = token;
  if (deviceToken === undefined) {
    if (!relay.devices.has(id)) relay.registerDevice(id);
    deviceToken = relay.device(id).token;
  }
  const argv = ['client', '--url', url ?? relay.url(), '--id', id, '--token', deviceToken,
    '--store', store ?? path.join(dir, `${id}-peers.json`), ...(key ? ['--key', key] : []), ...args];
  const child = spawn(desktopToolBinary(), argv, { stdio: ['pipe', 'pipe', 'pipe'], env: { ...process.env, ...env } });
  return new Tool(child, id);
}

// One activation; resolves with the tool's one result line and everything it printed.
// With `stopAfterMs` the activation is called off after that many milliseconds.
export async function runActivation({ appDir, code, relayUrl, source = { kind: 'udp', host: '0.0.0.0', port: 14540 }, stopAfterMs, env = {} }) {
  const argv = ['activate', '--app-dir', appDir, '--code', code, '--relay-url', relayUrl, '--source', JSON.stringify(source)];
  if (stopAfterMs !== undefined) argv.push('--stop-after-ms', String(stopAfterMs));
  const started = Date.now();
  const child = spawn(desktopToolBinary(), argv, { stdio: ['ignore', 'pipe', 'pipe'], env: { ...process.env, ...env } });
  const stdout = [];
  const stderr = [];
  readline.createInterface({ input: child.stdout }).on('line', (line) => stdout.push(line));
  readline.createInterface({ input: child.stderr }).on('line', (line) => stderr.push(line));
  const exit = await new Promise((resolve) => child.once('close', (code, signal) => resolve({ code, signal })));
  return { line: stdout[0] ?? '', stdout, stderr, exit, elapsedMs: Date.now() - started };
}
