// The gateway's main road: wards seeded or restored from fleet_state.yaml, their state published
// every 200 ms, commands and missions flown by the simulated vehicle, the on-connect snapshot,
// viewers refused, the ward file across restarts, and, on wards of their own,
// the link lost and regained, every action and a denied one, repeated missions and imported plans;
// and under bad luck: a host name that never resolves, a new vehicle on a ward's port, full queues,
// commands sent while the link is down, a refused mission repeat and a refused return home; and
// among peers of other makes: a ground station's heartbeats on a ward's port, a vehicle that reads
// only MAVLink 1, and what the log says of a ward that waits.
//
// The seeded wards listen on the fixed ports 24540 to 24542, so the file runs in a network of its
// own. Tests that do not need the seeds start from a ward file of their own, so no seed is added.
import './lib/private_network.mjs';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import dgram from 'node:dgram';
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { connectClient, encodeEnvelope } from './lib/client.mjs';
import { startGateway } from './lib/gateway.mjs';
import { skipUnlessCi } from './lib/skip.mjs';
import { minimal } from 'node-mavlink';
import { Gcs } from '../sim/gcs.mjs';
import { SimVehicle, freeUdpPort } from '../sim/harness.mjs';

const WARD_FILE = 'gateway/config/fleet_state.yaml';
const SIM = { lat: 47.3000125, lon: 8.6000375, alt: 500, itemIntervalMs: 400 };

function wardFile(gw) {
  return readFileSync(path.join(gw.workDir, WARD_FILE), 'utf8');
}

// A ward file holding one ward that listens on 127.0.0.1:port: the gateway restores it and adds
// no seed.
function wardFileFor(wardId, port) {
  return [
    'wards:',
    `  - ward_id: ${wardId}`,
    `    connection_url: udp://127.0.0.1:${port}`,
    '    mavlink_system_id: 0',
    '    name: ""',
    '    ward_class: WARD_CLASS_MULTIROTOR',
  ].join('\n');
}

// The same on a free port.
async function oneWardFile(wardId = 'solo') {
  return wardFileFor(wardId, await freeUdpPort());
}

async function operator(t, gw, options) {
  const client = await connectClient(gw.url(), options);
  t.after(() => client.close());
  return client;
}

// A gateway on first start (three seeds), a client connected before anything happened, and the
// simulated vehicle that sitl-1 listens for.
async function gatewayWithSim(t) {
  const gw = await startGateway();
  t.after(() => gw.stop());
  await gw.waitForLine("ward 'sitl-3' registered");
  const client = await operator(t, gw);
  const sim = await SimVehicle.start({ port: 24540, sysid: 1, ...SIM });
  t.after(() => sim.stop());
  return { gw, sim, client };
}

// A gateway whose only ward listens on a port of its own, an operator client taken in before
// anything happened, and the simulated vehicle for that ward. gatewayOptions go to startGateway (a
// launcher, say).
async function wardWithSim(t, wardId, simOptions = {}, gatewayOptions = {}) {
  const port = await freeUdpPort();
  const gw = await startGateway({ files: { [WARD_FILE]: wardFileFor(wardId, port) }, ...gatewayOptions });
  t.after(() => gw.stop());
  const client = await operator(t, gw);
  await gw.waitForClients(1);
  const sim = await SimVehicle.start({ port, sysid: 1, ...SIM, ...simOptions });
  t.after(() => sim.stop());
  return { gw, sim, client, port };
}

// Resolves once check() holds (checked whenever the client receives something).
function until(client, check, options) {
  return client.waitFor(() => check(), options);
}

// A ward's own state as every client gets it: the first one from `options.from` on that passes check.
function wardStateOf(client, wardId, check = () => true, options = {}) {
  return client.waitForPayload('wardState', (e) => e.wardState.wardId === wardId && check(e.wardState), options);
}

// A ward's event with the given code.
function wardEvent(client, wardId, code, options) {
  return client.waitForPayload('event', (e) => e.event.wardId === wardId && e.event.code === code, options);
}

async function wardReady(client, wardId = 'sitl-1') {
  await wardStateOf(client, wardId, (s) => s.connected && s.gps.fixType === 'GPS_FIX_TYPE_FIX_3D');
}

const near = (a, b) => Math.abs(a - b) < 1e-6;

// Sends a command and returns its final acknowledgement (after ACCEPTED "queued").
async function command(client, commandId, action, timeoutMs = 20000) {
  const from = client.envelopes.length;
  client.send({ command: { commandId, wardId: 'sitl-1', ...action } });
  const acks = (status) => (e) => e.commandAck.commandId === commandId && e.commandAck.status === status;
  await client.waitForPayload('commandAck', acks('COMMAND_STATUS_ACCEPTED'), { from });
  return client.waitForPayload(
    'commandAck',
    (e) => e.commandAck.commandId === commandId && e.commandAck.status !== 'COMMAND_STATUS_ACCEPTED',
    { from, timeoutMs },
  );
}

test('first start: three seeds in the snapshot, every ward published each 200 ms, sitl-1 live', async (t) => {
  const { gw, sim, client } = await gatewayWithSim(t);

  // The snapshot: the seeds' WardInfo, in id order.
  const wardInfos = () => client.envelopes.filter((e) => e.payload === 'wardInfo');
  await until(client, () => wardInfos().length >= 3);
  const infos = wardInfos();
  assert.deepEqual(infos.slice(0, 3).map((e) => e.wardInfo.wardId), ['sitl-1', 'sitl-2', 'sitl-3']);
  for (const e of infos.slice(0, 3)) assert.equal(e.wardInfo.wardClass, 'WARD_CLASS_MULTIROTOR');

  // sitl-1 binds the simulator and reports its position.
  await wardEvent(client, 'sitl-1', 'LINK_CONNECTED');
  const live = await wardStateOf(client, 'sitl-1', (s) => s.connected && near(s.position.latitudeDeg, SIM.lat) &&
    s.gps.fixType === 'GPS_FIX_TYPE_FIX_3D');
  assert.ok(near(live.wardState.position.longitudeDeg, SIM.lon));
  assert.ok(Math.abs(live.wardState.position.altitudeMslM - SIM.alt) < 0.5);
  assert.equal(live.wardState.gps.numSatellites, 12);
  assert.equal(live.wardState.flight.armed ?? false, false);
  assert.equal(live.wardState.flight.flightMode, 'FLIGHT_MODE_HOLD');

  // The vehicle moves; the next states follow it.
  await sim.set({ lat: 47.31, lon: 8.61 });
  await wardStateOf(client, 'sitl-1', (s) => near(s.position.latitudeDeg, 47.31) && near(s.position.longitudeDeg, 8.61));

  // Every tick carries the three wards in id order; ticks come every 200 ms.
  const from = client.envelopes.length;
  await until(client, () => client.envelopes.length - from > 3 * 12);
  const states = client.envelopes.slice(from).filter((e) => e.payload === 'wardState');
  const start = states.findIndex((e) => e.wardState.wardId === 'sitl-1');
  const ticks = [];
  for (let i = start; i + 2 < states.length; i += 3) {
    assert.deepEqual(states.slice(i, i + 3).map((e) => e.wardState.wardId), ['sitl-1', 'sitl-2', 'sitl-3']);
    ticks.push(Number(states[i].wardState.timestampMs));
  }
  const gaps = ticks.slice(1).map((tick, i) => tick - ticks[i]).sort((a, b) => a - b);
  const median = gaps[Math.floor(gaps.length / 2)];
  assert.ok(median >= 150 && median <= 260, `median gap ${median} ms of ${gaps}`);

  // The unbound seeds: all five parts present, nothing known.
  const idle = states.find((e) => e.wardState.wardId === 'sitl-2').wardState;
  assert.equal(idle.connected ?? false, false);
  assert.ok(Number.isNaN(idle.position.latitudeDeg));
  assert.equal(idle.flight.flightMode, 'FLIGHT_MODE_UNKNOWN');
  for (const part of ['position', 'velocity', 'battery', 'gps', 'flight']) assert.ok(idle[part], part);

  // A client connecting now sees sitl-1 as the vehicle it is.
  const late = await operator(t, gw);
  const info = await late.waitForPayload('wardInfo', (e) => e.wardInfo.wardId === 'sitl-1');
  assert.equal(info.wardInfo.autopilot, 'PX4');
  assert.equal(info.wardInfo.mavlinkSystemId, 1);
  assert.equal(info.wardInfo.firmwareVersion, '1.14.3 (9a6f1c3e528bd407)');

  // The seeds were persisted.
  assert.match(wardFile(gw), /^wards:\n {2}- ward_id: sitl-1\n {4}connection_url: udp:\/\/:24540\n/);
});

test('every thread of the gateway has a name, and the wards add none of their own', async (t) => {
  const ports = await Promise.all(Array.from({ length: 40 }, () => freeUdpPort()));
  const yaml = ['wards:', ...ports.flatMap((port, i) => [
    `  - ward_id: w-${i}`,
    `    connection_url: udp://127.0.0.1:${port}`,
    '    mavlink_system_id: 0',
    '    name: ""',
    '    ward_class: WARD_CLASS_MULTIROTOR',
  ])].join('\n');
  const gw = await startGateway({ files: { [WARD_FILE]: yaml } });
  t.after(() => gw.stop());
  const client = await operator(t, gw);
  await gw.waitForClients(1);
  const sim = await SimVehicle.start({ port: ports[0], sysid: 1, ...SIM });
  t.after(() => sim.stop());
  await wardReady(client, 'w-0');

  const names = readdirSync(`/proc/${gw.pid}/task`).map((task) =>
    readFileSync(`/proc/${gw.pid}/task/${task}/comm`, 'utf8').trim());
  const unnamed = names.filter((name) => name === 'veltraxon_gatew');
  t.diagnostic(`threads: ${names.sort().join(', ')}`);
  assert.equal(unnamed.length, 1, 'only the main thread keeps the program\'s name');
  assert.ok(names.length < ports.length, `${names.length} threads for ${ports.length} wards`);
});

test('arm, take off, fly an uploaded mission with its progress, then the gateway returns it home', async (t) => {
  const { client } = await gatewayWithSim(t);
  await wardReady(client);

  const armed = await command(client, 'arm-1', { arm: {} });
  assert.equal(armed.commandAck.status, 'COMMAND_STATUS_SUCCESS', armed.commandAck.message);
  assert.equal(armed.commandAck.message ?? '', '');
  const takeoff = await command(client, 'takeoff-1', { takeoff: { altitudeRelM: 5 } });
  assert.equal(takeoff.commandAck.status, 'COMMAND_STATUS_SUCCESS', takeoff.commandAck.message);
  await wardStateOf(client, 'sitl-1', (s) => s.flight.inAir && s.position.altitudeRelM > 4);

  const point = (dLat, dLon) => ({ latitudeDeg: SIM.lat + dLat, longitudeDeg: SIM.lon + dLon, altitudeRelM: 10 });
  client.send({
    missionUpload: {
      missionId: 'm-1',
      wardId: 'sitl-1',
      items: [
        { seq: 0, action: 'MISSION_ACTION_WAYPOINT', position: point(0.0001, 0) },
        { seq: 1, action: 'MISSION_ACTION_WAYPOINT', position: point(0.0001, 0.0001) },
        { seq: 2, action: 'MISSION_ACTION_RTL' },
      ],
    },
  });
  const uploaded = await client.waitForPayload('missionProgress', (e) => e.missionProgress.missionId === 'm-1');
  assert.equal(uploaded.missionProgress.totalItems, 2);
  assert.equal(uploaded.missionProgress.wardId, 'sitl-1');

  const started = await command(client, 'start-1', { startMission: {} });
  assert.equal(started.commandAck.status, 'COMMAND_STATUS_SUCCESS', started.commandAck.message);
  await wardStateOf(client, 'sitl-1', (s) => s.flight.flightMode === 'FLIGHT_MODE_MISSION');
  await client.waitForPayload('missionProgress', (e) => e.missionProgress.missionId === 'm-1' &&
    e.missionProgress.currentSeq === 1);
  await client.waitForPayload('missionProgress', (e) => e.missionProgress.missionId === 'm-1' &&
    e.missionProgress.finished, { timeoutMs: 30000 });

  // The mission's last item was RTL: the gateway sends it itself, once.
  const rtl = await client.waitForPayload('commandAck', (e) => e.commandAck.commandId.startsWith('gateway-mission-rtl-sitl-1-') &&
    e.commandAck.status === 'COMMAND_STATUS_SUCCESS');
  assert.match(rtl.commandAck.commandId, /^gateway-mission-rtl-sitl-1-\d+$/);
  await wardStateOf(client, 'sitl-1', (s) => s.flight.flightMode === 'FLIGHT_MODE_RETURN');

  // A client's own RTL works the same way.
  const home = await command(client, 'rtl-1', { rtl: {} });
  assert.equal(home.commandAck.status, 'COMMAND_STATUS_SUCCESS', home.commandAck.message);
});

test('a fleet mission reaches its ward: uploaded, started by the gateway, stopped with a return home', async (t) => {
  const { client } = await gatewayWithSim(t);
  await wardReady(client);

  client.send({ createFleet: { requestId: 'f', name: 'alpha' } });
  const fleetId = (await client.waitForPayload('fleetAck', (e) => e.fleetAck.requestId === 'f')).fleetAck.fleetId;
  client.send({ addWardToFleet: { requestId: 'a', fleetId, wardId: 'sitl-1' } });
  await client.waitForPayload('fleetAck', (e) => e.fleetAck.requestId === 'a');

  const point = (dLat) => ({ latitudeDeg: SIM.lat + dLat, longitudeDeg: SIM.lon, altitudeRelM: 10 });
  client.send({
    createFleetMission: {
      requestId: 'fm', fleetId, missionName: 'survey',
      wardPlans: [{ wardId: 'sitl-1', items: [
        { seq: 0, action: 'MISSION_ACTION_TAKEOFF', position: point(0) },
        { seq: 1, action: 'MISSION_ACTION_WAYPOINT', position: point(0.0002) },
        { seq: 2, action: 'MISSION_ACTION_WAYPOINT', position: point(0.0004) },
        { seq: 3, action: 'MISSION_ACTION_WAYPOINT', position: point(0.0006) },
      ] }],
    },
  });
  const created = await client.waitForPayload('fleetMissionAck', (e) => e.fleetMissionAck.requestId === 'fm');
  assert.equal(created.fleetMissionAck.status, 'FLEET_MISSION_ACK_STATUS_ACCEPTED', created.fleetMissionAck.message);
  const fleetMissionId = created.fleetMissionAck.fleetMissionId;

  // The upload's outcome reaches fleet management, and the gateway starts the assignment itself.
  const wardState = (e) => e.fleetMission.fleetMissionId === fleetMissionId && e.fleetMission.wardStates[0];
  await client.waitForPayload('fleetMission', (e) => wardState(e)?.status === 'WARD_MISSION_STATUS_ACTIVE');
  const start = await client.waitForPayload('commandAck', (e) =>
    e.commandAck.commandId.startsWith('gateway-fleet-mission-start-sitl-1-') && e.commandAck.status !== 'COMMAND_STATUS_ACCEPTED');
  assert.equal(start.commandAck.status, 'COMMAND_STATUS_SUCCESS', start.commandAck.message);
  await wardStateOf(client, 'sitl-1', (s) => s.flight.flightMode === 'FLIGHT_MODE_MISSION');

  // Stopping sends the ward home; its acknowledgement settles the stop.
  client.send({ stopFleetMission: { requestId: 'stop', fleetMissionId, action: 'FLEET_MISSION_STOP_ACTION_RTL' } });
  const stop = await client.waitForPayload('commandAck', (e) =>
    e.commandAck.commandId.startsWith(`fleet-mission-stop-${fleetMissionId}-sitl-1-`) && e.commandAck.status !== 'COMMAND_STATUS_ACCEPTED');
  assert.equal(stop.commandAck.status, 'COMMAND_STATUS_SUCCESS', stop.commandAck.message);
  await client.waitForPayload('fleetMission', (e) => e.fleetMission.fleetMissionId === fleetMissionId &&
    e.fleetMission.status === 'FLEET_MISSION_STATUS_STOPPED' && wardState(e)?.status === 'WARD_MISSION_STATUS_STOPPED');
  await wardStateOf(client, 'sitl-1', (s) => s.flight.flightMode === 'FLIGHT_MODE_RETURN');
});

test('a viewer is refused "read-only session" for every request kind and changes nothing', async (t) => {
  const gw = await startGateway({ files: { [WARD_FILE]: await oneWardFile('solo') } });
  t.after(() => gw.stop());
  const viewer = await operator(t, gw, { role: 'viewer' });
  const watcher = await operator(t, gw);
  await gw.waitForClients(2);
  const before = wardFile(gw);

  const requests = [
    ['command', { commandId: 'c1', wardId: 'solo', arm: {} }, 'commandAck'],
    ['missionUpload', { missionId: 'm1', wardId: 'solo' }, 'event'],
    ['addWard', { requestId: 'r1', wardId: 'new', connectionUrl: 'udp://:1' }, 'wardConfigAck'],
    ['removeWard', { requestId: 'r2', wardId: 'solo' }, 'wardConfigAck'],
    ['missionFileUpload', { wardId: 'solo', format: 'MISSION_FILE_FORMAT_QGC_PLAN', rawContent: '{}' }, 'event'],
    ['missionDownloadRequest', { wardId: 'solo' }, 'event'],
    ['createFleet', { requestId: 'r3', name: 'alpha' }, 'fleetAck'],
    ['renameFleet', { requestId: 'r4', fleetId: 'f', name: 'b' }, 'fleetAck'],
    ['deleteFleet', { requestId: 'r5', fleetId: 'f' }, 'fleetAck'],
    ['addWardToFleet', { requestId: 'r6', fleetId: 'f', wardId: 'solo' }, 'fleetAck'],
    ['removeWardFromFleet', { requestId: 'r7', fleetId: 'f', wardId: 'solo' }, 'fleetAck'],
    ['createZone', { requestId: 'r8', name: 'z' }, 'zoneAck'],
    ['updateZone', { requestId: 'r9', zoneId: 'z' }, 'zoneAck'],
    ['deleteZone', { requestId: 'r10', zoneId: 'z' }, 'zoneAck'],
    ['createFleetMission', { requestId: 'r11', fleetId: 'f' }, 'fleetMissionAck'],
    ['stopFleetMission', { requestId: 'r12', fleetMissionId: 'm' }, 'fleetMissionAck'],
    ['removeFleetMission', { requestId: 'r13', fleetMissionId: 'm' }, 'fleetMissionAck'],
    ['updateFleetMissionRoutes', { requestId: 'r14', fleetMissionId: 'm' }, 'fleetMissionAck'],
  ];
  for (const [kind, payload, answerKind] of requests) {
    const from = viewer.envelopes.length;
    viewer.send({ [kind]: payload });
    // To the viewer alone: the refusal concerns nobody else.
    const answer = await viewer.waitForPayload(answerKind, (e) => e.payload !== 'event' || e.event.code !== 'COMMAND_REJECTED', { from });
    const body = answer[answerKind];
    assert.equal(body.message, 'read-only session', kind);
    if (answerKind === 'event') {
      const code = kind === 'missionDownloadRequest' ? 'MISSION_DOWNLOAD_REJECTED' : 'MISSION_UPLOAD_REJECTED';
      assert.equal(body.code, code, kind);
      assert.equal(body.wardId, 'solo', kind);
    } else {
      assert.match(body.status, /_REJECTED$/, kind);
    }
    if (answerKind === 'commandAck') {
      await viewer.waitForPayload('event', (e) => e.event.code === 'COMMAND_REJECTED', { from });
    }
  }
  // The other client got none of the refusals: a state published after the last of them comes to it
  // with nothing before but states and the snapshot.
  await watcher.waitForPayload('wardState', () => true, { from: watcher.envelopes.length });
  assert.deepEqual(watcher.envelopes.filter((e) => !['wardState', 'wardInfo'].includes(e.payload)), []);
  // Nothing changed: the same ward file, no fleet or zone in a new client's snapshot.
  assert.equal(wardFile(gw), before);
  const fresh = await operator(t, gw);
  await fresh.waitForPayload('wardInfo', (e) => e.wardInfo.wardId === 'solo');
  await fresh.waitForPayload('wardState');
  assert.deepEqual(fresh.envelopes.filter((e) => ['fleet', 'zone', 'fleetMission'].includes(e.payload)), []);
});

test('ward changes are persisted byte-exactly and a restart restores them without seeds', async (t) => {
  const { gw, sim, client } = await gatewayWithSim(t);

  // The same system id as a seed is refused, and the file stays as it was.
  const seeded = wardFile(gw);
  client.send({ addWard: { requestId: 'dup', wardId: 'other', connectionUrl: 'udp://:1', mavlinkSystemId: 2 } });
  const dup = await client.waitForPayload('wardConfigAck', (e) => e.wardConfigAck.requestId === 'dup');
  assert.equal(dup.wardConfigAck.status, 'WARD_CONFIG_STATUS_REJECTED');
  assert.equal(dup.wardConfigAck.message, "system_id 2 already bound to ward_id 'sitl-2'");
  assert.equal(wardFile(gw), seeded);

  const port = await freeUdpPort();
  client.send({ addWard: { requestId: 'add', wardId: 'survey-2', name: 'Survey 2', wardClass: 'WARD_CLASS_FIXED_WING',
    connectionUrl: `udp://127.0.0.1:${port}`, mavlinkSystemId: 7 } });
  const added = await client.waitForPayload('wardConfigAck', (e) => e.wardConfigAck.requestId === 'add');
  assert.equal(added.wardConfigAck.status, 'WARD_CONFIG_STATUS_ACCEPTED');
  assert.equal(added.wardConfigAck.message, 'connection attempt underway');
  const addedAt = client.envelopes.indexOf(added);
  const event = client.envelopes.findIndex((e) => e.payload === 'event' && e.event.code === 'WARD_ADDED' &&
    e.event.wardId === 'survey-2');
  assert.ok(event >= 0 && event < addedAt, 'WARD_ADDED comes before the acknowledgement');

  // Removing an armed ward disarms it first.
  await wardReady(client);
  assert.equal((await command(client, 'arm', { arm: {} })).commandAck.status, 'COMMAND_STATUS_SUCCESS');
  await sim.waitForState((s) => s.armed);
  client.send({ removeWard: { requestId: 'rm', wardId: 'sitl-1' } });
  const removed = await client.waitForPayload('wardConfigAck', (e) => e.wardConfigAck.requestId === 'rm');
  assert.equal(removed.wardConfigAck.status, 'WARD_CONFIG_STATUS_ACCEPTED', removed.wardConfigAck.message);
  assert.equal(removed.wardConfigAck.message, 'ward removed');
  assert.equal((await sim.state()).armed, false);
  await gw.waitForLine("ward_id 'sitl-1' disarmed");

  const text = wardFile(gw);
  assert.equal(text, [
    'wards:',
    '  - ward_id: sitl-2',
    '    connection_url: udp://:24541',
    '    mavlink_system_id: 2',
    '    name: ""',
    '    ward_class: WARD_CLASS_MULTIROTOR',
    '  - ward_id: sitl-3',
    '    connection_url: udp://:24542',
    '    mavlink_system_id: 3',
    '    name: ""',
    '    ward_class: WARD_CLASS_MULTIROTOR',
    '  - ward_id: survey-2',
    `    connection_url: udp://127.0.0.1:${port}`,
    '    mavlink_system_id: 7',
    '    name: Survey 2',
    '    ward_class: WARD_CLASS_FIXED_WING',
    '',
  ].join('\n'));

  // Restart with that file: the same wards, no seeds, the file untouched.
  await gw.stop();
  const again = await startGateway({ files: { [WARD_FILE]: text } });
  t.after(() => again.stop());
  await again.waitForLine(`loaded 3 ward(s) from '${WARD_FILE}'`);
  const viewer = await operator(t, again, { role: 'viewer' });
  await wardStateOf(viewer, 'survey-2');
  assert.deepEqual(viewer.envelopes.filter((e) => e.payload === 'wardInfo').map((e) => e.wardInfo.wardId),
    ['sitl-2', 'sitl-3', 'survey-2']);
  assert.deepEqual(again.linesMatching("ward 'sitl-1' registered"), []);
  assert.equal(wardFile(again), text);
});

test('removing an armed ward whose vehicle does not disarm is refused and the ward stays in service', async (t) => {
  const { gw, sim, client } = await gatewayWithSim(t);
  await wardReady(client);
  assert.equal((await command(client, 'arm', { arm: {} })).commandAck.status, 'COMMAND_STATUS_SUCCESS');
  // The vehicle no longer answers the disarm.
  await sim.fault('no-ack', true, [400]);

  client.send({ removeWard: { requestId: 'rm', wardId: 'sitl-1' } });
  const refused = await client.waitForPayload('wardConfigAck', (e) => e.wardConfigAck.requestId === 'rm');
  assert.equal(refused.wardConfigAck.status, 'WARD_CONFIG_STATUS_REJECTED');
  assert.equal(refused.wardConfigAck.message, 'failed to disarm');
  await gw.waitForLine(/disarm (failed for|timed out after 5s for) ward_id 'sitl-1'/);
  assert.equal((await sim.state()).armed, true);
  assert.match(wardFile(gw), /ward_id: sitl-1/);

  // The ward takes commands again.
  await sim.fault('no-ack', false);
  const disarm = await command(client, 'disarm', { disarm: {} });
  assert.equal(disarm.commandAck.status, 'COMMAND_STATUS_SUCCESS', disarm.commandAck.message);
});

test('link: connected with a 5 Hz position rate, lost soon after the vehicle dies and not back until it returns', async (t) => {
  const { gw, sim, client, port } = await wardWithSim(t, 'link');
  // The vehicle's position stream is asked for at 5 Hz once the link is announced.
  const isRateRequest = (f) => f.command === 511 && f.param1 === 33 && f.param2 === 200000;

  const up = await wardEvent(client, 'link', 'LINK_CONNECTED');
  assert.equal(up.event.severity, 'SEVERITY_INFO');
  assert.equal(up.event.message, 'ward connected');
  await sim.waitForRx('COMMAND_LONG', isRateRequest);
  await sim.waitForState((s) => s.intervalsMs[33] === 200);
  await wardStateOf(client, 'link', (s) => s.connected && near(s.position.latitudeDeg, SIM.lat));

  // The vehicle dies: one LINK_LOST within a few seconds, the ward shown disconnected.
  const beforeLoss = client.envelopes.length;
  await sim.kill('SIGKILL');
  const lost = await wardEvent(client, 'link', 'LINK_LOST', { from: beforeLoss, timeoutMs: 10000 });
  assert.equal(lost.event.severity, 'SEVERITY_WARNING');
  assert.equal(lost.event.message, 'ward link lost, reconnecting');
  await wardStateOf(client, 'link', (s) => !s.connected, { from: beforeLoss });

  // While it is gone the gateway keeps searching and binds nothing: its first failed discovery is
  // logged (later ones at most once a minute), and over the next 40 published states (8 s, two
  // more attempts) the ward stays disconnected.
  const searching = gw.lines.length;
  const discoveryFailed = `no matching autopilot discovered on udp://127.0.0.1:${port} within 3s`;
  await gw.waitForLine(discoveryFailed, { from: searching, timeoutMs: 30000 });
  const afterFailure = client.envelopes.length;
  const statesSince = () => client.envelopes.slice(afterFailure)
    .filter((e) => e.payload === 'wardState' && e.wardState.wardId === 'link');
  await client.watch.waitUntil(() => (statesSince().length >= 40 ? true : undefined),
    { timeoutMs: 30000, what: '40 ward states' });
  assert.deepEqual(statesSince().filter((e) => e.wardState.connected), []);
  assert.deepEqual(gw.lines.slice(searching).filter((line) => line.includes('ward connected (')), []);
  assert.equal(gw.lines.slice(searching).filter((line) => line.includes(discoveryFailed)).length, 1);
  const linkEvents = client.envelopes.slice(beforeLoss)
    .filter((e) => e.payload === 'event' && e.event.code.startsWith('LINK_'))
    .map((e) => e.event.code);
  assert.deepEqual(linkEvents, ['LINK_LOST']);

  // Back on the same port: connected again, and the rate asked for again.
  const beforeReturn = client.envelopes.length;
  await sim.restart();
  await wardEvent(client, 'link', 'LINK_CONNECTED', { from: beforeReturn, timeoutMs: 30000 });
  await sim.waitForRx('COMMAND_LONG', isRateRequest);
  await wardStateOf(client, 'link', (s) => s.connected, { from: beforeReturn });
});

test('commands: each action moves the vehicle; a denied disarm in the air is REJECTED "Command Denied" with its event', async (t) => {
  // Quick climbs and descents; horizontal moves at 5 m/s leave time to stop a return halfway.
  const { sim, client } = await wardWithSim(t, 'pilot', { climbRate: 5 });
  await wardReady(client, 'pilot');
  // States published from now on.
  const state = (check) => wardStateOf(client, 'pilot', check, { from: client.envelopes.length, timeoutMs: 30000 });
  const succeeds = async (commandId, action) => {
    const ack = await command(client, commandId, { wardId: 'pilot', ...action });
    assert.equal(ack.commandAck.status, 'COMMAND_STATUS_SUCCESS', `${commandId}: ${ack.commandAck.message}`);
    return ack;
  };

  // Every command is ACCEPTED "queued" first.
  await succeeds('arm', { arm: {} });
  const queued = client.envelopes.find((e) => e.payload === 'commandAck' && e.commandAck.commandId === 'arm');
  assert.equal(queued.commandAck.status, 'COMMAND_STATUS_ACCEPTED');
  assert.equal(queued.commandAck.message, 'queued');
  await state((s) => s.flight.armed);

  await succeeds('takeoff', { takeoff: { altitudeRelM: 6 } });
  await state((s) => s.flight.inAir && s.position.altitudeRelM > 5.5 && s.flight.flightMode === 'FLIGHT_MODE_HOLD');

  const target = { latitudeDeg: SIM.lat + 0.0003, longitudeDeg: SIM.lon, altitudeRelM: 9 };
  await succeeds('goto', { goto: { target } });
  await state((s) => near(s.position.latitudeDeg, target.latitudeDeg) && near(s.position.longitudeDeg, target.longitudeDeg) &&
    Math.abs(s.position.altitudeRelM - 9) < 0.5);

  // Disarming in the air is refused by the vehicle: the library's text, then the rejection event.
  const beforeDisarm = client.envelopes.length;
  const denied = await command(client, 'disarm', { wardId: 'pilot', disarm: {} });
  assert.equal(denied.commandAck.status, 'COMMAND_STATUS_REJECTED');
  assert.equal(denied.commandAck.message, 'Command Denied');
  const event = await client.waitForPayload('event', (e) => e.event.code === 'COMMAND_REJECTED', { from: beforeDisarm });
  assert.ok(client.envelopes.indexOf(event) > client.envelopes.indexOf(denied), 'the event follows the acknowledgement');
  assert.equal(event.event.wardId, 'pilot');
  assert.equal(event.event.severity, 'SEVERITY_WARNING');
  assert.equal(event.event.message, 'Command Denied');
  assert.equal((await sim.state()).armed, true);

  // Return to launch, stopped halfway by a hold ("hold": no mission is flying), then a landing there.
  await succeeds('rtl', { rtl: {} });
  await state((s) => s.flight.flightMode === 'FLIGHT_MODE_RETURN');
  const hold = await succeeds('hold', { pauseMission: {} });
  assert.equal(hold.commandAck.message, 'hold');
  await state((s) => s.flight.flightMode === 'FLIGHT_MODE_HOLD');
  const held = await sim.state();
  assert.equal(held.inAir, true);
  assert.ok(held.position.lat > SIM.lat + 1e-5, `held at ${held.position.lat}, short of home`);

  await succeeds('land', { land: {} });
  await state((s) => s.flight.flightMode === 'FLIGHT_MODE_LAND');
  await state((s) => !s.flight.inAir && !s.flight.armed);
  const landed = await sim.state();
  assert.equal(landed.landed, 'ON_GROUND');
  assert.ok(near(landed.position.lat, held.position.lat), 'landed where it held');
});

// A QGroundControl plan with the given mission items (command, frame, params).
function qgcPlan(items) {
  return JSON.stringify({
    fileType: 'Plan',
    geoFence: { circles: [], polygons: [], version: 2 },
    groundStation: 'QGroundControl',
    mission: {
      cruiseSpeed: 15,
      firmwareType: 12,
      globalPlanAltitudeMode: 1,
      hoverSpeed: 5,
      items: items.map(([command, frame, params], i) => ({
        AMSLAltAboveTerrain: null, Altitude: params[6], AltitudeMode: 1, autoContinue: true,
        command, doJumpId: i + 1, frame, params, type: 'SimpleItem',
      })),
      plannedHomePosition: [SIM.lat, SIM.lon, SIM.alt],
      vehicleType: 2,
      version: 2,
    },
    rallyPoints: { points: [], version: 2 },
    version: 1,
  }, null, 4);
}

test('missions: a repeated mission flies every pass then returns home; imported plans are checked before upload', async (t) => {
  const { gw, sim, client } = await wardWithSim(t, 'survey', { itemIntervalMs: 300 });
  await wardReady(client, 'survey');

  const point = (dLat, dLon) => ({ latitudeDeg: SIM.lat + dLat, longitudeDeg: SIM.lon + dLon, altitudeRelM: 10 });
  client.send({
    missionUpload: {
      missionId: 'laps',
      wardId: 'survey',
      repeatCount: 2,
      items: [
        { seq: 0, action: 'MISSION_ACTION_WAYPOINT', position: point(0.0001, 0) },
        { seq: 1, action: 'MISSION_ACTION_WAYPOINT', position: point(0.0001, 0.0001) },
        { seq: 2, action: 'MISSION_ACTION_RTL' },
      ],
    },
  });
  const progress = (check, options) => client.waitForPayload('missionProgress',
    (e) => e.missionProgress.missionId === 'laps' && check(e.missionProgress), options);
  const loaded = await progress(() => true);
  assert.equal(loaded.missionProgress.totalItems, 2);
  assert.equal(loaded.missionProgress.finished ?? false, false);

  const start = await command(client, 'start', { wardId: 'survey', startMission: {} });
  assert.equal(start.commandAck.status, 'COMMAND_STATUS_SUCCESS', start.commandAck.message);
  await progress((p) => p.currentSeq === 1 && !p.finished);
  await wardStateOf(client, 'survey', (s) => s.flight.flightMode === 'FLIGHT_MODE_MISSION');
  const done = await progress((p) => p.finished, { timeoutMs: 60000 });
  assert.equal(done.missionProgress.totalItems, 2);

  // Three passes, then the gateway's own return to launch, once.
  const reached = (seq) => sim.events.filter((e) => e.event === 'mission' && e.what === 'item-reached' && e.seq === seq).length;
  assert.equal(reached(1), 3);
  const rtl = await client.waitForPayload('commandAck', (e) => e.commandAck.commandId.startsWith('gateway-mission-rtl-survey-') &&
    e.commandAck.status !== 'COMMAND_STATUS_ACCEPTED');
  assert.equal(rtl.commandAck.status, 'COMMAND_STATUS_SUCCESS', rtl.commandAck.message);
  await wardStateOf(client, 'survey', (s) => s.flight.flightMode === 'FLIGHT_MODE_RETURN');
  const home = await sim.waitForState((s) => s.landed === 'ON_GROUND' && !s.armed, { timeoutMs: 30000 });
  assert.ok(near(home.position.lat, SIM.lat) && near(home.position.lon, SIM.lon), 'back at home');
  assert.equal(reached(1), 3, 'no fourth pass');
  assert.equal(client.envelopes.filter((e) => e.payload === 'commandAck' && e.commandAck.status === 'COMMAND_STATUS_ACCEPTED' &&
    e.commandAck.commandId.startsWith('gateway-mission-rtl-')).length, 1);

  // Imported plans: a speed change is not something the gateway flies, so the whole plan is refused
  // and nothing reaches the vehicle.
  const takeoff = [22, 3, [0, 0, 0, null, SIM.lat, SIM.lon, 15]];
  const waypoint = (lat, lon) => [16, 3, [0, 0, 0, null, lat, lon, 15]];
  const rtlItem = [20, 3, [0, 0, 0, 0, 0, 0, 0]];
  const speedChange = [178, 2, [1, 8, -1, 0, 0, 0, 0]];
  const beforeImport = client.envelopes.length;
  client.send({ missionFileUpload: { wardId: 'survey', format: 'MISSION_FILE_FORMAT_QGC_PLAN',
    rawContent: qgcPlan([takeoff, waypoint(47.3002, 8.6001), speedChange, waypoint(47.3003, 8.6002), rtlItem]) } });
  const refused = await client.waitForPayload('event', (e) => e.event.code === 'MISSION_IMPORT_REJECTED', { from: beforeImport });
  assert.equal(refused.event.wardId, 'survey');
  assert.equal(refused.event.severity, 'SEVERITY_WARNING');
  assert.equal(refused.event.message, 'unsupported command 178 in imported mission at seq 2');
  await gw.waitForLine('mission file import rejected for survey: unsupported command 178 in imported mission at seq 2');

  // Without it the plan is taken: take-off and two waypoints go to the vehicle, the final RTL stays
  // with the gateway.
  client.send({ missionFileUpload: { wardId: 'survey', format: 'MISSION_FILE_FORMAT_QGC_PLAN',
    rawContent: qgcPlan([takeoff, waypoint(47.3002, 8.6001), waypoint(47.3003, 8.6002), rtlItem]) } });
  const imported = await client.waitForPayload('missionProgress', (e) => e.missionProgress.missionId.startsWith('imported-'),
    { from: beforeImport });
  assert.match(imported.missionProgress.missionId, /^imported-survey-\d+$/);
  assert.equal(imported.missionProgress.totalItems, 3);
  const stored = (await sim.state()).mission.items;
  assert.deepEqual(stored.map((item) => [item.command, item.x, item.y]),
    [[22, 473000125, 86000375], [16, 473002000, 86001000], [16, 473003000, 86002000]]);
  assert.deepEqual(client.envelopes.slice(beforeImport).filter((e) => e.payload === 'event' && e.event.code.startsWith('MISSION_'))
    .map((e) => e.event.code), ['MISSION_IMPORT_REJECTED']);
});

// ---- Under bad luck ---------------------------------------------------------------------------

// A name server on a loopback address of its own that takes every query and answers none.
async function silentNameServer(t) {
  const socket = dgram.createSocket('udp4');
  const queries = [];
  socket.on('message', (message) => queries.push(message));
  await new Promise((resolve, reject) => {
    socket.once('error', reject);
    socket.bind(53, '127.53.0.1', resolve);
  });
  t.after(() => socket.close());
  return { address: '127.53.0.1', queries };
}

// A launcher that runs the gateway in a private mount namespace whose /etc/resolv.conf names only
// the given name server; null where this machine cannot make one.
function privateResolvConf(t, nameserver) {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'veltraxon-resolv-'));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  const file = path.join(dir, 'resolv.conf');
  writeFileSync(file, `nameserver ${nameserver}\n`);
  const launcher = ['unshare', '--mount', 'sh', '-c', 'mount --bind "$0" /etc/resolv.conf && exec "$@"', file];
  try {
    execFileSync(launcher[0], [...launcher.slice(1), 'true'], { stdio: 'ignore' });
  } catch {
    return null;
  }
  return launcher;
}

// Milliseconds from sending the command to its first acknowledgement.
async function timeToFirstAck(client, commandJson) {
  const from = client.envelopes.length;
  const sent = Date.now();
  client.send({ command: commandJson });
  const ack = await client.waitForPayload('commandAck', (e) => e.commandAck.commandId === commandJson.commandId, { from });
  return { ack, ms: Date.now() - sent };
}

// Every acknowledgement of the command, in order.
function acksOf(client, commandId, from = 0) {
  return client.envelopes.slice(from).filter((e) => e.payload === 'commandAck' && e.commandAck.commandId === commandId)
    .map((e) => e.commandAck);
}

// The final acknowledgement of a command already sent.
function finalAck(client, commandId, { from = 0, timeoutMs = 30000 } = {}) {
  return client.waitForPayload('commandAck', (e) => e.commandAck.commandId === commandId &&
    e.commandAck.status !== 'COMMAND_STATUS_ACCEPTED', { from, timeoutMs });
}

test('a ward whose host name never resolves holds up no other ward, client, command or removal', async (t) => {
  let server;
  try {
    server = await silentNameServer(t);
  } catch (error) {
    t.skip(`no name server can listen here: ${error.message}`);
    return;
  }
  const launcher = privateResolvConf(t, server.address);
  if (!launcher) {
    skipUnlessCi(t, 'no private mount namespace here');
    return;
  }
  const { gw, client } = await wardWithSim(t, 'solo', {}, { launcher });
  await wardReady(client, 'solo');

  // As the desktop writes it from what the user typed.
  client.send({ addWard: { requestId: 'slow', wardId: 'slow', connectionUrl: 'udpin://slowhost.example:14550' } });
  const added = await client.waitForPayload('wardConfigAck', (e) => e.wardConfigAck.requestId === 'slow');
  assert.equal(added.wardConfigAck.status, 'WARD_CONFIG_STATUS_ACCEPTED', added.wardConfigAck.message);
  await until(client, () => server.queries.length > 0);

  // While the look-up hangs (the resolver gives up only after 10 s): the other ward is published
  // at its rate, its commands are taken at once, and a new client gets its snapshot at once.
  const from = client.envelopes.length;
  const ackTimes = [];
  for (let i = 0; i < 12; ++i) {
    const { ack, ms } = await timeToFirstAck(client, { commandId: `hold-${i}`, wardId: 'solo', pauseMission: {} });
    assert.equal(ack.commandAck.status, 'COMMAND_STATUS_ACCEPTED', ack.commandAck.message);
    ackTimes.push(ms);
    await wardStateOf(client, 'solo', () => true, { from: client.envelopes.length });
  }
  const connectedAt = Date.now();
  const late = await operator(t, gw);
  await late.waitForPayload('wardInfo', (e) => e.wardInfo.wardId === 'solo');
  const snapshotMs = Date.now() - connectedAt;
  await until(client, () => Number(client.envelopes.at(-1).wardState?.timestampMs ?? 0) > Number(
    client.envelopes.slice(from).find((e) => e.payload === 'wardState').wardState.timestampMs) + 5000);

  const stamps = client.envelopes.slice(from).filter((e) => e.payload === 'wardState' && e.wardState.wardId === 'solo')
    .map((e) => Number(e.wardState.timestampMs));
  const gaps = stamps.slice(1).map((stamp, i) => stamp - stamps[i]);
  t.diagnostic(`solo: ${stamps.length} states, largest gap ${Math.max(...gaps)} ms; ACCEPTED after at most ` +
    `${Math.max(...ackTimes)} ms; snapshot after ${snapshotMs} ms`);
  assert.ok(Math.max(...gaps) < 1000, `gaps between solo's states: ${gaps}`);
  assert.ok(Math.max(...ackTimes) < 500, `time to ACCEPTED: ${ackTimes}`);
  assert.ok(snapshotMs < 1000, `snapshot after ${snapshotMs} ms`);

  // The ward still looking its host up is removed at once.
  const removeSent = Date.now();
  client.send({ removeWard: { requestId: 'rm-slow', wardId: 'slow' } });
  const removed = await client.waitForPayload('wardConfigAck', (e) => e.wardConfigAck.requestId === 'rm-slow');
  assert.equal(removed.wardConfigAck.status, 'WARD_CONFIG_STATUS_ACCEPTED', removed.wardConfigAck.message);
  t.diagnostic(`removal acknowledged after ${Date.now() - removeSent} ms`);
  assert.ok(Date.now() - removeSent < 2000, `removal took ${Date.now() - removeSent} ms`);
});

test('a ward bound to any autopilot follows the next vehicle on its port: state, WardInfo, commands, removal checks', async (t) => {
  const second = { lat: 47.3100125, lon: 8.6200375 };
  const { sim, client, port } = await wardWithSim(t, 'any');
  await wardReady(client, 'any');
  await wardStateOf(client, 'any', (s) => near(s.position.latitudeDeg, SIM.lat));

  const beforeLoss = client.envelopes.length;
  await sim.kill('SIGKILL');
  await wardEvent(client, 'any', 'LINK_LOST', { from: beforeLoss, timeoutMs: 10000 });
  const other = await SimVehicle.start({ port, sysid: 2, ...SIM, ...second });
  t.after(() => other.stop());
  const up = await wardEvent(client, 'any', 'LINK_CONNECTED', { from: beforeLoss, timeoutMs: 30000 });
  const upAt = client.envelopes.indexOf(up);

  // Every client is told who the ward is now.
  const info = await client.waitForPayload('wardInfo', (e) => e.wardInfo.wardId === 'any', { from: beforeLoss });
  assert.equal(info.wardInfo.mavlinkSystemId, 2);
  assert.equal(info.wardInfo.autopilot, 'PX4');

  // Its state is the new vehicle's; nothing of the first one is shown live again.
  await wardStateOf(client, 'any', (s) => s.connected && near(s.position.latitudeDeg, second.lat), { from: upAt });
  const stale = client.envelopes.slice(upAt).filter((e) => e.payload === 'wardState' && e.wardState.wardId === 'any' &&
    near(e.wardState.position.latitudeDeg, SIM.lat));
  assert.deepEqual(stale, []);

  // Commands go to it, and the removal checks read it.
  const armed = await command(client, 'arm-2', { wardId: 'any', arm: {} });
  assert.equal(armed.commandAck.status, 'COMMAND_STATUS_SUCCESS', armed.commandAck.message);
  await other.waitForState((s) => s.armed);
  const climbed = await command(client, 'up-2', { wardId: 'any', takeoff: { altitudeRelM: 5 } });
  assert.equal(climbed.commandAck.status, 'COMMAND_STATUS_SUCCESS', climbed.commandAck.message);
  await wardStateOf(client, 'any', (s) => s.flight.inAir && s.flight.armed, { from: client.envelopes.length, timeoutMs: 15000 });
  client.send({ removeWard: { requestId: 'rm', wardId: 'any' } });
  const refused = await client.waitForPayload('wardConfigAck', (e) => e.wardConfigAck.requestId === 'rm');
  assert.equal(refused.wardConfigAck.status, 'WARD_CONFIG_STATUS_REJECTED');
  assert.equal(refused.wardConfigAck.message, 'ward is in the air');
});

test('a ward holds 32 waiting commands and refuses more at once; none is sent after 10 s in the queue', async (t) => {
  // The vehicle never answers an arm: each one takes the library's two seconds to fail.
  const { sim, client } = await wardWithSim(t, 'jam', { faults: [{ name: 'no-ack', commands: [400] }] });
  await wardReady(client, 'jam');
  const from = client.envelopes.length;
  client.send({ command: { commandId: 'running', wardId: 'jam', arm: {} } });
  await sim.waitForRx('COMMAND_LONG', (f) => f.command === 400);

  for (let i = 0; i < 31; ++i) client.send({ command: { commandId: `arm-${i}`, wardId: 'jam', arm: {} } });
  client.send({ command: { commandId: 'rtl', wardId: 'jam', rtl: {} } });
  client.send({ command: { commandId: 'one-too-many', wardId: 'jam', land: {} } });

  const full = await finalAck(client, 'one-too-many', { from });
  assert.equal(full.commandAck.status, 'COMMAND_STATUS_REJECTED');
  assert.equal(full.commandAck.message, 'command queue full (32 commands waiting); command not queued');
  assert.deepEqual(acksOf(client, 'one-too-many', from).map((a) => a.status), ['COMMAND_STATUS_REJECTED']);
  await client.waitForPayload('event', (e) => e.event.code === 'COMMAND_REJECTED' && e.event.wardId === 'jam' &&
    e.event.message === full.commandAck.message, { from });
  assert.deepEqual(acksOf(client, 'running', from).map((a) => a.status), ['COMMAND_STATUS_ACCEPTED'], 'refused at once');
  for (const id of [...Array.from({ length: 31 }, (_, i) => `arm-${i}`), 'rtl']) {
    assert.equal(acksOf(client, id, from)[0]?.status, 'COMMAND_STATUS_ACCEPTED', id);
  }

  // The return home waited behind five or six unanswered arms: too late to send.
  const late = await finalAck(client, 'rtl', { from, timeoutMs: 30000 });
  assert.equal(late.commandAck.status, 'COMMAND_STATUS_REJECTED');
  assert.equal(late.commandAck.message, 'command waited more than 10 s in the queue; not sent');
  assert.deepEqual(sim.received('COMMAND_LONG').filter((e) => e.fields.command === 176), [], 'no mode change reached the vehicle');
  const expired = Array.from({ length: 31 }, (_, i) => acksOf(client, `arm-${i}`, from).at(-1))
    .filter((a) => a?.message === 'command waited more than 10 s in the queue; not sent');
  assert.ok(expired.length >= 25, `${expired.length} arms expired`);
});

test('commands sent while a ward\'s link is down are refused and never reach the vehicle when it returns', async (t) => {
  const { sim, client } = await wardWithSim(t, 'gone');
  await wardReady(client, 'gone');
  const beforeLoss = client.envelopes.length;
  await sim.kill('SIGKILL');
  await wardEvent(client, 'gone', 'LINK_LOST', { from: beforeLoss, timeoutMs: 10000 });

  const sent = [['disarm-1', { disarm: {} }], ['disarm-2', { disarm: {} }], ['disarm-3', { disarm: {} }],
    ['disarm-4', { disarm: {} }], ['takeoff', { takeoff: { altitudeRelM: 5 } }]];
  const from = client.envelopes.length;
  for (const [commandId, action] of sent) client.send({ command: { commandId, wardId: 'gone', ...action } });
  for (const [commandId] of sent) {
    const ack = await finalAck(client, commandId, { from });
    assert.equal(ack.commandAck.status, 'COMMAND_STATUS_REJECTED', commandId);
    assert.equal(ack.commandAck.message, 'ward link is down; command not sent', commandId);
    assert.deepEqual(acksOf(client, commandId, from).map((a) => a.status), ['COMMAND_STATUS_REJECTED'], commandId);
  }

  // The vehicle returns: the link is announced and the position rate asked for, and none of the
  // refused commands arrives; a command sent now does.
  const beforeReturn = client.envelopes.length;
  await sim.restart();
  await wardEvent(client, 'gone', 'LINK_CONNECTED', { from: beforeReturn, timeoutMs: 30000 });
  await sim.waitForRx('COMMAND_LONG', (f) => f.command === 511);
  const armed = await command(client, 'arm-now', { wardId: 'gone', arm: {} });
  assert.equal(armed.commandAck.status, 'COMMAND_STATUS_SUCCESS', armed.commandAck.message);
  // The vehicle's own report of the arm travels apart from the gateway's acknowledgement.
  await sim.waitForRx('COMMAND_LONG', (f) => f.command === 400).catch(() => {});
  const delivered = sim.received('COMMAND_LONG').map((e) => e.fields.command).filter((c) => c === 400 || c === 22);
  assert.deepEqual(delivered, [400], 'only the arm sent after the link came back');
});

test('a mission start while an upload is on its way is refused at once; the vehicle never flies the old mission, and a return home goes at once', async (t) => {
  // A slow link: each mission item is asked for 400 ms after the one before.
  const { sim, client } = await wardWithSim(t, 'slow', { requestDelayMs: 400 });
  await wardReady(client, 'slow');
  const send = (commandId, action) => client.send({ command: { commandId, wardId: 'slow', ...action } });
  for (const [commandId, action] of [['arm', { arm: {} }], ['takeoff', { takeoff: { altitudeRelM: 5 } }]]) {
    const from = client.envelopes.length;
    send(commandId, action);
    const ack = await finalAck(client, commandId, { from });
    assert.equal(ack.commandAck.status, 'COMMAND_STATUS_SUCCESS', `${commandId}: ${ack.commandAck.message}`);
  }
  await wardStateOf(client, 'slow', (s) => s.flight.inAir && s.position.altitudeRelM > 4);

  // The vehicle holds a mission already; the new one takes about 5 s to go over.
  const point = (i) => ({ latitudeDeg: SIM.lat + 0.0001 * (i + 1), longitudeDeg: SIM.lon, altitudeRelM: 10 });
  const mission = (missionId, count) => ({ missionUpload: { missionId, wardId: 'slow',
    items: Array.from({ length: count }, (_, i) => ({ seq: i, action: 'MISSION_ACTION_WAYPOINT', position: point(i) })) } });
  client.send(mission('old', 2));
  await client.waitForPayload('missionProgress', (e) => e.missionProgress.missionId === 'old', { timeoutMs: 20000 });
  const uploading = sim.mark();
  client.send(mission('new', 12));
  // Well into the transfer: the vehicle has taken two of its items.
  await sim.waitForRx('MISSION_ITEM_INT', (f) => f.seq === 1, { since: uploading });

  const from = client.envelopes.length;
  send('start-early', { startMission: {} });
  const refused = await finalAck(client, 'start-early', { from, timeoutMs: 2000 });
  assert.equal(refused.commandAck.status, 'COMMAND_STATUS_REJECTED');
  assert.equal(refused.commandAck.message, 'a mission upload or download is queued or running for this ward; start the mission once it has finished');
  assert.deepEqual(acksOf(client, 'start-early', from).map((a) => a.status), ['COMMAND_STATUS_REJECTED'], 'refused at once');

  // A return home is not held behind anything.
  const rtlSent = Date.now();
  send('rtl-meanwhile', { rtl: {} });
  const home = await finalAck(client, 'rtl-meanwhile', { from, timeoutMs: 3000 });
  assert.equal(home.commandAck.status, 'COMMAND_STATUS_SUCCESS', home.commandAck.message);
  t.diagnostic(`rtl acknowledged after ${Date.now() - rtlSent} ms`);

  // The new mission is stored in full, and the vehicle was never switched into mission mode.
  await client.waitForPayload('missionProgress', (e) => e.missionProgress.missionId === 'new', { timeoutMs: 30000 });
  const modeChanges = sim.received('COMMAND_LONG').filter((e) => e.fields.command === 176);
  assert.ok(modeChanges.every((e) => !(e.fields.param2 === 4 && e.fields.param3 === 4)), 'no switch to AUTO.MISSION');
  assert.equal((await sim.state()).mission.total, 12);
});

test('out of descriptors, a new ward is REJECTED with the limit and not stored; the wards, the ward file and new clients go on', async (t) => {
  const LIMIT = 96;
  const { gw, client } = await wardWithSim(t, 'solo', {}, { launcher: ['prlimit', `--nofile=${LIMIT}:${LIMIT}`] });
  await wardReady(client, 'solo');

  // Wards until one is refused: each holds a socket, and an eighth of the limit stays for the rest.
  let refused;
  const added = [];
  for (let i = 0; !refused && i < LIMIT; i += 1) {
    const requestId = `add-${i}`;
    client.send({ addWard: { requestId, wardId: `more-${i}`, connectionUrl: `udp://127.0.0.1:${await freeUdpPort()}` } });
    const ack = await client.waitForPayload('wardConfigAck', (e) => e.wardConfigAck.requestId === requestId);
    if (ack.wardConfigAck.status === 'WARD_CONFIG_STATUS_ACCEPTED') added.push(`more-${i}`);
    else refused = ack.wardConfigAck;
  }
  assert.ok(refused, `no refusal after ${added.length} wards`);
  assert.equal(refused.message, `too many open files (limit ${LIMIT})`);
  assert.ok(added.length > 10, `only ${added.length} wards fitted`);
  assert.ok(!wardFile(gw).includes(`ward_id: ${refused.wardId}\n`), 'the refused ward is not stored');
  await gw.waitForLine(`ward manager refused a ward: too many open files (limit ${LIMIT})`);

  // What was there goes on: the ward flies, a new client gets every stored ward, a removal saves.
  const armed = await command(client, 'arm-full', { wardId: 'solo', arm: {} });
  assert.equal(armed.commandAck.status, 'COMMAND_STATUS_SUCCESS', armed.commandAck.message);
  const late = await operator(t, gw);
  await late.waitForPayload('wardInfo', (e) => e.wardInfo.wardId === added.at(-1));
  client.send({ removeWard: { requestId: 'rm-full', wardId: added[0] } });
  const removed = await client.waitForPayload('wardConfigAck', (e) => e.wardConfigAck.requestId === 'rm-full');
  assert.equal(removed.wardConfigAck.status, 'WARD_CONFIG_STATUS_ACCEPTED', removed.wardConfigAck.message);
  assert.ok(!wardFile(gw).includes(`ward_id: ${added[0]}\n`));
});

test('a ward holds 4 waiting mission requests and refuses more at once', async (t) => {
  const { sim, client } = await wardWithSim(t, 'deaf', { faults: ['mission-silent'] });
  await wardReady(client, 'deaf');
  const point = (dLat) => ({ latitudeDeg: SIM.lat + dLat, longitudeDeg: SIM.lon, altitudeRelM: 10 });
  const upload = (missionId) => client.send({ missionUpload: { missionId, wardId: 'deaf',
    items: [{ seq: 0, action: 'MISSION_ACTION_WAYPOINT', position: point(0.0001) }] } });

  const from = client.envelopes.length;
  upload('m-running');
  await sim.waitForRx('MISSION_COUNT');
  for (let i = 0; i < 3; ++i) upload(`m-${i}`);
  client.send({ missionDownloadRequest: { wardId: 'deaf' } });
  upload('m-refused');
  client.send({ missionDownloadRequest: { wardId: 'deaf' } });

  const refusals = (code) => client.envelopes.slice(from).filter((e) => e.payload === 'event' && e.event.code === code &&
    e.event.message === 'mission queue full (4 requests waiting); request not queued');
  await until(client, () => refusals('MISSION_UPLOAD_REJECTED').length === 1 && refusals('MISSION_DOWNLOAD_REJECTED').length === 1);
  assert.equal(refusals('MISSION_UPLOAD_REJECTED')[0].event.wardId, 'deaf');
  // At once: the running upload has not even timed out yet.
  assert.deepEqual(client.envelopes.slice(from).filter((e) => e.payload === 'event' && e.event.message !==
    'mission queue full (4 requests waiting); request not queued').map((e) => e.event.code), []);
});

test('a mission repeat the vehicle refuses ends the mission as finished, with its event and the owed return home', async (t) => {
  // The vehicle refuses setting a finished mission back to its start, which a repeat needs.
  const { sim, client } = await wardWithSim(t, 'lap', { itemIntervalMs: 300, faults: [{ name: 'deny', commands: [224] }] });
  await wardReady(client, 'lap');
  const point = (dLat, dLon) => ({ latitudeDeg: SIM.lat + dLat, longitudeDeg: SIM.lon + dLon, altitudeRelM: 10 });
  client.send({ missionUpload: { missionId: 'twice', wardId: 'lap', repeatCount: 1, items: [
    { seq: 0, action: 'MISSION_ACTION_WAYPOINT', position: point(0.0001, 0) },
    { seq: 1, action: 'MISSION_ACTION_WAYPOINT', position: point(0.0001, 0.0001) },
    { seq: 2, action: 'MISSION_ACTION_RTL' },
  ] } });
  await client.waitForPayload('missionProgress', (e) => e.missionProgress.missionId === 'twice');
  const from = client.envelopes.length;
  const start = await command(client, 'start', { wardId: 'lap', startMission: {} });
  assert.equal(start.commandAck.status, 'COMMAND_STATUS_SUCCESS', start.commandAck.message);

  const refused = await client.waitForPayload('event', (e) => e.event.wardId === 'lap' && e.event.code === 'COMMAND_REJECTED',
    { from, timeoutMs: 30000 });
  assert.equal(refused.event.message, 'mission re-trigger failed: Denied');
  assert.equal(refused.event.severity, 'SEVERITY_WARNING');
  const done = await client.waitForPayload('missionProgress', (e) => e.missionProgress.missionId === 'twice' &&
    e.missionProgress.finished, { from });
  assert.equal(done.missionProgress.currentSeq, 2);
  const rtl = await client.waitForPayload('commandAck', (e) => e.commandAck.commandId.startsWith('gateway-mission-rtl-lap-') &&
    e.commandAck.status !== 'COMMAND_STATUS_ACCEPTED', { from });
  assert.equal(rtl.commandAck.status, 'COMMAND_STATUS_SUCCESS', rtl.commandAck.message);
  await sim.waitForState((s) => s.mode === 'AUTO.RTL', { timeoutMs: 15000 });
});

test('a return home the vehicle denies leaves its mission running to a finish', async (t) => {
  const { sim, client } = await wardWithSim(t, 'stubborn', { itemIntervalMs: 700 });
  await wardReady(client, 'stubborn');
  const point = (dLat) => ({ latitudeDeg: SIM.lat + dLat, longitudeDeg: SIM.lon, altitudeRelM: 10 });
  client.send({ missionUpload: { missionId: 'line', wardId: 'stubborn', items: [0.0001, 0.0002, 0.0003, 0.0004]
    .map((dLat, seq) => ({ seq, action: 'MISSION_ACTION_WAYPOINT', position: point(dLat) })) } });
  await client.waitForPayload('missionProgress', (e) => e.missionProgress.missionId === 'line');
  const start = await command(client, 'start', { wardId: 'stubborn', startMission: {} });
  assert.equal(start.commandAck.status, 'COMMAND_STATUS_SUCCESS', start.commandAck.message);
  await client.waitForPayload('missionProgress', (e) => e.missionProgress.missionId === 'line' && e.missionProgress.currentSeq >= 1);

  // Mode changes are denied from now on: the return home is refused and the vehicle flies on.
  await sim.fault('deny', true, [176]);
  const denied = await command(client, 'home', { wardId: 'stubborn', rtl: {} });
  assert.equal(denied.commandAck.status, 'COMMAND_STATUS_REJECTED');
  assert.equal(denied.commandAck.message, 'Command Denied');
  const done = await client.waitForPayload('missionProgress', (e) => e.missionProgress.missionId === 'line' &&
    e.missionProgress.finished, { timeoutMs: 30000 });
  assert.equal(done.missionProgress.currentSeq, 4);
});

test('a ground station on the port of a ward that takes any autopilot is not its vehicle; the vehicle that comes later is', async (t) => {
  const port = await freeUdpPort();
  const gw = await startGateway({ files: { [WARD_FILE]: wardFileFor('any', port) } });
  t.after(() => gw.stop());
  const client = await operator(t, gw);

  // Another operator's ground station, as a router forwards it: system 255, component 1, type GCS.
  const station = await Gcs.listen(0, '127.0.0.1', { sysid: 255, compid: 1 });
  t.after(() => station.close());
  station.connect(port);
  const beat = () => station.send(minimal.Heartbeat, { type: minimal.MavType.GCS,
    autopilot: minimal.MavAutopilot.INVALID, systemStatus: minimal.MavState.ACTIVE, mavlinkVersion: 3 });
  beat();
  const beating = setInterval(beat, 500);
  t.after(() => clearInterval(beating));
  await gw.waitForLine(`[warning] no matching autopilot discovered on udp://127.0.0.1:${port} within 3s; ` +
    'waiting for any autopilot, heard on this link: system 255 (ground station)', { timeoutMs: 15000 });
  assert.deepEqual(gw.linesMatching('ward connected ('), []);

  const sim = await SimVehicle.start({ port, sysid: 7, ...SIM });
  t.after(() => sim.stop());
  await wardEvent(client, 'any', 'LINK_CONNECTED', { timeoutMs: 30000 });
  await gw.waitForLine(`connected to udp://127.0.0.1:${port} (system_id=7)`);
  // A client that comes now is told the ward is system 7.
  const late = await operator(t, gw);
  const info = await late.waitForPayload('wardInfo', (e) => e.wardInfo.wardId === 'any');
  assert.equal(info.wardInfo.mavlinkSystemId, 7);
  assert.equal(info.wardInfo.autopilot, 'PX4');
  await wardStateOf(client, 'any', (s) => s.connected && near(s.position.latitudeDeg, SIM.lat));
});

test('a vehicle that reads and writes only MAVLink 1 takes the rate, an arm and a mission upload', async (t) => {
  const { gw, sim, client } = await wardWithSim(t, 'old', { mavlink1: true });
  await wardReady(client, 'old');
  await gw.waitForLine('telemetry rate set successfully');

  const armed = await command(client, 'arm-old', { wardId: 'old', arm: {} });
  assert.equal(armed.commandAck.status, 'COMMAND_STATUS_SUCCESS', armed.commandAck.message);
  await sim.waitForState((s) => s.armed);

  const point = (dLat) => ({ latitudeDeg: SIM.lat + dLat, longitudeDeg: SIM.lon, altitudeRelM: 10 });
  client.send({ missionUpload: { missionId: 'm-old', wardId: 'old', items: [
    { seq: 0, action: 'MISSION_ACTION_WAYPOINT', position: point(0.0001) },
    { seq: 1, action: 'MISSION_ACTION_WAYPOINT', position: point(0.0002) },
  ] } });
  const uploaded = await client.waitForPayload('missionProgress', (e) => e.missionProgress.missionId === 'm-old');
  assert.equal(uploaded.missionProgress.totalItems, 2);
  await sim.waitFor((e) => e.event === 'mission' && e.what === 'uploaded');

  // Nothing was sent to it that it could not read.
  assert.deepEqual(sim.events.filter((e) => e.event === 'dropped'), []);
  assert.deepEqual(gw.linesMatching('setting rate failed'), []);
});

test('the log says what a waiting ward hears on its link, and why its port cannot be opened', async (t) => {
  // Two wards on one port, waiting for systems 2 and 3, and a vehicle started without its system id.
  const port = await freeUdpPort();
  const url = `udp://127.0.0.1:${port}`;
  const ward = (id, systemId) => [`  - ward_id: ${id}`, `    connection_url: ${url}`, `    mavlink_system_id: ${systemId}`];
  const sim = await SimVehicle.start({ port, sysid: 1, ...SIM });
  t.after(() => sim.stop());
  const gw = await startGateway({ files: { [WARD_FILE]: ['wards:', ...ward('two', 2), ...ward('three', 3)].join('\n') } });
  t.after(() => gw.stop());

  await gw.waitForLine(`[error] failed to add connection ${url}: result=3 (the port is in use by another ward or process, ` +
    'or cannot be bound at that address)');
  await gw.waitForLine(new RegExp(`\\[warning\\] no matching autopilot discovered on ${url.replaceAll('.', '\\.')} within 3s; ` +
    'waiting for the autopilot of system [23], heard on this link: system 1 \\(autopilot\\)$'), { timeoutMs: 15000 });
});
