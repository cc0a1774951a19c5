// A plain Node.js gateway that the ward fan-out benchmark measures ours against, under the same
// driver: node-mavlink on one UDP socket per ward (our HEARTBEAT at 1 Hz, the 5 Hz position rate
// asked for once, the link lost after 3 s without a HEARTBEAT), one protobufjs Envelope{ward_state}
// per ward every 200 ms, broadcast with ws to every client. A reference for measurement only.
//   node ward_peer_gateway.mjs <config.json>
//   config: {"ws_port": N, "wards": [{"ward_id": "...", "port": N}, ...]}
// Prints "ready" once every socket is bound and the websocket server listens.
import { createRequire } from 'node:module';
import dgram from 'node:dgram';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, '..', 'tests', 'package.json'));
const mav = require('node-mavlink');
const protobuf = require('protobufjs');
const { WebSocketServer } = require('ws');

const REGISTRY = { ...mav.minimal.REGISTRY, ...mav.common.REGISTRY, ...mav.standard.REGISTRY };
const PUBLISH_MS = 200;
const HEARTBEAT_MS = 1000;
const LINK_TIMEOUT_MS = 3000;
const FLIGHT_MODE_HOLD = 2;
const GPS_FIX_3D = 3;

const config = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));

const root = new protobuf.Root();
root.resolvePath = (_origin, target) => path.join(here, '..', 'proto', target);
root.loadSync('veltraxon/v1/envelope.proto');
const Envelope = root.lookupType('veltraxon.v1.Envelope');

const protocol = new mav.MavLinkProtocolV2(245, 190);

function message(Clazz, fields) {
  const msg = new Clazz();
  for (const f of Clazz.FIELDS) msg[f.name] = f.type.endsWith('[]') ? (f.type === 'char[]' ? '' : []) : 0;
  Object.assign(msg, fields);
  return msg;
}

class Ward {
  constructor({ ward_id: wardId, port }) {
    this.wardId = wardId;
    this.port = port;
    this.vehicle = null; // where the vehicle's datagrams come from
    this.seq = 0;
    this.lastHeartbeat = 0;
    this.rateAsked = false;
    this.state = {
      position: { latitudeDeg: NaN, longitudeDeg: NaN, altitudeMslM: NaN, altitudeRelM: NaN },
      velocity: { northMS: 0, eastMS: 0, downMS: 0 },
      headingDeg: NaN,
      battery: { voltageV: NaN, remainingPct: NaN },
      gps: { fixType: 0, numSatellites: 0, hdop: NaN },
      healthOk: false,
      flight: { flightMode: 0, armed: false, inAir: false },
    };
    this.splitter = new mav.MavLinkPacketSplitter();
    this.splitter.pipe(new mav.MavLinkPacketParser()).on('data', (packet) => this.onPacket(packet));
    this.socket = dgram.createSocket('udp4');
    this.socket.on('message', (buf, rinfo) => {
      this.vehicle = rinfo;
      this.splitter.write(buf);
    });
  }

  bind() {
    return new Promise((resolve, reject) => {
      this.socket.once('error', reject);
      this.socket.bind({ port: this.port, address: '127.0.0.1', exclusive: true }, resolve);
    });
  }

  connected(now) {
    return now - this.lastHeartbeat < LINK_TIMEOUT_MS;
  }

  onPacket(packet) {
    const Clazz = REGISTRY[packet.header.msgid];
    if (!Clazz || packet.header.compid !== 1) return;
    const data = packet.protocol.data(packet.payload, Clazz);
    switch (Clazz.MSG_NAME) {
      case 'HEARTBEAT':
        this.lastHeartbeat = Date.now();
        this.state.flight.armed = (data.baseMode & 128) !== 0;
        this.state.flight.flightMode = FLIGHT_MODE_HOLD;
        if (!this.rateAsked) {
          this.rateAsked = true;
          this.send(message(mav.common.CommandLong, {
            targetSystem: packet.header.sysid, targetComponent: 1,
            _param1: 33, _param2: 200000, command: 511,
          }));
        }
        break;
      case 'GLOBAL_POSITION_INT':
        Object.assign(this.state.position, {
          latitudeDeg: data.lat / 1e7, longitudeDeg: data.lon / 1e7,
          altitudeMslM: data.alt / 1000, altitudeRelM: data.relativeAlt / 1000,
        });
        Object.assign(this.state.velocity, { northMS: data.vx / 100, eastMS: data.vy / 100, downMS: data.vz / 100 });
        this.state.headingDeg = data.hdg === 65535 ? NaN : data.hdg / 100;
        break;
      case 'GPS_RAW_INT':
        this.state.gps = { fixType: data.fixType >= 3 ? GPS_FIX_3D : 0, numSatellites: data.satellitesVisible, hdop: data.eph / 100 };
        break;
      default:
        break;
    }
  }

  send(msg) {
    if (!this.vehicle) return;
    const buf = protocol.serialize(msg, this.seq);
    this.seq = (this.seq + 1) & 255;
    this.socket.send(buf, this.vehicle.port, this.vehicle.address);
  }

  envelope(now) {
    return Envelope.encode({
      wardState: { wardId: this.wardId, timestampMs: now, connected: this.connected(now), ...this.state },
    }).finish();
  }
}

const wards = config.wards.map((w) => new Ward(w));
await Promise.all(wards.map((w) => w.bind()));

const server = new WebSocketServer({ port: config.ws_port, host: '127.0.0.1' });
await new Promise((resolve) => server.once('listening', resolve));

const heartbeat = message(mav.minimal.Heartbeat, { type: 6, autopilot: 8, systemStatus: 4, mavlinkVersion: 3 });
setInterval(() => {
  for (const ward of wards) ward.send(heartbeat);
}, HEARTBEAT_MS);

setInterval(() => {
  const now = Date.now();
  for (const ward of wards) {
    const frame = ward.envelope(now);
    for (const client of server.clients) {
      if (client.readyState === 1) client.send(frame, { binary: true });
    }
  }
}, PUBLISH_MS);

process.stdout.write('ready\n');
