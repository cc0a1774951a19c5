#!/usr/bin/env node
// Simulated PX4 vehicle for tests. Interface: README.md in this folder.
import { parseArgs } from 'node:util'
import readline from 'node:readline'
import * as px4 from './px4.mjs'

// Taken first: the vehicle quits when its parent changes (below), so it must know the first one.
const parent = process.ppid

function emit(obj) {
  const line = JSON.stringify(obj, (_k, v) => {
    if (typeof v === 'bigint') return Number.isSafeInteger(Number(v)) ? Number(v) : v.toString()
    return v
  })
  process.stdout.write(`${line}\n`)
}

// The vehicle speaks MAVLink through node-mavlink, from tests/node_modules: without it, say what
// installs it rather than fail with a stack trace.
let modules
try {
  modules = await Promise.all([import('./link.mjs'), import('./autopilot.mjs')])
} catch (err) {
  if (err?.code !== 'ERR_MODULE_NOT_FOUND' || !/Cannot find package/.test(err.message)) throw err
  const message = 'the node modules of tests/ are missing: run scripts/setup node first'
  emit({ event: 'fatal', message })
  process.stderr.write(`vehicle: ${message}\n`)
  process.exit(2)
}
const [{ UdpLink }, { Autopilot, FAULTS }] = modules

const USAGE = `usage: node vehicle.mjs --port N [--host 127.0.0.1] [--mode client|server] [--sysid 1] [--compid 1] [--mavlink1]
  [--fault NAME[:CMD,CMD...]]... [--lat 47.397742] [--lon 8.545594] [--alt 488]
  [--version 1.14.3] [--git-hash 16HEX] [--capabilities N] [--item-interval MS] [--request-delay MS] [--speed M_S] [--climb-rate M_S]
  [--takeoff-alt M]
faults: ${FAULTS.join(', ')}`

function fail(message) {
  emit({ event: 'fatal', message })
  process.stderr.write(`vehicle: ${message}\n${USAGE}\n`)
  process.exit(2)
}

function integer(name, text, min, max) {
  const n = Number(text)
  if (!Number.isInteger(n) || n < min || n > max) fail(`--${name} must be an integer in ${min}..${max}, got "${text}"`)
  return n
}

function number(name, text) {
  const n = Number(text)
  if (!Number.isFinite(n)) fail(`--${name} must be a number, got "${text}"`)
  return n
}

// "deny" or "deny:400,22"
function parseFault(text) {
  const [name, list] = text.split(':')
  if (!FAULTS.includes(name)) fail(`unknown fault "${name}"`)
  const commands = list ? list.split(',').map((x) => integer('fault', x, 0, 65535)) : null
  return { name, commands }
}

function parseOptions() {
  let parsed
  try {
    parsed = parseArgs({
      options: {
        port: { type: 'string' },
        host: { type: 'string', default: '127.0.0.1' },
        mode: { type: 'string', default: 'client' },
        sysid: { type: 'string', default: '1' },
        compid: { type: 'string', default: '1' },
        mavlink1: { type: 'boolean', default: false },
        fault: { type: 'string', multiple: true, default: [] },
        lat: { type: 'string', default: '47.397742' },
        lon: { type: 'string', default: '8.545594' },
        alt: { type: 'string', default: '488' },
        version: { type: 'string', default: '1.14.3' },
        'git-hash': { type: 'string', default: '9a6f1c3e528bd407' },
        capabilities: { type: 'string' },
        'item-interval': { type: 'string', default: '1000' },
        'request-delay': { type: 'string', default: '0' },
        speed: { type: 'string', default: '5' },
        'climb-rate': { type: 'string', default: '1' },
        'takeoff-alt': { type: 'string', default: '2.5' },
        help: { type: 'boolean', default: false },
      },
      strict: true,
    }).values
  } catch (err) {
    fail(err.message)
  }
  if (parsed.help) {
    process.stdout.write(`${USAGE}\n`)
    process.exit(0)
  }
  if (parsed.port === undefined) fail('--port is required')
  if (!['client', 'server'].includes(parsed.mode)) fail(`--mode must be client or server, got "${parsed.mode}"`)
  const opts = {
    mode: parsed.mode,
    host: parsed.host,
    port: integer('port', parsed.port, parsed.mode === 'server' ? 0 : 1, 65535),
    sysid: integer('sysid', parsed.sysid, 1, 255),
    compid: integer('compid', parsed.compid, 1, 255),
    mavlink1: parsed.mavlink1,
    faults: parsed.fault.map(parseFault),
    home: { lat: number('lat', parsed.lat), lon: number('lon', parsed.lon), alt: number('alt', parsed.alt) },
    version: parsed.version,
    gitHash: parsed['git-hash'],
    capabilities: parsed.capabilities === undefined ? px4.DEFAULT_CAPABILITIES
      : integer('capabilities', parsed.capabilities, 0, Number.MAX_SAFE_INTEGER),
    itemIntervalMs: number('item-interval', parsed['item-interval']),
    requestDelayMs: number('request-delay', parsed['request-delay']),
    speed: number('speed', parsed.speed),
    climbRate: number('climb-rate', parsed['climb-rate']),
    takeoffAlt: number('takeoff-alt', parsed['takeoff-alt']),
  }
  try {
    px4.encodeVersion(opts.version)
    px4.parseGitHash(opts.gitHash)
  } catch (err) {
    fail(err.message)
  }
  if (Math.abs(opts.home.lat) > 90 || Math.abs(opts.home.lon) > 180) fail('--lat/--lon out of range')
  if (opts.requestDelayMs < 0) fail('--request-delay must be >= 0')
  if (opts.itemIntervalMs <= 0 || opts.speed <= 0 || opts.climbRate <= 0) {
    fail('--item-interval, --speed and --climb-rate must be > 0')
  }
  return opts
}

function onControl(vehicle, line, quit) {
  if (!line.trim()) return
  let c
  try {
    c = JSON.parse(line)
  } catch {
    emit({ event: 'error', message: `control line is not JSON: ${line.slice(0, 200)}` })
    return
  }
  const id = c.id
  const reply = (obj) => emit(id === undefined ? obj : { ...obj, id })
  try {
    switch (c.cmd) {
      case 'fault':
        if (typeof c.name !== 'string') throw new Error('fault needs "name"')
        vehicle.setFault(c.name, c.on !== false, c.commands ?? null, false)
        reply({ event: 'fault', name: c.name, on: c.on !== false, commands: c.commands ?? null })
        break
      case 'state':
        reply({ event: 'state', change: 'query', state: vehicle.snapshot() })
        break
      case 'set': {
        const { cmd: _cmd, id: _id, ...fields } = c
        vehicle.set(fields)
        reply({ event: 'set', ok: true })
        break
      }
      case 'quit':
        reply({ event: 'quit' })
        quit(0)
        break
      default:
        throw new Error(`unknown cmd "${c.cmd}"`)
    }
  } catch (err) {
    reply({ event: 'error', message: err.message })
  }
}

async function main() {
  const opts = parseOptions()
  const link = new UdpLink(opts)
  link.on('link-error', (err) => emit({ event: 'error', message: `link: ${err.message}` }))
  link.on('dropped', (what) => emit({ event: 'dropped', ...what }))
  let bound
  try {
    bound = await link.open()
  } catch (err) {
    fail(`cannot open UDP ${opts.mode === 'server' ? `${opts.host}:${opts.port}` : 'socket'}: ${err.message}`)
  }
  const vehicle = new Autopilot({ link, emit, ...opts })
  link.on('peer', (peer) => emit({ event: 'peer', ...peer }))

  let quitting = false
  const quit = (code) => {
    if (quitting) return
    quitting = true
    vehicle.stop()
    link.close()
    process.stdout.write('', () => process.exit(code))
  }
  process.on('SIGTERM', () => quit(0))
  process.on('SIGINT', () => quit(0))
  process.stdout.on('error', () => quit(0)) // reader gone

  // A vehicle whose test died must not linger: its parent changes when the test's process ends
  // (or the shell that started it in the background exits). It says why it quits.
  setInterval(() => {
    if (process.ppid === parent || quitting) return
    emit({ event: 'quit', reason: `the process that started the vehicle (pid ${parent}) has ended` })
    quit(0)
  }, 1000).unref()

  // stdin closing (e.g. </dev/null) does not end the vehicle; quit or a signal does.
  readline.createInterface({ input: process.stdin }).on('line', (line) => onControl(vehicle, line, quit))

  vehicle.start()
  emit({
    event: 'ready',
    mode: opts.mode,
    host: opts.host,
    port: opts.mode === 'server' ? bound.port : opts.port,
    localPort: bound.port,
    sysid: opts.sysid,
    compid: opts.compid,
    mavlink: opts.mavlink1 ? 1 : 2,
    pid: process.pid,
    faults: opts.faults,
  })
}

main().catch((err) => fail(err.stack ?? String(err)))
