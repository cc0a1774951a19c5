// The simulated vehicle, driven from the ground-station side with node-mavlink: what other tests
// rely on it for (identity, telemetry, flight, missions, fault switches) must hold.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { MavLinkProtocolV2, common } from 'node-mavlink'
import { spawnSync } from 'node:child_process'
import { mkdtempSync, readFileSync, rmSync } from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import { Gcs } from '../sim/gcs.mjs'
import { make } from '../sim/link.mjs'
import { SimVehicle, VEHICLE_PATH, freeUdpPort } from '../sim/harness.mjs'

const ARM = 400
const TAKEOFF = 22
const RTL = 20
const SET_MODE = 176
const REPOSITION = 192
const SET_INTERVAL = 511
const REQUEST_MESSAGE = 512
const RESULT = { ACCEPTED: 0, DENIED: 2, UNSUPPORTED: 3, IN_PROGRESS: 5 }
const NAN7 = [NaN, NaN, NaN, NaN, NaN, NaN, NaN]

async function withVehicle(options, body) {
  const gcs = await Gcs.listen(0)
  const vehicle = await SimVehicle.start({ port: gcs.port, ...options })
  try {
    await gcs.next('HEARTBEAT')
    await body(gcs, vehicle)
  } finally {
    await vehicle.stop()
    gcs.close()
  }
}

// Resolves true when no matching message arrives within ms.
async function silentFor(gcs, name, pred, ms) {
  return gcs.next(name, pred, ms).then(() => false, () => true)
}

test('identity, telemetry rate and takeoff altitude parameter', async () => {
  await withVehicle({ sysid: 7 }, async (gcs) => {
    const hb = await gcs.first('HEARTBEAT')
    assert.equal(hb.sysid, 7)
    assert.equal(hb.fields.autopilot, 12) // PX4
    assert.equal(hb.fields.customMode, 0x03040000) // AUTO.LOITER
    assert.equal(hb.fields.baseMode & 0x81, 0x01) // custom mode, disarmed

    const version = gcs.next('AUTOPILOT_VERSION')
    assert.equal((await gcs.command(REQUEST_MESSAGE, [148], { target: 7 })).result, RESULT.ACCEPTED)
    const v = (await version).fields
    assert.equal(v.flightSwVersion, 0x010e03ff)
    assert.equal(Number(v.capabilities) & (4 | 8 | 0x2000), 4 | 8 | 0x2000)
    assert.ok(v.flightCustomVersion.some((b) => b !== 0))

    const home = gcs.next('HOME_POSITION')
    await gcs.command(REQUEST_MESSAGE, [242], { target: 7 })
    assert.equal((await home).fields.latitude, 473977420)

    const echo = gcs.next('PARAM_VALUE', (f) => f.paramId === 'MIS_TAKEOFF_ALT')
    gcs.send(common.ParamSet, { targetSystem: 7, targetComponent: 1, paramId: 'MIS_TAKEOFF_ALT',
      paramValue: 6.5, paramType: 9 })
    assert.equal((await echo).fields.paramValue, 6.5)

    // 10 Hz position after the rate request; the default is 1 Hz.
    assert.equal((await gcs.command(SET_INTERVAL, [33, 100000], { target: 7 })).result, RESULT.ACCEPTED)
    const from = Date.now()
    for (let i = 0; i < 8; i++) await gcs.next('GLOBAL_POSITION_INT')
    assert.ok(Date.now() - from < 4000, 'eight positions should come well within four seconds at 10 Hz')

    // Commands for another system are not answered.
    const unanswered = silentFor(gcs, 'COMMAND_ACK', () => true, 800)
    gcs.send(common.CommandLong, { targetSystem: 1, targetComponent: 1, command: ARM, param1: 1 })
    assert.ok(await unanswered)
  })
})

test('flight: denials, arm, takeoff, goto, return to launch and landing disarm', async () => {
  await withVehicle({ speed: 20, climbRate: 4 }, async (gcs, vehicle) => {
    await vehicle.set({ params: { COM_DISARM_LAND: 0.5 } })
    assert.equal((await gcs.command(TAKEOFF, NAN7)).result, RESULT.DENIED, 'takeoff while disarmed')
    assert.equal((await gcs.command(RTL)).result, RESULT.DENIED, 'return while disarmed')
    assert.equal((await gcs.command(SET_MODE, [1, 6, 0])).result, RESULT.DENIED, 'offboard')

    assert.equal((await gcs.command(ARM, [1])).result, RESULT.ACCEPTED)
    await gcs.next('HEARTBEAT', (f) => (f.baseMode & 0x80) !== 0)

    assert.equal((await gcs.command(TAKEOFF, NAN7)).result, RESULT.ACCEPTED)
    await gcs.next('EXTENDED_SYS_STATE', (f) => f.landedState === 2, 10000)
    await gcs.next('GLOBAL_POSITION_INT', (f) => f.relativeAlt >= 2400, 10000)
    assert.equal((await gcs.command(ARM, [0])).result, RESULT.DENIED, 'disarm in the air')

    // Goto about 50 m north, 10 m above home, as COMMAND_INT in the relative frame.
    const reposition = await gcs.command(REPOSITION, [-1, 1, 0, NaN, 0, 0, 10],
      { int: true, frame: 6, x: 473982000, y: 85455940 })
    assert.equal(reposition.result, RESULT.ACCEPTED)
    await gcs.next('GLOBAL_POSITION_INT', (f) => Math.abs(f.lat - 473982000) < 20 && f.relativeAlt > 9900, 15000)

    assert.equal((await gcs.command(RTL)).result, RESULT.ACCEPTED)
    await gcs.next('HEARTBEAT', (f) => f.customMode === 0x05040000)
    await gcs.next('EXTENDED_SYS_STATE', (f) => f.landedState === 1, 20000)
    const s = await vehicle.waitForState((st) => !st.armed, { timeoutMs: 10000 })
    assert.equal(Math.round(s.position.lat * 1e7), 473977420)
  })
})

test('kill disarms in the air', async () => {
  await withVehicle({}, async (gcs) => {
    await gcs.command(ARM, [1])
    await gcs.command(TAKEOFF, NAN7)
    await gcs.next('EXTENDED_SYS_STATE', (f) => f.landedState === 2, 10000)
    assert.equal((await gcs.command(ARM, [0, 21196])).result, RESULT.ACCEPTED)
    await gcs.next('HEARTBEAT', (f) => (f.baseMode & 0x80) === 0)
  })
})

const PLAN = [
  { command: 22, frame: 6, x: 473977420, y: 85455940, z: 10, param4: NaN },
  { command: 16, frame: 6, x: 473980000, y: 85460000, z: 10, param2: 1, param4: NaN },
  { command: 178, frame: 2, x: 0, y: 0, z: 0, param1: 1, param2: 5, param3: -1 },
  { command: 16, frame: 6, x: 473985000, y: 85465000, z: 10, param2: 1, param4: NaN },
  { command: 21, frame: 6, x: 473985000, y: 85465000, z: 0, param4: NaN },
]

test('mission: upload and download round trip, execution, pause, restart', async () => {
  await withVehicle({ itemIntervalMs: 300 }, async (gcs, vehicle) => {
    assert.equal((await gcs.command(SET_MODE, [1, 4, 4])).result, RESULT.DENIED, 'mission mode without a mission')
    assert.equal((await gcs.uploadMission(PLAN)).type, 0)
    const back = await gcs.downloadMission()
    assert.deepEqual(back.map((f) => [f.seq, f.command, f.frame, f.x, f.y, f.z, f.param2]),
      PLAN.map((p, i) => [i, p.command, p.frame, p.x, p.y, p.z, p.param2 ?? 0]))
    assert.equal(back[0].current, 1)
    await gcs.next('MISSION_CURRENT', (f) => f.total === 5 && f.missionState === 2)

    const since = gcs.messages.length
    assert.equal((await gcs.command(SET_MODE, [1, 4, 4])).result, RESULT.ACCEPTED)
    await gcs.next('MISSION_CURRENT', (f) => f.missionState === 5, 15000)
    const log = gcs.messages.slice(since)
    assert.deepEqual(log.filter((m) => m.name === 'MISSION_ITEM_REACHED').map((m) => m.fields.seq), [0, 1, 2, 3, 4])
    const seqs = log.filter((m) => m.name === 'MISSION_CURRENT').map((m) => m.fields.seq)
    assert.deepEqual([...new Set(seqs)], [0, 1, 2, 3, 4, 5])
    await gcs.next('HEARTBEAT', (f) => f.customMode === 0x03040000) // hold once finished
    const done = await vehicle.state()
    assert.equal(done.landed, 'ON_GROUND')
    assert.equal(done.speed, 5)

    // Mission mode again without resetting: stays finished. After DO_SET_MISSION_CURRENT 0 it flies,
    // and hold pauses it.
    await gcs.command(SET_MODE, [1, 4, 4])
    assert.ok(await silentFor(gcs, 'MISSION_ITEM_REACHED', () => true, 800))
    assert.equal((await gcs.command(224, [0])).result, RESULT.ACCEPTED)
    await gcs.command(SET_MODE, [1, 4, 4])
    await gcs.next('MISSION_ITEM_REACHED', (f) => f.seq === 1, 5000)
    await gcs.command(SET_MODE, [1, 4, 3])
    await gcs.next('MISSION_CURRENT', (f) => f.missionState === 4)

    // Clearing leaves no mission.
    const cleared = gcs.next('MISSION_ACK')
    gcs.send(common.MissionClearAll, { targetSystem: 1, targetComponent: 1, missionType: 0 })
    assert.equal((await cleared).fields.type, 0)
    assert.deepEqual(await gcs.downloadMission(), [])
    assert.deepEqual(await gcs.downloadMission({ missionType: 1 }), [])
  })
})

test('fault switches at run time and from the command line', async () => {
  await withVehicle({ faults: ['deny:400'], itemIntervalMs: 300 }, async (gcs, vehicle) => {
    assert.equal((await gcs.command(ARM, [1])).result, RESULT.DENIED)
    assert.equal((await gcs.command(REQUEST_MESSAGE, [148])).result, RESULT.ACCEPTED, 'deny limited to 400')
    await vehicle.fault('deny', false)

    await vehicle.fault('in-progress')
    assert.equal((await gcs.command(ARM, [1])).result, RESULT.IN_PROGRESS)
    await vehicle.fault('in-progress', false)

    await vehicle.fault('no-ack')
    const silent = silentFor(gcs, 'COMMAND_ACK', () => true, 1200)
    gcs.send(common.CommandLong, { targetSystem: 1, targetComponent: 1, command: ARM, param1: 1 })
    assert.ok(await silent)
    assert.equal((await vehicle.state()).armed, false, 'an unanswered command has no effect')
    await vehicle.fault('no-ack', false)

    await vehicle.fault('mission-request-plain')
    const plain = gcs.next('MISSION_REQUEST', (f) => f.seq === 0)
    gcs.send(common.MissionCount, { targetSystem: 1, targetComponent: 1, count: 1, missionType: 0 })
    await plain
    gcs.send(common.MissionAck, { targetSystem: 1, targetComponent: 1, type: 3, missionType: 0 })
    await vehicle.waitFor((e) => e.event === 'mission' && e.what === 'upload-aborted')
    await vehicle.fault('mission-request-plain', false)

    await vehicle.fault('mission-silent')
    const noCount = silentFor(gcs, 'MISSION_COUNT', () => true, 1200)
    gcs.send(common.MissionRequestList, { targetSystem: 1, targetComponent: 1, missionType: 0 })
    assert.ok(await noCount)
    await vehicle.fault('mission-silent', false)

    // Without state reporting the end shows only as MISSION_ITEM_REACHED of the last item.
    await gcs.uploadMission(PLAN.slice(0, 2))
    await vehicle.fault('no-mission-state')
    await gcs.next('MISSION_CURRENT', (f) => f.total === 2 && f.missionState === 0)
    await gcs.command(SET_MODE, [1, 4, 4])
    await gcs.next('MISSION_ITEM_REACHED', (f) => f.seq === 1)
    await vehicle.waitForState((st) => st.mission.finished)
    assert.equal((await gcs.next('MISSION_CURRENT')).fields.seq, 1)

    await vehicle.fault('no-heartbeat')
    await new Promise((r) => setTimeout(r, 300)) // a heartbeat already on its way may still arrive
    assert.ok(await silentFor(gcs, 'HEARTBEAT', () => true, 1500))
    await vehicle.fault('no-heartbeat', false)
    await gcs.next('HEARTBEAT')
  })
})

test('a MAVLink 1 vehicle sends MAVLink 1 without extensions and hears no MAVLink 2', async () => {
  const gcs = await Gcs.listen(0, '127.0.0.1', { mavlink1: true })
  const vehicle = await SimVehicle.start({ port: gcs.port, mavlink1: true })
  try {
    assert.equal(vehicle.ready.mavlink, 1)
    await gcs.next('HEARTBEAT')
    // A MAVLink 1 ack has no target fields: 3 bytes of payload, the targets read as 0.
    const ack = gcs.next('COMMAND_ACK')
    assert.equal((await gcs.command(ARM, [1])).result, RESULT.ACCEPTED)
    const { version, length, fields } = await ack
    assert.deepEqual({ version, length, targetSystem: fields.targetSystem }, { version: 1, length: 3, targetSystem: 0 })
    assert.ok(gcs.messages.every((m) => m.version === 1), 'every frame MAVLink 1')

    // The same command as MAVLink 2 is dropped unread.
    const disarm = make(common.CommandLong, { targetSystem: 1, targetComponent: 1, command: ARM, param1: 0 })
    gcs.socket.send(new MavLinkProtocolV2(245, 190).serialize(disarm, 0), gcs.peer.port, gcs.peer.address)
    const dropped = await vehicle.waitFor((e) => e.event === 'dropped')
    assert.deepEqual({ msg: dropped.msg, reason: dropped.reason }, { msg: 'COMMAND_LONG', reason: 'MAVLink 2 frame' })
    assert.equal((await vehicle.state()).armed, true)
    assert.equal(vehicle.events.filter((e) => e.event === 'command').length, 1)
  } finally {
    await vehicle.stop()
    gcs.close()
  }
})

test('server mode answers the ground station that sends first', async () => {
  const vehicle = await SimVehicle.start({ port: 0, mode: 'server' })
  const gcs = await Gcs.listen(0)
  try {
    gcs.connect(vehicle.port)
    gcs.send(common.ParamRequestRead, { targetSystem: 1, targetComponent: 1, paramId: 'MIS_TAKEOFF_ALT',
      paramIndex: -1 })
    assert.equal((await gcs.next('PARAM_VALUE')).fields.paramValue, 2.5)
    await gcs.next('HEARTBEAT')
  } finally {
    await vehicle.stop()
    gcs.close()
  }
})

test('a vehicle whose parent has ended says so and quits', async () => {
  // The shell that starts it in the background exits once the vehicle is ready, as the shell of a
  // terminal does when it is closed.
  const dir = mkdtempSync(path.join(os.tmpdir(), 'veltraxon-sim-parent-'))
  try {
    const log = path.join(dir, 'vehicle.log')
    const started = spawnSync('sh', ['-c',
      `"${process.execPath}" "${VEHICLE_PATH}" --port ${await freeUdpPort()} > "${log}" 2>&1 & ` +
      `while ! grep -q '"event":"ready"' "${log}"; do sleep 0.05; done`], { timeout: 10000 })
    assert.equal(started.status, 0, String(started.stderr))
    const lines = () => readFileSync(log, 'utf8').trim().split('\n')
    const { pid } = JSON.parse(lines()[0])
    const deadline = Date.now() + 10000
    while (!ended(pid) && Date.now() < deadline) await new Promise((r) => setTimeout(r, 50))
    assert.ok(ended(pid), 'the vehicle is still running')
    assert.match(lines().at(-1), /^\{"event":"quit","reason":"the process that started the vehicle \(pid \d+\) has ended"\}$/)
  } finally {
    rmSync(dir, { recursive: true, force: true })
  }
})

// Gone, or a zombie that nobody has reaped yet.
function ended(pid) {
  try {
    return readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].startsWith('Z')
  } catch {
    return true
  }
}
