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

const WARD_FILE = 'gateway/config/fleet_state.yaml';

// MAVLink wards sitl-1, sitl-2, … (system ids 1, 2, …) on UDP ports of this test's own, so that no
// seed ward binds the fixed simulator ports.
function wardFile(udpPorts) {
  const lines = ['wards:'];
  if (udpPorts.length === 0) lines.push('  []');
  for (const [i, port] of udpPorts.entries()) {
    lines.push(`  - ward_id: sitl-${i + 1}`, `    connection_url: udp://:${port}`, `    mavlink_system_id: ${i + 1}`,
      '    name: ""', '    ward_class: WARD_CLASS_MULTIROTOR');
  }
  return lines.join('\n');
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

test('fleets and zones reach every client, refusals reach their requester, and a restart keeps them in order', async (t) => {
  const udp = await freeUdpPort();
  let gw = await startGateway({ files: { [WARD_FILE]: wardFile([udp]) } });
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
  // A refusal goes to the requester alone.
  const tiny = await alice.waitForPayload('zoneAck', (e) => e.zoneAck.requestId === 'z0');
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

  // A viewer may not change anything; the refusal goes to the viewer alone.
  viewer.send({ createFleet: { requestId: 'v1', name: 'sneaky' } });
  const refused = await viewer.waitForPayload('fleetAck', (e) => e.fleetAck.requestId === 'v1');
  assert.equal(refused.fleetAck.status, 'FLEET_ACK_STATUS_REJECTED');
  assert.equal(refused.fleetAck.message, 'read-only session');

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
  const gw = await startGateway({ files: { [WARD_FILE]: wardFile([udp]) } });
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

test('zones that cannot exist are refused with a clear text and nothing is stored', async (t) => {
  const gw = await startGateway({ files: { [WARD_FILE]: wardFile([]) } });
  t.after(() => gw.stop());
  const client = await connectClient(gw.url());
  t.after(() => client.close());
  await gw.waitForClients(1);

  const vertex = (lat, lon) => ({ latitudeDeg: lat, longitudeDeg: lon });
  const square = [vertex(47.1, 8.1), vertex(47.2, 8.1), vertex(47.2, 8.2)];
  const cases = [
    [{ vertices: [vertex(1000, 8.1), ...square.slice(1)] }, 'vertex 0: latitude_deg 1000 is outside -90 to 90'],
    [{ vertices: [square[0], vertex(NaN, 8), square[2]] }, 'vertex 1: latitude_deg is not a finite number'],
    [{ vertices: [square[0], square[1], vertex(47, -Infinity)] }, 'vertex 2: longitude_deg is not a finite number'],
    [{ vertices: square, altitudeMinM: 200, altitudeMaxM: 50 }, 'altitude_min_m 200 is above altitude_max_m 50'],
    [{ vertices: square, type: 99 }, 'zone type 99 is not a known zone type'],
  ];
  for (const [index, [fields, message]] of cases.entries()) {
    client.send({ createZone: { requestId: `bad-${index}`, name: 'bad', ...fields } });
    const ack = await client.waitForPayload('zoneAck', (e) => e.zoneAck.requestId === `bad-${index}`);
    assert.equal(ack.zoneAck.status, 'ZONE_ACK_STATUS_REJECTED');
    assert.equal(ack.zoneAck.message, message);
  }
  assert.equal(client.envelopes.filter((e) => e.payload === 'zone').length, 0);
  const db = path.join(gw.workDir, 'gateway', 'config', 'fleet_zones.db');
  assert.equal(sqlite3(db, 'SELECT count(*) FROM zones'), '0\n');
});

test('after kill -9 during fleet-mission bursts every mission can be stopped and removed; no ward that never got its mission is sent a command', async (t) => {
  // Three wards, sitl-1 to sitl-3, with no vehicle behind them. Most plans name wards the gateway
  // does not know, so that handing out one fleet mission takes a while.
  let gw = await startGateway({ files: { [WARD_FILE]: wardFile(await Promise.all([1, 2, 3].map(() => freeUdpPort()))) } });
  t.after(() => gw.stop());
  const ghosts = Array.from({ length: 200 }, (_, i) => `ghost-${String(i).padStart(3, '0')}`);
  const wardIds = [...ghosts.slice(0, 100), 'sitl-1', 'sitl-2', 'sitl-3', ...ghosts.slice(100)];
  const missionsDb = () => path.join(gw.workDir, 'gateway', 'config', 'fleet_missions.db');
  let interrupted = 0;

  // Each round asks for four missions and kills the gateway while it hands out the first, second
  // or third: sitl-3 stands in the middle of every plan, and its refusal (an error line, so not
  // rate-limited like the ghosts' warnings) shows that half of that mission's wards wait still.
  for (const [round, mission] of [1, 2, 3, 1, 2].entries()) {
    const client = await connectClient(gw.url());
    await gw.waitForClients(1);
    const from = gw.lines.length;
    for (let k = 0; k < 4; k++) {
      client.send({ createFleetMission: { requestId: `r${round}-${k}`, missionName: `burst ${round}`, wardPlans: wardIds.map((wardId) => ({ wardId })) } });
    }
    await gw.waitUntil(() => (gw.lines.slice(from).filter((l) => l.includes('mission upload rejected for sitl-3')).length >= mission ? true : undefined),
      { what: `mission ${mission} half handed out` });
    gw.process.kill('SIGKILL');
    await gw.exited;
    interrupted += Number(sqlite3(missionsDb(), 'SELECT count(*) FROM fleet_mission_ward_states WHERE status = 0'));
    client.close();
    gw = await restart(gw);
  }
  assert.ok(interrupted > 0, 'some kill landed before every ward of a mission was handed its plan');
  assert.match(gw.output(), /settled \d+ fleet-mission ward state\(s\) interrupted by the last gateway run/);

  const client = await connectClient(gw.url());
  t.after(() => client.close());
  await gw.waitForClients(1);
  const ids = sqlite3(missionsDb(), 'SELECT fleet_mission_id FROM fleet_missions').trim().split('\n');
  assert.ok(ids.length >= 5, `${ids.length} fleet missions`);
  await client.watch.waitUntil(() => (client.envelopes.filter((e) => e.payload === 'fleetMission').length >= ids.length ? true : undefined), { what: 'the fleet-mission snapshot' });
  for (const mission of client.envelopes.filter((e) => e.payload === 'fleetMission')) {
    for (const state of mission.fleetMission.wardStates) {
      assert.notEqual(state.status ?? 'WARD_MISSION_STATUS_UNSPECIFIED', 'WARD_MISSION_STATUS_UNSPECIFIED', `${state.wardId} of ${mission.fleetMission.fleetMissionId}`);
    }
  }

  for (const id of ids) {
    client.send({ stopFleetMission: { requestId: `stop-${id}`, fleetMissionId: id } });
    const stopped = await client.waitForPayload('fleetMissionAck', (e) => e.fleetMissionAck.requestId === `stop-${id}`);
    assert.equal(stopped.fleetMissionAck.status, FM_ACCEPTED, stopped.fleetMissionAck.message);
    client.send({ removeFleetMission: { requestId: `remove-${id}`, fleetMissionId: id } });
    const removed = await client.waitForPayload('fleetMissionAck', (e) => e.fleetMissionAck.requestId === `remove-${id}`);
    assert.equal(removed.fleetMissionAck.message, 'fleet mission removed');
  }
  assert.equal(sqlite3(missionsDb(), 'SELECT count(*) FROM fleet_missions'), '0\n');
  assert.deepEqual(client.envelopes.filter((e) => e.payload === 'commandAck').map((e) => e.commandAck.wardId), []);
  assert.equal(gw.linesMatching('dispatch_command rejected').length, 0);
});
