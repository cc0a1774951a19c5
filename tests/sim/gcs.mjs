// A minimal ground station on node-mavlink, to drive a simulated vehicle from tests.
// Binds like the gateway's "udp://:port" (127.0.0.1:port) and answers whoever sends to it.
import dgram from 'node:dgram'
import { MavLinkPacketSplitter, MavLinkPacketParser, MavLinkProtocolV1, MavLinkProtocolV2, common } from 'node-mavlink'
import { REGISTRY, make, fieldsOf } from './link.mjs'

export class Gcs {
  // mavlink1: sends MAVLink 1 frames (node-mavlink's: with the extension fields) instead of MAVLink 2.
  constructor({ sysid = 245, compid = 190, mavlink1 = false } = {}) {
    this.protocol = mavlink1 ? new MavLinkProtocolV1(sysid, compid) : new MavLinkProtocolV2(sysid, compid)
    this.seq = 0
    this.messages = [] // { name, sysid, compid, fields, version, length, at }
    this.waiters = new Set()
    this.peer = null
  }

  // port 0 picks a free port; read it from gcs.port.
  static async listen(port = 0, host = '127.0.0.1', options = {}) {
    const g = new Gcs(options)
    g.socket = dgram.createSocket('udp4')
    const splitter = new MavLinkPacketSplitter()
    splitter.pipe(new MavLinkPacketParser()).on('data', (packet) => g.onPacket(packet))
    g.socket.on('message', (buf, rinfo) => {
      g.peer = { address: rinfo.address, port: rinfo.port }
      splitter.write(buf)
    })
    await new Promise((resolve, reject) => {
      g.socket.once('error', reject)
      g.socket.bind({ port, address: host, exclusive: true }, resolve)
    })
    g.port = g.socket.address().port
    return g
  }

  // For a vehicle in server mode: send to it first.
  connect(port, host = '127.0.0.1') {
    this.peer = { address: host, port }
  }

  close() {
    this.socket?.close()
    for (const w of this.waiters) { clearTimeout(w.timer); w.reject(new Error('ground station closed')) }
    this.waiters.clear()
  }

  onPacket(packet) {
    const Clazz = REGISTRY[packet.header.msgid]
    if (!Clazz) return
    const m = {
      name: Clazz.MSG_NAME,
      sysid: packet.header.sysid,
      compid: packet.header.compid,
      fields: fieldsOf(packet.protocol.data(packet.payload, Clazz)),
      version: packet.protocol instanceof MavLinkProtocolV1 ? 1 : 2,
      length: packet.header.payloadLength,
      at: Date.now(),
    }
    this.messages.push(m)
    for (const w of [...this.waiters]) {
      if (w.name === m.name && w.pred(m.fields, m)) {
        clearTimeout(w.timer)
        this.waiters.delete(w)
        w.resolve(m)
      }
    }
  }

  send(Clazz, fields) {
    if (!this.peer) throw new Error('no vehicle heard yet')
    const buf = this.protocol.serialize(make(Clazz, fields), this.seq)
    this.seq = (this.seq + 1) & 255
    this.socket.send(buf, this.peer.port, this.peer.address)
  }

  // Next message with this name (received after the call) for which pred holds.
  next(name, pred = () => true, timeoutMs = 10000) {
    return new Promise((resolve, reject) => {
      const w = { name, pred, resolve, reject }
      w.timer = setTimeout(() => {
        this.waiters.delete(w)
        reject(new Error(`timed out after ${timeoutMs} ms waiting for ${name}`))
      }, timeoutMs)
      this.waiters.add(w)
    })
  }

  // The first message with this name already received, or the next one.
  async first(name, pred = () => true, timeoutMs = 10000) {
    const seen = this.messages.find((m) => m.name === name && pred(m.fields, m))
    return seen ?? this.next(name, pred, timeoutMs)
  }

  // COMMAND_LONG (or COMMAND_INT with int: true) to the vehicle, resolving with its COMMAND_ACK fields.
  async command(command, params = [], { int = false, frame = 0, x = 0, y = 0, target = 1, timeoutMs = 3000 } = {}) {
    const p = [...params, 0, 0, 0, 0, 0, 0, 0].slice(0, 7)
    const ack = this.next('COMMAND_ACK', (f) => f.command === command, timeoutMs)
    if (int) {
      this.send(common.CommandInt, { targetSystem: target, targetComponent: 1, command, frame,
        param1: p[0], param2: p[1], param3: p[2], param4: p[3], param5: x, param6: y, param7: p[6] })
    } else {
      this.send(common.CommandLong, { targetSystem: target, targetComponent: 1, command,
        param1: p[0], param2: p[1], param3: p[2], param4: p[3], param5: p[4], param6: p[5], param7: p[6] })
    }
    return (await ack).fields
  }

  // Uploads items ({ command, frame, x, y, z, param1..param4 }); resolves with the MISSION_ACK fields.
  async uploadMission(items, { missionType = 0, target = 1, timeoutMs = 5000 } = {}) {
    const done = this.next('MISSION_ACK', (f) => f.missionType === missionType, timeoutMs)
    let stop = false
    const serve = async () => {
      while (!stop) {
        const r = await this.next('MISSION_REQUEST_INT', (f) => f.missionType === missionType, timeoutMs)
          .catch(() => null)
        if (!r || stop) return
        const seq = r.fields.seq
        this.send(common.MissionItemInt, { param1: 0, param2: 0, param3: 0, param4: 0, ...items[seq],
          targetSystem: target, targetComponent: 1, seq, current: seq === 0 ? 1 : 0, autocontinue: 1, missionType })
      }
    }
    serve()
    this.send(common.MissionCount, { targetSystem: target, targetComponent: 1, count: items.length, missionType })
    try {
      return (await done).fields
    } finally {
      stop = true
    }
  }

  // Downloads the vehicle's list; resolves with the MISSION_ITEM_INT fields of every item.
  async downloadMission({ missionType = 0, target = 1, timeoutMs = 5000 } = {}) {
    const counted = this.next('MISSION_COUNT', (f) => f.missionType === missionType, timeoutMs)
    this.send(common.MissionRequestList, { targetSystem: target, targetComponent: 1, missionType })
    const { count } = (await counted).fields
    const items = []
    for (let seq = 0; seq < count; seq++) {
      const item = this.next('MISSION_ITEM_INT', (f) => f.seq === seq && f.missionType === missionType, timeoutMs)
      this.send(common.MissionRequestInt, { targetSystem: target, targetComponent: 1, seq, missionType })
      items.push((await item).fields)
    }
    this.send(common.MissionAck, { targetSystem: target, targetComponent: 1, type: 0, missionType })
    return items
  }
}
