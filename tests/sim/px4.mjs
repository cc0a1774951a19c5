// PX4 conventions the simulated vehicle follows: flight modes, heartbeat flags, firmware identity.

// custom_mode = main << 16 | sub << 24
export const MODES = {
  MANUAL: { main: 1, sub: 0 },
  ALTCTL: { main: 2, sub: 0 },
  POSCTL: { main: 3, sub: 0 },
  'AUTO.READY': { main: 4, sub: 1 },
  'AUTO.TAKEOFF': { main: 4, sub: 2 },
  'AUTO.LOITER': { main: 4, sub: 3 },
  'AUTO.MISSION': { main: 4, sub: 4 },
  'AUTO.RTL': { main: 4, sub: 5 },
  'AUTO.LAND': { main: 4, sub: 6 },
  ACRO: { main: 5, sub: 0 },
  OFFBOARD: { main: 6, sub: 0 },
  STABILIZED: { main: 7, sub: 0 },
}

export function customMode(name) {
  const m = MODES[name]
  return ((m.main << 16) | (m.sub << 24)) >>> 0
}

export function modeName(main, sub) {
  for (const [name, m] of Object.entries(MODES)) {
    if (m.main === main && m.sub === sub) return name
  }
  return null
}

const MODE_FLAG = { CUSTOM: 1, AUTO: 4, GUIDED: 8, STABILIZE: 16, MANUAL_INPUT: 64, ARMED: 128 }

// base_mode as PX4 fills it: custom mode always, armed bit, and the family flags of the mode.
export function baseMode(name, armed) {
  let flags = MODE_FLAG.CUSTOM
  if (armed) flags |= MODE_FLAG.ARMED
  if (name.startsWith('AUTO.')) flags |= MODE_FLAG.AUTO | MODE_FLAG.GUIDED | MODE_FLAG.STABILIZE
  else if (name === 'OFFBOARD') flags |= MODE_FLAG.GUIDED | MODE_FLAG.STABILIZE
  else if (name === 'MANUAL' || name === 'ACRO') flags |= MODE_FLAG.MANUAL_INPUT
  else flags |= MODE_FLAG.MANUAL_INPUT | MODE_FLAG.STABILIZE
  return flags
}

// flight_sw_version = major << 24 | minor << 16 | patch << 8 | type (255 = official release)
export function encodeVersion(text) {
  const m = /^(\d+)\.(\d+)\.(\d+)$/.exec(text)
  if (!m) throw new Error(`version must look like 1.14.3, got "${text}"`)
  const [major, minor, patch] = m.slice(1).map(Number)
  if (major > 255 || minor > 255 || patch > 255) throw new Error(`version part above 255: "${text}"`)
  return ((major << 24) | (minor << 16) | (patch << 8) | 255) >>> 0
}

export function parseGitHash(text) {
  if (!/^[0-9a-fA-F]{16}$/.test(text)) throw new Error(`git hash must be 16 hex digits, got "${text}"`)
  const bytes = []
  for (let i = 0; i < 16; i += 2) bytes.push(parseInt(text.slice(i, i + 2), 16))
  return bytes
}

// MISSION_INT | COMMAND_INT | MAVLINK2 plus what a PX4 multicopter also announces
// (MISSION_FLOAT, PARAM_FLOAT, SET_* targets, TERRAIN, MISSION_FENCE, MISSION_RALLY). No FTP: not served.
export const DEFAULT_CAPABILITIES = 1 | 2 | 4 | 8 | 64 | 128 | 256 | 512 | 8192 | 16384 | 32768

export const FORCE_MAGIC = 21196

// SYS_STATUS sensor bits: gyro, accel, mag, absolute pressure, GPS, angular rate, attitude, yaw,
// altitude and xy control, motor outputs, AHRS, battery, prearm check.
export const SENSOR = { GYRO: 0x1, ACCEL: 0x2, MAG: 0x4, GPS: 0x20 }
export const SENSORS_PRESENT = 0x1 | 0x2 | 0x4 | 0x8 | 0x20 | 0x400 | 0x800 | 0x1000 | 0x2000 | 0x4000 |
  0x8000 | 0x200000 | 0x2000000 | 0x10000000
export const ARMING_SENSORS = SENSOR.GYRO | SENSOR.ACCEL | SENSOR.MAG | SENSOR.GPS
