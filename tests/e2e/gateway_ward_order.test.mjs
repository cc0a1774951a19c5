// A ward added on a port where a vehicle is already talking comes up at once: its link event, its
// vehicle's WardInfo and its first WardState race the WARD_ADDED that announces it. Every client
// must still hear of a ward first through its WARD_ADDED (or its connect snapshot), and of nothing
// about it after its WARD_REMOVED.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { connectClient } from './lib/client.mjs';
import { startGateway } from './lib/gateway.mjs';
import { SimVehicle, freeUdpPort } from '../sim/harness.mjs';

const WARD_FILE = 'gateway/config/fleet_state.yaml';
// Two sets of vehicles, taken in turns: a port just let go of is not taken again at once.
const VEHICLES = 8;
const ROUNDS = 8;

// The ward an envelope is about, and what it says of it.
function aboutWard(e) {
  switch (e.payload) {
    case 'event': return { wardId: e.event.wardId, what: e.event.code };
    case 'wardInfo': return { wardId: e.wardInfo.wardId, what: 'wardInfo' };
    case 'wardState': return { wardId: e.wardState.wardId, what: 'wardState' };
    case 'missionProgress': return { wardId: e.missionProgress.wardId, what: 'missionProgress' };
    default: return null;
  }
}

// What a client heard of each ward, in order; the first fault found, if any. A client that
// connected meanwhile may have met the ward in its snapshot (a WardInfo), and may be told of the
// removal of a ward its snapshot no longer held.
function faultIn(envelopes, { snapshot }) {
  const heard = new Map(); // wardId -> 'known' | 'gone'
  for (const [i, e] of envelopes.entries()) {
    const about = aboutWard(e);
    if (!about || !about.wardId) continue;
    const { wardId, what } = about;
    const state = heard.get(wardId);
    const where = `envelope ${i}: ${what} for '${wardId}'`;
    if (state === 'gone') return `${where} after its WARD_REMOVED`;
    if (what === 'WARD_ADDED') {
      if (state === 'known') return `${where}, which the client already knew`;
      heard.set(wardId, 'known');
    } else if (what === 'WARD_REMOVED') {
      if (state !== 'known' && !snapshot) return `${where} before its WARD_ADDED`;
      heard.set(wardId, 'gone');
    } else if (state !== 'known') {
      if (!(snapshot && what === 'wardInfo')) return `${where} before its WARD_ADDED`;
      heard.set(wardId, 'known');
    }
  }
  return null;
}

test('everything about a ward reaches every client after its WARD_ADDED and nothing after its WARD_REMOVED', async (t) => {
  const gw = await startGateway({ files: { [WARD_FILE]: 'wards:\n  []\n' } });
  t.after(() => gw.stop());
  const ports = [];
  for (let i = 0; i < VEHICLES; i += 1) {
    const port = await freeUdpPort();
    ports.push(port);
    const sim = await SimVehicle.start({ port, sysid: i + 1 });
    t.after(() => sim.stop());
  }
  const operator = await connectClient(gw.url());
  t.after(() => operator.close());
  await gw.waitForClients(1);
  // A ward without a vehicle, published at every tick: its states mark the ticks.
  operator.send({ addWard: { requestId: 'anchor', wardId: 'anchor', connectionUrl: `udp://127.0.0.1:${await freeUdpPort()}` } });
  await operator.waitForPayload('wardState', (e) => e.wardState.wardId === 'anchor');

  const latecomers = [];
  for (let round = 0; round < ROUNDS; round += 1) {
    const from = operator.envelopes.length;
    const used = ports.filter((_, i) => i % 2 === round % 2);
    const ids = used.map((_, i) => `w${round}-${i}`);
    used.forEach((port, i) => operator.send({
      addWard: { requestId: `add-${ids[i]}`, wardId: ids[i], connectionUrl: `udp://127.0.0.1:${port}` },
    }));
    // Connects while the wards come up; kept to the end.
    const latecomer = await connectClient(gw.url());
    latecomers.push(latecomer);
    t.after(() => latecomer.close());
    for (const id of ids) {
      await operator.waitForPayload('wardState', (e) => e.wardState.wardId === id && e.wardState.connected, { from });
    }
    ids.forEach((id) => operator.send({ removeWard: { requestId: `remove-${id}`, wardId: id } }));
    for (const id of ids) {
      const ack = await operator.waitForPayload('wardConfigAck', (e) => e.wardConfigAck.requestId === `remove-${id}`, { from });
      assert.equal(ack.wardConfigAck.status, 'WARD_CONFIG_STATUS_ACCEPTED', ack.wardConfigAck.message);
    }
  }
  // Two ticks after the last removal every client has whatever was published of the wards removed.
  const lastRemoval = `remove-w${ROUNDS - 1}-${VEHICLES / 2 - 1}`;
  for (const client of [operator, ...latecomers]) {
    const removed = await client.waitForPayload('wardConfigAck', (e) => e.wardConfigAck.requestId === lastRemoval);
    const after = client.envelopes.indexOf(removed) + 1;
    const tick = await client.waitForPayload('wardState', (e) => e.wardState.wardId === 'anchor', { from: after });
    await client.waitForPayload('wardState', (e) => e.wardState.wardId === 'anchor', { from: client.envelopes.indexOf(tick) + 1 });
  }

  assert.equal(faultIn(operator.envelopes, { snapshot: false }), null, 'the operator');
  for (const [round, latecomer] of latecomers.entries()) {
    assert.equal(faultIn(latecomer.envelopes, { snapshot: true }), null, `the client that connected in round ${round}`);
  }
  const linked = new Set(operator.envelopes.filter((e) => e.payload === 'event' && e.event.code === 'LINK_CONNECTED')
    .map((e) => e.event.wardId));
  assert.equal(linked.size, ROUNDS * (VEHICLES / 2), 'every ward came up');
});
