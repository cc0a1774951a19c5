#!/usr/bin/env node
// A first flight through the gateway, in one file: it waits until a ward's vehicle is connected,
// arms it, takes off to 10 m, prints the climb from the ward's state, lands and waits until the
// vehicle has disarmed itself on the ground. The client guide (../client-guide.md) explains each
// step.
//
//   make run                                           # terminal 1: the gateway
//   node tests/sim/vehicle.mjs --port 24540            # terminal 2: a simulated vehicle for sitl-1
//   node gateway/docs/examples/first_flight.mjs        # terminal 3: the flight
//
// Options: --url ws://HOST:PORT/ (default ws://127.0.0.1:8765/), --ward ID (default sitl-1),
// --altitude METRES (default 10), --timeout SECONDS (default 120).
//
// It flies a real vehicle just the same: only fly where that is safe and allowed. If the flight
// goes wrong (a command is refused, the link is lost, the time is up, Ctrl-C) while the vehicle is
// armed, it sends a land command before it gives up.
//
// Needs Node 20 or later and the packages `ws` and `protobufjs` (`scripts/setup node` installs
// them into tests/node_modules); envelope.mjs beside this file loads them and the schema.
import { parseArgs } from 'node:util';
import { loadClientKit } from './envelope.mjs';

function fail(text) {
  console.error(`first_flight: ${text}`);
  process.exit(1);
}

const { WebSocket, encode, decode } = loadClientKit('first_flight');

let options;
try {
  ({ values: options } = parseArgs({
    options: {
      url: { type: 'string', default: 'ws://127.0.0.1:8765/' },
      ward: { type: 'string', default: 'sitl-1' },
      altitude: { type: 'string', default: '10' },
      timeout: { type: 'string', default: '120' },
    },
  }));
} catch (error) {
  fail(error.message);
}
const targetAltitude = Number(options.altitude);
if (!(targetAltitude > 0)) fail(`--altitude must be a number of metres above 0, got "${options.altitude}"`);
const timeoutS = Number(options.timeout);
if (!(timeoutS > 0)) fail(`--timeout must be a number of seconds above 0, got "${options.timeout}"`);

// ---- receiving: every frame is offered to the waits in progress -----------------------------

const waits = new Set();

// Resolves with the first envelope for which pick returns something other than undefined.
function waitFor(pick) {
  return new Promise((resolve) => {
    const wait = (envelope) => {
      const found = pick(envelope);
      if (found === undefined) return;
      waits.delete(wait);
      resolve(found);
    };
    waits.add(wait);
  });
}

// The ward's next WardState for which check is true.
function stateWhere(check) {
  return waitFor((e) => (e.payload === 'wardState' && e.wardState.wardId === options.ward && check(e.wardState)
    ? e.wardState : undefined));
}

// ---- sending --------------------------------------------------------------------------------

function send(envelope) {
  ws.send(encode(envelope));
}

let commandCount = 0;

// Sends one command and resolves once it has succeeded: acknowledged ACCEPTED ("queued"), then
// SUCCESS. A rejection (at once, or after it was queued) ends the flight.
async function command(name, action) {
  const commandId = `first-flight-${Date.now()}-${++commandCount}`;
  // Acknowledgements go to every client: ours are those with our command_id.
  const done = waitFor((e) => (e.payload === 'commandAck' && e.commandAck.commandId === commandId &&
    e.commandAck.status !== 'COMMAND_STATUS_ACCEPTED' ? e.commandAck : undefined));
  send({ command: { commandId, wardId: options.ward, timestampMs: Date.now(), [name]: action } });
  console.log(`${name}: sent`);
  const ack = await done;
  if (ack.status !== 'COMMAND_STATUS_SUCCESS') throw new Error(`${name} was refused: ${ack.status} "${ack.message}"`);
  console.log(`${name}: accepted by the autopilot`);
}

// ---- what the ward's state shows --------------------------------------------------------------

function altitude(state) {
  return state.position ? state.position.altitudeRelM : NaN; // NaN: no position received yet
}

function describe(state) {
  const { flight } = state;
  const climb = state.velocity ? -state.velocity.downMS : 0; // velocity is north, east, down
  const vertical = Math.abs(climb) < 0.05 ? 'level' : `${climb > 0 ? 'climbing' : 'descending'} ${Math.abs(climb).toFixed(1)} m/s`;
  return `${altitude(state).toFixed(1)} m above home, ${vertical}; ${flight.flightMode}, ` +
    `${flight.armed ? 'armed' : 'disarmed'}, ${flight.inAir ? 'in the air' : 'on the ground'}`;
}

// Prints the ward's state (WardState comes every 200 ms) whenever its altitude has moved by a
// metre or its flight mode, arming or in-air flag has changed.
let printed = null;
function printProgress(state) {
  const moved = printed === null || Math.abs(altitude(state) - altitude(printed)) >= 1;
  const changed = printed === null || ['flightMode', 'armed', 'inAir'].some((k) => state.flight[k] !== printed.flight[k]);
  if (!moved && !changed) return;
  console.log(`  ${describe(state)}`);
  printed = state;
}

// ---- the flight -------------------------------------------------------------------------------

let flying = false; // from the arm until the vehicle is seen disarmed: a failure sends a land command

// What the flight waits for now, for the message when it gives up.
let waitingFor = 'the gateway';

async function fly() {
  // The first state tells whether the vehicle is connected already. If not, the event
  // LINK_CONNECTED says when it is; from then on the ward takes commands.
  waitingFor = `the first state of ${options.ward}`;
  let ready = await stateWhere(() => true);
  if (!ready.connected) {
    console.log(`waiting for the vehicle of ${options.ward} (start it now, or check its link)`);
    waitingFor = `the vehicle of ${options.ward} (LINK_CONNECTED)`;
    await waitFor((e) => (e.payload === 'event' && e.event.wardId === options.ward && e.event.code === 'LINK_CONNECTED'
      ? e.event : undefined));
  }
  // health_ok: the autopilot reports its sensors and GPS healthy and has a home position, which
  // it takes off from and lands back at. A real vehicle may need a while for a GPS fix.
  waitingFor = `${options.ward} to report healthy sensors, GPS and a home position`;
  ready = await stateWhere((s) => s.connected);
  if (!ready.healthOk) {
    console.log(`waiting for ${waitingFor}`);
    ready = await stateWhere((s) => s.connected && s.healthOk);
  }
  console.log(`${options.ward} is connected and healthy: ${describe(ready)}`);

  waitingFor = 'the arm';
  await command('arm', {});
  flying = true;
  // The take-off altitude is metres above the point of take-off.
  waitingFor = 'the take-off';
  await command('takeoff', { altitudeRelM: targetAltitude });
  waitingFor = `the climb to ${targetAltitude} m`;
  // The take-off is over when the autopilot has left its take-off mode (it holds its position
  // then) near the altitude asked for.
  const top = await stateWhere((s) => altitude(s) >= targetAltitude - 0.5 && s.flight.flightMode !== 'FLIGHT_MODE_TAKEOFF');
  console.log(`holding at ${altitude(top).toFixed(1)} m above home`);

  waitingFor = 'the landing';
  await command('land', {});
  waitingFor = 'the landing and the disarm';
  // The autopilot disarms by itself a moment after touching down.
  const landed = await stateWhere((s) => !s.flight.armed && !s.flight.inAir);
  flying = false;
  console.log(`landed and disarmed, ${altitude(landed).toFixed(1)} m above home`);
}

// On a failure while armed: land where the vehicle is, then give up.
async function abort(reason) {
  console.error(`first_flight: ${reason}`);
  if (flying && ws.readyState === WebSocket.OPEN) {
    flying = false;
    console.error('first_flight: sending land');
    try {
      await Promise.race([command('land', {}), new Promise((resolve) => setTimeout(resolve, 5000))]);
    } catch (error) {
      console.error(`first_flight: ${error.message}`);
    }
  }
  process.exit(1);
}

setTimeout(() => abort(`gave up after ${timeoutS} s waiting for ${waitingFor}`), timeoutS * 1000).unref();
process.on('SIGINT', () => abort('interrupted'));

const ws = new WebSocket(options.url);
ws.on('unexpected-response', (_request, response) => fail(`the gateway refused the connection: HTTP ${response.statusCode}`));
ws.on('error', (error) => fail(`cannot connect to ${options.url}: ${error.message}`));
ws.on('close', () => fail('the gateway closed the connection'));
ws.on('message', (data, isBinary) => {
  if (!isBinary) return;
  const envelope = decode(data);
  if (envelope.payload === 'wardState' && envelope.wardState.wardId === options.ward && flying) {
    if (!envelope.wardState.connected) abort('the vehicle\'s link was lost');
    printProgress(envelope.wardState);
  }
  for (const wait of [...waits]) wait(envelope);
});
ws.on('open', () => {
  console.log(`connected to ${options.url}; flying ${options.ward} to ${targetAltitude} m`);
  fly().then(() => {
    ws.removeAllListeners('close');
    ws.close();
    console.log('done');
    process.exit(0);
  }, (error) => abort(error.message));
});
