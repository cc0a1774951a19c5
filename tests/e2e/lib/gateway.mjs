// Runs the real gateway binary ($VELTRAXON_BUILD/gateway/veltraxon_gateway) in a fresh working
// folder, the way the desktop program does: no arguments, configuration under gateway/config,
// every output line (standard output and error) collected.
//
//   const gw = await startGateway();            // gateway.yaml on free ports, waits until listening
//   t.after(() => gw.stop());
//   await gw.waitForLine('client 1 connected');
//
// startGateway options:
//   gatewayYaml  text of gateway/config/gateway.yaml, a function (ports) => text, or null for no
//                file at all; default: defaultGatewayYaml(ports)
//   files        { 'relative/path': text } written into the working folder before the start
//   waitFor      line (substring or RegExp) to wait for before returning; null to return at once;
//                default: the websocket listening line
//   timeoutMs    for waitFor (default 20000)
//   env          extra environment variables (HOME, say)
//   launcher     [program, ...args] that is run with the gateway's path appended and must exec it
//                (a wrapper that prepares a private mount namespace, say); default: none
import { spawn, execFileSync } from 'node:child_process';
import { mkdtemp, mkdir, writeFile, rm } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { builtFile } from './build.mjs';
import { freePorts } from './free_port.mjs';
import { DEFAULT_TIMEOUT_MS, Watch } from './watch.mjs';

export { DEFAULT_TIMEOUT_MS };

export function gatewayBinary() {
  return builtFile(['gateway', 'veltraxon_gateway']);
}

// TCP ports that were free a moment ago, out of the kernel's way (free_port.mjs).
export { freePort, freePorts } from './free_port.mjs';

// Every listener of the gateway on 127.0.0.1 and on a port of its own.
export function defaultGatewayYaml(ports) {
  return [
    'transport: websocket',
    'websocket:',
    '  host: 127.0.0.1',
    `  port: ${ports.websocket}`,
    'herald:',
    '  host: 127.0.0.1',
    `  http_port: ${ports.heraldHttp}`,
    '  gt06_host: 127.0.0.1',
    `  gt06_port: ${ports.gt06}`,
    '',
  ].join('\n');
}

// Matches one output line against a substring or a RegExp.
function matches(pattern, line) {
  return typeof pattern === 'string' ? line.includes(pattern) : pattern.test(line);
}

const running = new Set();
process.on('exit', () => {
  for (const gw of running) gw.process.kill('SIGKILL');
});

export class Gateway {
  constructor(workDir, ports, child) {
    this.workDir = workDir;
    this.ports = ports;
    this.process = child;
    this.lines = [];
    this.exit = null; // { code, signal } once it has ended
    this.watch = new Watch(() => `\n${this.output()}`);
    this.exited = new Promise((resolve) => {
      child.once('exit', (code, signal) => {
        // Output still in the pipes arrives before 'close'.
        child.once('close', () => {
          this.exit = { code, signal };
          running.delete(this);
          this.watch.fail(new Error(`gateway exited (${JSON.stringify(this.exit)})`));
          resolve(this.exit);
        });
      });
    });
    for (const stream of [child.stdout, child.stderr]) {
      readline.createInterface({ input: stream, crlfDelay: Infinity }).on('line', (line) => {
        this.lines.push(line);
        if (process.env.VELTRAXON_E2E_VERBOSE) console.error(`[gateway] ${line}`);
        this.watch.notify();
      });
    }
    running.add(this);
  }

  get pid() {
    return this.process.pid;
  }

  output() {
    return this.lines.join('\n');
  }

  // The output lines matching pattern (substring or RegExp).
  linesMatching(pattern) {
    return this.lines.filter((line) => matches(pattern, line));
  }

  // ws://127.0.0.1:<websocket port><target>
  url(target = '/') {
    return `ws://127.0.0.1:${this.ports.websocket}${target}`;
  }

  // Resolves when check() returns a value other than undefined; rejects after timeoutMs, or when
  // the gateway has ended and check() still has nothing.
  waitUntil(check, options) {
    return this.watch.waitUntil(check, options);
  }

  // The first line at index `from` or later that matches pattern.
  waitForLine(pattern, { timeoutMs = DEFAULT_TIMEOUT_MS, from = 0 } = {}) {
    return this.waitUntil(
      () => this.lines.slice(from).find((line) => matches(pattern, line)),
      { timeoutMs, what: `a line matching ${pattern}` },
    );
  }

  // Resolves once the gateway has taken in `count` clients since it started ("client N connected"
  // lines). A client's connection is open before the gateway adds it to the clients it broadcasts
  // to, so a test that needs a client to see what others cause waits for this first.
  waitForClients(count, { timeoutMs = DEFAULT_TIMEOUT_MS } = {}) {
    return this.waitUntil(() => (this.linesMatching(/\bclient \d+ connected from /).length >= count ? true : undefined), {
      timeoutMs, what: `${count} connected client(s)`,
    });
  }

  // { code, signal } once the process has ended.
  async waitForExit({ timeoutMs = DEFAULT_TIMEOUT_MS } = {}) {
    let timer;
    const timeout = new Promise((_, reject) => {
      timer = setTimeout(
        () => reject(new Error(`gateway still running after ${timeoutMs} ms\n${this.output()}`)),
        timeoutMs,
      );
    });
    try {
      return await Promise.race([this.exited, timeout]);
    } finally {
      clearTimeout(timer);
    }
  }

  // The TCP sockets the gateway listens on, as `ss -ltnp` reports them: [{ address, port }],
  // address without brackets ("127.0.0.1", "::1", "0.0.0.0", "*").
  listeningSockets() {
    const text = execFileSync('ss', ['-ltnpH'], { encoding: 'utf8' });
    const sockets = [];
    for (const line of text.split('\n')) {
      if (!line.includes(`pid=${this.pid},`)) continue;
      const local = line.trim().split(/\s+/)[3];
      const cut = local.lastIndexOf(':');
      sockets.push({
        address: local.slice(0, cut).replace(/^\[|\]$/g, '').replace(/%.*$/, ''),
        port: Number(local.slice(cut + 1)),
      });
    }
    return sockets;
  }

  // Kills the gateway the way a crash or a power cut would, and keeps its working folder.
  async kill() {
    if (!this.exit) {
      this.process.kill('SIGKILL');
      await this.exited;
    }
  }

  // Kills the gateway (it has no orderly shutdown) and removes its working folder.
  async stop() {
    if (!this.exit) {
      this.process.kill('SIGKILL');
      await this.exited;
    }
    if (!process.env.VELTRAXON_KEEP_WORKDIR) {
      await rm(this.workDir, { recursive: true, force: true });
    }
  }
}

export async function startGateway({
  gatewayYaml,
  files = {},
  waitFor = 'websocket server listening on ',
  timeoutMs = DEFAULT_TIMEOUT_MS,
  env = {},
  launcher = [],
} = {}) {
  const workDir = await mkdtemp(path.join(os.tmpdir(), 'veltraxon-gateway-'));
  const [websocket, heraldHttp, gt06] = await freePorts(3);
  const ports = { websocket, heraldHttp, gt06 };
  const yaml =
    gatewayYaml === undefined
      ? defaultGatewayYaml(ports)
      : typeof gatewayYaml === 'function'
        ? gatewayYaml(ports)
        : gatewayYaml;
  const contents = { ...files };
  if (yaml !== null) contents['gateway/config/gateway.yaml'] = yaml;
  for (const [relative, text] of Object.entries(contents)) {
    const target = path.join(workDir, relative);
    await mkdir(path.dirname(target), { recursive: true });
    await writeFile(target, text);
  }
  const [program, ...args] = [...launcher, gatewayBinary()];
  const child = spawn(program, args, {
    cwd: workDir,
    env: { ...process.env, ...env },
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  const gateway = new Gateway(workDir, ports, child);
  await new Promise((resolve, reject) => {
    child.once('spawn', resolve);
    child.once('error', reject);
  });
  if (waitFor !== null) {
    try {
      await gateway.waitForLine(waitFor, { timeoutMs });
    } catch (error) {
      await gateway.stop();
      throw error;
    }
  }
  return gateway;
}
