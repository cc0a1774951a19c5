// What clients are told is what the gateway did: six clients racing to add and remove one ward
// id are told of every change in the order the gateway made it, and nothing they were told
// ACCEPTED vanishes unannounced; a removal answers the transfers and commands it ends; numbers no
// vehicle can fly are refused, naming the field, and never reach the vehicle.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { connectClient } from './lib/client.mjs';
import { startGateway } from './lib/gateway.mjs';
import { SimVehicle, freeUdpPort } from '../sim/harness.mjs';

const WARD_FILE = 'gateway/config/fleet_state.yaml';
const SIM = { lat: 47.3000125, lon: 8.6000375, alt: 500 };

function wardFileFor(wardId, port) {
  return ['wards:', `  - ward_id: ${wardId}`, `    connection_url: udp://127.0.0.1:${port}`,
    '    mavlink_system_id: 0', '    name: ""', '    ward_class: WARD_CLASS_MULTIROTOR', ''].join('\n');
}

async function client(t, gw) {
  const c = await connectClient(gw.url());
  t.after(() => c.close());
  return c;
}

// A gateway whose one ward listens for the simulated vehicle (started with simOptions), an operator
// taken in before anything happened, and the ward's link up.
async function wardWithSim(t, wardId, simOptions = {}) {
  const port = await freeUdpPort();
  const gw = await startGateway({ files: { [WARD_FILE]: wardFileFor(wardId, port) } });
  t.after(() => gw.stop());
  const operator = await client(t, gw);
  await gw.waitForClients(1);
  const sim = await SimVehicle.start({ port, sysid: 1, ...SIM, ...simOptions });
  t.after(() => sim.stop());
  await operator.waitForPayload('wardState', (e) => e.wardState.wardId === wardId && e.wardState.connected
    && Number.isFinite(e.wardState.position?.latitudeDeg));
  return { gw, sim, operator };
}

const sleep = (ms) => new Promise((resolve) => { setTimeout(resolve, ms); });

test('600 rounds of six clients racing to add and remove one ward: every client is told what the registry did, in its order', async (t) => {
  const gw = await startGateway({ files: { [WARD_FILE]: 'wards:\n  []\n' } });
  t.after(() => gw.stop());
  const observer = await client(t, gw);
  const racers = [];
  for (let i = 0; i < 6; i += 1) racers.push(await client(t, gw));
  await gw.waitForClients(7);
  // A fleet ends the snapshot's WardInfo: a fresh client has them all once its `fleet` arrives.
  observer.send({ createFleet: { requestId: 'fleet', name: 'marker' } });
  await observer.waitForPayload('fleetAck', (e) => e.fleetAck.requestId === 'fleet');

  const url = `udp://127.0.0.1:${await freeUdpPort()}`;
  const documented = new Set(["ward_id 'ro-0' already registered", 'unknown ward_id: ro-0', 'ward is mid-transition']);
  // The observer's belief, from events and from acceptances apart; each must alternate.
  let byEvents = false;
  let byAcks = false;
  let seen = 0;
  const acceptances = new Set();
  const followObserver = () => {
    for (; seen < observer.envelopes.length; seen += 1) {
      const e = observer.envelopes[seen];
      if (e.payload === 'event' && e.event.wardId === 'ro-0') {
        const added = e.event.code === 'WARD_ADDED';
        assert.equal(added, !byEvents, `${e.event.code} while the observer believed the ward ${byEvents ? 'there' : 'gone'}`);
        byEvents = added;
      } else if (e.payload === 'wardConfigAck') {
        assert.equal(e.wardConfigAck.status, 'WARD_CONFIG_STATUS_ACCEPTED', 'a refusal reached another client');
        const added = e.wardConfigAck.message === 'connection attempt underway';
        assert.equal(added, !byAcks, `acceptance "${e.wardConfigAck.message}" out of alternation`);
        assert.equal(added, byEvents, 'an acceptance before its event');
        byAcks = added;
        acceptances.add(e.wardConfigAck.requestId);
      }
    }
  };

  let accepted = 0;
  for (let round = 0; round < 600; round += 1) {
    const answers = await Promise.all(racers.map(async (racer, i) => {
      await sleep(Math.floor(Math.random() * 11));
      const requestId = `r${round}-${i}`;
      const from = racer.envelopes.length;
      racer.send(i % 2 === 0
        ? { addWard: { requestId, wardId: 'ro-0', connectionUrl: url } }
        : { removeWard: { requestId, wardId: 'ro-0' } });
      return (await racer.waitForPayload('wardConfigAck', (e) => e.wardConfigAck.requestId === requestId, { from })).wardConfigAck;
    }));
    const acceptedNow = answers.filter((a) => a.status === 'WARD_CONFIG_STATUS_ACCEPTED').map((a) => a.requestId);
    for (const refused of answers.filter((a) => a.status !== 'WARD_CONFIG_STATUS_ACCEPTED')) {
      assert.ok(documented.has(refused.message), `round ${round}: undocumented refusal "${refused.message}"`);
    }
    accepted += acceptedNow.length;
    // Every acceptance is broadcast: once the observer has them all, it has the round's events too.
    await observer.watch.waitUntil(() => {
      followObserver();
      return acceptedNow.every((id) => acceptances.has(id)) || undefined;
    }, { what: `the acceptances of round ${round}` });

    const fresh = await connectClient(gw.url());
    const marker = await fresh.waitForPayload('fleet');
    const present = fresh.envelopes.slice(0, fresh.envelopes.indexOf(marker))
      .some((e) => e.payload === 'wardInfo' && e.wardInfo.wardId === 'ro-0');
    await fresh.close();
    assert.equal(byEvents, present, `round ${round}: the observer believes the ward ${byEvents ? 'there' : 'gone'}, the snapshot says otherwise`);
    assert.equal(byAcks, present, `round ${round}: the acceptances say otherwise than the snapshot`);
  }
  assert.ok(accepted >= 600, `only ${accepted} requests accepted in 600 rounds`);
  assert.deepEqual(gw.linesMatching('failed to start'), []);
});

const plan = (items) => JSON.stringify({
  fileType: 'Plan', version: 1, groundStation: 'QGroundControl',
  mission: {
    version: 2, firmwareType: 12, vehicleType: 2, cruiseSpeed: 5, hoverSpeed: 5, plannedHomePosition: [SIM.lat, SIM.lon, 500],
    items: items.map((params, i) => ({ type: 'SimpleItem', autoContinue: true, command: 16, doJumpId: i + 1, frame: 3, params })),
  },
  geoFence: { circles: [], polygons: [], version: 2 }, rallyPoints: { points: [], version: 2 },
});

function missionOf(missionId, count) {
  const items = [];
  for (let i = 0; i < count; i += 1) {
    items.push({ action: 'MISSION_ACTION_WAYPOINT', position: { latitudeDeg: SIM.lat + 0.0001 * i, longitudeDeg: SIM.lon, altitudeRelM: 10 } });
  }
  return { missionId, wardId: 'gone', items };
}

for (const vehicle of [
  { what: 'a vehicle that never asks for items', options: { faults: ['mission-silent'] } },
  { what: 'a slow vehicle, 300 ms per item of 30', options: { requestDelayMs: 300 } },
]) {
  test(`a removal during an upload, a download and an import answers each within 1 s, with ${vehicle.what}`, async (t) => {
    const { gw, sim, operator } = await wardWithSim(t, 'gone', vehicle.options);
    const from = operator.envelopes.length;
    const simFrom = sim.mark();
    operator.send({ missionUpload: missionOf('m-upload', 30) });
    operator.send({ missionDownloadRequest: { wardId: 'gone' } });
    operator.send({ missionFileUpload: { wardId: 'gone', format: 'MISSION_FILE_FORMAT_QGC_PLAN',
      rawContent: plan([[0, 0, 0, 0, SIM.lat, SIM.lon, 10], [0, 0, 0, 0, SIM.lat + 0.0002, SIM.lon, 10]]) } });
    await sim.waitForRx('MISSION_COUNT', () => true);
    if (vehicle.options.requestDelayMs) await sim.waitForRx('MISSION_ITEM_INT', (f) => f.seq >= 1);

    const removedAt = Date.now();
    operator.send({ removeWard: { requestId: 'remove', wardId: 'gone' } });
    const removal = await operator.waitForPayload('wardConfigAck', (e) => e.wardConfigAck.requestId === 'remove', { from });
    assert.equal(removal.wardConfigAck.status, 'WARD_CONFIG_STATUS_ACCEPTED', removal.wardConfigAck.message);
    const refusal = (code, n) => operator.watch.waitUntil(() => {
      const found = operator.envelopes.slice(from).filter((e) => e.payload === 'event' && e.event.code === code && e.event.wardId === 'gone');
      return found.length >= n ? found : undefined;
    }, { timeoutMs: 5000, what: `${n} ${code}` });
    const uploads = await refusal('MISSION_UPLOAD_REJECTED', 2);
    const downloads = await refusal('MISSION_DOWNLOAD_REJECTED', 1);
    assert.ok(Date.now() - removedAt < 1000, `answered ${Date.now() - removedAt} ms after the removal`);
    for (const e of [...uploads, ...downloads]) assert.equal(e.event.message, 'ward removed');
    assert.equal(uploads.length + downloads.length, 3, 'each transfer answered once');

    // The vehicle is told the upload under way is over, not left to time out on its own.
    assert.ok(await sim.waitForRx('MISSION_ACK', (f) => f.type === 15, { since: simFrom }));
    assert.equal(gw.exit, null);
  });
}

test('a removal ends the commands still queued with "ward removed"', async (t) => {
  const { sim, operator } = await wardWithSim(t, 'gone', { faults: [{ name: 'no-ack', commands: [400] }] });
  const from = operator.envelopes.length;
  operator.send({ command: { commandId: 'arm', wardId: 'gone', arm: {} } });
  await sim.waitForRx('COMMAND_LONG', (f) => f.command === 400);
  operator.send({ command: { commandId: 'hold', wardId: 'gone', pauseMission: {} } });
  await operator.waitForPayload('commandAck', (e) => e.commandAck.commandId === 'hold', { from });
  operator.send({ removeWard: { requestId: 'remove', wardId: 'gone' } });
  const removal = await operator.waitForPayload('wardConfigAck', (e) => e.wardConfigAck.requestId === 'remove', { from });
  assert.equal(removal.wardConfigAck.status, 'WARD_CONFIG_STATUS_ACCEPTED');
  for (const id of ['arm', 'hold']) {
    const final = await operator.waitForPayload('commandAck',
      (e) => e.commandAck.commandId === id && e.commandAck.status !== 'COMMAND_STATUS_ACCEPTED', { from });
    assert.equal(final.commandAck.status, 'COMMAND_STATUS_REJECTED', id);
    assert.equal(final.commandAck.message, 'ward removed', id);
  }
  assert.deepEqual(sim.received('COMMAND_LONG').filter((m) => m.fields.command === 176), [], 'the queued hold never reached the vehicle');
});

test('commands with a number no vehicle can fly are REJECTED naming the field, and nothing reaches the vehicle', async (t) => {
  const { sim, operator } = await wardWithSim(t, 'w');
  const cases = [
    { goto: { target: { latitudeDeg: SIM.lat, longitudeDeg: SIM.lon, altitudeMslM: Infinity } } },
    { goto: { target: { latitudeDeg: SIM.lat, longitudeDeg: SIM.lon, altitudeMslM: 520 }, speedMS: Infinity } },
    { takeoff: { altitudeRelM: Infinity } },
    { goto: { target: { latitudeDeg: SIM.lat, longitudeDeg: SIM.lon, altitudeMslM: NaN, altitudeRelM: Infinity } } },
  ];
  const messages = ['altitude_msl_m is not a finite number', 'speed_m_s is not a finite number',
    'altitude_rel_m is not a finite number', 'altitude_msl_m is not a finite number'];
  const simFrom = sim.mark();
  for (const [i, action] of cases.entries()) {
    const from = operator.envelopes.length;
    operator.send({ command: { commandId: `c${i}`, wardId: 'w', ...action } });
    const ack = await operator.waitForPayload('commandAck', (e) => e.commandAck.commandId === `c${i}`, { from });
    assert.equal(ack.commandAck.status, 'COMMAND_STATUS_REJECTED', `c${i}`);
    assert.equal(ack.commandAck.message, messages[i]);
    const event = await operator.waitForPayload('event', (e) => e.event.code === 'COMMAND_REJECTED', { from });
    assert.equal(event.event.message, messages[i]);
    assert.ok(!operator.envelopes.slice(from).some((e) => e.payload === 'commandAck' && e.commandAck.status !== 'COMMAND_STATUS_REJECTED'));
  }
  // A command sent behind them arrives, so whatever they might have sent would have arrived too.
  operator.send({ command: { commandId: 'after', wardId: 'w', arm: {} } });
  await operator.waitForPayload('commandAck', (e) => e.commandAck.commandId === 'after' && e.commandAck.status === 'COMMAND_STATUS_SUCCESS');
  const sent = sim.events.slice(simFrom).filter((e) => e.event === 'rx' && (
    ['PARAM_SET'].includes(e.msg) || ([22, 178, 192].includes(e.fields?.command))));
  assert.deepEqual(sent, []);
});
