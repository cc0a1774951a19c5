// The programs as the build stages them in <build>/stage: copied elsewhere as a whole, the desktop
// program starts the real gateway that lies beside it, and that gateway finds libstrelix in lib/.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, readlinkSync } from 'node:fs';
import { cp, mkdir, readFile, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { test } from 'node:test';
import { builtFile } from './lib/build.mjs';
import { startSession, waitFor } from './lib/desktop.mjs';
import { freePorts } from './lib/gateway.mjs';
import { freeUdpPort } from '../sim/harness.mjs';

const IDENTITY = { device_id: 'dev-stage', device_token: 'token', relay_url: 'wss://relay.invalid', peer_id: 'peer' };

// The process listening on 127.0.0.1:port, as `ss -ltnp` reports it, or undefined.
function listenerPid(port) {
  const line = execFileSync('ss', ['-ltnpH'], { encoding: 'utf8' })
    .split('\n')
    .find((l) => l.includes(`127.0.0.1:${port} `));
  const match = line?.match(/pid=(\d+),/);
  return match ? Number(match[1]) : undefined;
}

test('a copy of the staged folder runs: the desktop program starts the gateway beside it', async (t) => {
  const session = await startSession();
  t.after(() => session.stop());
  const desk = await session.install({ identity: IDENTITY });
  t.after(() => desk.cleanup());
  // The staged files replace the program that install() put there.
  await cp(builtFile(['stage'], { mustExist: true }), desk.bin, { recursive: true, verbatimSymlinks: true });

  // The gateway's working folder, prepared as an activation leaves it but with the local websocket.
  const [websocket, heraldHttp, gt06] = await freePorts(3);
  const config = path.join(desk.dataDir, 'gatewaywork', 'gateway', 'config');
  await mkdir(config, { recursive: true });
  await writeFile(path.join(config, 'gateway.yaml'), [
    'transport: websocket',
    `websocket: {host: 127.0.0.1, port: ${websocket}}`,
    `herald: {host: 127.0.0.1, http_port: ${heraldHttp}, gt06_host: 127.0.0.1, gt06_port: ${gt06}}`,
    '',
  ].join('\n'));
  await writeFile(path.join(config, 'fleet_state.yaml'), [
    'wards:',
    '  - ward_id: staged',
    `    connection_url: udp://127.0.0.1:${await freeUdpPort()}`,
    '    mavlink_system_id: 0',
    '',
  ].join('\n'));

  const app = desk.start();
  const log = path.join(desk.dataDir, 'gateway.log');
  const ready = `websocket server listening on ws://127.0.0.1:${websocket}`;
  await waitFor(async () => existsSync(log) && (await readFile(log, 'utf8')).includes(ready),
    `"${ready}" in gateway.log\n${app.stderr()}`);

  const pid = await waitFor(() => listenerPid(websocket), 'the gateway on the websocket port');
  t.after(() => {
    try {
      process.kill(pid, 'SIGKILL');
    } catch {
      // already gone with the desktop program
    }
  });
  assert.equal(readlinkSync(`/proc/${pid}/exe`), path.join(desk.bin, 'veltraxon_gateway'));
  const libraries = await readFile(`/proc/${pid}/maps`, 'utf8');
  assert.ok(libraries.includes(path.join(desk.bin, 'lib', 'libstrelix.so.0')), 'libstrelix comes from the copy');
});
