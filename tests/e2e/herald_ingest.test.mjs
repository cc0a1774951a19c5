// Herald ingest through the real gateway: GT06 trackers over TCP and position reports over HTTP
// become wards that a websocket client sees. Frames are built here (with our own CRC), reports are
// encoded with protobufjs, so nothing of the gateway's own code is on the sending side.
import assert from 'node:assert/strict';
import net from 'node:net';
import { test } from 'node:test';
import { connectClient, messageType } from './lib/client.mjs';
import { startGateway } from './lib/gateway.mjs';

const TIMEOUT_MS = 20000;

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
  static connect(port) {
    return new Promise((resolve, reject) => {
      const socket = net.connect(port, '127.0.0.1', () => resolve(new Tracker(socket)));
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
  until(check, what) {
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this.waiters.delete(waiter);
        reject(new Error(`timed out waiting for ${what}; received ${this.received.toString('hex')}`));
      }, TIMEOUT_MS);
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
  const gw = await startGateway({ files });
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

  // Bad bodies and unknown routes.
  assert.equal((await post(gw, '/herald', json, 'application/json; charset=utf-8')).status, 400);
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
  // No ward file: the gateway seeds the MAVLink wards sitl-1 to sitl-3.
  const { gw, client } = await startHeraldGateway(t, { 'gateway/config/herald_mappings/tags.yaml': mapping });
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
