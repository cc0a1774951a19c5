// No client of the gateway's websocket can shut the others out: a refusal that concerns its sender
// alone goes to that sender, with the ids it echoes cut to their limit; every oversized frame
// closes its connection the same way; sessions that stop answering pings are closed; connections
// that never finish their handshake give way to new ones; and, bound beyond loopback, one remote
// address holds only a share of the connections.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import net from 'node:net';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';
import { test } from 'node:test';
import { readFileSync } from 'node:fs';
import { connectClient, encodeEnvelope } from './lib/client.mjs';
import { startGateway } from './lib/gateway.mjs';
import { connectStalled } from './lib/stalled_client.mjs';
import { freeUdpPort } from '../sim/harness.mjs';
import { Watch, sleep } from './lib/watch.mjs';

const WARD_FILE = 'gateway/config/fleet_state.yaml';
// No ward and no seed: nothing is published, so what clients receive is what the test causes.
const NO_WARDS = { [WARD_FILE]: 'wards:\n  []' };
const MiB = 1048576;
const ID_LIMIT = 256;

async function client(t, gw, options) {
  const connected = await connectClient(gw.url(), options);
  t.after(() => connected.close());
  return connected;
}

// The promise's value, or a rejection once `ms` have passed.
function within(ms, promise, what) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out after ${ms} ms waiting for ${what}`)), ms);
  });
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

// Bytes of every frame the client receives from now on.
function countBytes(connected) {
  const counter = { bytes: 0 };
  connected.ws.on('message', (data) => {
    counter.bytes += data.length;
  });
  return counter;
}

test("a viewer's 1 MiB ids are answered to it alone, cut to the limit, and nobody else is disconnected", async (t) => {
  const gw = await startGateway({ files: NO_WARDS });
  t.after(() => gw.stop());
  const others = [];
  for (let i = 0; i < 20; i += 1) others.push(await client(t, gw));
  const viewer = await client(t, gw, { role: 'viewer' });
  await gw.waitForClients(21);
  const counters = others.map(countBytes);

  const longId = 'x'.repeat(1048472);
  for (let i = 0; i < 30; i += 1) {
    viewer.send({ command: { commandId: longId, wardId: 'no-such-ward', arm: {} } });
  }
  const acks = await viewer.watch.waitUntil(() => {
    const found = viewer.envelopes.filter((e) => e.payload === 'commandAck');
    return found.length >= 30 ? found : undefined;
  }, { timeoutMs: 60000, what: '30 command acknowledgements' });
  for (const { commandAck } of acks) {
    assert.equal(commandAck.status, 'COMMAND_STATUS_REJECTED');
    assert.equal(commandAck.commandId, 'x'.repeat(ID_LIMIT));
    assert.equal(commandAck.wardId, 'no-such-ward');
    assert.match(commandAck.message, /command_id .*256 bytes/);
  }

  // An operator's over-long request id: refused to that operator alone, and nothing is created.
  const [alice, bob] = others;
  alice.send({ createFleet: { requestId: longId, name: 'alpha' } });
  const refused = await alice.waitForPayload('fleetAck');
  assert.equal(refused.fleetAck.status, 'FLEET_ACK_STATUS_REJECTED');
  assert.equal(refused.fleetAck.requestId, 'x'.repeat(ID_LIMIT));
  assert.match(refused.fleetAck.message, /request_id .*256 bytes/);

  // A change that everybody sees, after the refusals: every other client is still there for it.
  bob.send({ createFleet: { requestId: 'after', name: 'bravo' } });
  await Promise.all(others.map((other) => other.waitForPayload('fleetAck', (e) => e.fleetAck.requestId === 'after')));
  for (const other of others) {
    assert.equal(other.closeInfo, null);
    assert.deepEqual(other.envelopes.filter((e) => e.payload === 'fleet').map((e) => e.fleet.name), ['bravo']);
  }
  const total = counters.reduce((sum, counter) => sum + counter.bytes, 0);
  assert.ok(total < MiB, `the other clients received ${total} bytes`);
  assert.equal(gw.linesMatching('disconnecting a client with').length, 0);
});

// The gateway's resident memory and its peak so far, in KiB.
function memoryKiB(pid) {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  const field = (name) => Number(status.match(new RegExp(`^${name}:\\s+(\\d+) kB`, 'm'))[1]);
  return { rss: field('VmRSS'), peak: field('VmHWM') };
}

test('clients that send requests and never read are cut off once 4 MiB of answers wait; the gateway stays small and serves the next', async (t) => {
  const gw = await startGateway({ files: NO_WARDS });
  t.after(() => gw.stop());
  const start = memoryKiB(gw.pid).rss;
  // Each refused to its sender alone, with its 256-byte id in the answer.
  const requests = {
    viewer: encodeEnvelope({ command: { commandId: 'v'.repeat(ID_LIMIT), wardId: 'ghost', arm: {} } }),
    operator: encodeEnvelope({ command: { commandId: 'o'.repeat(ID_LIMIT), wardId: 'ghost', arm: {} } }),
  };
  for (const [role, request] of Object.entries(requests)) {
    const from = gw.lines.length;
    const stalled = await connectStalled(gw.url(), { role });
    t.after(() => stalled.destroy());
    // Answers many times over what the kernel's buffers of both ends take (some 40 MB here).
    for (let sent = 0; !stalled.ended && sent < 400000; sent += 1) await stalled.send(request);
    await gw.waitForLine('disconnecting a client with', { from });
    assert.match(gw.lines.slice(from).find((line) => line.includes('disconnecting a client with')), /\(limit 4194304\)$/);
    const { peak } = memoryKiB(gw.pid);
    assert.ok(peak - start < 64 * 1024, `${role}: peak ${peak} KiB, ${start} KiB at the start`);
  }
  const next = await client(t, gw);
  next.send({ createFleet: { requestId: 'next', name: 'alpha' } });
  const ack = await next.waitForPayload('fleetAck', (e) => e.fleetAck.requestId === 'next');
  assert.equal(ack.fleetAck.status, 'FLEET_ACK_STATUS_ACCEPTED');
});

test('a snapshot many times the limit reaches a client that reads, and is not held for twenty that do not', async (t) => {
  const gw = await startGateway({ files: NO_WARDS });
  t.after(() => gw.stop());
  const FLEETS = 50;
  const creator = await client(t, gw);
  for (let i = 0; i < FLEETS; i += 1) {
    creator.send({ createFleet: { requestId: `f${i}`, name: `fleet-${String(i).padStart(2, '0')}`, description: `${i}`.padEnd(1000000, '.') } });
    await creator.waitForPayload('fleetAck', (e) => e.fleetAck.requestId === `f${i}`, { timeoutMs: 60000 });
  }
  await creator.close();
  const start = memoryKiB(gw.pid).rss;
  const stalled = [];
  for (let i = 0; i < 20; i += 1) stalled.push(await connectStalled(gw.url(), { role: 'viewer' }));
  t.after(() => stalled.forEach((s) => s.destroy()));
  await gw.waitForClients(21);

  const reader = await client(t, gw, { role: 'viewer' });
  const fleets = await reader.watch.waitUntil(() => {
    const found = reader.envelopes.filter((e) => e.payload === 'fleet');
    return found.length === FLEETS ? found : undefined;
  }, { timeoutMs: 60000, what: `${FLEETS} fleets` });
  assert.deepEqual(fleets.map((e) => e.fleet.name), Array.from({ length: FLEETS }, (_, i) => `fleet-${String(i).padStart(2, '0')}`));
  assert.ok(fleets.every((e, i) => e.fleet.description.length === 1000000 && e.fleet.description.startsWith(`${i}.`)));
  assert.equal(reader.closeInfo, null);
  const { rss } = memoryKiB(gw.pid);
  assert.ok(rss - start < 64 * 1024, `RSS ${rss} KiB with the twenty waiting, ${start} KiB before`);
});

test('refusals about an unknown ward or a malformed request reach their sender alone; what a real ward does reaches everyone', async (t) => {
  const gw = await startGateway({ files: { [WARD_FILE]: ['wards:', '  - ward_id: solo', `    connection_url: udp://127.0.0.1:${await freeUdpPort()}`,
    '    mavlink_system_id: 0', '    name: ""', '    ward_class: WARD_CLASS_MULTIROTOR'].join('\n') } });
  t.after(() => gw.stop());
  const sender = await client(t, gw);
  const other = await client(t, gw);
  await gw.waitForClients(2);
  const answers = (c, from) => c.envelopes.slice(from).filter((e) => !['wardState', 'wardInfo'].includes(e.payload));
  const fromOther = other.envelopes.length;

  // Each with the answer that settles it: its kind and, for an event, its code.
  const refusals = [
    [{ command: { commandId: 'c1', wardId: 'ghost', arm: {} } }, 'commandAck', 'unknown ward_id: ghost'],
    [{ command: { commandId: 'c2', wardId: 'solo' } }, 'COMMAND_REJECTED', 'command has no action'],
    [{ missionUpload: { missionId: 'm1', wardId: 'ghost' } }, 'MISSION_UPLOAD_REJECTED', 'unknown ward_id: ghost'],
    [{ missionUpload: { missionId: 'm2', wardId: 'solo' } }, 'MISSION_UPLOAD_REJECTED', 'Invalid Argument'],
    [{ missionDownloadRequest: { wardId: 'ghost' } }, 'MISSION_DOWNLOAD_REJECTED', 'unknown ward_id: ghost'],
    [{ missionFileUpload: { wardId: 'solo', format: 'MISSION_FILE_FORMAT_QGC_PLAN', rawContent: '{' } }, 'MISSION_IMPORT_REJECTED'],
    [{ removeWard: { requestId: 'r1', wardId: 'ghost' } }, 'wardConfigAck', 'unknown ward_id: ghost'],
  ];
  for (const [request, answerKind, message] of refusals) {
    const from = sender.envelopes.length;
    sender.send(request);
    const isEvent = answerKind.toUpperCase() === answerKind;
    const answer = isEvent
      ? (await sender.waitForPayload('event', (e) => e.event.code === answerKind, { from })).event
      : (await sender.waitForPayload(answerKind, () => true, { from }))[answerKind];
    if (message) assert.equal(answer.message, message, JSON.stringify(request));
  }
  // A real ward's command outcome goes to everyone: this one is refused since its link is down.
  sender.send({ command: { commandId: 'c3', wardId: 'solo', arm: {} } });
  const outcome = await other.waitForPayload('commandAck', (e) => e.commandAck.commandId === 'c3');
  assert.equal(outcome.commandAck.message, 'ward link is down; command not sent');
  await other.waitForPayload('event', (e) => e.event.code === 'COMMAND_REJECTED');
  await sender.waitForPayload('commandAck', (e) => e.commandAck.commandId === 'c3');
  assert.deepEqual(answers(other, fromOther).map((e) => e.payload), ['commandAck', 'event']);
});

test('every frame over 1 MiB closes its connection with 1009 and the same line; 1 MiB exactly is read', async (t) => {
  const gw = await startGateway({ files: NO_WARDS });
  t.after(() => gw.stop());
  const bystander = await client(t, gw);

  for (const size of [MiB + 1, MiB + 2, 4 * MiB]) {
    const sender = await client(t, gw);
    sender.sendRaw(Buffer.alloc(size, 0xff));
    const closed = await sender.closed;
    assert.equal(closed.code, 1009, `${size} bytes`);
    await gw.waitForLine(`sent an oversized frame (${size} bytes > ${MiB} limit), disconnecting`);
  }

  const reader = await client(t, gw);
  reader.sendRaw(Buffer.alloc(MiB, 0xff));
  await gw.waitForLine(`undecodable ${MiB} byte frame from client`);
  reader.send({ createFleet: { requestId: 'still-here', name: 'alpha' } });
  await reader.waitForPayload('fleetAck', (e) => e.fleetAck.requestId === 'still-here');
  assert.equal(bystander.closeInfo, null);
});

test('sessions that stop answering pings are closed, and new clients get in again', async (t) => {
  const gw = await startGateway({ files: NO_WARDS });
  t.after(() => gw.stop());
  const steady = await client(t, gw); // answers pings, as websocket libraries and browsers do
  const silent = [];
  for (let i = 0; i < 127; i += 1) silent.push(await client(t, gw, { autoPong: false }));
  await gw.waitForClients(128);
  await assert.rejects(connectClient(gw.url(), { timeoutMs: 5000 }), 'all 128 places are taken');

  await within(40000, Promise.all(silent.map((s) => s.closed)), 'the silent sessions to be closed');
  const late = await client(t, gw);
  late.send({ createFleet: { requestId: 'late', name: 'alpha' } });
  await steady.waitForPayload('fleetAck', (e) => e.fleetAck.requestId === 'late');
  assert.equal(steady.closeInfo, null);
  // One line each, or counted in the line of what all clients together may log a second.
  const held = /clients: (\d+) more line\(s\) from (\d+) client\(s\) were not logged/;
  await gw.waitUntil(() => {
    const logged = gw.linesMatching(/client \d+ did not answer a ping within 10 s/).length;
    const counted = gw.linesMatching(held).reduce((sum, line) => sum + Number(held.exec(line)[1]), 0);
    return logged + counted === 127 ? true : undefined;
  }, { what: 'a line or a count for each silent session' });
});

test('out of descriptors, a new client is answered 503 at once with one warning, and served again once some are free', async (t) => {
  const LIMIT = 64;
  const gw = await startGateway({ files: NO_WARDS, launcher: ['prlimit', `--nofile=${LIMIT}:${LIMIT}`] });
  t.after(() => gw.stop());
  // Clients until the gateway has no descriptor left for the next.
  const clients = [];
  let refused;
  while (!refused && clients.length < LIMIT) {
    try {
      clients.push(await client(t, gw));
    } catch (error) {
      refused = error;
    }
  }
  assert.equal(refused?.statusCode, 503, `refused after ${clients.length} clients: ${refused}`);
  for (let i = 0; i < 3; i += 1) {
    await assert.rejects(connectClient(gw.url(), { timeoutMs: 2000 }), (error) => error.statusCode === 503);
  }
  await gw.waitForLine(`websocket server refused a connection: too many open files (limit ${LIMIT})`);
  assert.equal(gw.linesMatching('too many open files').length, 1, 'one warning a minute');

  // Nothing that was connected went away, and freed descriptors serve a new client (and the
  // database's journal, which the change below opens).
  for (let i = 0; i < 4; i += 1) await clients.pop().close();
  const late = await client(t, gw);
  late.send({ createFleet: { requestId: 'late', name: 'alpha' } });
  await Promise.all([late, ...clients].map((c) => c.waitForPayload('fleetAck', (e) => e.fleetAck.requestId === 'late')));
});

// The TCP connections of the gateway's websocket port that the gateway has taken in (`ss` names
// the process only for sockets accepted from the listen queue).
function acceptedConnections(gw) {
  const text = execFileSync('ss', ['-tnpH', 'state', 'established', `( sport = :${gw.ports.websocket} )`], { encoding: 'utf8' });
  return text.split('\n').filter((line) => line.includes(`pid=${gw.pid},`)).length;
}

test('connections that never finish their handshake give their places to new clients', async (t) => {
  const gw = await startGateway({ files: NO_WARDS });
  t.after(() => gw.stop());

  // 130 connections that never send a byte, each opened again 100 ms after the gateway drops it.
  let renewing = true;
  const sockets = new Set();
  const open = () => {
    const socket = net.connect(gw.ports.websocket, '127.0.0.1');
    sockets.add(socket);
    socket.on('error', () => {});
    socket.on('close', () => {
      sockets.delete(socket);
      if (renewing) setTimeout(open, 100);
    });
  };
  t.after(() => {
    renewing = false;
    for (const socket of sockets) socket.destroy();
  });
  for (let i = 0; i < 130; i += 1) open();
  // Nothing the gateway does here shows in its output, so its sockets are looked at until then.
  for (const deadline = Date.now() + 20000; acceptedConnections(gw) < 128; await sleep(50)) {
    assert.ok(Date.now() < deadline, 'the gateway took in 128 connections within 20 s');
  }

  for (let i = 0; i < 3; i += 1) {
    const started = Date.now();
    const late = await connectClient(gw.url(), { timeoutMs: 1000 });
    late.send({ createFleet: { requestId: `late-${i}`, name: 'alpha' } });
    await late.waitForPayload('fleetAck', (e) => e.fleetAck.requestId === `late-${i}`);
    assert.ok(Date.now() - started < 1000, `client ${i} answered after ${Date.now() - started} ms`);
    await late.close();
  }
});

// Runs `node lib/connect_from.mjs url source count [together]` inside the gateway's network
// namespace; resolves with its { opened, refused, statuses } while it holds the opened connections,
// until the test ends.
function connectFrom(t, gw, url, source, count, together = false) {
  const program = path.join(path.dirname(fileURLToPath(import.meta.url)), 'lib', 'connect_from.mjs');
  const args = [program, url, source, String(count), ...(together ? ['together'] : [])];
  const child = spawn('nsenter', [`--net=/proc/${gw.pid}/ns/net`, process.execPath, ...args],
    { stdio: ['pipe', 'pipe', 'inherit'] });
  t.after(() => child.kill('SIGKILL'));
  const watch = new Watch();
  let result;
  readline.createInterface({ input: child.stdout }).on('line', (line) => {
    result = JSON.parse(line);
    watch.notify();
  });
  child.once('exit', (code) => watch.fail(new Error(`connect_from ended with ${code}`)));
  return watch.waitUntil(() => result, { what: `connections from ${source}` });
}

test('bound beyond loopback, one remote address holds at most 16 connections, the rest refused before their upgrade; loopback clients are not limited', async (t) => {
  const addresses = ['10.9.9.1', '10.9.9.2', '10.9.9.3'];
  const setup = ['ip link set lo up', ...addresses.map((a) => `ip addr add ${a}/32 dev lo`)].join(' && ');
  const launcher = ['unshare', '--net', 'sh', '-c', `${setup} && exec "$@"`, 'sh'];
  try {
    execFileSync(launcher[0], [...launcher.slice(1), 'true'], { stdio: 'ignore' });
  } catch {
    t.skip('no private network namespace here');
    return;
  }
  const gw = await startGateway({
    launcher,
    files: NO_WARDS,
    gatewayYaml: (ports) => [
      'websocket:', '  host: 0.0.0.0', `  port: ${ports.websocket}`, '  allow_lan_bind: true',
      'herald:', '  host: 127.0.0.1', `  http_port: ${ports.heraldHttp}`, '  gt06_host: 127.0.0.1', `  gt06_port: ${ports.gt06}`, '',
    ].join('\n'),
  });
  t.after(() => gw.stop());
  const url = `ws://10.9.9.1:${gw.ports.websocket}/`;

  assert.deepEqual(await connectFrom(t, gw, url, '10.9.9.2', 17), { opened: 16, refused: 1, statuses: [429] });
  assert.deepEqual(await connectFrom(t, gw, url, '10.9.9.1', 16), { opened: 16, refused: 0, statuses: [] });
  // Twenty at once, all still in their upgrade when the last arrives: the four past the share are
  // refused with 429, and none of the sixteen is cut after its upgrade.
  assert.deepEqual(await connectFrom(t, gw, url, '10.9.9.3', 20, true), { opened: 16, refused: 4, statuses: [429, 429, 429, 429] });
  assert.deepEqual(await connectFrom(t, gw, `ws://127.0.0.1:${gw.ports.websocket}/`, '127.0.0.1', 40),
    { opened: 40, refused: 0, statuses: [] });
  await gw.waitForLine('refusing a websocket connection from 10.9.9.2: it holds 16 connections already');
});
