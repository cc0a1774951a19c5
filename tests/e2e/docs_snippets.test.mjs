// The code blocks of the documentation run as a reader runs them: each one is taken from its
// markdown file by the comment before it (<!-- snippet: NAME ... -->), so that what is tested is
// what a reader copies, and output blocks are compared with what the commands print.
//
// The snippets use the default listeners (8765, 8766, 5023) and the seed wards' UDP ports, so the
// file runs in a network of its own.
import './lib/private_network.mjs';
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { test } from 'node:test';
import { connectClient } from './lib/client.mjs';
import { startGateway } from './lib/gateway.mjs';
import { loadClientKit } from '../../gateway/docs/examples/envelope.mjs';

const REPO = fileURLToPath(new URL('../../', import.meta.url));
const DEFAULT_URL = 'ws://127.0.0.1:8765/';
const NO_WARDS = { 'gateway/config/fleet_state.yaml': 'wards: []\n' };
const run = promisify(execFile);

// The fenced block after <!-- snippet: NAME --> in a markdown file of the repository, without the
// indentation of its fence (blocks inside list items are indented).
function snippet(file, name) {
  const lines = readFileSync(path.join(REPO, file), 'utf8').split('\n');
  const marker = lines.findIndex((line) => new RegExp(`^\\s*<!-- snippet: ${name}\\b`).test(line));
  assert.ok(marker >= 0, `${file} has no snippet "${name}"`);
  const open = lines.findIndex((line, i) => i > marker && line.trim() !== '');
  const fence = /^(\s*)```/.exec(lines[open]);
  assert.ok(fence, `${file}: the snippet "${name}" is not followed by a code block`);
  const indent = fence[1].length;
  const close = lines.findIndex((line, i) => i > open && line.trim() === '```');
  return lines.slice(open + 1, close).map((line) => line.slice(indent)).join('\n') + '\n';
}

// A shell snippet as the reader's shell runs it, from the top of the repository.
async function shell(text) {
  const { stdout } = await run('sh', ['-c', text], { cwd: REPO, timeout: 30000 });
  return stdout;
}

// The lines of a shell snippet that start `command`, each as its arguments (comments left out).
function commandsIn(text, command) {
  return text.split('\n').map((line) => line.replace(/#.*$/, '').trim())
    .filter((line) => line.startsWith(`${command} `)).map((line) => line.split(/\s+/).slice(1));
}

async function gatewayWith(t, options) {
  const gw = await startGateway(options);
  t.after(() => gw.stop());
  return gw;
}

async function clientOf(t, gw, url) {
  const client = await connectClient(url);
  t.after(() => client.close());
  await gw.waitForClients(1);
  return client;
}

test('README: the three simulated vehicles, each taken by the seed ward of its port and system id', async (t) => {
  const gw = await gatewayWith(t, { gatewayYaml: null });
  const vehicles = [...commandsIn(snippet('README.md', 'first-vehicle'), 'node'),
    ...commandsIn(snippet('README.md', 'more-vehicles'), 'node')]
    .filter(([program]) => program === 'tests/sim/vehicle.mjs');
  assert.equal(vehicles.length, 3);
  for (const args of vehicles) {
    const vehicle = spawn(process.execPath, args, { cwd: REPO, stdio: ['ignore', 'ignore', 'inherit'] });
    t.after(() => vehicle.kill('SIGKILL'));
  }
  // The README's table: ward, port, system id.
  const rows = [...readFileSync(path.join(REPO, 'README.md'), 'utf8')
    .matchAll(/^\s*\| `(sitl-\d)` \| (\d+) \| (\d+) \|/gm)].map(([, ward, port, sysid]) => ({ ward, port, sysid }));
  assert.deepEqual(rows.map((row) => row.ward), ['sitl-1', 'sitl-2', 'sitl-3']);
  const client = await clientOf(t, gw, DEFAULT_URL);
  for (const { ward, port, sysid } of rows) {
    await gw.waitForLine(`connected to udp://:${port} (system_id=${sysid})`);
    await client.waitForPayload('wardState', (e) => e.wardState.wardId === ward && e.wardState.connected);
  }
});

test('vehicles.md: the add-ward snippet, sent with the send of first_client.mjs', async (t) => {
  const gw = await gatewayWith(t, { files: NO_WARDS });
  const client = await clientOf(t, gw, gw.url());
  const { encode } = loadClientKit('docs_snippets');
  const send = (envelope) => client.ws.send(encode(envelope));
  new Function('send', snippet('gateway/docs/vehicles.md', 'add-ward'))(send);

  const ack = await client.waitForPayload('wardConfigAck', (e) => e.wardConfigAck.requestId === 'add-survey-2');
  assert.equal(ack.wardConfigAck.status, 'WARD_CONFIG_STATUS_ACCEPTED', JSON.stringify(ack));
  const wardFile = await readFile(path.join(gw.workDir, 'gateway/config/fleet_state.yaml'), 'utf8');
  assert.match(wardFile, /ward_id: survey-2\n\s+connection_url: udp:\/\/192\.168\.42\.10:14550\n\s+mavlink_system_id: 7\n\s+name: Survey 2\n\s+ward_class: WARD_CLASS_FIXED_WING\n/, wardFile);

  // A misspelt enum name is the sender's error, not a ward of class UNSPECIFIED.
  assert.throws(() => encode({ addWard: { wardId: 'x', wardClass: 'WARD_CLASS_PLANE' } }),
    { message: "bad envelope: addWard.wardClass: veltraxon.v1.WardClass has no value 'WARD_CLASS_PLANE'" });
});

test('vehicles.md: the ward file, read as written', async (t) => {
  const gw = await gatewayWith(t, { files: { 'gateway/config/fleet_state.yaml': snippet('gateway/docs/vehicles.md', 'ward-file') } });
  await gw.waitForLine("ward 'survey-2' registered (system_id=7, total=2)");
  assert.deepEqual(gw.linesMatching(/skipping|unreadable|unknown/), [], gw.output());
  const client = await clientOf(t, gw, gw.url());
  const info = await client.waitForPayload('wardInfo', (e) => e.wardInfo.wardId === 'survey-2');
  assert.equal(info.wardInfo.wardClass, 'WARD_CLASS_FIXED_WING');
});

test('configuration.md and websocket-transport.md: the gateway.yaml snippets start every listener without a complaint', async (t) => {
  for (const [file, name] of [['gateway/docs/configuration.md', 'gateway-yaml'], ['gateway/docs/websocket-transport.md', 'websocket-yaml']]) {
    const gw = await startGateway({ gatewayYaml: snippet(file, name), files: NO_WARDS });
    try {
      assert.ok(gw.lines.some((line) => line.includes('websocket server listening on ws://127.0.0.1:8765')), gw.output());
      assert.ok(gw.lines.some((line) => line.includes('Herald HTTP listener listening on 127.0.0.1:8766')), gw.output());
      assert.ok(gw.lines.some((line) => line.includes('GT06 TCP listener listening on 127.0.0.1:5023')), gw.output());
      assert.deepEqual(gw.linesMatching(/\[(warning|error)\]/), [], `${name}:\n${gw.output()}`);
    } finally {
      await gw.stop();
    }
  }
});

test('configuration.md: a Herald report with curl, and the answer that says what a plain curl -d lacks', async (t) => {
  const gw = await gatewayWith(t, { gatewayYaml: null, files: NO_WARDS });
  const client = await clientOf(t, gw, DEFAULT_URL);

  const accepted = await shell(snippet('gateway/docs/configuration.md', 'herald-post-json'));
  assert.match(accepted, /^HTTP\/1\.1 200 OK\r\n/, accepted);
  const info = await client.waitForPayload('wardInfo', (e) => e.wardInfo.wardId === 'tag-7');
  assert.equal(info.wardInfo.wardClass, 'WARD_CLASS_LIVESTOCK_TAG');
  const { wardState: state } = await client.waitForPayload('wardState', (e) => e.wardState.wardId === 'tag-7');
  assert.equal(state.position.latitudeDeg, 48.1372);
  assert.equal(state.battery.remainingPct, 64);

  const refused = await shell(snippet('gateway/docs/configuration.md', 'herald-post-form'));
  assert.equal(refused.replaceAll('\r\n', '\n'), snippet('gateway/docs/configuration.md', 'herald-post-form-answer'));
  assert.equal(gw.linesMatching('undecodable 20 byte Herald HTTP body: the body looks like JSON').length, 1, gw.output());
});

test('configuration.md: the mapped source of the worked example, and its refusal without a time', async (t) => {
  const mapping = snippet('gateway/docs/configuration.md', 'yard-tags-mapping');
  const gw = await gatewayWith(t, { gatewayYaml: null, files: { ...NO_WARDS, 'gateway/config/herald_mappings/yard_tags.yaml': mapping } });
  const client = await clientOf(t, gw, DEFAULT_URL);

  const post = snippet('gateway/docs/configuration.md', 'yard-tags-post');
  const answer = await shell(post);
  assert.match(answer, /^HTTP\/1\.1 200 OK\r\n/, answer);
  const info = await client.waitForPayload('wardInfo', (e) => e.wardInfo.wardId === '4012');
  assert.equal(info.wardInfo.wardClass, 'WARD_CLASS_GROUND');
  const { wardState: state } = await client.waitForPayload('wardState', (e) => e.wardState.wardId === '4012');
  assert.equal(state.timestampMs, '1765929600000');
  assert.deepEqual([state.position.latitudeDeg, state.position.longitudeDeg], [48.1372, 11.5756]);
  assert.equal(state.battery.remainingPct, 87.5);
  assert.equal(state.gps, undefined);
  assert.ok(!state.healthOk);

  // "The same document without fix.time is answered 400 with the text …"
  const document = JSON.parse(/-d '(.*)'/.exec(post)[1]);
  delete document.fix.time;
  const response = await fetch('http://127.0.0.1:8766/herald/mapped/yard_tags', { method: 'POST', body: JSON.stringify(document) });
  assert.equal(response.status, 400);
  assert.equal(await response.text(), "payload missing numeric timestamp at path 'fix.time'\n");
  await gw.waitForLine("Herald mapped source 'yard_tags': payload missing numeric timestamp at path 'fix.time'");
});

test('configuration.md: the GT06 tracker script prints the frames the document shows, and the tracker becomes a ward', async (t) => {
  const gw = await gatewayWith(t, { gatewayYaml: null, files: NO_WARDS });
  const client = await clientOf(t, gw, DEFAULT_URL);
  const printed = await shell(snippet('gateway/docs/configuration.md', 'gt06-tracker'));
  assert.equal(printed, snippet('gateway/docs/configuration.md', 'gt06-tracker-output'));

  const info = await client.waitForPayload('wardInfo', (e) => e.wardInfo.wardId === '123456789012345');
  assert.equal(info.wardInfo.wardClass, 'WARD_CLASS_GENERIC_TRACKER');
  const { wardState: state } = await client.waitForPayload('wardState', (e) => e.wardState.wardId === '123456789012345');
  assert.equal(state.timestampMs, String(Date.parse('2025-12-17T08:30:00Z')));
  assert.ok(Math.abs(state.position.latitudeDeg - 48.1372) < 1e-6 && Math.abs(state.position.longitudeDeg - 11.5756) < 1e-6,
    JSON.stringify(state.position));
  assert.equal(state.gps.numSatellites, 7);
  assert.equal(state.healthOk, true);
  await gw.waitForLine(/GT06 device 127\.0\.0\.1:\d+ identified as IMEI 123456789012345/);
  await gw.waitForLine(/GT06 device 127\.0\.0\.1:\d+ disconnected/);
});
