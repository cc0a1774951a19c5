// A stand-in for the cloud's relay service, on one port: device registration
// (POST /api/v1/devices) and the relay websocket at /ws, plain or over TLS.
//
//   const relay = await startFakeRelay();                 // or { tls: await makeTestCa() }
//   const { device_id, device_token } = relay.registerDevice('gw-1');
//   relay.pairDevices('gw-1', 'cloud-1');                 // or pairing through the protocol; unpairDevices
//   relay.url()                                           // ws://127.0.0.1:<port>/ws
//   await relay.waitForFrame('gw-1', (f) => f.json?.type === 'announce_key');
//   relay.addFault({ kind: 'silence' });                  // the next connection gets no welcome
//   await relay.restart();                                // drops everyone, listens again on the same port
//
// What the relay does, as the devices expect it: a "welcome" (protocol_version 1, the paired peers
// with their announced keys) or an "error" as the first frame; "announce_key" recorded; pairing by
// code (pair_request -> pair_code, pair_accept -> pair_complete to both devices, or an error);
// "peer_status" to the paired peers when a device connects or goes, and to a device right after its
// welcome for each paired peer already online; binary frames passed unchanged, in order, to the
// device's online peers. Every frame a device sends is recorded (relay.frames(deviceId)).
//
// relay.device(id).closes records how each welcomed connection of a device ended (the close code
// the device sent, or 1006 without one), .closedAt when (performance.now()), and .openedAt when each
// of its websocket connections was accepted.
//
// Faults (addFault), each for the next `times` connections (default 1), of one device or any:
//   { kind: 'silence' }                   accept the websocket, send nothing
//   { kind: 'close-after-upgrade' }       accept and close at once (code 1011)
//   { kind: 'error', code, message }      an "error" frame first, then close
//   { kind: 'first-frame', frame }        this object as the first frame instead of the welcome
//   { kind: 'version', version }          a welcome with this protocol_version (undefined: none)
//   { kind: 'reject-upgrade', status }    answer the upgrade with this HTTP status
//   { kind: 'hold-upgrade' }              take the upgrade request and never answer it
//   { kind: 'no-pong' }                   a normal connection whose pings go unanswered
//   { kind: 'welcome-then-drop' }         a welcome (and peer statuses), then the connection is cut
// and, not per connection: relay.overrideAnnouncedKey(deviceId, key) makes the relay announce `key`
// for that device in welcomes and pair_complete frames; relay.holdPairing = true leaves
// pair_request and pair_accept unanswered; relay.stopReading(deviceId) makes the relay read nothing
// more from the device's open connection (no frames, no pings), while it still sends to it.
// relay.serverNames lists the SNI names of TLS connections.
//
// Cuts (addCut): { deviceId, match(frame), forward = true, times = 1, then() }: when the device
// sends a binary frame that match() accepts, the relay passes it on (unless forward is false),
// cuts the device's connection without a close frame and calls then() (to queue a fault for the
// next connection, say).
import { randomBytes, randomInt } from 'node:crypto';
import http from 'node:http';
import https from 'node:https';
import { WebSocketServer } from 'ws';
import { Watch } from './watch.mjs';

const PROTOCOL_VERSION = 1;
const CODE_LIFETIME_S = 300;

class Device {
  constructor(id, token) {
    this.id = id;
    this.token = token;
    this.staticKey = ''; // as announced
    this.announcedOverride = null;
    this.peers = new Set();
    this.socket = null; // the open websocket, once welcomed
    this.frames = []; // { text, json } or { binary: Buffer }, as received from the device
    this.connections = 0; // accepted websocket upgrades
    this.openedAt = []; // performance.now() of each accepted upgrade
    this.pings = 0; // websocket pings received
    this.closes = []; // { code } of each welcomed connection that ended: the device's close code, or 1006
    this.closedAt = []; // performance.now() of each of those ends
  }

  keyForOthers() {
    return this.announcedOverride ?? this.staticKey;
  }
}

export class FakeRelay {
  constructor(tls) {
    this.tls = tls; // { key, cert } for https/wss, or null
    this.devices = new Map();
    this.codes = new Map(); // code -> { owner, expiresAt }
    this.faults = [];
    this.cuts = [];
    this.server = null;
    this.wss = new WebSocketServer({ noServer: true, perMessageDeflate: false, autoPong: false });
    this.holdPairing = false;
    this.serverNames = [];
    this.port = 0;
    this.host = '127.0.0.1';
    this.sockets = new Set();
    this.held = []; // sockets whose upgrade was never answered (fault 'hold-upgrade')
    this.watch = new Watch();
  }

  // ws[s]://<host>:<port>/ws; host may be given to match a certificate (e.g. 'localhost').
  url({ host = this.host, path = '/ws' } = {}) {
    return `${this.tls ? 'wss' : 'ws'}://${host}:${this.port}${path}`;
  }

  httpUrl({ host = this.host } = {}) {
    return `${this.tls ? 'https' : 'http'}://${host}:${this.port}`;
  }

  registerDevice(id = `dev-${randomBytes(4).toString('hex')}`, token = randomBytes(16).toString('hex')) {
    const device = new Device(id, token);
    this.devices.set(id, device);
    return { device_id: id, device_token: token };
  }

  device(id) {
    const device = this.devices.get(id);
    if (!device) throw new Error(`fake relay: no device ${id}`);
    return device;
  }

  pairDevices(a, b) {
    this.device(a).peers.add(b);
    this.device(b).peers.add(a);
  }

  // The cloud forgets a device it was paired with (the machine was disconnected).
  unpairDevices(a, b) {
    this.device(a).peers.delete(b);
    this.device(b).peers.delete(a);
  }

  overrideAnnouncedKey(deviceId, key) {
    this.device(deviceId).announcedOverride = key;
  }

  addFault(fault) {
    this.faults.push({ times: 1, ...fault });
  }

  addCut(cut) {
    this.cuts.push({ times: 1, forward: true, then: () => {}, ...cut });
  }

  // The first cut that applies to this binary frame of the device, taken off when used up.
  takeCut(deviceId, frame) {
    const index = this.cuts.findIndex((c) => c.deviceId === deviceId && c.match(frame));
    if (index < 0) return null;
    const cut = this.cuts[index];
    if (--cut.times <= 0) this.cuts.splice(index, 1);
    return cut;
  }

  frames(deviceId) {
    return this.device(deviceId).frames;
  }

  // Handshake (type 1) or transport (type 2) envelopes the device has sent.
  envelopes(deviceId, type) {
    return this.frames(deviceId).filter((f) => f.binary && f.binary[0] === type);
  }

  isOnline(deviceId) {
    return this.devices.get(deviceId)?.socket != null;
  }

  waitFor(check, options) {
    return this.watch.waitUntil(check, options);
  }

  waitForFrame(deviceId, predicate, { from = 0, ...options } = {}) {
    return this.watch.waitUntil(() => this.frames(deviceId).slice(from).find(predicate), {
      what: `a frame from ${deviceId}`,
      ...options,
    });
  }

  waitForOnline(deviceId, online = true, options = {}) {
    return this.watch.waitUntil(() => (this.isOnline(deviceId) === online ? true : undefined), {
      what: `${deviceId} ${online ? 'online' : 'offline'}`,
      ...options,
    });
  }

  // The relay reads nothing more from the device's connection; it goes on sending to it.
  stopReading(deviceId) {
    const socket = this.device(deviceId).socket;
    if (!socket) throw new Error(`fake relay: ${deviceId} is not connected`);
    socket.pause();
  }

  // Sends a text frame (an object) to a connected device.
  sendText(deviceId, frame) {
    const socket = this.device(deviceId).socket;
    if (!socket) throw new Error(`fake relay: ${deviceId} is not connected`);
    socket.send(JSON.stringify(frame));
  }

  async listen(port = 0) {
    const handler = (request, response) => this.handleHttp(request, response);
    this.server = this.tls ? https.createServer(this.tls, handler) : http.createServer(handler);
    this.server.on('upgrade', (request, socket, head) => this.handleUpgrade(request, socket, head));
    this.server.on('connection', (socket) => {
      this.sockets.add(socket);
      socket.once('close', () => this.sockets.delete(socket));
    });
    this.server.on('secureConnection', (socket) => {
      this.serverNames.push(socket.servername);
      this.sockets.add(socket);
      socket.once('close', () => this.sockets.delete(socket));
    });
    await new Promise((resolve, reject) => {
      this.server.once('error', reject);
      this.server.listen(port, this.host, resolve);
    });
    this.port = this.server.address().port;
  }

  // Stops listening and cuts every connection (devices see their connection drop).
  async stop() {
    if (!this.server) return;
    for (const client of this.wss.clients) client.terminate();
    for (const socket of this.sockets) socket.destroy();
    await new Promise((resolve) => this.server.close(resolve));
    this.server = null;
    for (const device of this.devices.values()) device.socket = null;
    this.watch.notify();
  }

  // Down for `downMs`, then up again on the same port with the same devices and pairings.
  async restart({ downMs = 0 } = {}) {
    const { port } = this;
    await this.stop();
    if (downMs) await new Promise((resolve) => setTimeout(resolve, downMs));
    await this.listen(port);
  }

  handleHttp(request, response) {
    const reply = (status, body) => {
      response.writeHead(status, { 'content-type': 'application/json' });
      response.end(JSON.stringify(body));
    };
    if (request.method !== 'POST' || request.url !== '/api/v1/devices') {
      reply(404, { error: 'not found' });
      return;
    }
    let body = '';
    request.setEncoding('utf8');
    request.on('data', (chunk) => {
      body += chunk;
    });
    request.on('end', () => {
      let name;
      try {
        ({ name } = JSON.parse(body));
      } catch {
        reply(400, { error: 'body must be JSON' });
        return;
      }
      if (typeof name !== 'string' || name === '') {
        reply(400, { error: 'name is required' });
        return;
      }
      reply(200, this.registerDevice());
    });
  }

  takeFault(deviceId) {
    const index = this.faults.findIndex((f) => f.deviceId === undefined || f.deviceId === deviceId);
    if (index < 0) return null;
    const fault = this.faults[index];
    if (--fault.times <= 0) this.faults.splice(index, 1);
    return fault;
  }

  handleUpgrade(request, socket, head) {
    const url = new URL(request.url, 'http://relay');
    if (url.pathname !== '/ws') {
      socket.end('HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n');
      return;
    }
    const deviceId = url.searchParams.get('device_id') ?? '';
    const fault = this.takeFault(deviceId);
    if (fault?.kind === 'reject-upgrade') {
      socket.end(`HTTP/1.1 ${fault.status ?? 401} Refused\r\nContent-Length: 0\r\n\r\n`);
      return;
    }
    if (fault?.kind === 'hold-upgrade') {
      this.held.push(socket);
      socket.on('error', () => {});
      this.watch.notify();
      return;
    }
    this.wss.handleUpgrade(request, socket, head, (ws) => this.serve(ws, deviceId, url.searchParams.get('token'), fault));
  }

  serve(ws, deviceId, token, fault) {
    ws.on('error', () => {});
    const device = this.devices.get(deviceId);
    if (device) {
      device.connections += 1;
      device.openedAt.push(performance.now());
    }
    ws.on('ping', (data) => {
      if (device) device.pings += 1;
      if (fault?.kind !== 'no-pong') ws.pong(data);
      this.watch.notify();
    });
    this.watch.notify();
    switch (fault?.kind) {
      case 'silence':
        return;
      case 'close-after-upgrade':
        ws.close(1011, 'fake relay fault');
        return;
      case 'error':
        ws.send(JSON.stringify({ type: 'error', code: fault.code, message: fault.message }));
        ws.close(1008, 'refused');
        return;
      case 'first-frame':
        ws.send(typeof fault.frame === 'string' ? fault.frame : JSON.stringify(fault.frame));
        return;
      default:
        break;
    }
    if (!device || device.token !== token) {
      ws.send(JSON.stringify({ type: 'error', code: 'unauthorized', message: 'unknown device or wrong token' }));
      ws.close(1008, 'unauthorized');
      return;
    }

    // A newer connection of the same device replaces the older one.
    if (device.socket) device.socket.terminate();
    device.socket = ws;
    const welcome = { type: 'welcome', device_id: device.id, protocol_version: PROTOCOL_VERSION };
    if (fault?.kind === 'version') {
      if (fault.version === undefined) delete welcome.protocol_version;
      else welcome.protocol_version = fault.version;
    }
    welcome.peers = [...device.peers].map((id) => ({ id, static_key: this.device(id).keyForOthers() }));
    ws.send(JSON.stringify(welcome));
    for (const peerId of device.peers) {
      const peer = this.device(peerId);
      if (!peer.socket) continue;
      ws.send(JSON.stringify({ type: 'peer_status', peer_id: peerId, online: true }));
      peer.socket.send(JSON.stringify({ type: 'peer_status', peer_id: device.id, online: true }));
    }
    this.watch.notify();

    ws.on('message', (data, isBinary) => this.handleFrame(device, ws, data, isBinary));
    ws.on('close', (code) => {
      device.closes.push({ code });
      device.closedAt.push(performance.now());
      this.watch.notify();
      if (device.socket !== ws) return;
      device.socket = null;
      for (const peerId of device.peers) {
        this.devices.get(peerId)?.socket?.send(JSON.stringify({ type: 'peer_status', peer_id: device.id, online: false }));
      }
      this.watch.notify();
    });
    if (fault?.kind === 'welcome-then-drop') ws.terminate();
  }

  handleFrame(device, ws, data, isBinary) {
    if (device.socket !== ws) return;
    if (isBinary) {
      const frame = Buffer.from(data);
      device.frames.push({ binary: frame });
      const cut = this.takeCut(device.id, frame);
      if (!cut || cut.forward) {
        for (const peerId of device.peers) this.devices.get(peerId)?.socket?.send(frame, { binary: true });
      }
      if (cut) {
        ws.terminate();
        cut.then();
      }
      this.watch.notify();
      return;
    }
    const text = data.toString();
    let json = null;
    try {
      json = JSON.parse(text);
    } catch {
      // recorded as it came
    }
    device.frames.push({ text, json });
    switch (json?.type) {
      case 'announce_key':
        device.staticKey = typeof json.static_key === 'string' ? json.static_key : '';
        break;
      case 'pair_request':
      case 'pair_accept':
        if (this.holdPairing) break;
        this.handlePairing(device, ws, json);
        break;
      default:
        break;
    }
    this.watch.notify();
  }

  handlePairing(device, ws, json) {
    const error = (code, message) => ws.send(JSON.stringify({ type: 'error', code, message }));
    switch (json.type) {
      case 'pair_request': {
        const code = String(randomInt(0, 1000000)).padStart(6, '0');
        this.codes.set(code, { owner: device.id, expiresAt: Date.now() + CODE_LIFETIME_S * 1000 });
        ws.send(JSON.stringify({ type: 'pair_code', code, expires_in: CODE_LIFETIME_S }));
        break;
      }
      case 'pair_accept': {
        const entry = this.codes.get(json.code);
        if (!entry || entry.owner === device.id) {
          error('invalid_code', 'pairing code not found');
          break;
        }
        this.codes.delete(json.code);
        if (entry.expiresAt < Date.now()) {
          error('code_expired', 'pairing code expired');
          break;
        }
        const owner = this.device(entry.owner);
        this.pairDevices(owner.id, device.id);
        const complete = (to, peer) =>
          to.socket?.send(
            JSON.stringify({ type: 'pair_complete', code: json.code, peer_id: peer.id, peer_static_key: peer.keyForOthers() }),
          );
        complete(owner, device);
        complete(device, owner);
        break;
      }
      default:
        break;
    }
  }
}

export async function startFakeRelay({ tls = null, port = 0 } = {}) {
  const relay = new FakeRelay(tls);
  await relay.listen(port);
  return relay;
}
