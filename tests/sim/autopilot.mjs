// The simulated PX4 multicopter: state, simple physics, telemetry streams, commands, parameters.
import { common, minimal, standard } from 'node-mavlink'
import { make, fieldsOf } from './link.mjs'
import * as px4 from './px4.mjs'
import { MissionServer } from './mission_server.mjs'
import { MissionRunner } from './mission_runner.mjs'

const { MavCmd, MavResult, MavLandedState } = common
const C = common

export const FAULTS = ['no-ack', 'in-progress', 'deny', 'unsupported', 'no-heartbeat', 'drop-heartbeat',
  'mission-silent', 'mission-request-plain', 'no-mission-state', 'unhealthy']
const COMMAND_FAULTS = ['no-ack', 'in-progress', 'deny', 'unsupported'] // in this order of precedence

const M_PER_DEG = 111319.49
const TICK_MS = 50
const INT32_MAX = 2147483647
const RELATIVE_FRAMES = new Set([3, 6, 10, 11])
const ABSOLUTE_FRAMES = new Set([0, 5])

const PARAMS = [
  ['MIS_TAKEOFF_ALT', 2.5],
  ['MPC_XY_CRUISE', 5.0],
  ['COM_DISARM_LAND', 2.0],
]

function finite(x) {
  return typeof x === 'number' && Number.isFinite(x)
}

function clampInt16(x) {
  return Math.max(-32768, Math.min(32767, Math.round(x)))
}

export class Autopilot {
  constructor({ link, emit, sysid = 1, compid = 1, home, version = '1.14.3', gitHash = '9a6f1c3e528bd407',
    capabilities = px4.DEFAULT_CAPABILITIES, itemIntervalMs = 1000, requestDelayMs = 0, speed = 5, climbRate = 1,
    takeoffAlt = 2.5, faults = [] }) {
    this.link = link
    this.emitLine = emit
    this.sysid = sysid
    this.compid = compid
    this.flightSwVersion = px4.encodeVersion(version)
    this.version = version
    this.gitHash = px4.parseGitHash(gitHash)
    this.capabilities = capabilities
    this.bootAt = Date.now()

    this.home = { ...home }
    this.position = { lat: home.lat, lon: home.lon, alt: 0 } // alt relative to home, metres
    this.velocity = { n: 0, e: 0, d: 0 }
    this.heading = 0
    this.armed = false
    this.mode = 'AUTO.LOITER'
    this.landed = MavLandedState.ON_GROUND
    this.landedAt = null // touchdown time, for the disarm after landing
    this.activity = null // { kind: 'takeoff' | 'land' | 'goto' | 'rtl', ... }
    this.speed = speed
    this.climbRate = climbRate // m/s, up and down
    this.battery = { remaining: 87, voltage: 16.2, current: 0.5 }
    this.health = px4.SENSORS_PRESENT
    this.gps = { fix: 3, satellites: 12 }
    this.params = Object.fromEntries(PARAMS)
    this.params.MIS_TAKEOFF_ALT = takeoffAlt
    this.params.MPC_XY_CRUISE = speed

    this.faults = new Map() // name -> Set of command ids, or null for all
    for (const f of faults) this.setFault(f.name, true, f.commands, false)

    this.missions = new MissionServer(this, requestDelayMs)
    this.runner = new MissionRunner(this, itemIntervalMs)

    this.producers = {
      0: () => this.heartbeat(),
      1: () => this.sysStatus(),
      24: () => this.gpsRaw(),
      33: () => this.globalPosition(),
      42: () => this.runner.sendCurrent(),
      74: () => this.vfrHud(),
      147: () => this.batteryStatus(),
      148: () => this.autopilotVersion(),
      242: () => this.homePosition(),
      245: () => this.extendedSysState(),
    }
    // Default stream intervals in ms; 0 means only on request.
    this.intervals = { 0: 1000, 1: 1000, 24: 1000, 33: 1000, 42: 1000, 74: 1000, 147: 1000, 148: 0, 242: 0, 245: 1000 }
    this.defaultIntervals = { ...this.intervals }
    this.timers = new Map()

    link.muted = (msg) => this.fault('no-heartbeat') || (this.fault('drop-heartbeat') && msg instanceof minimal.Heartbeat)
    link.on('message', (m) => this.onMessage(m))
  }

  start() {
    for (const id of Object.keys(this.intervals)) this.schedule(Number(id))
    let last = Date.now()
    this.physics = setInterval(() => {
      const now = Date.now()
      this.tick(now, (now - last) / 1000)
      last = now
    }, TICK_MS)
    this.heartbeat()
  }

  stop() {
    clearInterval(this.physics)
    for (const t of this.timers.values()) clearInterval(t)
    this.timers.clear()
    this.missions.cancelUpload()
  }

  // ---- output -------------------------------------------------------------------------------

  event(obj) {
    this.emitLine(obj)
  }

  changed(what, extra = {}) {
    this.event({ event: 'state', change: what, ...extra, state: this.snapshot() })
  }

  snapshot() {
    return {
      sysid: this.sysid,
      compid: this.compid,
      armed: this.armed,
      mode: this.mode,
      customMode: px4.customMode(this.mode),
      landed: MavLandedState[this.landed],
      inAir: this.landed !== MavLandedState.ON_GROUND,
      position: { lat: this.position.lat, lon: this.position.lon, altRel: this.position.alt,
        altAmsl: this.home.alt + this.position.alt },
      velocity: { ...this.velocity },
      heading: this.heading,
      home: { ...this.home },
      speed: this.speed,
      climbRate: this.climbRate,
      activity: this.activity ? { ...this.activity } : null,
      battery: { ...this.battery },
      health: this.healthBits(),
      gps: { ...this.gps },
      params: { ...this.params },
      intervalsMs: { ...this.intervals },
      faults: Object.fromEntries([...this.faults].map(([k, v]) => [k, v ? [...v] : true])),
      mission: this.runner.describe(),
      fence: this.missions.describe(1),
      rally: this.missions.describe(2),
      peers: this.link.peerList(),
    }
  }

  // ---- faults -------------------------------------------------------------------------------

  fault(name) {
    return this.faults.has(name)
  }

  setFault(name, on, commands = null, announce = true) {
    if (!FAULTS.includes(name)) throw new Error(`unknown fault "${name}" (known: ${FAULTS.join(', ')})`)
    if (commands != null && !COMMAND_FAULTS.includes(name)) throw new Error(`fault "${name}" takes no command list`)
    if (on) this.faults.set(name, commands && commands.length ? new Set(commands.map(Number)) : null)
    else this.faults.delete(name)
    if (announce) this.changed('fault', { fault: name, on })
    if (name === 'no-mission-state') this.runner?.sendCurrent()
  }

  commandFault(command) {
    for (const name of COMMAND_FAULTS) {
      if (!this.faults.has(name)) continue
      const only = this.faults.get(name)
      if (!only || only.has(command)) return name
    }
    return null
  }

  // ---- streams ------------------------------------------------------------------------------

  schedule(msgid) {
    clearInterval(this.timers.get(msgid))
    this.timers.delete(msgid)
    const ms = this.intervals[msgid]
    if (ms > 0) this.timers.set(msgid, setInterval(() => this.producers[msgid](), ms))
  }

  heartbeat() {
    this.link.send(make(minimal.Heartbeat, {
      type: minimal.MavType.QUADROTOR,
      autopilot: minimal.MavAutopilot.PX4,
      baseMode: px4.baseMode(this.mode, this.armed),
      customMode: px4.customMode(this.mode),
      systemStatus: this.armed ? minimal.MavState.ACTIVE : minimal.MavState.STANDBY,
      mavlinkVersion: 3,
    }))
  }

  healthBits() {
    return this.fault('unhealthy') ? this.health & ~px4.ARMING_SENSORS : this.health
  }

  sysStatus() {
    this.link.send(make(C.SysStatus, {
      onboardControlSensorsPresent: px4.SENSORS_PRESENT,
      onboardControlSensorsEnabled: px4.SENSORS_PRESENT,
      onboardControlSensorsHealth: this.healthBits(),
      load: 250,
      voltageBattery: Math.round(this.battery.voltage * 1000),
      currentBattery: Math.round(this.battery.current * 100),
      batteryRemaining: Math.round(this.battery.remaining),
    }))
  }

  groundSpeed() {
    return Math.hypot(this.velocity.n, this.velocity.e)
  }

  gpsRaw() {
    this.link.send(make(C.GpsRawInt, {
      timeUsec: BigInt(Date.now()) * 1000n,
      fixType: this.gps.fix,
      lat: Math.round(this.position.lat * 1e7),
      lon: Math.round(this.position.lon * 1e7),
      alt: Math.round((this.home.alt + this.position.alt) * 1000),
      eph: 80,
      epv: 120,
      vel: Math.round(this.groundSpeed() * 100),
      cog: Math.round(this.heading * 100) % 36000,
      satellitesVisible: this.gps.satellites,
    }))
  }

  globalPosition() {
    this.link.send(make(C.GlobalPositionInt, {
      timeBootMs: (Date.now() - this.bootAt) >>> 0,
      lat: Math.round(this.position.lat * 1e7),
      lon: Math.round(this.position.lon * 1e7),
      alt: Math.round((this.home.alt + this.position.alt) * 1000),
      relativeAlt: Math.round(this.position.alt * 1000),
      vx: clampInt16(this.velocity.n * 100),
      vy: clampInt16(this.velocity.e * 100),
      vz: clampInt16(this.velocity.d * 100),
      hdg: Math.round(this.heading * 100) % 36000,
    }))
  }

  vfrHud() {
    this.link.send(make(C.VfrHud, {
      airspeed: this.groundSpeed(),
      groundspeed: this.groundSpeed(),
      heading: Math.round(this.heading) % 360,
      throttle: this.armed ? 50 : 0,
      alt: this.home.alt + this.position.alt,
      climb: -this.velocity.d,
    }))
  }

  batteryStatus() {
    const cell = Math.round((this.battery.voltage * 1000) / 4)
    this.link.send(make(C.BatteryStatus, {
      id: 0,
      batteryFunction: 1, // all
      type: 1, // LiPo
      temperature: 32767, // unknown
      voltages: [cell, cell, cell, cell, 65535, 65535, 65535, 65535, 65535, 65535],
      currentBattery: Math.round(this.battery.current * 100),
      currentConsumed: 0,
      energyConsumed: -1,
      batteryRemaining: Math.round(this.battery.remaining),
      chargeState: 1, // ok
      voltagesExt: [0, 0, 0, 0],
    }))
  }

  extendedSysState() {
    this.link.send(make(C.ExtendedSysState, { vtolState: 0, landedState: this.landed }))
  }

  autopilotVersion() {
    this.link.send(make(standard.AutopilotVersion, {
      capabilities: BigInt(this.capabilities),
      flightSwVersion: this.flightSwVersion,
      middlewareSwVersion: this.flightSwVersion,
      osSwVersion: 0,
      boardVersion: 0,
      flightCustomVersion: this.gitHash,
      middlewareCustomVersion: new Array(8).fill(0),
      osCustomVersion: new Array(8).fill(0),
      vendorId: 0,
      productId: 0,
      uid: BigInt(0x53494d0000 + this.sysid),
      uid2: new Array(18).fill(0),
    }))
  }

  homePosition() {
    this.link.send(make(C.HomePosition, {
      latitude: Math.round(this.home.lat * 1e7),
      longitude: Math.round(this.home.lon * 1e7),
      altitude: Math.round(this.home.alt * 1000),
      q: [1, 0, 0, 0],
      timeUsec: BigInt(Date.now()) * 1000n,
    }))
  }

  // ---- flight state ---------------------------------------------------------------------------

  setMode(name, activity = null) {
    const prev = this.mode
    this.activity = activity
    if (prev === name) return
    this.mode = name
    if (prev === 'AUTO.MISSION') this.runner.onLeaveMissionMode()
    this.heartbeat()
    this.changed('mode', { from: prev })
    if (prev === 'AUTO.MISSION' || name === 'AUTO.MISSION') this.runner.sendCurrent()
  }

  hold(reason) {
    this.setMode('AUTO.LOITER')
    this.event({ event: 'hold', reason })
  }

  setLanded(state) {
    if (this.landed === state) return
    const prev = this.landed
    this.landed = state
    if (state !== MavLandedState.ON_GROUND) this.landedAt = null
    this.extendedSysState()
    this.changed('landed', { from: MavLandedState[prev] })
  }

  touchdown() {
    this.position.alt = 0
    if (this.activity && (this.activity.kind === 'land' || this.activity.kind === 'rtl')) this.activity = null
    this.setLanded(MavLandedState.ON_GROUND)
    this.landedAt = Date.now()
  }

  arm(reason) {
    if (this.armed) return
    this.armed = true
    this.landedAt = null
    // PX4 takes the position at arming as home (the ground is flat: its altitude stays).
    this.home = { ...this.home, lat: this.position.lat, lon: this.position.lon }
    this.heartbeat()
    this.homePosition()
    this.changed('armed', { reason })
  }

  disarm(reason) {
    if (!this.armed) return
    this.armed = false
    this.landedAt = null
    this.heartbeat()
    this.changed('armed', { reason })
  }

  moveToward(target, speed, dt) {
    const dN = (target.lat - this.position.lat) * M_PER_DEG
    const dE = (target.lon - this.position.lon) * M_PER_DEG * Math.cos((this.position.lat * Math.PI) / 180)
    const dist = Math.hypot(dN, dE)
    const step = speed * dt
    if (dist <= step || dist < 0.01) {
      this.position.lat = target.lat
      this.position.lon = target.lon
    } else {
      this.position.lat += ((dN / dist) * step) / M_PER_DEG
      this.position.lon += ((dE / dist) * step) / (M_PER_DEG * Math.cos((this.position.lat * Math.PI) / 180))
      this.heading = ((Math.atan2(dE, dN) * 180) / Math.PI + 360) % 360
    }
    const altDone = this.climbToward(target.alt, dt)
    return altDone && dist <= step
  }

  climbToward(alt, dt) {
    const dz = alt - this.position.alt
    const step = this.climbRate * dt
    if (Math.abs(dz) <= step) {
      this.position.alt = alt
      return true
    }
    this.position.alt += Math.sign(dz) * step
    return false
  }

  tick(now, dt) {
    const before = { ...this.position }
    if (this.runner.running) {
      this.runner.tick(now)
    } else if (this.activity) {
      this.stepActivity(dt)
    }
    if (dt > 0) {
      const cosLat = Math.cos((before.lat * Math.PI) / 180)
      this.velocity = {
        n: ((this.position.lat - before.lat) * M_PER_DEG) / dt,
        e: ((this.position.lon - before.lon) * M_PER_DEG * cosLat) / dt,
        d: -(this.position.alt - before.alt) / dt,
      }
    }
    const disarmAfterMs = this.params.COM_DISARM_LAND * 1000
    if (this.armed && this.landed === MavLandedState.ON_GROUND && this.landedAt !== null && disarmAfterMs > 0 &&
        now - this.landedAt >= disarmAfterMs) {
      this.disarm('landed')
    }
  }

  stepActivity(dt) {
    const a = this.activity
    switch (a.kind) {
      case 'takeoff':
        this.setLanded(this.position.alt < a.alt && a.fromGround ? MavLandedState.TAKEOFF : MavLandedState.IN_AIR)
        if (this.climbToward(a.alt, dt)) {
          this.setLanded(MavLandedState.IN_AIR)
          this.hold('takeoff complete')
        }
        break
      case 'land':
        if (this.landed === MavLandedState.ON_GROUND) { this.activity = null; break }
        this.setLanded(MavLandedState.LANDING)
        if (this.climbToward(0, dt)) this.touchdown()
        break
      case 'goto':
        if (this.moveToward(a, a.speed ?? this.speed, dt)) this.activity = null
        break
      case 'rtl':
        if (a.phase === 'return') {
          if (this.moveToward({ lat: this.home.lat, lon: this.home.lon, alt: this.position.alt }, this.speed, dt)) {
            a.phase = 'land'
          }
        } else {
          if (this.landed === MavLandedState.ON_GROUND) { this.activity = null; break }
          this.setLanded(MavLandedState.LANDING)
          if (this.climbToward(0, dt)) this.touchdown()
        }
        break
      default:
        this.activity = null
    }
  }

  // ---- incoming -----------------------------------------------------------------------------

  onMessage(m) {
    this.event({ event: 'rx', msg: m.name, sysid: m.sysid, compid: m.compid, fields: fieldsOf(m.data) })
    try {
      switch (m.name) {
        case 'COMMAND_LONG':
        case 'COMMAND_INT':
          return this.onCommand(m)
        case 'PARAM_REQUEST_READ':
        case 'PARAM_REQUEST_LIST':
        case 'PARAM_SET':
          return this.onParam(m)
        default:
          if (m.name.startsWith('MISSION_')) return this.missions.handle(m)
      }
    } catch (err) {
      this.event({ event: 'error', message: `handling ${m.name}: ${err.message}` })
    }
  }

  forUs(d) {
    return (d.targetSystem === 0 || d.targetSystem === this.sysid) &&
      (d.targetComponent === 0 || d.targetComponent === this.compid)
  }

  onCommand(m) {
    const d = m.data
    if (!this.forUs(d)) return
    const c = {
      command: d.command,
      via: m.name,
      from: { sysid: m.sysid, compid: m.compid },
      p1: d._param1, p2: d._param2, p3: d._param3, p4: d._param4, p5: d._param5, p6: d._param6, p7: d._param7,
    }
    if (m.name === 'COMMAND_INT') {
      c.frame = d.frame
      c.lat = d._param5 === INT32_MAX ? NaN : d._param5 / 1e7
      c.lon = d._param6 === INT32_MAX ? NaN : d._param6 / 1e7
    } else {
      c.frame = null // COMMAND_LONG positions are AMSL
      c.lat = d._param5
      c.lon = d._param6
    }
    const name = MavCmd[c.command] ?? String(c.command)
    const fault = this.commandFault(c.command)
    if (fault === 'no-ack') {
      this.event({ event: 'command', command: c.command, name, via: c.via, result: null, fault })
      return
    }
    if (fault === 'in-progress' || fault === 'deny' || fault === 'unsupported') {
      const result = { 'in-progress': 'IN_PROGRESS', deny: 'DENIED', unsupported: 'UNSUPPORTED' }[fault]
      this.ack(c, result)
      this.event({ event: 'command', command: c.command, name, via: c.via, result, fault })
      return
    }
    let out
    try {
      out = this.execute(c)
    } catch (err) {
      this.event({ event: 'error', message: `command ${name}: ${err.message}` })
      out = { result: 'FAILED' }
    }
    const { result, then } = typeof out === 'string' ? { result: out } : out
    this.ack(c, result)
    this.event({ event: 'command', command: c.command, name, via: c.via, result })
    then?.()
  }

  ack(c, result) {
    this.link.send(make(C.CommandAck, {
      command: c.command,
      result: MavResult[result],
      progress: 0,
      resultParam2: 0,
      targetSystem: c.from.sysid,
      targetComponent: c.from.compid,
    }))
  }

  // Returns a MAV_RESULT name, or { result, then } where then runs after the ACK is sent.
  execute(c) {
    switch (c.command) {
      case MavCmd.COMPONENT_ARM_DISARM: return this.cmdArmDisarm(c)
      case MavCmd.NAV_TAKEOFF: return this.cmdTakeoff(c.p7)
      case MavCmd.NAV_LAND: return this.cmdLand()
      case MavCmd.NAV_RETURN_TO_LAUNCH: return this.cmdRtl()
      case MavCmd.DO_SET_MODE: return this.cmdSetMode(c)
      case MavCmd.DO_REPOSITION: return this.cmdReposition(c)
      case MavCmd.DO_CHANGE_SPEED:
        if (finite(c.p2) && c.p2 > 0) {
          this.speed = c.p2
          if (this.activity?.kind === 'goto') this.activity.speed = c.p2
          this.changed('speed')
        }
        return 'ACCEPTED'
      case MavCmd.SET_MESSAGE_INTERVAL: return this.cmdSetInterval(c)
      case MavCmd.GET_MESSAGE_INTERVAL: {
        const id = Math.round(c.p1)
        if (!(id in this.producers)) return 'UNSUPPORTED'
        const us = this.intervals[id] > 0 ? this.intervals[id] * 1000 : (id === 148 || id === 242 ? 0 : -1)
        return { result: 'ACCEPTED', then: () => this.link.send(make(C.MessageInterval, { messageId: id, intervalUs: us })) }
      }
      case MavCmd.REQUEST_MESSAGE: {
        const id = Math.round(c.p1)
        const produce = this.producers[id]
        if (!produce) return 'UNSUPPORTED'
        return { result: 'ACCEPTED', then: produce }
      }
      case MavCmd.REQUEST_AUTOPILOT_CAPABILITIES:
        return { result: 'ACCEPTED', then: () => this.autopilotVersion() }
      case MavCmd.GET_HOME_POSITION:
        return { result: 'ACCEPTED', then: () => this.homePosition() }
      case MavCmd.DO_SET_HOME: return this.cmdSetHome(c)
      case MavCmd.MISSION_START:
        return this.runner.start(finite(c.p1) && c.p1 >= 0 ? Math.round(c.p1) : undefined)
      case MavCmd.DO_SET_MISSION_CURRENT: {
        const seq = finite(c.p1) ? Math.round(c.p1) : -1
        return this.runner.setCurrent(seq, c.p2 === 1) ? 'ACCEPTED' : 'DENIED'
      }
      default:
        return 'UNSUPPORTED'
    }
  }

  cmdArmDisarm(c) {
    const forced = Math.round(c.p2) === px4.FORCE_MAGIC
    if (c.p1 === 1) {
      if (this.armed) return 'ACCEPTED'
      // Preflight checks: the sensors PX4 insists on, and a 3D fix.
      const healthy = (this.healthBits() & px4.ARMING_SENSORS) === px4.ARMING_SENSORS && this.gps.fix >= 3
      if (!healthy && !forced) return 'DENIED'
      this.arm(forced ? 'forced arm' : 'command')
      return 'ACCEPTED'
    }
    if (c.p1 !== 0) return 'DENIED'
    if (!this.armed) return 'ACCEPTED'
    if (forced) {
      // Kill: motors off wherever the vehicle is; it falls.
      this.activity = null
      this.disarm('kill')
      if (this.landed !== MavLandedState.ON_GROUND) {
        this.position.alt = 0
        this.setLanded(MavLandedState.ON_GROUND)
      }
      return 'ACCEPTED'
    }
    if (this.landed !== MavLandedState.ON_GROUND) return 'DENIED'
    this.disarm('command')
    return 'ACCEPTED'
  }

  cmdTakeoff(altAmsl) {
    if (!this.armed) return 'DENIED'
    let alt = this.params.MIS_TAKEOFF_ALT
    if (finite(altAmsl)) {
      const rel = altAmsl - this.home.alt
      if (rel > 0) alt = rel
    }
    this.setMode('AUTO.TAKEOFF', { kind: 'takeoff', alt, fromGround: this.landed === MavLandedState.ON_GROUND })
    return 'ACCEPTED'
  }

  cmdLand() {
    this.setMode('AUTO.LAND', { kind: 'land' })
    if (this.landed === MavLandedState.ON_GROUND && this.armed && this.landedAt === null) this.landedAt = Date.now()
    return 'ACCEPTED'
  }

  cmdRtl() {
    if (!this.armed) return 'DENIED'
    this.setMode('AUTO.RTL', { kind: 'rtl', phase: 'return' })
    return 'ACCEPTED'
  }

  cmdSetMode(c) {
    if ((Math.round(c.p1) & 1) === 0) return 'DENIED' // only PX4 custom modes are understood
    const name = px4.modeName(Math.round(c.p2), Math.round(c.p3))
    switch (name) {
      case null:
      case 'AUTO.READY':
      case 'OFFBOARD': // no offboard setpoints are ever streamed to the simulator
        return 'DENIED'
      case 'AUTO.TAKEOFF': return this.cmdTakeoff(NaN)
      case 'AUTO.LAND': return this.cmdLand()
      case 'AUTO.RTL': return this.cmdRtl()
      case 'AUTO.MISSION': return this.runner.start(undefined)
      default:
        this.setMode(name) // hold and the manual modes keep the vehicle where it is
        return 'ACCEPTED'
    }
  }

  cmdReposition(c) {
    if (!this.armed || this.landed === MavLandedState.ON_GROUND) return 'DENIED'
    const lat = finite(c.lat) ? c.lat : this.position.lat
    const lon = finite(c.lon) ? c.lon : this.position.lon
    if (Math.abs(lat) > 90 || Math.abs(lon) > 180) return 'DENIED'
    let alt = this.position.alt
    if (finite(c.p7)) {
      if (c.frame === null || ABSOLUTE_FRAMES.has(c.frame)) alt = c.p7 - this.home.alt
      else if (RELATIVE_FRAMES.has(c.frame)) alt = c.p7
      else return 'COMMAND_UNSUPPORTED_MAV_FRAME'
    }
    const target = { kind: 'goto', lat, lon, alt: Math.max(0, alt) }
    if (finite(c.p1) && c.p1 > 0) target.speed = c.p1
    this.setMode('AUTO.LOITER', target) // PX4 shows a reposition as hold
    return 'ACCEPTED'
  }

  cmdSetInterval(c) {
    const id = Math.round(c.p1)
    if (!(id in this.producers)) return 'UNSUPPORTED'
    const us = c.p2
    if (!finite(us)) return 'DENIED'
    if (us === 0) this.intervals[id] = this.defaultIntervals[id]
    else if (us < 0) this.intervals[id] = 0
    else this.intervals[id] = Math.max(5, Math.round(us / 1000))
    this.schedule(id)
    this.changed('interval', { msgid: id, intervalMs: this.intervals[id] })
    return 'ACCEPTED'
  }

  cmdSetHome(c) {
    if (c.p1 === 1) {
      this.home = { ...this.home, lat: this.position.lat, lon: this.position.lon }
    } else {
      if (!finite(c.lat) || !finite(c.lon) || !finite(c.p7)) return 'DENIED'
      if (Math.abs(c.lat) > 90 || Math.abs(c.lon) > 180) return 'DENIED'
      const absAlt = this.home.alt + this.position.alt
      this.home = { lat: c.lat, lon: c.lon, alt: c.p7 }
      this.position.alt = absAlt - c.p7
    }
    return { result: 'ACCEPTED', then: () => { this.homePosition(); this.changed('home') } }
  }

  // ---- parameters ---------------------------------------------------------------------------

  paramValue(name) {
    const names = Object.keys(this.params)
    this.link.send(make(C.ParamValue, {
      paramId: name,
      paramValue: this.params[name],
      paramType: C.MavParamType.REAL32,
      paramCount: names.length,
      paramIndex: names.indexOf(name),
    }))
  }

  onParam(m) {
    const d = m.data
    if (!this.forUs(d)) return
    const names = Object.keys(this.params)
    if (m.name === 'PARAM_REQUEST_LIST') {
      for (const n of names) this.paramValue(n)
      return
    }
    const name = m.name === 'PARAM_REQUEST_READ' && d.paramIndex >= 0 ? names[d.paramIndex] : d.paramId
    if (!name || !(name in this.params)) return // unknown parameter: no answer, as PX4
    if (m.name === 'PARAM_SET') {
      // A non-finite value is not taken; the echo of the old value tells the sender so.
      if (finite(d.paramValue)) {
        this.params[name] = Math.fround(d.paramValue)
        if (name === 'MPC_XY_CRUISE' && d.paramValue > 0) this.speed = this.params[name]
        this.changed('param', { param: name, value: this.params[name] })
      }
    }
    this.paramValue(name)
  }

  // ---- test control -----------------------------------------------------------------------------

  // Places the vehicle or changes its condition; see README for the fields.
  set(fields) {
    const p = this.position
    if ('lat' in fields || 'lon' in fields) {
      const lat = fields.lat ?? p.lat
      const lon = fields.lon ?? p.lon
      if (!finite(lat) || !finite(lon) || Math.abs(lat) > 90 || Math.abs(lon) > 180) throw new Error('bad lat/lon')
      p.lat = lat
      p.lon = lon
    }
    if ('alt' in fields) {
      if (!finite(fields.alt) || fields.alt < 0) throw new Error('alt must be a number >= 0')
      p.alt = fields.alt
      this.setLanded(p.alt > 0.05 ? MavLandedState.IN_AIR : MavLandedState.ON_GROUND)
    }
    if ('home' in fields) {
      const h = { ...this.home, ...fields.home }
      if (![h.lat, h.lon, h.alt].every(finite)) throw new Error('bad home')
      this.home = h
      this.homePosition()
    }
    if ('heading' in fields) {
      if (!finite(fields.heading)) throw new Error('bad heading')
      this.heading = ((fields.heading % 360) + 360) % 360
    }
    if ('battery' in fields) {
      if (!finite(fields.battery)) throw new Error('bad battery')
      this.battery.remaining = fields.battery
    }
    if ('voltage' in fields) {
      if (!finite(fields.voltage)) throw new Error('bad voltage')
      this.battery.voltage = fields.voltage
    }
    if ('health' in fields) {
      if (!Number.isInteger(fields.health)) throw new Error('health must be an integer bit mask')
      this.health = fields.health >>> 0
    }
    if ('fix' in fields) this.gps.fix = fields.fix
    if ('satellites' in fields) this.gps.satellites = fields.satellites
    if ('speed' in fields) {
      if (!finite(fields.speed) || fields.speed <= 0) throw new Error('speed must be > 0')
      this.speed = fields.speed
    }
    if ('climbRate' in fields) {
      if (!finite(fields.climbRate) || fields.climbRate <= 0) throw new Error('climbRate must be > 0')
      this.climbRate = fields.climbRate
    }
    if ('itemIntervalMs' in fields) {
      if (!finite(fields.itemIntervalMs) || fields.itemIntervalMs <= 0) throw new Error('itemIntervalMs must be > 0')
      this.runner.itemIntervalMs = fields.itemIntervalMs
    }
    if ('params' in fields) {
      for (const [k, v] of Object.entries(fields.params)) {
        if (!(k in this.params) || !finite(v)) throw new Error(`bad param ${k}`)
        this.params[k] = Math.fround(v)
      }
    }
    this.changed('set')
  }
}
