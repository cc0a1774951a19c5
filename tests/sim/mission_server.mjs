// Vehicle side of the MAVLink mission protocol (upload, download, clear, set current) for the
// mission, fence and rally lists. Only the mission list is flown (see mission_runner.mjs).
import { common } from 'node-mavlink'
import { make, fieldsOf } from './link.mjs'

const { MissionRequestInt, MissionRequest, MissionItemInt, MissionItem, MissionCount, MissionAck, MavCmd } = common

const RETRY_MS = 500
const MAX_RETRIES = 5
const ACK = { ACCEPTED: 0, ERROR: 1, UNSUPPORTED: 3, INVALID_SEQUENCE: 13 }
const GLOBAL_FRAMES = new Set([0, 3, 5, 6, 10, 11])
const TYPE_NAMES = { 0: 'mission', 1: 'fence', 2: 'rally' }
const ITEM_FIELDS = ['seq', 'frame', 'command', 'current', 'autocontinue',
  'param1', 'param2', 'param3', 'param4', 'x', 'y', 'z', 'missionType']

// Items are kept in MISSION_ITEM_INT form: x and y in degrees * 1e7 for global frames.
function storedItem(fields, fromFloat) {
  const item = {}
  for (const k of ITEM_FIELDS) item[k] = fields[k]
  if (fromFloat && GLOBAL_FRAMES.has(item.frame)) {
    item.x = Math.round(item.x * 1e7)
    item.y = Math.round(item.y * 1e7)
  }
  return item
}

export class MissionServer {
  // requestDelayMs: how long each item of an upload is asked for after the one before (a slow link).
  constructor(vehicle, requestDelayMs = 0) {
    this.vehicle = vehicle
    this.requestDelayMs = requestDelayMs
    this.lists = { 0: [], 1: [], 2: [] }
    this.upload = null // transfer in progress
    this.lastUpload = null // { type, count } of the last completed upload, to re-ack a repeated last item
  }

  items(type = 0) {
    return this.lists[type] ?? []
  }

  // For state snapshots: items with the command's name beside its number.
  describe(type = 0) {
    return this.items(type).map((it) => ({ ...it, commandName: MavCmd[it.command] ?? null }))
  }

  send(Clazz, fields) {
    if (this.vehicle.fault('mission-silent')) return
    this.vehicle.link.send(make(Clazz, fields))
  }

  ack(to, type, result) {
    this.send(MissionAck, { targetSystem: to.sysid, targetComponent: to.compid, type: result, missionType: type })
  }

  handle(m) {
    if (this.vehicle.fault('mission-silent')) return
    const d = fieldsOf(m.data)
    if ('targetSystem' in d && d.targetSystem !== 0 && d.targetSystem !== this.vehicle.sysid) return
    const from = { sysid: m.sysid, compid: m.compid }
    const type = d.missionType ?? 0
    switch (m.name) {
      case 'MISSION_COUNT': return this.onCount(from, type, d.count)
      case 'MISSION_ITEM_INT': return this.onItem(from, type, storedItem(d, false))
      case 'MISSION_ITEM': return this.onItem(from, type, storedItem(d, true))
      case 'MISSION_REQUEST_LIST': return this.onRequestList(from, type)
      case 'MISSION_REQUEST_INT': return this.onRequest(from, type, d.seq, true)
      case 'MISSION_REQUEST': return this.onRequest(from, type, d.seq, false)
      case 'MISSION_CLEAR_ALL': return this.onClear(from, type)
      case 'MISSION_ACK': return this.onGcsAck(type, d.type)
      case 'MISSION_SET_CURRENT': return this.vehicle.runner.setCurrent(d.seq, false)
      default:
    }
  }

  knownType(from, type) {
    if (type in this.lists) return true
    this.ack(from, type, ACK.UNSUPPORTED)
    return false
  }

  onCount(from, type, count) {
    if (!this.knownType(from, type)) return
    this.cancelUpload()
    if (count === 0) {
      this.commit(type, [])
      this.ack(from, type, ACK.ACCEPTED)
      return
    }
    this.upload = { from, type, count, items: [], retries: 0, timer: null }
    this.vehicle.event({ event: 'mission', what: 'upload-started', type: TYPE_NAMES[type], count })
    this.requestNext()
  }

  requestNext({ delayed = false } = {}) {
    const u = this.upload
    clearTimeout(u.timer)
    if (!delayed && this.requestDelayMs > 0 && u.items.length > 0) {
      u.timer = setTimeout(() => {
        if (this.upload === u) this.requestNext({ delayed: true })
      }, this.requestDelayMs)
      return
    }
    const plain = this.vehicle.fault('mission-request-plain')
    this.send(plain ? MissionRequest : MissionRequestInt, {
      targetSystem: u.from.sysid, targetComponent: u.from.compid, seq: u.items.length, missionType: u.type,
    })
    u.timer = setTimeout(() => {
      if (this.upload !== u) return
      if (++u.retries > MAX_RETRIES) {
        this.upload = null
        this.vehicle.event({ event: 'mission', what: 'upload-timeout', type: TYPE_NAMES[u.type], seq: u.items.length })
        return
      }
      this.requestNext()
    }, RETRY_MS)
  }

  onItem(from, type, item) {
    const u = this.upload
    if (!u || u.type !== type) {
      // Our final ACK got lost and the ground station repeats its last item: acknowledge again.
      const last = this.lastUpload
      if (last && last.type === type && item.seq === last.count - 1) this.ack(from, type, ACK.ACCEPTED)
      return
    }
    if (item.seq !== u.items.length) {
      this.requestNext()
      return
    }
    u.items.push(item)
    u.retries = 0
    if (u.items.length < u.count) {
      this.requestNext()
      return
    }
    clearTimeout(u.timer)
    this.upload = null
    this.commit(type, u.items)
    this.ack(from, type, ACK.ACCEPTED)
  }

  commit(type, items) {
    this.lists[type] = items
    this.lastUpload = { type, count: items.length }
    this.vehicle.event({ event: 'mission', what: 'uploaded', type: TYPE_NAMES[type], count: items.length })
    if (type === 0) this.vehicle.runner.onNewMission()
  }

  cancelUpload() {
    if (!this.upload) return
    clearTimeout(this.upload.timer)
    this.upload = null
  }

  onGcsAck(type, result) {
    if (this.upload && this.upload.type === type) {
      // The ground station gave up (e.g. it refuses the plain MISSION_REQUEST).
      this.cancelUpload()
      this.vehicle.event({ event: 'mission', what: 'upload-aborted', type: TYPE_NAMES[type], result })
      return
    }
    this.vehicle.event({ event: 'mission', what: 'download-acked', type: TYPE_NAMES[type] ?? type, result })
  }

  onRequestList(from, type) {
    if (!this.knownType(from, type)) return
    this.send(MissionCount, {
      targetSystem: from.sysid, targetComponent: from.compid, count: this.items(type).length, missionType: type,
    })
  }

  onRequest(from, type, seq, asInt) {
    if (!this.knownType(from, type)) return
    const list = this.items(type)
    if (seq >= list.length) {
      this.ack(from, type, ACK.INVALID_SEQUENCE)
      return
    }
    const it = list[seq]
    const current = type === 0 && seq === this.vehicle.runner.current ? 1 : 0
    const base = { ...it, current, targetSystem: from.sysid, targetComponent: from.compid, missionType: type }
    if (asInt) {
      this.send(MissionItemInt, base)
    } else {
      const scale = GLOBAL_FRAMES.has(it.frame) ? 1e-7 : 1
      this.send(MissionItem, { ...base, x: it.x * scale, y: it.y * scale })
    }
  }

  onClear(from, type) {
    const types = type === 255 ? [0, 1, 2] : [type]
    if (type !== 255 && !this.knownType(from, type)) return
    this.cancelUpload()
    for (const t of types) {
      this.lists[t] = []
      if (t === 0) this.vehicle.runner.onNewMission()
    }
    this.lastUpload = null
    this.vehicle.event({ event: 'mission', what: 'cleared', type: type === 255 ? 'all' : TYPE_NAMES[type] })
    this.ack(from, type, ACK.ACCEPTED)
  }
}
