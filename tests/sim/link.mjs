// UDP MAVLink link of the simulated vehicle, framed by node-mavlink.
//
// client mode (PX4 SITL style): binds an ephemeral port and sends to host:port; whoever else
// sends to it is answered too. server mode: binds host:port and sends only to peers it heard.
// mavlink1: the link of an autopilot that knows only MAVLink 1: it sends MAVLink 1 frames (base
// payload, no extension fields) and drops every MAVLink 2 frame it receives.
import dgram from 'node:dgram'
import dns from 'node:dns/promises'
import { EventEmitter } from 'node:events'
import {
  MavLinkPacketSplitter, MavLinkPacketParser, MavLinkProtocolV1, MavLinkProtocolV2, minimal, common, standard, x25crc,
} from 'node-mavlink'

export const REGISTRY = { ...minimal.REGISTRY, ...common.REGISTRY, ...standard.REGISTRY }

const MAX_PEERS = 16

function zeroOf(type) {
  if (type.endsWith('[]')) return type === 'char[]' ? '' : []
  if (type === 'uint64_t' || type === 'int64_t') return 0n
  return 0
}

// Builds a message with every field zeroed first: node-mavlink's constructors leave enum
// fields holding names, which its serializer cannot write.
export function make(Clazz, fields = {}) {
  const msg = new Clazz()
  for (const f of Clazz.FIELDS) msg[f.name] = zeroOf(f.type)
  for (const [k, v] of Object.entries(fields)) {
    const f = Clazz.FIELDS.find((x) => x.name === k || x.name === `_${k}`)
    if (!f) throw new Error(`${Clazz.MSG_NAME} has no field ${k}`)
    msg[f.name] = (f.type === 'uint64_t' || f.type === 'int64_t') && typeof v === 'number' ? BigInt(v) : v
  }
  return msg
}

// Plain object of a decoded message: '_param1' becomes 'param1', 64-bit integers become numbers.
export function fieldsOf(data) {
  const out = {}
  for (const [k, v] of Object.entries(data)) {
    out[k.startsWith('_') ? k.slice(1) : k] = v
  }
  return out
}

// The MAVLink 1 payload length of a message: its fields without the extensions.
function baseLength(Clazz) {
  let end = 0
  for (const f of Clazz.FIELDS) {
    if (!f.extension) end = Math.max(end, f.offset + f.size * Math.max(f.length, 1))
  }
  return end
}

function isLoopback(address) {
  return address.startsWith('127.') || address === '::1'
}

export class UdpLink extends EventEmitter {
  constructor({ mode = 'client', host = '127.0.0.1', port, sysid = 1, compid = 1, mavlink1 = false }) {
    super()
    this.mode = mode
    this.host = host
    this.port = port
    this.mavlink1 = mavlink1
    this.protocol = mavlink1 ? new MavLinkProtocolV1(sysid, compid) : new MavLinkProtocolV2(sysid, compid)
    this.droppedV2 = new Set() // message names of MAVLink 2 frames dropped (mavlink1 only)
    this.seq = 0
    this.peers = new Map() // "address:port" -> { address, port, parser input }
    this.target = null
    this.muted = () => false
  }

  async open() {
    const { address, family } = await dns.lookup(this.host)
    this.socket = dgram.createSocket(family === 6 ? 'udp6' : 'udp4')
    this.socket.on('message', (buf, rinfo) => this.onDatagram(buf, rinfo))
    this.socket.on('error', (err) => this.emit('link-error', err))
    let bindAddress = address
    if (this.mode === 'client') {
      this.target = { address, port: this.port }
      // Keep a loopback simulator off the network; a remote target needs an outward address.
      bindAddress = isLoopback(address) ? address : (family === 6 ? '::' : '0.0.0.0')
    }
    const bindPort = this.mode === 'client' ? 0 : this.port
    await new Promise((resolve, reject) => {
      const onError = (err) => reject(err)
      this.socket.once('error', onError)
      this.socket.bind({ port: bindPort, address: bindAddress, exclusive: true }, () => {
        this.socket.off('error', onError)
        resolve()
      })
    })
    return this.socket.address()
  }

  close() {
    for (const p of this.peers.values()) p.splitter.destroy()
    this.peers.clear()
    try { this.socket?.close() } catch { /* already closed */ }
  }

  peerList() {
    return [...this.peers.values()].map((p) => ({ address: p.address, port: p.port }))
  }

  onDatagram(buf, rinfo) {
    const key = `${rinfo.address}:${rinfo.port}`
    let peer = this.peers.get(key)
    if (!peer) {
      if (this.peers.size >= MAX_PEERS) {
        const oldest = this.peers.keys().next().value
        this.peers.get(oldest).splitter.destroy()
        this.peers.delete(oldest)
      }
      // One splitter per peer: a frame is never glued together from two senders' bytes.
      const splitter = new MavLinkPacketSplitter()
      const parser = splitter.pipe(new MavLinkPacketParser())
      peer = { address: rinfo.address, port: rinfo.port, splitter }
      parser.on('data', (packet) => this.onPacket(packet, peer))
      this.peers.set(key, peer)
      this.emit('peer', { address: rinfo.address, port: rinfo.port })
    }
    peer.splitter.write(buf)
  }

  onPacket(packet, peer) {
    const Clazz = REGISTRY[packet.header.msgid]
    if (this.mavlink1 && packet.protocol instanceof MavLinkProtocolV2) {
      // A MAVLink 1 parser does not see these at all; told once per message.
      const name = Clazz?.MSG_NAME ?? `#${packet.header.msgid}`
      if (!this.droppedV2.has(name)) {
        this.droppedV2.add(name)
        this.emit('dropped', { msg: name, reason: 'MAVLink 2 frame' })
      }
      return
    }
    if (!Clazz) return
    let data
    try {
      data = packet.protocol.data(packet.payload, Clazz)
    } catch (err) {
      this.emit('link-error', err)
      return
    }
    this.emit('message', {
      name: Clazz.MSG_NAME,
      msgid: packet.header.msgid,
      sysid: packet.header.sysid,
      compid: packet.header.compid,
      data,
      peer: { address: peer.address, port: peer.port },
    })
  }

  destinations() {
    const out = new Map()
    if (this.target) out.set(`${this.target.address}:${this.target.port}`, this.target)
    for (const [k, p] of this.peers) out.set(k, p)
    return [...out.values()]
  }

  // node-mavlink truncates an all-zero payload to nothing; MAVLink (and PX4) keep one byte.
  // node-mavlink's MAVLink 1 frames carry the extension fields; a real MAVLink 1 sender has none.
  frame(msg) {
    const Clazz = msg.constructor
    if (this.mavlink1) {
      if (Clazz.MSG_ID > 255) return null
      const length = baseLength(Clazz)
      const full = this.protocol.serialize(msg, this.seq)
      const out = Buffer.concat([full.subarray(0, 6 + length), Buffer.alloc(2)])
      out[1] = length
      out.writeUInt16LE(x25crc(out, 1, 2, Clazz.MAGIC_NUMBER), 6 + length)
      return out
    }
    const buf = this.protocol.serialize(msg, this.seq)
    if (buf[1] !== 0) return buf
    const out = Buffer.concat([buf.subarray(0, 10), Buffer.alloc(3)])
    out[1] = 1
    out.writeUInt16LE(x25crc(out, 1, 2, msg.constructor.MAGIC_NUMBER), 11)
    return out
  }

  send(msg) {
    if (!this.socket || this.muted(msg)) return
    const buf = this.frame(msg)
    if (!buf) return
    this.seq = (this.seq + 1) & 255
    for (const d of this.destinations()) {
      this.socket.send(buf, d.port, d.address, (err) => {
        // Nobody listening yet is normal for a vehicle that starts before its ground station.
        if (err && err.code !== 'ECONNREFUSED') this.emit('link-error', err)
      })
    }
  }
}
