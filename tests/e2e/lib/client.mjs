// A gateway client as a third party would write it: the `ws` package and protobufjs, which loads
// proto/*.proto at run time (none of the gateway's generated code).
//
//   const client = await connectClient(gw.url(), { role: 'viewer' });
//   client.send({ createFleet: { requestId: 'r1', name: 'alpha' } });   // protobuf JSON names
//   const ack = await client.waitForPayload('fleetAck', (e) => e.fleetAck.requestId === 'r1');
//
// Received envelopes are plain objects (protobufjs toObject: enums as names, 64-bit numbers as
// decimal text, `payload` naming the set case in lowerCamelCase).
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import protobuf from 'protobufjs';
import WebSocket from 'ws';
import { DEFAULT_TIMEOUT_MS, Watch } from './watch.mjs';

export { DEFAULT_TIMEOUT_MS };
export const PROTO_DIR = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../../proto');

let root;

// The schema, loaded once from proto/.
export function schema() {
  if (!root) {
    root = new protobuf.Root();
    root.resolvePath = (_origin, target) => path.join(PROTO_DIR, target);
    root.loadSync(['veltraxon/v1/envelope.proto', 'herald/v0/herald.proto'], { keepCase: false });
    root.resolveAll();
  }
  return root;
}

export function messageType(name) {
  return schema().lookupType(name);
}

const TO_OBJECT = { enums: String, longs: String, bytes: String, oneofs: true };

// protobufjs drops keys it does not know; a test that misspells a field should fail instead.
function checkFields(type, object, where) {
  for (const [key, value] of Object.entries(object)) {
    const field = type.fields[key];
    if (!field) throw new Error(`${where}: ${type.name} has no field '${key}'`);
    if (field.resolvedType instanceof protobuf.Type && value !== null && typeof value === 'object') {
      const items = field.repeated ? value : [value];
      items.forEach((item, i) => checkFields(field.resolvedType, item, `${where}.${key}${field.repeated ? `[${i}]` : ''}`));
    }
  }
}

// Envelope as protobuf JSON (lowerCamelCase names, enum names or numbers) -> frame bytes.
export function encodeEnvelope(json) {
  const Envelope = messageType('veltraxon.v1.Envelope');
  checkFields(Envelope, json, 'envelope');
  return Envelope.encode(Envelope.fromObject(json)).finish();
}

// Frame bytes -> Envelope object (throws when they do not decode).
export function decodeEnvelope(bytes) {
  const Envelope = messageType('veltraxon.v1.Envelope');
  return Envelope.toObject(Envelope.decode(bytes), TO_OBJECT);
}

// The handshake was answered with an HTTP status instead of an upgrade.
export class HandshakeRefused extends Error {
  constructor(statusCode) {
    super(`websocket handshake refused with HTTP ${statusCode}`);
    this.statusCode = statusCode;
  }
}

function withRole(url, role) {
  if (!role) return url;
  return `${url}${url.includes('?') ? '&' : '?'}role=${role}`;
}

export class Client {
  constructor(ws) {
    this.ws = ws;
    this.envelopes = []; // decoded, in order of arrival
    this.undecodable = []; // binary frames that did not decode, as Buffers
    this.textFrames = [];
    this.watch = new Watch();
    this.closeInfo = null; // { code, reason } once closed
    this.closed = new Promise((resolve) => {
      ws.once('close', (code, reason) => {
        this.closeInfo = { code, reason: reason.toString() };
        this.watch.fail(new Error(`connection closed (${code})`));
        resolve(this.closeInfo);
      });
    });
    ws.on('message', (data, isBinary) => {
      if (!isBinary) {
        this.textFrames.push(data.toString());
      } else {
        try {
          this.envelopes.push(decodeEnvelope(data));
        } catch {
          this.undecodable.push(data);
        }
      }
      this.watch.notify();
    });
    ws.on('error', () => {}); // a reset shows as 'close'
  }

  // Sends one Envelope given as protobuf JSON.
  send(envelopeJson) {
    this.ws.send(encodeEnvelope(envelopeJson), { binary: true });
  }

  // Sends bytes (a binary frame) or a string (a text frame) as they are.
  sendRaw(data) {
    this.ws.send(data, { binary: typeof data !== 'string' });
  }

  // The first received envelope at index `from` or later for which predicate holds; rejects on
  // timeout or when the connection closes first.
  waitFor(predicate, { timeoutMs = DEFAULT_TIMEOUT_MS, from = 0, what = 'a matching envelope' } = {}) {
    return this.watch.waitUntil(() => this.envelopes.slice(from).find(predicate), { timeoutMs, what });
  }

  // An envelope whose payload case is `kind` (lowerCamelCase, e.g. 'fleetAck').
  waitForPayload(kind, predicate = () => true, options = {}) {
    return this.waitFor((e) => e.payload === kind && predicate(e), { what: `a ${kind}`, ...options });
  }

  // Closes normally and waits for the close to complete.
  async close() {
    if (!this.closeInfo) this.ws.close(1000);
    return this.closed;
  }
}

// Opens a websocket to the gateway. Options: role ('viewer' appends ?role=viewer), origin (the
// Origin header), headers, timeoutMs, autoPong (false: pings go unanswered, as from a peer that
// has stopped), localAddress (the address to connect from). Rejects with HandshakeRefused when the
// gateway answers the upgrade with an HTTP status.
export function connectClient(url, {
  role, origin, headers, timeoutMs = DEFAULT_TIMEOUT_MS, autoPong = true, localAddress,
} = {}) {
  const ws = new WebSocket(withRole(url, role), { origin, headers, perMessageDeflate: false, autoPong, localAddress });
  const client = new Client(ws);
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      ws.terminate();
      reject(new Error(`timed out after ${timeoutMs} ms connecting to ${url}`));
    }, timeoutMs);
    ws.once('open', () => {
      clearTimeout(timer);
      resolve(client);
    });
    ws.once('unexpected-response', (_request, response) => {
      clearTimeout(timer);
      response.resume();
      ws.terminate();
      reject(new HandshakeRefused(response.statusCode));
    });
    ws.once('error', (error) => {
      clearTimeout(timer);
      reject(error);
    });
  });
}
