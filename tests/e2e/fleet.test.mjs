// Fleets, zones and fleet missions through a websocket client of the real gateway: broadcasts and
// their order, refusals, a viewer's request, the snapshot after a restart, a fleet mission flown
// by the simulated vehicle, and the database files read with the sqlite3 tool.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import path from 'node:path';
import { test } from 'node:test';
import { SimVehicle, freeUdpPort } from '../sim/harness.mjs';
import { connectClient } from './lib/client.mjs';
import { Gateway, gatewayBinary, startGateway } from './lib/gateway.mjs';

// One MAVLink ward on a port of this test's own, so no seed ward binds the fixed simulator ports.
function wardFile(udpPort) {
  return [
    'wards:',
    '  - ward_id: sitl-1',
    `    connection_url: udp://:${udpPort}`,
    '    mavlink_system_id: 1',
    '    name: ""',
    '    ward_class: WARD_CLASS_MULTIROTOR',
  ].join('\n');
}

// Kills the gateway and starts a new one in the same working folder on the same ports.
async function restart(gw) {
  gw.process.kill('SIGKILL');
  await gw.exited;
  const child = spawn(gatewayBinary(), [], { cwd: gw.workDir, stdio: ['pipe', 'pipe', 'pipe'] });
  const next = new Gateway(gw.workDir, gw.ports, child);
  await next.waitForLine('websocket server listening on ');
  return next;
}

function sqlite3(file, sql) {
  return execFileSync('sqlite3', ['-batch', file, sql], { encoding: 'utf8' });
}

const ACCEPTED = 'FLEET_ACK_STATUS_ACCEPTED';
const FM_ACCEPTED = 'FLEET_MISSION_ACK_STATUS_ACCEPTED';

test('fleets and zones reach every client, refusals are acknowledged, and a restart keeps them in order', async (t) => {
  const udp = await freeUdpPort();
  let gw = await startGateway({ files: { 'gateway/config/fleet_state.yaml': wardFile(udp) } });
  t.after(() => gw.stop());

  const alice = await connectClient(gw.url());
  const bob = await connectClient(gw.url());
  const viewer = await connectClient(gw.url(), { role: 'viewer' });
  t.after(() => Promise.all([alice.close(), bob.close(), viewer.close()]));
  await gw.waitForClients(3);

  // A created fleet is broadcast to everyone, before the acknowledgement that everyone gets too.
  alice.send({ createFleet: { requestId: 'f1', name: 'bravo', description: 'first' } });
  for (const client of [alice, bob, viewer]) {
    const ack = await client.waitForPayload('fleetAck', (e) => e.fleetAck.requestId === 'f1');
    assert.equal(ack.fleetAck.status, ACCEPTED);
    assert.equal(ack.fleetAck.message, 'fleet created');
    assert.match(ack.fleetAck.fleetId, /^fleet-\d+$/);
    const fleetAt = client.envelopes.findIndex((e) => e.payload === 'fleet' && e.fleet.fleetId === ack.fleetAck.fleetId);
    assert.ok(fleetAt >= 0 && fleetAt < client.envelopes.indexOf(ack), 'the Fleet comes before its ack');
  }
  alice.send({ createFleet: { requestId: 'f2', name: 'Alpha' } });
  await alice.waitForPayload('fleetAck', (e) => e.fleetAck.requestId === 'f2');

  const vertex = (lat, lon) => ({ latitudeDeg: lat, longitudeDeg: lon, altitudeMslM: 120 });
  alice.send({ createZone: { requestId: 'z0', name: 'tiny', vertices: [vertex(1, 1), vertex(1, 2)] } });
  const tiny = await bob.waitForPayload('zoneAck', (e) => e.zoneAck.requestId === 'z0');
  assert.equal(tiny.zoneAck.status, 'ZONE_ACK_STATUS_REJECTED');
  assert.equal(tiny.zoneAck.message, 'a zone needs at least 3 vertices');
  assert.equal(tiny.zoneAck.zoneId ?? '', '', 'a refused creation names no zone');

  alice.send({
    createZone: {
      requestId: 'z1', name: 'field', type: 'ZONE_TYPE_KEEP_IN', altitudeMinM: 0,
      vertices: [vertex(47.1, 8.1), vertex(47.2, 8.1), vertex(47.2, 8.2)],
    },
  });
  const field = await bob.waitForPayload('zoneAck', (e) => e.zoneAck.requestId === 'z1');
  assert.equal(field.zoneAck.message, 'zone created');
  const zone = await bob.waitForPayload('zone', (e) => e.zone.zoneId === field.zoneAck.zoneId);
  assert.equal(zone.zone.altitudeMinM, 0, 'a lower limit of 0 is kept as present');
  assert.ok(!('altitudeMaxM' in zone.zone), 'no upper limit was given');
  assert.equal(zone.zone.vertices[0].altitudeMslM ?? 0, 0, 'vertices keep latitude and longitude only');
  alice.send({ createZone: { requestId: 'z2', name: 'Yankee', vertices: [vertex(1, 1), vertex(1, 2), vertex(2, 2)] } });
  await alice.waitForPayload('zoneAck', (e) => e.zoneAck.requestId === 'z2');

  // A viewer may not change anything; the refusal goes to every client.
  viewer.send({ createFleet: { requestId: 'v1', name: 'sneaky' } });
  const refused = await alice.waitForPayload('fleetAck', (e) => e.fleetAck.requestId === 'v1');
  assert.equal(refused.fleetAck.status, 'FLEET_ACK_STATUS_REJECTED');
  assert.equal(refused.fleetAck.message, 'read-only session');
  await viewer.waitForPayload('fleetAck', (e) => e.fleetAck.requestId === 'v1');

  // A fleet mission for a ward the gateway does not know: accepted, that ward refused.
  alice.send({ createFleetMission: { requestId: 'm1', missionName: 'survey', wardPlans: [{ wardId: 'ghost' }] } });
  const created = await alice.waitForPayload('fleetMissionAck', (e) => e.fleetMissionAck.requestId === 'm1');
  assert.equal(created.fleetMissionAck.status, FM_ACCEPTED);
  const mission = await alice.waitForPayload('fleetMission', (e) => e.fleetMission.fleetMissionId === created.fleetMissionAck.fleetMissionId);
  assert.equal(mission.fleetMission.wardStates[0].status, 'WARD_MISSION_STATUS_REJECTED');
  assert.equal(mission.fleetMission.wardStates[0].message, 'unknown ward_id: ghost');

  gw = await restart(gw);
  const late = await connectClient(gw.url());
  t.after(() => late.close());
  await late.waitForPayload('fleetMission');
  const snapshot = late.envelopes
    .filter((e) => ['fleet', 'zone', 'fleetMission'].includes(e.payload))
    .map((e) => `${e.payload}:${e.fleet?.name ?? e.zone?.name ?? e.fleetMission.missionName}`);
  assert.deepEqual(snapshot, ['fleet:Alpha', 'fleet:bravo', 'zone:Yankee', 'zone:field', 'fleetMission:survey']);

  const db = path.join(gw.workDir, 'gateway', 'config', 'fleet_zones.db');
  const schema = sqlite3(db, '.schema');
  for (const table of ['fleets', 'fleet_wards', 'zones', 'zone_vertices']) {
    assert.match(schema, new RegExp(`CREATE TABLE ${table} \\(`));
  }
  assert.equal(sqlite3(db, 'SELECT name FROM fleets ORDER BY name'), 'Alpha\nbravo\n');
  assert.equal(sqlite3(db, 'SELECT altitude_min_m, altitude_max_m IS NULL FROM zones WHERE name = \'field\''), '0.0|1\n');
});

test('a fleet mission over the simulated vehicle and an unknown ward: uploading, active or refused, then stopped', async (t) => {
  const udp = await freeUdpPort();
  const gw = await startGateway({ files: { 'gateway/config/fleet_state.yaml': wardFile(udp) } });
  t.after(() => gw.stop());
  const sim = await SimVehicle.start({ port: udp, itemIntervalMs: 2000 });
  t.after(() => sim.stop());

  const client = await connectClient(gw.url());
  t.after(() => client.close());
  await client.waitForPayload('wardState', (e) => e.wardState.wardId === 'sitl-1' && e.wardState.connected, { timeoutMs: 30000 });

  const waypoint = (seq, lat) => ({
    seq, action: 'MISSION_ACTION_WAYPOINT',
    position: { latitudeDeg: lat, longitudeDeg: 8.545594, altitudeRelM: 20 }, speedMS: 5,
  });
  const items = [waypoint(0, 47.3978), waypoint(1, 47.3985), waypoint(2, 47.3990), waypoint(3, 47.3995)];
  client.send({
    createFleetMission: {
      requestId: 'm1', missionName: 'patrol',
      wardPlans: [{ wardId: 'sitl-1', items }, { wardId: 'ghost', items }],
    },
  });
  const ack = await client.waitForPayload('fleetMissionAck', (e) => e.fleetMissionAck.requestId === 'm1');
  assert.equal(ack.fleetMissionAck.status, FM_ACCEPTED);
  assert.equal(ack.fleetMissionAck.message, 'fleet mission created');
  const id = ack.fleetMissionAck.fleetMissionId;
  const stateOf = (e, ward) => e.fleetMission.wardStates.find((s) => s.wardId === ward);

  const first = await client.waitForPayload('fleetMission', (e) => e.fleetMission.fleetMissionId === id);
  assert.equal(stateOf(first, 'sitl-1').status, 'WARD_MISSION_STATUS_UPLOADING');
  assert.equal(stateOf(first, 'ghost').status, 'WARD_MISSION_STATUS_REJECTED');
  assert.equal(stateOf(first, 'ghost').message, 'unknown ward_id: ghost');
  const active = await client.waitForPayload(
    'fleetMission',
    (e) => e.fleetMission.fleetMissionId === id && stateOf(e, 'sitl-1').status === 'WARD_MISSION_STATUS_ACTIVE',
    { timeoutMs: 30000 },
  );
  assert.equal(active.fleetMission.status, 'FLEET_MISSION_STATUS_ACTIVE');
  assert.equal(sim.received('MISSION_ITEM_INT').length >= items.length, true);

  // The gateway starts the uploaded mission; the vehicle arms itself for it.
  await sim.waitForState((s) => s.armed, { timeoutMs: 30000 });
  const from = client.envelopes.length;
  client.send({ stopFleetMission: { requestId: 's1', fleetMissionId: id, action: 'FLEET_MISSION_STOP_ACTION_RTL' } });
  const stopAck = await client.waitForPayload('fleetMissionAck', (e) => e.fleetMissionAck.requestId === 's1', { from });
  assert.equal(stopAck.fleetMissionAck.message, 'stop dispatched to 1 ward(s)');
  const stopped = await client.waitForPayload(
    'fleetMission',
    (e) => e.fleetMission.fleetMissionId === id && e.fleetMission.status === 'FLEET_MISSION_STATUS_STOPPED',
    { from, timeoutMs: 30000 },
  );
  assert.equal(stateOf(stopped, 'sitl-1').status, 'WARD_MISSION_STATUS_STOPPED');
  assert.equal(stateOf(stopped, 'ghost').status, 'WARD_MISSION_STATUS_REJECTED');
});
