// The cloud side of a paired device, as a third party would write it: a relay device on the `ws`
// package with its own Noise_XX_25519_ChaChaPoly_BLAKE2s channel from noise-c (WebAssembly), none
// of the project's code. Envelopes are built and read with protobufjs (lib/client.mjs).
//
//   const cloud = await connectCloudPeer({ relay, id: 'cloud-1' });
//   await cloud.waitForReady('gw-1');
//   const info = await cloud.waitForPayload('wardInfo');
//   cloud.send({ addWard: { requestId: 'r1', wardId: 'w1', connectionUrl: 'udp://:0' } });
//
// Over TLS (a wss:// url), `ca` names the certificates it trusts besides the system's.
//
// It follows the relay protocol as a device: "announce_key" after each welcome; on "peer_status"
// online it starts a handshake when its id is the smaller one (byte order); a peer's handshake
// message 1 starts a responder (a rekey when a session is established); a finished handshake is
// accepted when the key is the one the relay announced (or none was announced); transport messages
// use the current session.
import WebSocket from 'ws';
import { decodeEnvelope, encodeEnvelope } from './client.mjs';
import { noise } from './noise_c.mjs';
import { Watch } from './watch.mjs';

const C = noise.constants;
const PROTOCOL = 'Noise_XX_25519_ChaChaPoly_BLAKE2s';
const EMPTY = new Uint8Array(0);
const HANDSHAKE = 1;
const TRANSPORT = 2;

export function generateKeyPair() {
  const [privateKey, publicKey] = noise.CreateKeyPair(C.NOISE_DH_CURVE25519);
  return { privateKey, publicKey };
}

const base64 = (bytes) => Buffer.from(bytes).toString('base64');

// One handshake and the transport after it.
class Session {
  constructor(role, privateKey) {
    this.state = noise.HandshakeState(PROTOCOL, role);
    this.state.Initialize(null, privateKey);
    this.established = false;
    this.failed = false;
    this.remoteKey = null;
  }

  static initiator(privateKey) {
    const session = new Session(C.NOISE_ROLE_INITIATOR, privateKey);
    return { session, first: session.state.WriteMessage() };
  }

  static responder(privateKey) {
    return new Session(C.NOISE_ROLE_RESPONDER, privateKey);
  }

  get done() {
    return this.established || this.failed;
  }

  // One received handshake message; returns the reply to send, if any.
  handle(message) {
    if (this.done) {
      this.failed = true;
      return null;
    }
    try {
      this.state.ReadMessage(message);
      let reply = null;
      if (this.state.GetAction() === C.NOISE_ACTION_WRITE_MESSAGE) reply = this.state.WriteMessage();
      if (this.state.GetAction() === C.NOISE_ACTION_SPLIT) {
        this.remoteKey = Buffer.from(this.state.GetRemotePublicKey());
        [this.sender, this.receiver] = this.state.Split();
        this.established = true;
      }
      return reply;
    } catch {
      this.failed = true;
      return null;
    }
  }

  encrypt(plaintext) {
    return this.sender.EncryptWithAd(EMPTY, plaintext);
  }

  decrypt(ciphertext) {
    return this.receiver.DecryptWithAd(EMPTY, ciphertext);
  }
}

class PeerEntry {
  constructor(announcedKey) {
    this.announcedKey = announcedKey;
    this.current = null;
    this.pending = null;
  }
}

export class CloudPeer {
  constructor({ url, id, token, keyPair, ca }) {
    this.url = url;
    this.ca = ca; // certificates to trust for a wss:// relay besides the system's
    this.id = id;
    this.token = token;
    this.keys = keyPair ?? generateKeyPair();
    this.publicKey = base64(this.keys.publicKey);
    this.peers = new Map();
    this.texts = []; // text frames from the relay, parsed
    this.envelopes = []; // decoded envelopes from the peer, in order
    this.receivedAt = []; // performance.now() of each of them
    this.undecodable = [];
    this.ready = []; // peer ids, once per accepted handshake
    this.rejected = []; // { peer, reason }
    this.handshakesStarted = 0;
    this.welcomes = 0;
    this.ws = null;
    this.watch = new Watch();
  }

  get publicKeyBytes() {
    return this.keys.publicKey;
  }

  connect() {
    const query = `device_id=${encodeURIComponent(this.id)}&token=${encodeURIComponent(this.token)}`;
    const ws = new WebSocket(`${this.url}${this.url.includes('?') ? '&' : '?'}${query}`,
      { perMessageDeflate: false, ...(this.ca ? { ca: this.ca } : {}) });
    this.ws = ws;
    ws.on('message', (data, isBinary) => (isBinary ? this.onBinary(Buffer.from(data)) : this.onText(data.toString())));
    ws.on('error', () => {});
    ws.on('close', () => this.watch.notify());
    return this.watch.waitUntil(() => (this.welcomes > 0 && ws.readyState === WebSocket.OPEN ? this : undefined), {
      what: `${this.id}'s welcome`,
    });
  }

  onText(text) {
    const frame = JSON.parse(text);
    this.texts.push(frame);
    switch (frame.type) {
      case 'welcome':
        for (const peer of frame.peers ?? []) {
          if (!this.peers.has(peer.id)) this.peers.set(peer.id, new PeerEntry(peer.static_key));
        }
        this.ws.send(JSON.stringify({ type: 'announce_key', static_key: this.publicKey }));
        this.welcomes += 1;
        break;
      case 'pair_complete':
        if (!this.peers.has(frame.peer_id)) this.peers.set(frame.peer_id, new PeerEntry(frame.peer_static_key ?? ''));
        break;
      case 'peer_status':
        if (frame.online && this.peers.has(frame.peer_id) && Buffer.compare(Buffer.from(this.id), Buffer.from(frame.peer_id)) < 0) {
          this.startHandshake(frame.peer_id);
        }
        break;
      default:
        break;
    }
    this.watch.notify();
  }

  // Starts a handshake with the peer as initiator (a rekey when a session is established).
  startHandshake(peerId) {
    const entry = this.peers.get(peerId);
    const { session, first } = Session.initiator(this.keys.privateKey);
    entry.pending = session;
    this.handshakesStarted += 1;
    this.sendEnvelope(HANDSHAKE, first);
  }

  firstPeer() {
    const [first] = this.peers.entries();
    return first ?? [null, null];
  }

  onBinary(frame) {
    if (frame.length === 0) return;
    const [peerId, entry] = this.firstPeer();
    if (!entry) return;
    const payload = frame.subarray(1);
    if (frame[0] === HANDSHAKE) this.onHandshake(peerId, entry, payload);
    if (frame[0] === TRANSPORT) this.onTransport(entry, payload);
    this.watch.notify();
  }

  onHandshake(peerId, entry, message) {
    let session = entry.pending;
    let pending = true;
    if (!session) {
      if (!entry.current || entry.current.failed) {
        entry.current = Session.responder(this.keys.privateKey);
        session = entry.current;
        pending = false;
      } else if (entry.current.established) {
        entry.pending = Session.responder(this.keys.privateKey);
        session = entry.pending;
      } else {
        session = entry.current;
        pending = false;
      }
    }
    const reply = session.handle(message);
    if (reply) this.sendEnvelope(HANDSHAKE, reply);
    if (!session.done) return;
    const key = session.remoteKey && base64(session.remoteKey);
    const problem = session.failed ? 'handshake failed' : entry.announcedKey && entry.announcedKey !== key ? 'key not announced' : null;
    if (pending) {
      entry.pending = null;
      if (!problem) entry.current = session;
    } else if (problem && !session.failed) {
      entry.current = null;
    }
    if (problem) this.rejected.push({ peer: peerId, reason: problem });
    else this.ready.push(peerId);
  }

  onTransport(entry, ciphertext) {
    if (!entry.current?.established) return;
    let plaintext;
    try {
      plaintext = Buffer.from(entry.current.decrypt(ciphertext));
    } catch {
      return; // not authentic or out of order: dropped
    }
    try {
      this.envelopes.push(decodeEnvelope(plaintext));
      this.receivedAt.push(performance.now());
    } catch {
      this.undecodable.push(plaintext);
    }
  }

  sendEnvelope(type, payload) {
    this.ws.send(Buffer.concat([Buffer.from([type]), Buffer.from(payload)]), { binary: true });
  }

  // Encrypts bytes for the peer and sends them as one transport message.
  sendBytes(bytes) {
    const [, entry] = this.firstPeer();
    if (!entry?.current?.established) throw new Error(`${this.id} has no established session`);
    this.sendEnvelope(TRANSPORT, entry.current.encrypt(bytes));
  }

  // Sends one Envelope given as protobuf JSON.
  send(envelopeJson) {
    this.sendBytes(encodeEnvelope(envelopeJson));
  }

  requestPairCode() {
    const from = this.texts.length;
    this.ws.send(JSON.stringify({ type: 'pair_request' }));
    return this.watch.waitUntil(() => this.texts.slice(from).find((f) => f.type === 'pair_code' || f.type === 'error'), {
      what: 'pair_code',
    });
  }

  waitForReady(peerId, { count = 1, ...options } = {}) {
    return this.watch.waitUntil(() => (this.ready.filter((p) => p === peerId).length >= count ? true : undefined), {
      what: `${this.id}: ${count} handshake(s) with ${peerId}`,
      ...options,
    });
  }

  waitForText(predicate, options = {}) {
    return this.watch.waitUntil(() => this.texts.find(predicate), { what: 'a text frame', ...options });
  }

  // The first envelope at index `from` or later with that payload case (lowerCamelCase).
  waitForPayload(kind, predicate = () => true, { from = 0, ...options } = {}) {
    return this.watch.waitUntil(
      () => this.envelopes.slice(from).find((e) => e.payload === kind && predicate(e)),
      { what: `a ${kind} at ${this.id}`, ...options },
    );
  }

  async close() {
    if (!this.ws || this.ws.readyState === WebSocket.CLOSED) return;
    const closed = new Promise((resolve) => this.ws.once('close', resolve));
    this.ws.close(1000);
    await closed;
  }
}

// Registers the device at the fake relay unless `token` is given, then connects it.
export async function connectCloudPeer({ relay, url, id, token, keyPair, ca }) {
  let deviceToken = token;
  if (deviceToken === undefined) {
    if (!relay.devices.has(id)) relay.registerDevice(id);
    deviceToken = relay.device(id).token;
  }
  const peer = new CloudPeer({ url: url ?? relay.url(), id, token: deviceToken, keyPair, ca });
  await peer.connect();
  return peer;
}

// Handshake envelopes as the relay sees them: the type byte, then Noise XX message 1 (32 bytes),
// 2 (96) or 3 (64).
export const handshakeMessage = (n) => (frame) => frame[0] === 1 && frame.length === 1 + [0, 32, 96, 64][n];

// Resolves once the end-to-end channel carries both ways again: a request from the cloud is
// answered (asked again every `everyMs`, since until the channel is back a request may be lost)
// and a WardState newer than `from` reaches the cloud.
export async function channelWorks(cloud, tag, { from = cloud.envelopes.length, timeoutMs, everyMs = 500 } = {}) {
  let n = 0;
  const ids = new Set();
  const ask = () => {
    const requestId = `${tag}-${n++}`;
    ids.add(requestId);
    try {
      cloud.send({ createFleet: { requestId, name: requestId } });
    } catch {
      // no established session yet
    }
  };
  ask();
  const again = setInterval(ask, everyMs);
  try {
    await cloud.waitForPayload('fleetAck', (e) => ids.has(e.fleetAck.requestId), { from, timeoutMs });
    await cloud.waitForPayload('wardState', () => true, { from, timeoutMs });
  } finally {
    clearInterval(again);
  }
}
