#!/usr/bin/env node
// A complete gateway client in one file, with the schema loader it shares with the other examples
// (envelope.mjs). It connects to the gateway's websocket, prints what the gateway sends every new
// client, waits for the state of one ward, sends that ward one command and prints the command's
// acknowledgements and the event that follows a rejection. The client guide (../client-guide.md)
// explains each step.
//
//   make run                                        # in one terminal: the gateway
//   node gateway/docs/examples/first_client.mjs     # in another
//
// Options: --url ws://HOST:PORT/ (default ws://127.0.0.1:8765/), --ward ID (default sitl-1),
// --timeout SECONDS (default 30).
//
// The command is a normal disarm (not a forced one). Without a vehicle the ward's link is down,
// so the gateway refuses the command at once: one REJECTED acknowledgement, then the
// COMMAND_REJECTED event. With the simulated vehicle (`node tests/sim/vehicle.mjs --port 24540`
// makes sitl-1 live) it is ACCEPTED "queued", then succeeds.
//
// Needs Node 20 or later and the packages `ws` and `protobufjs` (`scripts/setup node` installs
// them into tests/node_modules); envelope.mjs beside this file loads them and the schema.
import { parseArgs } from 'node:util';
import { loadClientKit } from './envelope.mjs';

function fail(text) {
  console.error(`first_client: ${text}`);
  process.exit(1);
}

const { WebSocket, encode, decode } = loadClientKit('first_client');

const { values: options } = parseArgs({
  options: {
    url: { type: 'string', default: 'ws://127.0.0.1:8765/' },
    ward: { type: 'string', default: 'sitl-1' },
    timeout: { type: 'string', default: '30' },
  },
});

setTimeout(() => fail(`gave up after ${options.timeout} s`), Number(options.timeout) * 1000).unref();

// NaN marks a value the ward has not reported (yet).
function known(value, unit) {
  return Number.isNaN(value) ? 'unknown (NaN)' : `${value.toFixed(unit === '°' ? 6 : 1)}${unit}`;
}

// A MAVLink ward's state always holds every part; a Herald ward's only those its report had.
function describeState(state) {
  const { position: p, battery: b, gps, flight } = state;
  return [
    state.connected ? 'link up' : 'link down',
    `latitude ${known(p.latitudeDeg, '°')}`,
    `longitude ${known(p.longitudeDeg, '°')}`,
    `${known(p.altitudeRelM, ' m')} above home`,
    b ? `battery ${known(b.voltageV, ' V')}, ${known(b.remainingPct, ' %')}` : 'no battery reported',
    gps ? `${gps.fixType}, ${gps.numSatellites} satellites` : 'no GPS reported',
    flight ? `${flight.flightMode}, ${flight.armed ? 'armed' : 'disarmed'}, ${flight.inAir ? 'in the air' : 'on the ground'}` : 'no flight state',
  ].join('; ');
}

// The ward gate's refusals come alone; every other REJECTED is followed by a COMMAND_REJECTED
// event with the same message.
const GATE_REFUSALS = [/^unknown ward_id: /, /^ward is stopped$/, /^ward is busy, retry shortly$/];

const ws = new WebSocket(options.url);
const commandId = `first-client-${Date.now()}`;
let commandSent = false;
let rejection = null; // the message of our REJECTED, while its event is awaited

// Sends one envelope written as a plain object: field names in lowerCamelCase, enum values by
// name (as this client prints them) or by number.
function send(envelope) {
  let frame;
  try {
    frame = encode(envelope);
  } catch (error) {
    fail(error.message);
  }
  ws.send(frame);
}

ws.on('unexpected-response', (_request, response) => fail(`the gateway refused the connection: HTTP ${response.statusCode}`));
ws.on('error', (error) => fail(`cannot connect to ${options.url}: ${error.message}`));
ws.on('open', () => console.log(`connected to ${options.url} as an operator`));

ws.on('message', (data, isBinary) => {
  if (!isBinary) return;
  const envelope = decode(data);
  const payload = envelope[envelope.payload];
  switch (envelope.payload) {
    // The snapshot: sent to this client alone, right after it connected.
    case 'wardInfo':
      console.log(`ward ${payload.wardId}: ${payload.wardClass}, autopilot ${payload.autopilot || '-'}, ` +
        `firmware ${payload.firmwareVersion || '-'}, system id ${payload.mavlinkSystemId}, origin ${payload.origin}`);
      break;
    case 'fleet':
      console.log(`fleet ${payload.fleetId} "${payload.name}": ${(payload.wardIds ?? []).join(', ') || 'no wards'}`);
      break;
    case 'zone':
      console.log(`zone ${payload.zoneId} "${payload.name}": ${payload.type}, ${payload.vertices.length} vertices`);
      break;
    case 'fleetMission':
      console.log(`fleet mission ${payload.fleetMissionId} "${payload.missionName}": ${payload.status}`);
      break;

    // Broadcast to every client: each MAVLink ward's state every 200 ms.
    case 'wardState':
      if (payload.wardId !== options.ward || commandSent) break;
      console.log(`state of ${payload.wardId}: ${describeState(payload)}`);
      // One command. Its command_id comes back in every acknowledgement of it.
      send({ command: { commandId, wardId: options.ward, timestampMs: Date.now(), disarm: { force: false } } });
      commandSent = true;
      console.log(`command ${commandId}: disarm sent to ${options.ward}`);
      break;

    // Acknowledgements go to every client: pick ours by its command_id. ACCEPTED ("queued") is
    // followed by SUCCESS or REJECTED once the command has run; a command refused before it was
    // queued gets its REJECTED without an ACCEPTED.
    case 'commandAck':
      if (payload.commandId !== commandId) break;
      console.log(`acknowledgement: ${payload.status} "${payload.message}"`);
      if (payload.status === 'COMMAND_STATUS_SUCCESS') {
        finish();
      } else if (payload.status === 'COMMAND_STATUS_REJECTED') {
        if (GATE_REFUSALS.some((refusal) => refusal.test(payload.message))) finish();
        rejection = payload.message;
      }
      break;
    case 'event':
      console.log(`event ${payload.code} (${payload.severity}) on ${payload.wardId}: ${payload.message}`);
      if (payload.code === 'COMMAND_REJECTED' && payload.wardId === options.ward && payload.message === rejection) {
        finish();
      }
      break;
    default:
      break;
  }
});

function finish() {
  ws.close();
  console.log('done');
  process.exit(0);
}
