// The gateway under a hard limit on open files: it runs with the limit it can have, its listeners
// are bound before any ward, restored wards past the descriptors they may have wait for them, and
// what finds no descriptor is refused with the reason while everything that runs goes on. A limit of 64 stands in for a machine's 1024 with thousands of
// wards; the gateway is started through prlimit, as a shell with `ulimit -n 64` would.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { test } from 'node:test';
import WebSocket from 'ws';
import { freeUdpPort } from '../sim/harness.mjs';
import { connectClient, HandshakeRefused } from './lib/client.mjs';
import { startGateway } from './lib/gateway.mjs';

const LIMIT = 64;
const WARD_FILE = 'gateway/config/fleet_state.yaml';
const REFUSAL = `too many open files (limit ${LIMIT})`;
// A GT06 login (IMEI 0123456789012345) and the gateway's answer to it.
const hex = (text) => Buffer.from(text.replace(/\s+/g, ''), 'hex');
const GT06_LOGIN = hex('78 78 0D 01 01 23 45 67 89 01 23 45 00 01 8C DD 0D 0A');
const GT06_LOGIN_ACK = hex('78 78 05 01 00 01 D9 DC 0D 0A');

async function wardFile(count) {
  const lines = ['wards:'];
  for (let i = 0; i < count; i += 1) {
    lines.push(`  - ward_id: w${String(i).padStart(2, '0')}`, `    connection_url: udp://127.0.0.1:${await freeUdpPort()}`,
      '    mavlink_system_id: 0', '    name: ""', '    ward_class: WARD_CLASS_MULTIROTOR');
  }
  return `${lines.join('\n')}\n`;
}

// The answer of a tracker's login on the GT06 listener.
function gt06Login(port) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(port, '127.0.0.1', () => socket.write(GT06_LOGIN));
    let received = Buffer.alloc(0);
    socket.on('data', (data) => {
      received = Buffer.concat([received, data]);
      if (received.length >= GT06_LOGIN_ACK.length) {
        socket.destroy();
        resolve(received);
      }
    });
    socket.on('error', reject);
    socket.on('close', () => resolve(received));
  });
}

async function heraldStatus(port) {
  const response = await fetch(`http://127.0.0.1:${port}/herald/mapped/nobody`, { method: 'POST', body: '{}' });
  await response.text();
  return response.status;
}

test('past a hard limit of 64 open files wards are refused with the reason and every listener still serves', async (t) => {
  const gw = await startGateway({
    launcher: ['prlimit', `--nofile=${LIMIT}:${LIMIT}`, '--'],
    files: { [WARD_FILE]: await wardFile(40) },
    waitFor: 'GT06 TCP listener listening',
  });
  t.after(() => gw.stop());
  assert.equal(gw.linesMatching(`open-file limit ${LIMIT} (hard limit ${LIMIT})`).length, 1, gw.output());
  for (const listener of ['websocket server listening', 'Herald HTTP listener listening', 'GT06 TCP listener listening']) {
    await gw.waitForLine(listener);
  }
  assert.deepEqual(gw.linesMatching('failed to bind'), []);
  // Every ward is restored (none is lost); the links past the reserve wait for descriptors, with a
  // warning that names the reason.
  const restored = 40;
  assert.equal(gw.linesMatching(`loaded ${restored} ward(s) from '${WARD_FILE}'`).length, 1, gw.output());
  await gw.waitForLine(new RegExp(`\\[warning\\] .*${REFUSAL.replace(/[()]/g, '\\$&')}`));

  // A client gets every ward that was restored, and a new ward is refused and not stored.
  const client = await connectClient(gw.url());
  t.after(() => client.close());
  await client.watch.waitUntil(() => (client.envelopes.filter((e) => e.payload === 'wardInfo').length === restored ? true : undefined),
    { what: `the WardInfo of ${restored} wards` });
  // Wards added until one is refused (the first, when the restore took every descriptor it could).
  let refusal = null;
  let before = '';
  for (let i = 0; !refusal && i < LIMIT; i += 1) {
    before = readFileSync(path.join(gw.workDir, WARD_FILE), 'utf8');
    const requestId = `more-${i}`;
    client.send({ addWard: { requestId, wardId: requestId, connectionUrl: `udp://127.0.0.1:${await freeUdpPort()}` } });
    const ack = await client.waitForPayload('wardConfigAck', (e) => e.wardConfigAck.requestId === requestId);
    if (ack.wardConfigAck.status !== 'WARD_CONFIG_STATUS_ACCEPTED') refusal = ack.wardConfigAck;
  }
  assert.ok(refusal, `${LIMIT} wards added under a limit of ${LIMIT}`);
  assert.equal(refusal.requestId, 'more-0', 'the restored wards took every descriptor wards may have');
  assert.equal(refusal.status, 'WARD_CONFIG_STATUS_REJECTED');
  assert.equal(refusal.message, REFUSAL);
  assert.equal(readFileSync(path.join(gw.workDir, WARD_FILE), 'utf8'), before);

  // Every listener serves: a Herald sender is answered, a tracker's login acknowledged.
  assert.equal(await heraldStatus(gw.ports.heraldHttp), 404);
  assert.deepEqual(await gt06Login(gw.ports.gt06), GT06_LOGIN_ACK);

  // Clients until the descriptors run out: the ones past that are turned away at once, with the
  // reason when they can take it, and the ones in stay served.
  const crowd = [];
  t.after(() => Promise.all(crowd.map((c) => c.close())));
  let turnedAway = null;
  while (!turnedAway && crowd.length < LIMIT) {
    try {
      crowd.push(await connectClient(gw.url(), { timeoutMs: 5000 }));
    } catch (error) {
      turnedAway = error;
    }
  }
  assert.ok(turnedAway, `${crowd.length} clients in, none turned away`);
  assert.ok(!/timed out/.test(String(turnedAway)), `turned away at once, not left waiting: ${turnedAway}`);
  assert.ok(!(turnedAway instanceof HandshakeRefused) || turnedAway.statusCode === 503, String(turnedAway));
  await gw.waitForLine(`[warning] websocket server refused a connection: ${REFUSAL}`);
  const from = client.envelopes.length;
  await client.waitForPayload('wardState', () => true, { from });
  // Room again: the next client is served.
  await Promise.all(crowd.splice(0).map((c) => c.close()));
  const late = await connectClient(gw.url());
  t.after(() => late.close());
  await late.waitForPayload('wardInfo');
  assert.equal(gw.exit, null, 'the gateway still runs');
});

// A client that reads nothing it is sent: resolves once its upgrade is answered, rejects with the
// HTTP status or the error that ended it.
function silentClient(url) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(url, { perMessageDeflate: false });
    const timer = setTimeout(() => { ws.terminate(); reject(new Error('timed out')); }, 5000);
    ws.once('open', () => { clearTimeout(timer); resolve(ws); });
    ws.once('unexpected-response', (_request, response) => {
      clearTimeout(timer);
      ws.terminate();
      reject(new HandshakeRefused(response.statusCode));
    });
    ws.once('error', (error) => { clearTimeout(timer); reject(error); });
  });
}

test('under a limit of 256 with 400 wards, clients are turned away before the descriptors a save needs, and remove_ward saves', async (t) => {
  const limit = 256;
  const gw = await startGateway({
    launcher: ['prlimit', `--nofile=${limit}:${limit}`, '--'],
    files: { [WARD_FILE]: await wardFile(400) },
    waitFor: 'GT06 TCP listener listening',
  });
  t.after(() => gw.stop());
  await gw.waitForLine("loaded 400 ward(s)");
  const operator = await connectClient(gw.url());
  t.after(() => operator.close());

  const crowd = [];
  t.after(() => crowd.forEach((ws) => ws.terminate()));
  let turnedAway = null;
  while (!turnedAway && crowd.length < limit) {
    try {
      crowd.push(await silentClient(gw.url()));
    } catch (error) {
      turnedAway = error;
    }
  }
  assert.ok(turnedAway, `${crowd.length} clients in, none turned away`);
  assert.ok(!/timed out/.test(String(turnedAway)), `turned away at once: ${turnedAway}`);
  assert.ok(!(turnedAway instanceof HandshakeRefused) || turnedAway.statusCode === 503, String(turnedAway));
  await gw.waitForLine(`[warning] websocket server refused a connection: too many open files (limit ${limit})`);

  // The descriptors a save needs are still there: the removal is saved and acknowledged.
  operator.send({ removeWard: { requestId: 'rm', wardId: 'w00' } });
  const ack = await operator.waitForPayload('wardConfigAck', (e) => e.wardConfigAck.requestId === 'rm');
  assert.equal(ack.wardConfigAck.status, 'WARD_CONFIG_STATUS_ACCEPTED', ack.wardConfigAck.message);
  const saved = readFileSync(path.join(gw.workDir, WARD_FILE), 'utf8');
  assert.ok(!saved.includes('ward_id: w00\n'), 'the removed ward is still in the ward file');
  assert.ok(saved.includes('ward_id: w399\n'));
  assert.equal(gw.exit, null, 'the gateway still runs');
});
