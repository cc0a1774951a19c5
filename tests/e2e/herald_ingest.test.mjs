// Herald ingest through the real gateway: GT06 trackers over TCP and position reports over HTTP
// become wards that a websocket client sees. Frames are built here (with our own CRC), reports are
// encoded with protobufjs, so nothing of the gateway's own code is on the sending side.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readdirSync, readFileSync } from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import { test } from 'node:test';
import { connectClient, messageType } from './lib/client.mjs';
import { startGateway } from './lib/gateway.mjs';
import { sleep, Watch } from './lib/watch.mjs';
import { freeUdpPort } from '../sim/harness.mjs';

const TIMEOUT_MS = 20000;
const WARD_FILE = 'gateway/config/fleet_state.yaml';
// A ward file without MAVLink wards: no seed ward is added (they would take fixed ports).
const NO_WARDS = { [WARD_FILE]: 'wards:\n  []\n' };

// CRC-16/X-25, bit by bit.
function crc16x25(bytes) {
  let crc = 0xffff;
  for (const byte of bytes) {
    crc ^= byte;
    for (let bit = 0; bit < 8; bit++) crc = crc & 1 ? (crc >>> 1) ^ 0x8408 : crc >>> 1;
  }
  return ~crc & 0xffff;
}

function gt06Frame(protocol, content, serial) {
  const length = content.length + 5;
  const body = Buffer.from([length, protocol, ...content, serial >> 8, serial & 0xff]);
  const crc = crc16x25(body);
  return Buffer.concat([Buffer.from([0x78, 0x78]), body, Buffer.from([crc >> 8, crc & 0xff, 0x0d, 0x0a])]);
}

const hex = (text) => Buffer.from(text.replace(/\s+/g, ''), 'hex');

// Published example frames of the protocol family.
const LOGIN = hex('78 78 0D 01 01 23 45 67 89 01 23 45 00 01 8C DD 0D 0A'); // IMEI 0123456789012345
const LOGIN_ACK = hex('78 78 05 01 00 01 D9 DC 0D 0A');
const GPS_LBS = hex('78 78 1F 12 0B 08 1D 11 2E 10 CF 02 7A C7 EB 0C 46 58 49 00 14 8F 01 CC 00 28 7D 00 1F B8 00 03 80 81 0D 0A');
const STATUS_INFO = hex('78 78 0A 13 40 04 04 00 01 00 0F DC EE 0D 0A');

// 2024-03-10 12:34:56 UTC, 9 satellites, 22.546096666 N 113.897689 E, GPS fixed.
function location(serial) {
  const content = [24, 3, 10, 12, 34, 56, 0xc9, 0x19, 0x02, 0x6b, 0x3f, 0x3e, 0x0c, 0x38, 0x4b, 0x20, 0x00, 0x14, 0x00];
  return gt06Frame(0x10, content, serial);
}

// A TCP tracker: everything it receives is kept in order.
class Tracker {
  static connect(port, localAddress) {
    return new Promise((resolve, reject) => {
      const socket = net.connect({ port, host: '127.0.0.1', localAddress }, () => resolve(new this(socket)));
      socket.once('error', reject);
    });
  }
  constructor(socket) {
    this.socket = socket;
    this.received = Buffer.alloc(0);
    this.ended = false;
    this.waiters = new Set();
    socket.on('data', (data) => {
      this.received = Buffer.concat([this.received, data]);
      this.notify();
    });
    socket.on('close', () => {
      this.ended = true;
      this.notify();
    });
    socket.on('error', () => {});
  }
  notify() {
    for (const waiter of [...this.waiters]) waiter();
  }
  send(bytes) {
    this.socket.write(bytes);
  }
  until(check, what, timeoutMs = TIMEOUT_MS) {
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this.waiters.delete(waiter);
        reject(new Error(`timed out waiting for ${what}; received ${this.received.toString('hex')}`));
      }, timeoutMs);
      const waiter = () => {
        if (check()) {
          clearTimeout(timer);
          this.waiters.delete(waiter);
          resolve();
        }
      };
      this.waiters.add(waiter);
      waiter();
    });
  }
  // The first n bytes received.
  async read(n) {
    await this.until(() => this.received.length >= n || this.ended, `${n} bytes`);
    return this.received.subarray(0, n);
  }
  closed() {
    return this.until(() => this.ended, 'the gateway to close the connection');
  }
  destroy() {
    this.socket.destroy();
  }
}

async function startHeraldGateway(t, files = {}) {
  const gw = await startGateway({ files: { ...NO_WARDS, ...files } });
  t.after(() => gw.stop());
  await gw.waitForLine(`GT06 TCP listener listening on 127.0.0.1:${gw.ports.gt06}`);
  await gw.waitForLine(`Herald HTTP listener listening on 127.0.0.1:${gw.ports.heraldHttp}`);
  const client = await connectClient(gw.url());
  t.after(() => client.close());
  // Broadcasts reach a client once the gateway has registered it.
  await gw.waitForLine('client 1 connected');
  return { gw, client };
}

test('a GT06 tracker logs in, is acknowledged byte for byte, and its fix becomes a ward', async (t) => {
  const { gw, client } = await startHeraldGateway(t);
  const tracker = await Tracker.connect(gw.ports.gt06);
  t.after(() => tracker.destroy());

  // Login and a location in separate writes, the location cut in two.
  tracker.send(LOGIN);
  assert.deepEqual(await tracker.read(10), LOGIN_ACK);
  const fix = location(2);
  tracker.send(fix.subarray(0, 7));
  tracker.send(fix.subarray(7));

  const info = await client.waitForPayload('wardInfo', (e) => e.wardInfo.wardId === '123456789012345');
  assert.equal(info.wardInfo.wardClass, 'WARD_CLASS_GENERIC_TRACKER');
  assert.equal(info.wardInfo.origin, 'WARD_ORIGIN_HARDWARE');
  const infoIndex = client.envelopes.indexOf(info);
  const state = await client.waitForPayload('wardState', (e) => e.wardState.wardId === '123456789012345');
  assert.ok(client.envelopes.indexOf(state) > infoIndex, 'WardInfo comes before WardState');
  assert.equal(state.wardState.timestampMs, String(Date.UTC(2024, 2, 10, 12, 34, 56)));
  assert.ok(Math.abs(state.wardState.position.latitudeDeg - 40582974 / 1800000) < 1e-9);
  assert.ok(Math.abs(state.wardState.position.longitudeDeg - 0x0c384b20 / 1800000) < 1e-9);
  assert.equal(state.wardState.gps.numSatellites, 9);
  assert.equal(state.wardState.healthOk, true);
  assert.equal(state.wardState.connected, true);
  // Locations are not acknowledged.
  assert.equal(tracker.received.length, 10);
});

test('GT06 frames of the wider protocol family are passed over or refused as the frame rules say', async (t) => {
  const { gw, client } = await startHeraldGateway(t);

  // GPS+LBS (0x12) and status (0x13) packets are valid frames of kinds the gateway does not use:
  // no acknowledgement, no ward, the connection stays; a heartbeat (0x23) is answered.
  const tracker = await Tracker.connect(gw.ports.gt06);
  t.after(() => tracker.destroy());
  tracker.send(Buffer.concat([LOGIN, GPS_LBS, STATUS_INFO, gt06Frame(0x23, [0x40, 0x04, 0x04, 0x00, 0x01], 4)]));
  assert.deepEqual(await tracker.read(20), Buffer.concat([LOGIN_ACK, hex('78 78 05 23 00 04 38 F2 0D 0A')]));
  assert.equal(tracker.ended, false);

  // The two-byte-length framing (0x79 0x79) and a frame with a broken CRC end the connection.
  for (const bad of [hex('79 79 00 0A 94 0A 01 02 03 04 00 05 A1 B2 0D 0A'), Buffer.concat([LOGIN.subarray(0, 14), hex('00 00 0D 0A')])]) {
    const other = await Tracker.connect(gw.ports.gt06);
    t.after(() => other.destroy());
    other.send(bad);
    await other.closed();
    assert.equal(other.received.length, 0);
  }
  await gw.waitForLine('sent an unparseable frame, disconnecting');
  assert.equal(client.envelopes.filter((e) => e.payload === 'wardInfo' && e.wardInfo.wardId === '123456789012345').length, 0);
});

const Herald = () => messageType('herald.v0.Herald');

async function post(gw, path, body, contentType) {
  const headers = contentType ? { 'Content-Type': contentType } : {};
  const response = await fetch(`http://127.0.0.1:${gw.ports.heraldHttp}${path}`, { method: 'POST', body, headers });
  return { status: response.status, body: await response.text() };
}

test('POST /herald takes binary and JSON reports and the client sees the wards', async (t) => {
  const { gw, client } = await startHeraldGateway(t);

  const binary = Herald().encode(
    Herald().fromObject({
      entityId: 'cow-17',
      timestampMs: '1710074096000',
      entityClass: 'ENTITY_CLASS_LIVESTOCK_TAG',
      position: { latitudeDeg: 47.5, longitudeDeg: 8.25 },
      battery: { voltageV: 3.5, remainingPct: 64 },
      healthOk: true,
      tags: ['herd-a', 'north'],
    }),
  ).finish();
  assert.deepEqual(await post(gw, '/herald', binary, 'application/x-protobuf'), { status: 200, body: '' });
  const cow = await client.waitForPayload('wardState', (e) => e.wardState.wardId === 'cow-17');
  assert.deepEqual(cow.wardState.tags, ['herd-a', 'north']);
  assert.equal(cow.wardState.battery.remainingPct, 64);
  const cowInfo = client.envelopes.find((e) => e.payload === 'wardInfo' && e.wardInfo.wardId === 'cow-17');
  assert.equal(cowInfo.wardInfo.wardClass, 'WARD_CLASS_LIVESTOCK_TAG');

  const json = JSON.stringify({ entityId: 'truck-2', entityClass: 'ENTITY_CLASS_GROUND_VEHICLE', position: { latitudeDeg: 1.5, longitudeDeg: 2.5 } });
  assert.equal((await post(gw, '/herald', json, 'application/json')).status, 200);
  const truck = await client.waitForPayload('wardState', (e) => e.wardState.wardId === 'truck-2');
  assert.equal(truck.wardState.position.longitudeDeg, 2.5);

  // What most HTTP clients send for JSON: the charset does not change the media type.
  const charset = JSON.stringify({ entityId: 'truck-3', position: { latitudeDeg: 1.5, longitudeDeg: 2.5 } });
  assert.equal((await post(gw, '/herald', charset, 'application/json; charset=utf-8')).status, 200);
  await client.waitForPayload('wardState', (e) => e.wardState.wardId === 'truck-3');

  // Bad bodies and unknown routes.
  assert.equal((await post(gw, '/herald', JSON.stringify({ entityId: 'x', colour: 'red' }), 'application/json')).status, 400);
  assert.equal((await post(gw, '/herald', Buffer.alloc(2 * 1024 * 1024, 0x41))).status, 413);
  assert.equal((await post(gw, '/herald/mapped/nobody', '{}')).status, 404);
  assert.equal((await post(gw, '/elsewhere', '{}')).status, 404);
  await gw.waitForLine("Herald mapped request for unknown source 'nobody'");
});

test('a mapped source posts its own JSON through its mapping file', async (t) => {
  const mapping = [
    'source_name: yard_tags',
    'entity_class: ENTITY_CLASS_GROUND_VEHICLE',
    'timestamp_unit: unix_seconds',
    'fields:',
    '  entity_id: device.serial',
    '  timestamp_ms: fix.time',
    '  latitude_deg: fix.lat',
    '  longitude_deg: fix.lon',
    '  battery_remaining_pct: power.level',
    '  num_satellites: fix.sats',
    '  health_ok: status.ok',
    '',
  ].join('\n');
  const { gw, client } = await startHeraldGateway(t, { 'gateway/config/herald_mappings/yard.yaml': mapping });
  await gw.waitForLine("loaded Herald mapping 'yard_tags' from 'gateway/config/herald_mappings/yard.yaml'");

  const document = { device: { serial: 4012 }, fix: { time: 1710074096, lat: '48.1372', lon: 11.5756, sats: '7 ' }, power: { level: 87.5 }, status: { ok: 'yes' } };
  assert.equal((await post(gw, '/herald/mapped/yard_tags', JSON.stringify(document))).status, 200);
  const info = await client.waitForPayload('wardInfo', (e) => e.wardInfo.wardId === '4012');
  assert.equal(info.wardInfo.wardClass, 'WARD_CLASS_GROUND');
  const state = await client.waitForPayload('wardState', (e) => e.wardState.wardId === '4012');
  assert.equal(state.wardState.timestampMs, '1710074096000');
  assert.equal(state.wardState.position.latitudeDeg, 48.1372);
  assert.equal(state.wardState.battery.remainingPct, 87.5);
  assert.equal(state.wardState.gps, undefined);
  assert.equal(state.wardState.healthOk ?? false, false);

  delete document.fix;
  assert.equal((await post(gw, '/herald/mapped/yard_tags', JSON.stringify(document))).status, 400);
  await gw.waitForLine("Herald mapped source 'yard_tags': payload missing numeric timestamp at path 'fix.time'");
});

test('an entity id of a MAVLink ward is refused on both routes; known Herald wards are in every snapshot', async (t) => {
  const mapping = 'source_name: tags\nfields: {entity_id: id, timestamp_ms: t, latitude_deg: lat, longitude_deg: lon}\n';
  const mavlinkWards = ['wards:'];
  for (const id of ['sitl-1', 'sitl-2']) {
    mavlinkWards.push(`  - ward_id: ${id}`, `    connection_url: udp://127.0.0.1:${await freeUdpPort()}`, '    mavlink_system_id: 0');
  }
  const { gw, client } = await startHeraldGateway(t, { 'gateway/config/herald_mappings/tags.yaml': mapping,
    [WARD_FILE]: `${mavlinkWards.join('\n')}\n` });
  await client.waitForPayload('wardInfo', (e) => e.wardInfo.wardId === 'sitl-1');

  assert.equal((await post(gw, '/herald', JSON.stringify({ entityId: 'sitl-1' }), 'application/json')).status, 409);
  assert.equal((await post(gw, '/herald/mapped/tags', JSON.stringify({ id: 'sitl-2', t: 1, lat: 1, lon: 2 }))).status, 409);
  await gw.waitForLine("rejected Herald message for entity_id 'sitl-1': already a MAVLink ward_id");
  await gw.waitForLine("rejected Herald message for entity_id 'sitl-2': already a MAVLink ward_id");

  assert.equal((await post(gw, '/herald', JSON.stringify({ entityId: 'b-tag' }), 'application/json')).status, 200);
  assert.equal((await post(gw, '/herald', JSON.stringify({ entityId: 'a-tag' }), 'application/json')).status, 200);
  await client.waitForPayload('wardState', (e) => e.wardState.wardId === 'a-tag');

  // A client that connects now gets the MAVLink wards first and the Herald wards last, by id.
  const late = await connectClient(gw.url());
  t.after(() => late.close());
  await late.waitForPayload('wardInfo', (e) => e.wardInfo.wardId === 'b-tag');
  const ids = late.envelopes.filter((e) => e.payload === 'wardInfo').map((e) => e.wardInfo.wardId);
  assert.deepEqual(ids.slice(-2), ['a-tag', 'b-tag']);
  assert.ok(ids.indexOf('sitl-1') < ids.indexOf('a-tag'), ids.join(','));
  assert.equal(ids.filter((id) => id === 'sitl-1').length, 1);
});

// A write that returned false: whichever comes first ends the wait, and both listeners go (they
// would pile up on the request, one pair per chunk, if the one that did not fire stayed).
function drainedOrClosed(req) {
  return new Promise((resolve) => {
    const done = () => {
      req.off('drain', done);
      req.off('close', done);
      resolve();
    };
    req.on('drain', done);
    req.on('close', done);
  });
}

// One request through node:http, which sends any header (Origin included) and a body in chunks
// (Transfer-Encoding: chunked) when it is given as an array. Resolves with the status, the answer's
// text and whether the gateway closed the connection; a connection reset after the answer is fine.
function request(gw, path, { headers = {}, body, chunks } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port: gw.ports.heraldHttp, path, method: 'POST', headers, agent: false });
    let answered = false;
    req.on('response', (response) => {
      answered = true;
      let text = '';
      response.setEncoding('utf8');
      response.on('data', (data) => { text += data; });
      response.on('end', () => resolve({ status: response.statusCode, body: text, close: response.headers.connection === 'close' }));
    });
    req.on('error', (error) => { if (!answered) reject(error); });
    if (chunks) {
      (async () => {
        for (const chunk of chunks) {
          if (answered || req.destroyed) break;
          if (!req.write(chunk)) await drainedOrClosed(req);
        }
        if (!req.destroyed) req.end();
      })().catch(() => {});
    } else {
      req.end(body);
    }
  });
}

// The names of the gateway's threads that serve Herald and GT06 connections.
function listenerThreads(pid) {
  return readdirSync(`/proc/${pid}/task`)
    .map((task) => { try { return readFileSync(`/proc/${pid}/task/${task}/comm`, 'utf8').trim(); } catch { return ''; } })
    .filter((name) => name.startsWith('herald-http') || name === 'gt06-io');
}

function rssKiB(pid) {
  const line = readFileSync(`/proc/${pid}/status`, 'utf8').split('\n').find((l) => l.startsWith('VmRSS:'));
  return Number(line.split(/\s+/)[1]);
}

test('requests from web pages of other sites get 403 and make no ward; local pages and devices are served', async (t) => {
  const mapping = 'source_name: tags\nfields: {entity_id: id, timestamp_ms: t, latitude_deg: lat, longitude_deg: lon}\n';
  const { gw, client } = await startHeraldGateway(t, { 'gateway/config/herald_mappings/tags.yaml': mapping });

  // What a page can send without asking first: text/plain and form bodies, to either route.
  for (const [path, body] of [['/herald', JSON.stringify({ entityId: 'evil-1' })], ['/herald/mapped/tags', JSON.stringify({ id: 'evil-2', t: 1, lat: 1, lon: 2 })]]) {
    for (const type of ['text/plain', 'application/x-www-form-urlencoded', 'application/json']) {
      const answer = await request(gw, path, { headers: { Origin: 'http://evil.example', 'Content-Type': type }, body });
      assert.equal(answer.status, 403, `${path} ${type}`);
      assert.equal(answer.body, 'requests from other sites are refused\n');
    }
  }
  await gw.waitForLine("Origin 'http://evil.example' is not a page on this machine");

  assert.equal((await request(gw, '/herald', { headers: { Origin: 'http://localhost:5173', 'Content-Type': 'application/json' }, body: JSON.stringify({ entityId: 'local-page' }) })).status, 200);
  assert.equal((await request(gw, '/herald/mapped/tags', { body: JSON.stringify({ id: 'device', t: 1, lat: 1, lon: 2 }) })).status, 200);
  await client.waitForPayload('wardState', (e) => e.wardState.wardId === 'local-page');
  await client.waitForPayload('wardState', (e) => e.wardState.wardId === 'device');
  assert.equal(client.envelopes.filter((e) => e.payload === 'wardInfo' && e.wardInfo.wardId.startsWith('evil')).length, 0);
});

test('every body is cut off at 1 MiB: a 20 MB chunked POST gets 413 and the gateway stays small; form bodies have no smaller limit', async (t) => {
  const mapping = 'source_name: tags\nfields: {entity_id: id, timestamp_ms: t, latitude_deg: lat, longitude_deg: lon}\n';
  const { gw, client } = await startHeraldGateway(t, { 'gateway/config/herald_mappings/tags.yaml': mapping });

  const megabyte = Buffer.alloc(1024 * 1024, 0x20);
  for (const path of ['/herald', '/herald/mapped/tags']) {
    const chunks = [Buffer.from('{"entityId": "big",'), ...Array(20).fill(megabyte)];
    const answer = await request(gw, path, { headers: { 'Content-Type': 'application/json' }, chunks });
    assert.equal(answer.status, 413, path);
    assert.equal(answer.close, true, 'the rest of the body is never read');
  }
  // A declared length over the limit is refused before the body is read.
  const declared = await request(gw, '/herald', { headers: { 'Content-Length': String(5 * 1024 * 1024) }, chunks: [megabyte] });
  assert.equal(declared.status, 413);
  assert.ok(rssKiB(gw.pid) < 64 * 1024, `RSS ${rssKiB(gw.pid)} KiB`);

  // `curl -d @file` sends form-encoded: 9 KB of it is an ordinary body.
  const form = JSON.stringify({ id: 'form-9k', t: 1, lat: 1, lon: 2 }) + ' '.repeat(9 * 1024);
  assert.equal((await request(gw, '/herald/mapped/tags', { headers: { 'Content-Type': 'application/x-www-form-urlencoded' }, body: form })).status, 200);
  await client.waitForPayload('wardState', (e) => e.wardState.wardId === 'form-9k');
});

test('64 trickling and 16 idle connections do not hold up a well-behaved POST', async (t) => {
  const { gw, client } = await startHeraldGateway(t);
  const sockets = [];
  t.after(() => sockets.forEach((s) => s.destroy()));
  for (let i = 0; i < 80; i++) {
    const socket = net.connect(gw.ports.heraldHttp, '127.0.0.1');
    socket.on('error', () => {});
    sockets.push(socket);
  }
  await Promise.all(sockets.map((s) => new Promise((resolve) => (s.connecting ? s.once('connect', resolve) : resolve()))));
  const tricklers = sockets.slice(0, 64);
  const header = 'POST /herald HTTP/1.1\r\nHost: x\r\nX-Slow: ';
  let at = 0;
  const trickle = () => {
    const byte = header[Math.min(at++, header.length - 1)];
    for (const s of tricklers) s.write(byte);
  };
  trickle();
  const timer = setInterval(trickle, 200);
  t.after(() => clearInterval(timer));

  const started = performance.now();
  const answer = await post(gw, '/herald', JSON.stringify({ entityId: 'patient' }), 'application/json');
  const took = performance.now() - started;
  assert.equal(answer.status, 200);
  assert.ok(took < 1000, `the POST took ${took.toFixed(0)} ms`);
  await client.waitForPayload('wardState', (e) => e.wardState.wardId === 'patient');
});

test('positions that name no place are refused with 400 and a text', async (t) => {
  const { gw, client } = await startHeraldGateway(t);
  const cases = [
    [{ latitudeDeg: 1000, longitudeDeg: 8 }, 'latitude_deg 1000 is outside -90 to 90'],
    [{ latitudeDeg: 'NaN', longitudeDeg: 8 }, 'latitude_deg is not a finite number'],
    [{ latitudeDeg: 47, longitudeDeg: '-Infinity' }, 'longitude_deg is not a finite number'],
    [{ latitudeDeg: 47, longitudeDeg: 8, altitudeMslM: 'Infinity' }, 'altitude_msl_m is not a finite number'],
  ];
  for (const [position, text] of cases) {
    const answer = await post(gw, '/herald', JSON.stringify({ entityId: 'nowhere', position }), 'application/json');
    assert.deepEqual(answer, { status: 400, body: `${text}\n` });
  }
  const binary = Herald().encode(Herald().fromObject({ entityId: 'nowhere', position: { latitudeDeg: Infinity } })).finish();
  assert.equal((await post(gw, '/herald', binary)).status, 400);
  await gw.waitForLine("rejected Herald message for entity_id 'nowhere': latitude_deg 1000 is outside -90 to 90");
  assert.equal((await post(gw, '/herald', JSON.stringify({ entityId: 'somewhere', position: { latitudeDeg: -90, longitudeDeg: 180 } }), 'application/json')).status, 200);
  await client.waitForPayload('wardState', (e) => e.wardState.wardId === 'somewhere');
  assert.equal(client.envelopes.filter((e) => e.payload === 'wardInfo' && e.wardInfo.wardId === 'nowhere').length, 0);
});

test('a tracker or source that reports fast gets at most 10 WardStates a second, the latest winning', async (t) => {
  const { gw, client } = await startHeraldGateway(t);
  const tracker = await Tracker.connect(gw.ports.gt06);
  t.after(() => tracker.destroy());
  tracker.send(LOGIN);
  await tracker.read(10);

  // 600 fixes in one go, one second apart in their own time.
  const fixes = [];
  for (let i = 0; i < 600; i++) {
    const content = [24, 3, 10, 12, Math.floor(i / 60), i % 60, 0xc9, 0x19, 0x02, 0x6b, 0x3f, 0x3e, 0x0c, 0x38, 0x4b, 0x20, 0x00, 0x14, 0x00];
    fixes.push(gt06Frame(0x10, content, i + 2));
  }
  const started = performance.now();
  tracker.send(Buffer.concat(fixes));
  const last = String(Date.UTC(2024, 2, 10, 12, 9, 59));
  await client.waitForPayload('wardState', (e) => e.wardState.wardId === '123456789012345' && e.wardState.timestampMs === last);
  const elapsed = performance.now() - started;
  const states = client.envelopes.filter((e) => e.payload === 'wardState' && e.wardState.wardId === '123456789012345');
  assert.ok(states.length <= elapsed / 100 + 2, `${states.length} WardStates in ${elapsed.toFixed(0)} ms`);
});

test('a sender cannot lock out new wards: the table keeps its cap of 10,000 recently heard wards, and a tracker it cannot take is not acknowledged', async (t) => {
  const { gw } = await startHeraldGateway(t);
  const statuses = new Map();
  let next = 0;
  const worker = async () => {
    while (next < 10010) {
      const id = next++;
      const { status } = await post(gw, '/herald', JSON.stringify({ entityId: `flood-${id}` }), 'application/json');
      statuses.set(status, (statuses.get(status) ?? 0) + 1);
    }
  };
  await Promise.all(Array.from({ length: 16 }, worker));
  assert.deepEqual(Object.fromEntries(statuses), { 200: 10000, 503: 10 });
  // Known wards keep reporting; none of them has been silent for 10 minutes, so nothing was forgotten.
  assert.equal((await post(gw, '/herald', JSON.stringify({ entityId: 'flood-7' }), 'application/json')).status, 200);
  await gw.waitForLine("already 10000 Herald wards known");

  // A tracker whose fixes could not be shown either is not acknowledged, and told why in the log.
  const tracker = await Tracker.connect(gw.ports.gt06);
  t.after(() => tracker.destroy());
  tracker.send(LOGIN);
  await tracker.closed();
  assert.equal(tracker.received.length, 0);
  await gw.waitForLine('(IMEI 123456789012345) refused: already 10000 Herald wards known');
});

// A raw HTTP connection: what it is sent goes out as it stands, what comes back is kept.
class RawHttp extends Tracker {
  get text() { return this.received.toString('latin1'); }
  // The status codes of the answers received so far.
  statuses() { return [...this.text.matchAll(/^HTTP\/1\.1 (\d{3}) /gm)].map((m) => Number(m[1])); }
  send(text) { this.socket.write(text, 'latin1'); }
}

// The login content of tracker n: IMEI 0860000000nnnnnn as BCD.
function imei(n) {
  const digits = String(n).padStart(6, '0');
  const bcd = [0, 2, 4].map((k) => (Number(digits[k]) << 4) | Number(digits[k + 1]));
  return [0x08, 0x60, 0x00, 0x00, 0x00, ...bcd];
}

const jsonPost = (body, extra = '') =>
  `POST /herald HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n${extra}Content-Length: ${Buffer.byteLength(body)}\r\n\r\n${body}`;

test('connections waiting between requests hold nothing: with 300 posting every 2 s a fresh POST is answered within 1 s', async (t) => {
  const { gw, client } = await startHeraldGateway(t);
  const connections = [];
  let posting = true;
  t.after(() => {
    posting = false;
    connections.forEach((c) => c.destroy());
  });
  for (let i = 0; i < 300; i++) connections.push(await RawHttp.connect(gw.ports.heraldHttp));
  // Each one posts, waits for its answer, and posts again 2 s later on the same connection, as a
  // source that reports every few seconds does.
  connections.forEach(async (c, i) => {
    for (let n = 1; posting && !c.ended; n++) {
      c.send(jsonPost(JSON.stringify({ entityId: `keep-${i}` })));
      await c.until(() => c.statuses().length >= n || c.ended, `answer ${n}`).catch(() => {});
      await new Promise((resolve) => setTimeout(resolve, 2000));
    }
  });
  await Promise.all(connections.map((c) => c.until(() => c.statuses().length >= 2, 'two answers on every connection', 10000)));

  const started = performance.now();
  const answer = await post(gw, '/herald', JSON.stringify({ entityId: 'fresh' }), 'application/json');
  const took = performance.now() - started;
  assert.equal(answer.status, 200);
  assert.ok(took < 1000, `the fresh POST took ${took.toFixed(0)} ms`);
  await client.waitForPayload('wardState', (e) => e.wardState.wardId === 'fresh');
  assert.ok(connections.every((c) => !c.ended && c.statuses().every((s) => s === 200)));
  // A few threads serve them all.
  assert.ok(listenerThreads(gw.pid).length <= 5, listenerThreads(gw.pid).join(' '));
});

test('one host holding more connections than the listener has, each sending a byte every 2 s, gives up its own: other senders are answered within 1 s', async (t) => {
  const { gw } = await startHeraldGateway(t);
  const FLOOD = 4200;
  const head = 'POST /herald HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\nContent-Length: 100000\r\n\r\n{';
  let flooding = true;
  const sockets = new Set();
  let opened = 0;
  // Each a head then one byte every 2 s, opened again whenever the gateway closes it.
  const open = () => {
    const socket = net.connect({ port: gw.ports.heraldHttp, host: '127.0.0.1', localAddress: '127.9.0.1' });
    sockets.add(socket);
    socket.on('error', () => {});
    socket.on('connect', () => {
      opened += 1;
      socket.write(head);
    });
    const trickle = setInterval(() => socket.write(' '), 2000);
    socket.on('close', () => {
      clearInterval(trickle);
      sockets.delete(socket);
      if (flooding) setImmediate(open);
    });
  };
  t.after(() => {
    flooding = false;
    for (const socket of sockets) socket.destroy();
  });
  for (let i = 0; i < FLOOD; i++) open();
  // Connected is not yet accepted: the listener is full once the gateway holds 4,096 of them.
  const held = () => readdirSync(`/proc/${gw.pid}/fd`).length;
  for (const deadline = Date.now() + 30000; opened < FLOOD || held() < 4096; await sleep(50)) {
    assert.ok(Date.now() < deadline, `${opened} flood connections opened, ${held()} descriptors held within 30 s`);
  }

  // Once the flood's requests are slow (1 s into them), every request of another host gets in.
  for (const deadline = Date.now() + 10000; ; await sleep(100)) {
    if ((await post(gw, '/herald', JSON.stringify({ entityId: 'first' }), 'application/json')).status === 200) break;
    assert.ok(Date.now() < deadline, 'a POST answered 200 within 10 s of the flood');
  }
  for (let i = 0; i < 40; i++) {
    const started = performance.now();
    const answer = await post(gw, '/herald', JSON.stringify({ entityId: `legit-${i}` }), 'application/json');
    const took = performance.now() - started;
    assert.equal(answer.status, 200, `POST ${i}: ${answer.body}`);
    assert.ok(took < 1000, `POST ${i} took ${took.toFixed(0)} ms`);
    await sleep(250);
  }
});

test('a request whose length two parsers could read differently gets 400 at once and its connection is closed', async (t) => {
  const { gw, client } = await startHeraldGateway(t);
  const smuggled = jsonPost(JSON.stringify({ entityId: 'smuggled' }));
  const chunkedBody = '5\r\n{"a":\r\n0\r\n\r\n';
  const cases = [
    ['Content-Length and chunked', 'Content-Length: 16\r\nTransfer-Encoding: chunked\r\n', chunkedBody],
    ['chunked and Content-Length', 'Transfer-Encoding: chunked\r\nContent-Length: 16\r\n', chunkedBody],
    ['two different lengths', 'Content-Length: 5\r\nContent-Length: 16\r\n', '{"a":'],
    ['two lengths in one header', 'Content-Length: 5, 16\r\n', '{"a":'],
    ['negative length', 'Content-Length: -1\r\n', ''],
    ['length of 2^64', 'Content-Length: 18446744073709551616\r\n', ''],
    ['length far above 2^64', 'Content-Length: 99999999999999999999999999\r\n', ''],
    ['gzip, then chunked', 'Transfer-Encoding: gzip, chunked\r\n', chunkedBody],
    ['chunked, then gzip', 'Transfer-Encoding: chunked, gzip\r\n', chunkedBody],
    ['gzip alone', 'Transfer-Encoding: gzip\r\n', ''],
    ['chunked in two headers', 'Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n', chunkedBody],
    ['chunked in HTTP/1.0', 'Transfer-Encoding: chunked\r\n', chunkedBody, 'HTTP/1.0'],
  ];
  for (const [name, headers, body, version = 'HTTP/1.1'] of cases) {
    const connection = await RawHttp.connect(gw.ports.heraldHttp);
    t.after(() => connection.destroy());
    const started = performance.now();
    connection.send(`POST /herald ${version}\r\nHost: x\r\nContent-Type: application/json\r\n${headers}\r\n${body}${smuggled}`);
    await connection.until(() => connection.ended, `${name}: the close`);
    const took = performance.now() - started;
    assert.deepEqual(connection.statuses(), [400], `${name}: ${JSON.stringify(connection.text)}`);
    assert.ok(took < 2000, `${name}: answered after ${took.toFixed(0)} ms`);
  }
  // The plain forms are served, and nothing smuggled behind the refused ones became a ward.
  const plain = await RawHttp.connect(gw.ports.heraldHttp);
  t.after(() => plain.destroy());
  plain.send(`POST /herald HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n14\r\n{"entityId":"after"}\r\n0\r\n\r\n`);
  plain.send(jsonPost(JSON.stringify({ entityId: 'after-2' })));
  await plain.until(() => plain.statuses().length === 2, 'two answers');
  assert.deepEqual(plain.statuses(), [200, 200]);
  await client.waitForPayload('wardState', (e) => e.wardState.wardId === 'after-2');
  assert.equal(client.envelopes.filter((e) => e.payload === 'wardInfo' && e.wardInfo.wardId === 'smuggled').length, 0);
});

test('floods of refused requests, bad fixes and junk connections each leave under 100 log lines', async (t) => {
  const ward = `wards:\n  - ward_id: sitl-1\n    connection_url: udp://127.0.0.1:${await freeUdpPort()}\n    mavlink_system_id: 0\n`;
  const { gw } = await startHeraldGateway(t, { [WARD_FILE]: ward });
  const linesDuring = async (flood) => {
    const before = gw.lines.length;
    await flood();
    // What the flood caused has been logged once a request after it is answered.
    assert.equal((await post(gw, '/herald', JSON.stringify({ entityId: 'probe' }), 'application/json')).status, 200);
    return gw.lines.length - before;
  };

  // 5,000 refused Herald requests: a foreign Origin, a latitude of 99, an undecodable body and the id
  // of a MAVLink ward (an error line, not a warning), in turns.
  const agent = new http.Agent({ keepAlive: true, maxSockets: 16 });
  t.after(() => agent.destroy());
  const refusals = [
    { headers: { Origin: 'http://evil.example', 'Content-Type': 'application/json' }, body: JSON.stringify({ entityId: 'o' }), status: 403 },
    { headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ entityId: 'far', position: { latitudeDeg: 99 } }), status: 400 },
    { headers: { 'Content-Type': 'application/json' }, body: '{"entityId": ', status: 400 },
    { headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ entityId: 'sitl-1' }), status: 409 },
  ];
  const heraldFrom = gw.lines.length;
  const herald = await linesDuring(async () => {
    let next = 0;
    const worker = async () => {
      while (next < 5000) {
        const { headers, body, status } = refusals[next++ % refusals.length];
        const answer = await new Promise((resolve, reject) => {
          const req = http.request({ host: '127.0.0.1', port: gw.ports.heraldHttp, path: '/herald', method: 'POST', headers, agent }, (response) => {
            response.resume();
            response.on('end', () => resolve(response.statusCode));
          });
          req.on('error', reject);
          req.end(body);
        });
        assert.equal(answer, status);
      }
    };
    await Promise.all(Array.from({ length: 16 }, worker));
  });
  assert.ok(herald < 100, `5,000 refused Herald requests: ${herald} lines`);
  // What was held back is counted under the sender's address. The count of the last window comes
  // with the sender's next warning in a later window.
  const heldBack = /: (\d+) more line\(s\) it caused in \d+ s were not logged \(at most 5 a window; windows double to 60 s while lines are held back\)$/;
  const counts = () => gw.lines.slice(heraldFrom).filter((line) => heldBack.test(line));
  for (const deadline = Date.now() + 10000; counts().length === 0; await sleep(200)) {
    assert.ok(Date.now() < deadline, 'a count of the warnings held back within 10 s');
    assert.equal((await post(gw, '/herald', '{"entityId": ', 'application/json')).status, 400);
  }
  for (const line of counts()) assert.match(line, /\[warning\] Herald sender 127\.0\.0\.1: \d+ more line/);

  // One tracker sending 20,000 fixes outside the valid range.
  const tracker = await Tracker.connect(gw.ports.gt06);
  t.after(() => tracker.destroy());
  const bad = Buffer.concat(Array.from({ length: 20000 }, (_, i) =>
    gt06Frame(0x10, [24, 3, 10, 12, 34, 56, 0xc9, 0x19, 0xff, 0xff, 0xff, 0xff, 0x0c, 0x38, 0x4b, 0x20, 0x00, 0x14, 0x00], (i + 2) & 0xffff)));
  const fixes = await linesDuring(async () => {
    tracker.send(LOGIN);
    tracker.send(bad);
    // Frames are handled in order: the heartbeat's answer comes after the last bad fix.
    tracker.send(gt06Frame(0x23, [0x40, 0x04, 0x04, 0x00, 0x01], 7));
    await tracker.read(20);
  });
  assert.ok(fixes < 100, `20,000 bad fixes: ${fixes} lines`);

  // 5,000 connections that send junk.
  const junk = await linesDuring(async () => {
    let next = 0;
    const worker = async () => {
      while (next++ < 5000) {
        const other = await Tracker.connect(gw.ports.gt06);
        other.send(Buffer.from('GET / HTTP/1.1\r\n\r\n'));
        await other.closed();
      }
    };
    await Promise.all(Array.from({ length: 32 }, worker));
  });
  assert.ok(junk < 100, `5,000 junk connections: ${junk} lines`);
});

test('3,000 refused requests, each from an address of its own, leave a few lines and the count of the rest', async (t) => {
  const { gw } = await startHeraldGateway(t);
  const from = gw.lines.length;
  const SENDERS = 3000;
  let next = 0;
  const worker = async () => {
    while (next < SENDERS) {
      const i = next++;
      // Every local process has all of 127/8.
      const localAddress = `127.3.${Math.floor(i / 250)}.${(i % 250) + 1}`;
      const status = await new Promise((resolve, reject) => {
        const req = http.request({
          host: '127.0.0.1', port: gw.ports.heraldHttp, path: '/herald', method: 'POST', localAddress, agent: false,
          headers: { Origin: 'http://evil.example', 'Content-Type': 'application/json' },
        }, (response) => {
          response.resume();
          response.on('end', () => resolve(response.statusCode));
        });
        req.on('error', reject);
        req.end(JSON.stringify({ entityId: `o-${i}` }));
      });
      assert.equal(status, 403);
    }
  };
  await Promise.all(Array.from({ length: 32 }, worker));

  // Each refusal is a line or is counted, once its second is over whatever follows.
  const refusal = /refusing a Herald HTTP request from 127\.3\./;
  const count = /Herald senders: (\d+) more line\(s\) from (\d+) address\(es\) were not logged \(at most 20 a second from all of them\)$/;
  const tally = () => {
    let logged = 0;
    let counted = 0;
    for (const line of gw.lines.slice(from)) {
      if (refusal.test(line)) logged += 1;
      const held = count.exec(line);
      if (held) {
        counted += Number(held[1]);
        assert.equal(held[1], held[2], 'one line from each address');
      }
    }
    return { logged, counted };
  };
  await gw.waitUntil(() => {
    const { logged, counted } = tally();
    return logged + counted === SENDERS ? true : undefined;
  }, { what: 'every refusal logged or counted' });
  const lines = gw.lines.length - from;
  assert.ok(lines < 200, `${lines} lines`);
});

test('trackers that only send heartbeats do not keep a real one out; a second login of a device replaces its first connection', async (t) => {
  const { gw, client } = await startHeraldGateway(t);
  const idle = [];
  t.after(() => idle.forEach((tracker) => tracker.destroy()));
  for (let i = 0; i < 130; i++) {
    const tracker = await Tracker.connect(gw.ports.gt06);
    idle.push(tracker);
    tracker.send(gt06Frame(0x01, imei(i), 1));
    tracker.send(gt06Frame(0x23, [0x40, 0x04, 0x04, 0x00, 0x01], 2));
  }
  await Promise.all(idle.map((tracker) => tracker.read(20)));
  assert.ok(idle.every((tracker) => !tracker.ended));

  const real = await Tracker.connect(gw.ports.gt06);
  t.after(() => real.destroy());
  real.send(LOGIN);
  assert.deepEqual(await real.read(10), LOGIN_ACK);
  real.send(location(2));
  await client.waitForPayload('wardState', (e) => e.wardState.wardId === '123456789012345');

  // The same device again, on a new connection: it takes over, and the old one is closed.
  const again = await Tracker.connect(gw.ports.gt06);
  t.after(() => again.destroy());
  again.send(LOGIN);
  assert.deepEqual(await again.read(10), LOGIN_ACK);
  await real.closed();
  const from = client.envelopes.length;
  again.send(location(3));
  await client.waitForPayload('wardState', (e) => e.wardState.wardId === '123456789012345', { from });
  assert.ok(idle.every((tracker) => !tracker.ended));
  assert.equal(listenerThreads(gw.pid).filter((name) => name === 'gt06-io').length, 1);
});

// More descriptors than the churn below holds open on each side.
function hardFileLimit() {
  return Number(execFileSync('sh', ['-c', 'ulimit -Hn'], { encoding: 'utf8' }).trim());
}

test('three hosts holding more trackers than the table, logging in again whenever closed, do not push out a tracker of another host', async (t) => {
  const CHURN = 10200;
  const hard = hardFileLimit();
  if (hard < CHURN + 1000) {
    t.skip(`needs ${CHURN + 1000} descriptors per process, the hard limit is ${hard}`);
    return;
  }
  const { gw, client } = await startHeraldGateway(t);
  // The real tracker: logged in and positioned before the churn, then silent throughout it, so that
  // every churning tracker has reported (logged in) more recently than it.
  const real = await Tracker.connect(gw.ports.gt06, '127.11.0.1');
  t.after(() => real.destroy());
  real.send(LOGIN);
  assert.deepEqual(await real.read(10), LOGIN_ACK);
  real.send(location(2));
  await client.waitForPayload('wardState', (e) => e.wardState.wardId === '123456789012345');

  let churning = true;
  let logins = 0;
  let closedByGateway = 0;
  const sockets = new Set();
  const open = (n) => new Promise((resolve) => {
    const socket = net.connect({ port: gw.ports.gt06, host: '127.0.0.1', localAddress: `127.12.0.${(n % 3) + 1}` });
    sockets.add(socket);
    socket.on('error', () => {});
    socket.resume();
    socket.on('connect', () => {
      logins += 1;
      socket.write(gt06Frame(0x01, imei(n), 1));
      resolve();
    });
    socket.on('close', () => {
      sockets.delete(socket);
      resolve();
      if (!churning) return;
      closedByGateway += 1;
      setTimeout(() => open(n), 100);
    });
  });
  t.after(() => {
    churning = false;
    for (const socket of sockets) socket.destroy();
  });
  // Each slot logs in again 100 ms after the gateway closes it: some 2,000 logins a second once
  // the table is full. Opened a few hundred at a time, so that the listen queue does not overflow.
  for (let n = 0; n < CHURN; n += 500) {
    await Promise.all(Array.from({ length: Math.min(500, CHURN - n) }, (_, k) => open(n + k)));
  }
  // The table (10,000) is full and turns over: each closed tracker logs in again and takes the place
  // of another. Thousands of evictions, for several seconds, with the real tracker older than any.
  const churnStart = Date.now();
  for (const deadline = churnStart + 120000; closedByGateway < 3000 || Date.now() - churnStart < 10000; await sleep(200)) {
    assert.ok(Date.now() < deadline, `${closedByGateway} churning connections closed within 120 s`);
    assert.ok(!real.ended, `the real tracker was closed after ${closedByGateway} evictions`);
  }
  assert.ok(!real.ended, `the real tracker was closed after ${closedByGateway} evictions`);
  const from = client.envelopes.length;
  real.send(location(3));
  real.send(gt06Frame(0x23, [0x40, 0x04, 0x04, 0x00, 0x01], 4));
  await real.until(() => real.received.length >= 20 || real.ended, 'the heartbeat acknowledgement');
  assert.equal(real.received.length, 20, 'login and heartbeat acknowledged');
  await client.waitForPayload('wardState', (e) => e.wardState.wardId === '123456789012345', { from });
  await gw.waitForLine('GT06 listener full (10000 trackers): closing 127.12.0.');
  assert.ok(logins > CHURN + 3000, `${logins} logins`);
});

test('out of descriptors, a new tracker is closed at once and a new sender told why; both listeners serve again once some are free', async (t) => {
  const gw = await startGateway({ files: NO_WARDS, launcher: ['sh', '-c', 'ulimit -n 64 && exec "$0"'] });
  t.after(() => gw.stop());
  await gw.waitForLine('open-file limit 64');
  await gw.waitForLine(`GT06 TCP listener listening on 127.0.0.1:${gw.ports.gt06}`);

  // More anonymous trackers than there are descriptors left: the ones past the limit are closed
  // without a byte, the others wait for their login.
  const trackers = [];
  t.after(() => trackers.forEach((tracker) => tracker.destroy()));
  // Looked at whenever a tracker's connection ends: nothing the gateway prints need follow.
  const ends = new Watch();
  for (let i = 0; i < 64; i++) {
    const tracker = await Tracker.connect(gw.ports.gt06);
    tracker.socket.once('close', () => ends.notify());
    trackers.push(tracker);
  }
  await ends.waitUntil(() => (trackers.some((tracker) => tracker.ended) ? true : undefined), { what: 'a refused tracker' });
  await gw.waitForLine('GT06 TCP listener refused a connection: too many open files (limit 64)');
  assert.ok(trackers.filter((tracker) => tracker.ended).every((tracker) => tracker.received.length === 0));
  assert.ok(trackers.filter((tracker) => !tracker.ended).length >= 16);

  const refused = await post(gw, '/herald', JSON.stringify({ entityId: 'late' }), 'application/json');
  assert.deepEqual(refused, { status: 503, body: 'too many open files (limit 64)\n' });
  await gw.waitForLine('Herald HTTP listener refused a connection: too many open files (limit 64)');

  // Once the gateway has seen the trackers go, a sender is served again.
  trackers.forEach((tracker) => tracker.destroy());
  const until = performance.now() + TIMEOUT_MS;
  let answer;
  while ((answer = await post(gw, '/herald', JSON.stringify({ entityId: 'freed' }), 'application/json')).status !== 200 && performance.now() < until) {
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
  assert.equal(answer.status, 200);
  const tracker = await Tracker.connect(gw.ports.gt06);
  t.after(() => tracker.destroy());
  tracker.send(LOGIN);
  assert.deepEqual(await tracker.read(10), LOGIN_ACK);
  assert.equal(gw.linesMatching('too many open files').length, 2, 'one warning per listener');
});
