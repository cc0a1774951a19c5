// Runs simulated vehicles from node tests: spawn, watch their JSON events, control, restart.
import { spawn } from 'node:child_process'
import readline from 'node:readline'
import { fileURLToPath } from 'node:url'

export const VEHICLE_PATH = fileURLToPath(new URL('./vehicle.mjs', import.meta.url))

const running = new Set()
process.on('exit', () => {
  for (const v of running) v.child?.kill('SIGKILL')
})

// A UDP port that was free a moment ago, out of the kernel's way (free_port.mjs).
export { freeUdpPort } from '../e2e/lib/free_port.mjs'

function optionArgs(o) {
  const args = ['--port', String(o.port)]
  const map = { host: '--host', mode: '--mode', sysid: '--sysid', compid: '--compid', lat: '--lat', lon: '--lon',
    alt: '--alt', version: '--version', gitHash: '--git-hash', capabilities: '--capabilities',
    itemIntervalMs: '--item-interval', requestDelayMs: '--request-delay', speed: '--speed', climbRate: '--climb-rate', takeoffAlt: '--takeoff-alt' }
  for (const [k, flag] of Object.entries(map)) if (o[k] !== undefined) args.push(flag, String(o[k]))
  if (o.mavlink1) args.push('--mavlink1')
  for (const f of o.faults ?? []) {
    args.push('--fault', typeof f === 'string' ? f : `${f.name}${f.commands ? `:${f.commands.join(',')}` : ''}`)
  }
  return args
}

export class SimVehicle {
  // options: { port (required), host, mode, sysid, compid, mavlink1 (bool), faults: ['no-ack', {name:'deny', commands:[400]}],
  //            lat, lon, alt, version, gitHash, capabilities, itemIntervalMs, requestDelayMs, speed, climbRate, takeoffAlt,
  //            readyTimeoutMs (10000), log (print every event line to stderr) }
  static async start(options) {
    const v = new SimVehicle(options)
    await v.spawn()
    return v
  }

  constructor(options) {
    if (options?.port === undefined) throw new Error('SimVehicle needs a port')
    this.options = { ...options }
    this.events = [] // every JSON line the vehicle printed, parsed, in order
    this.waiters = new Set()
    this.nextId = 1
    this.child = null
    this.ready = null
  }

  async spawn() {
    this.events = []
    this.exited = new Promise((resolve) => {
      this.child = spawn(process.execPath, [VEHICLE_PATH, ...optionArgs(this.options)], {
        stdio: ['pipe', 'pipe', 'pipe'],
      })
      this.child.on('exit', (code, signal) => {
        running.delete(this)
        this.exitCode = code ?? signal
        for (const w of this.waiters) { clearTimeout(w.timer); w.reject(new Error(`vehicle exited (${this.exitCode}) ${this.stderr.trim()}`)) }
        this.waiters.clear()
        resolve(this.exitCode)
      })
    })
    running.add(this)
    this.stderr = ''
    this.child.stderr.on('data', (d) => { this.stderr += d })
    this.child.stdin.on('error', () => {}) // the vehicle may be gone already
    readline.createInterface({ input: this.child.stdout }).on('line', (line) => this.onLine(line))
    this.ready = await this.waitFor((e) => e.event === 'ready' || e.event === 'fatal',
      { timeoutMs: this.options.readyTimeoutMs ?? 10000 })
    if (this.ready.event === 'fatal') throw new Error(`vehicle failed to start: ${this.ready.message}`)
    this.port = this.ready.port
    return this
  }

  onLine(line) {
    let e
    try { e = JSON.parse(line) } catch { return }
    if (this.options.log) process.stderr.write(`[sim ${this.options.port}] ${line}\n`)
    this.events.push(e)
    for (const w of [...this.waiters]) {
      if (this.events.length > w.since && w.pred(e)) {
        clearTimeout(w.timer)
        this.waiters.delete(w)
        w.resolve(e)
      }
    }
  }

  // Position in the event list, for waitFor({ since }).
  mark() {
    return this.events.length
  }

  // First event from index `since` (default 0: the whole history) for which pred holds.
  waitFor(pred, { since = 0, timeoutMs = 10000 } = {}) {
    const seen = this.events.slice(since).find(pred)
    if (seen) return Promise.resolve(seen)
    if (!this.child || this.child.exitCode !== null) return Promise.reject(new Error('vehicle is not running'))
    return new Promise((resolve, reject) => {
      const w = { pred, since, resolve, reject }
      w.timer = setTimeout(() => {
        this.waiters.delete(w)
        reject(new Error(`timed out after ${timeoutMs} ms waiting for a vehicle event matching ${pred}`))
      }, timeoutMs)
      this.waiters.add(w)
    })
  }

  // First event after this call for which pred holds.
  next(pred, { timeoutMs = 10000 } = {}) {
    return this.waitFor(pred, { since: this.mark(), timeoutMs })
  }

  // Messages the vehicle received from ground stations, optionally only one kind.
  received(msg) {
    return this.events.filter((e) => e.event === 'rx' && (msg === undefined || e.msg === msg))
  }

  // Waits for a received message of this name whose fields satisfy pred.
  waitForRx(msg, pred = () => true, opts = {}) {
    return this.waitFor((e) => e.event === 'rx' && e.msg === msg && pred(e.fields), opts)
  }

  // Waits until the vehicle's reported state satisfies pred (checks state events, then asks).
  async waitForState(pred, { timeoutMs = 10000 } = {}) {
    const since = this.mark()
    const current = await this.state()
    if (pred(current)) return current
    const e = await this.waitFor((x) => x.event === 'state' && pred(x.state), { since, timeoutMs })
    return e.state
  }

  // Sends one control command and waits for the reply that carries its id.
  async control(obj, { timeoutMs = 5000 } = {}) {
    const id = this.nextId++
    const reply = this.waitFor((e) => e.id === id, { since: this.mark(), timeoutMs })
    this.child.stdin.write(`${JSON.stringify({ ...obj, id })}\n`)
    const e = await reply
    if (e.event === 'error') throw new Error(`vehicle refused ${JSON.stringify(obj)}: ${e.message}`)
    return e
  }

  async state() {
    return (await this.control({ cmd: 'state' })).state
  }

  // fault('deny'), fault('deny', true, [400]), fault('no-ack', false)
  fault(name, on = true, commands = undefined) {
    return this.control({ cmd: 'fault', name, on, ...(commands ? { commands } : {}) })
  }

  // set({ lat, lon }), set({ alt: 10 }), set({ battery: 40, health: 0 }), ... (README)
  set(fields) {
    return this.control({ cmd: 'set', ...fields })
  }

  // Asks the vehicle to quit; kills it when it does not within the timeout.
  async stop({ timeoutMs = 3000 } = {}) {
    if (!this.child || this.child.exitCode !== null || this.child.signalCode !== null) return this.exitCode
    this.child.stdin.write('{"cmd":"quit"}\n')
    const timer = setTimeout(() => this.child.kill('SIGKILL'), timeoutMs)
    const code = await this.exited
    clearTimeout(timer)
    return code
  }

  async kill(signal = 'SIGKILL') {
    if (this.child && this.child.exitCode === null && this.child.signalCode === null) this.child.kill(signal)
    return this.exited
  }

  // Stops and starts it again with the same options (same port); the event list starts over.
  async restart(overrides = {}) {
    await this.stop()
    // A server-mode vehicle that picked a free port keeps it, so ground stations find it again.
    if (this.options.mode === 'server' && this.options.port === 0) this.options.port = this.port
    Object.assign(this.options, overrides)
    return this.spawn()
  }
}
