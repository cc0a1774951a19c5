// Flies the stored mission in AUTO.MISSION: every item takes the same time (the item interval),
// the vehicle moves linearly towards the item's position meanwhile, then the item is reached.
import { common } from 'node-mavlink'
import { make } from './link.mjs'

const { MissionCurrent, MissionItemReached, MissionState, MavLandedState } = common

const CMD = { WAYPOINT: 16, LOITER_UNLIM: 17, LOITER_TURNS: 18, LOITER_TIME: 19, RTL: 20, LAND: 21, TAKEOFF: 22,
  LOITER_TO_ALT: 31, SPLINE: 82, CHANGE_SPEED: 178 }
const POSITIONED = new Set([CMD.WAYPOINT, CMD.LOITER_UNLIM, CMD.LOITER_TURNS, CMD.LOITER_TIME, CMD.LAND,
  CMD.TAKEOFF, CMD.LOITER_TO_ALT, CMD.SPLINE])
const RELATIVE_FRAMES = new Set([3, 6, 10, 11])
const ABSOLUTE_FRAMES = new Set([0, 5])

export class MissionRunner {
  constructor(vehicle, itemIntervalMs) {
    this.vehicle = vehicle
    this.itemIntervalMs = itemIntervalMs
    this.current = 0
    this.started = false // entered mission mode since the last upload or reset
    this.finished = false
    this.segment = null // { from, to, startedAt, landing } of the item being flown
  }

  get items() {
    return this.vehicle.missions.items(0)
  }

  get running() {
    return this.vehicle.mode === 'AUTO.MISSION' && this.started && !this.finished
  }

  state() {
    if (this.items.length === 0) return MissionState.NO_MISSION
    if (this.finished) return MissionState.COMPLETE
    if (this.running) return MissionState.ACTIVE
    if (this.started) return MissionState.PAUSED
    return MissionState.NOT_STARTED
  }

  describe() {
    return {
      current: this.current,
      total: this.items.length,
      state: MissionState[this.state()],
      started: this.started,
      finished: this.finished,
      items: this.vehicle.missions.describe(0),
    }
  }

  sendCurrent() {
    const noState = this.vehicle.fault('no-mission-state')
    const inMission = this.vehicle.mode === 'AUTO.MISSION'
    // After the last item the sequence equals the total, as the message's definition asks. An
    // autopilot without state reporting stays on the last item: only MISSION_ITEM_REACHED tells.
    const seq = this.finished && !noState ? this.items.length : this.current
    this.vehicle.link.send(make(MissionCurrent, {
      seq,
      total: this.items.length,
      missionState: noState ? 0 : this.state(),
      missionMode: noState ? 0 : (inMission ? 1 : 2),
    }))
  }

  changed(what) {
    this.vehicle.changed(what)
    this.sendCurrent()
  }

  // A new upload or a clear: back to the first item, not started. In mission mode the new
  // mission is flown at once; without one, mission mode is left.
  onNewMission() {
    this.current = 0
    this.finished = false
    this.started = false
    this.segment = null
    if (this.vehicle.mode === 'AUTO.MISSION') {
      if (this.items.length === 0) this.vehicle.hold('mission cleared')
      else this.started = true
    }
    this.changed('mission')
  }

  // DO_SET_MODE AUTO.MISSION or MISSION_START. Returns a MAV_RESULT.
  start(firstItem) {
    const count = this.items.length
    if (count === 0) return 'DENIED'
    if (Number.isInteger(firstItem) && firstItem >= 0) {
      if (firstItem >= count) return 'DENIED'
      this.current = firstItem
      this.finished = false
    }
    this.segment = null
    if (this.finished) {
      // A finished mission is not flown again until its current item is set back.
      this.vehicle.setMode('AUTO.MISSION')
      this.vehicle.hold('mission already finished')
      return 'ACCEPTED'
    }
    if (!this.vehicle.armed) this.vehicle.arm('mission start')
    this.started = true
    this.vehicle.setMode('AUTO.MISSION')
    this.changed('mission')
    return 'ACCEPTED'
  }

  // MISSION_SET_CURRENT or DO_SET_MISSION_CURRENT (seq -1 keeps the item). Returns success.
  setCurrent(seq, reset) {
    const count = this.items.length
    if (seq !== -1 && (!Number.isInteger(seq) || seq < 0 || seq >= count)) {
      this.sendCurrent()
      return false
    }
    if (seq !== -1) this.current = seq
    if (seq !== -1 || reset) this.finished = false
    this.segment = null
    this.changed('mission')
    return true
  }

  onLeaveMissionMode() {
    this.segment = null
  }

  targetOf(item) {
    const v = this.vehicle
    const pos = v.position
    const global = RELATIVE_FRAMES.has(item.frame) || ABSOLUTE_FRAMES.has(item.frame)
    const hasLatLon = global && !(item.x === 0 && item.y === 0)
    let alt = pos.alt
    if (global && Number.isFinite(item.z)) {
      alt = RELATIVE_FRAMES.has(item.frame) ? item.z : item.z - v.home.alt
    }
    const to = { lat: hasLatLon ? item.x / 1e7 : pos.lat, lon: hasLatLon ? item.y / 1e7 : pos.lon, alt }
    switch (item.command) {
      case CMD.TAKEOFF:
        if (!(Number.isFinite(item.z) && alt > 0)) to.alt = v.params.MIS_TAKEOFF_ALT
        return { ...to, phase: MavLandedState.TAKEOFF }
      case CMD.LAND:
        return { ...to, alt: 0, phase: MavLandedState.LANDING }
      case CMD.RTL:
        return { lat: v.home.lat, lon: v.home.lon, alt: 0, phase: MavLandedState.LANDING }
      default:
        if (POSITIONED.has(item.command)) return { ...to, phase: null }
        return null
    }
  }

  tick(now) {
    if (!this.running) return
    const v = this.vehicle
    const item = this.items[this.current]
    if (!this.segment) {
      this.segment = { from: { ...v.position }, to: this.targetOf(item), startedAt: now }
      if (item.command === CMD.CHANGE_SPEED && item.param2 > 0) v.speed = item.param2
    }
    const { from, to, startedAt } = this.segment
    const f = Math.min(1, (now - startedAt) / this.itemIntervalMs)
    if (to) {
      v.position.lat = from.lat + (to.lat - from.lat) * f
      v.position.lon = from.lon + (to.lon - from.lon) * f
      v.position.alt = from.alt + (to.alt - from.alt) * f
      if (to.phase !== null && f < 1) v.setLanded(to.phase)
      else if (v.position.alt > 0.05) v.setLanded(MavLandedState.IN_AIR)
    }
    if (f < 1) return
    if (to && to.alt <= 0.05 && to.phase === MavLandedState.LANDING) v.touchdown()
    this.segment = null
    v.link.send(make(MissionItemReached, { seq: this.current }))
    v.event({ event: 'mission', what: 'item-reached', seq: this.current })
    if (this.current + 1 < this.items.length) {
      this.current += 1
      this.changed('mission')
      return
    }
    this.finished = true
    this.changed('mission')
    v.hold('mission finished')
  }
}
