// The client protocol as an independent client sees it: protobufjs loads the schema files at run
// time and must agree with the gateway's generated code on the bytes of real frames.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import protobuf from 'protobufjs';

const schemaDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../proto');

function loadSchema() {
  const root = new protobuf.Root();
  root.resolvePath = (_origin, target) => path.join(schemaDir, target);
  root.loadSync(['veltraxon/v1/envelope.proto', 'herald/v0/herald.proto']);
  return root;
}

const root = loadSchema();
const Envelope = root.lookupType('veltraxon.v1.Envelope');

const hex = (bytes) => Buffer.from(bytes).toString('hex');
const fromHex = (text) => Buffer.from(text.replace(/ /g, ''), 'hex');
const toObject = (message) =>
  Envelope.toObject(message, { longs: String, enums: String, oneofs: true });

test('golden frames decode the same way in protobufjs', () => {
  const cases = [
    { frame: '', payload: undefined },
    { frame: '0a00', payload: 'wardInfo', value: {} },
    { frame: 'aa0103120161', payload: 'createFleet', value: { name: 'a' } },
    // Field 29 is a retired case: no payload.
    { frame: 'ea0100', payload: undefined },
    // Event, then command: the later case is the payload.
    { frame: '1a005200', payload: 'command', value: {} },
  ];
  for (const c of cases) {
    const decoded = toObject(Envelope.decode(fromHex(c.frame)));
    assert.equal(decoded.payload, c.payload, `frame "${c.frame}"`);
    if (c.value) assert.deepEqual(decoded[c.payload], c.value, `frame "${c.frame}"`);
  }
  assert.equal(hex(Envelope.encode(Envelope.fromObject({ createFleet: { name: 'a' } })).finish()), 'aa0103120161');
});

const frameTool = process.env.VELTRAXON_BUILD
  ? path.join(process.env.VELTRAXON_BUILD, 'proto/tests/veltraxon_frame_tool')
  : undefined;
const needsBuild = frameTool ? false : 'VELTRAXON_BUILD is not set (run through make test)';

function runTool(mode, input) {
  assert.ok(existsSync(frameTool), `${frameTool} is missing; build the project first`);
  return execFileSync(frameTool, [mode], { input, encoding: 'utf8' });
}

// What protobufjs must read from the frames the generated code builds (frame_tool encode).
const gatewayFrames = {
  ward_state_without_telemetry: {
    payload: 'wardState',
    wardState: {
      wardId: 'sim-1',
      timestampMs: '1765958400123',
      position: { latitudeDeg: NaN, longitudeDeg: NaN, altitudeMslM: NaN, altitudeRelM: NaN },
      velocity: {},
      battery: { voltageV: NaN, remainingPct: NaN },
      gps: { fixType: 'GPS_FIX_TYPE_NO_FIX' },
      flight: { flightMode: 'FLIGHT_MODE_UNKNOWN' },
    },
  },
  zone_with_floor_at_zero: {
    payload: 'zone',
    zone: {
      zoneId: 'zone-1765958400123456789',
      name: 'Pad Ä',
      type: 'ZONE_TYPE_KEEP_OUT',
      vertices: [
        { latitudeDeg: 47.5, longitudeDeg: 8.25 },
        { latitudeDeg: 47.5, longitudeDeg: 8.5 },
        { latitudeDeg: 47.75, longitudeDeg: 8.5 },
      ],
      altitudeMinM: 0,
      _altitudeMinM: 'altitudeMinM',
      altitudeMaxM: 120,
      _altitudeMaxM: 'altitudeMaxM',
    },
  },
  fleet_mission_of_two_wards: {
    payload: 'fleetMission',
    fleetMission: {
      fleetMissionId: 'fleet-mission-1765958400123456789',
      fleetId: 'fleet-1765958400000000001',
      missionName: 'survey',
      repeatCount: 2,
      wardPlans: ['w1', 'w2'].map((wardId) => ({
        wardId,
        items: [
          {
            action: 'MISSION_ACTION_WAYPOINT',
            position: { latitudeDeg: 47.5, longitudeDeg: 8.25, altitudeRelM: 30 },
            holdTimeS: 2.5,
          },
        ],
      })),
      wardStates: [
        {
          wardId: 'w1',
          status: 'WARD_MISSION_STATUS_UPLOADING',
          missionId: 'fleet-mission-1765958400123456789-w1-1765958400200000000',
        },
        {
          wardId: 'w2',
          status: 'WARD_MISSION_STATUS_REJECTED',
          message: 'unknown ward_id: w2',
          missionId: 'fleet-mission-1765958400123456789-w2-1765958400200000001',
        },
      ],
      status: 'FLEET_MISSION_STATUS_ACTIVE',
      createdAtMs: '1765958400123',
    },
  },
  command_rejected_event: {
    payload: 'event',
    event: {
      wardId: 'w1',
      timestampMs: '1765958400999',
      severity: 'SEVERITY_WARNING',
      code: 'COMMAND_REJECTED',
      message: 'read-only session',
    },
  },
};

test('protobufjs reads the gateway frames and writes the same bytes', { skip: needsBuild }, () => {
  const lines = runTool('encode', '').trim().split('\n');
  const frames = Object.fromEntries(
    lines.map((line) => {
      const space = line.indexOf(' ');
      return [line.slice(0, space), line.slice(space + 1)];
    }),
  );
  assert.deepEqual(Object.keys(frames).sort(), Object.keys(gatewayFrames).sort());
  for (const [name, expected] of Object.entries(gatewayFrames)) {
    const bytes = fromHex(frames[name]);
    assert.deepEqual(toObject(Envelope.decode(bytes)), expected, name);
    const { payload, ...fields } = expected;
    const reencoded = Envelope.encode(Envelope.fromObject(fields)).finish();
    assert.equal(hex(reencoded), hex(bytes), `${name}: protobufjs encodes ${payload} differently`);
  }
});

test('the generated code reads client requests that protobufjs writes', { skip: needsBuild }, () => {
  // A take-off at seq 0 (not written, being the default) and an item with an unlisted action.
  const takeoff = { action: 'MISSION_ACTION_TAKEOFF', position: { altitudeRelM: 10 } };
  const odd = { seq: 1, action: 9, position: { latitudeDeg: 47.397742, longitudeDeg: 8.545594 }, speedMS: 6 };
  const plan = { requestId: 'req-1', missionName: 'Überflug', repeatCount: 1 };
  // `json` is the generated code's protobuf JSON of the frame (64-bit numbers as strings); it
  // equals the request unless given.
  const requests = [
    {
      request: { createFleetMission: { ...plan, wardPlans: [{ wardId: 'w2', items: [{ seq: 0, ...takeoff }, odd] }] } },
      json: { createFleetMission: { ...plan, wardPlans: [{ wardId: 'w2', items: [takeoff, odd] }] } },
    },
    { request: { createZone: { requestId: 'z', name: 'pad', vertices: [{}, {}, {}], altitudeMinM: 0 } } },
    {
      request: {
        command: { commandId: 'c-1', wardId: 'w1', timestampMs: '1765958400123', goto: { target: {}, speedMS: 4.5 } },
      },
    },
  ];
  for (const { request, json = request } of requests) {
    const frame = hex(Envelope.encode(Envelope.fromObject(request)).finish());
    assert.deepEqual(JSON.parse(runTool('decode', frame)), json, JSON.stringify(request));
  }
});
