// Runs strelix_client_tool ($VELTRAXON_BUILD/strelix/tests), a relay device on libstrelix driven by
// lines on its standard input; see the tool's source for the line protocol.
//
//   const a = await startTool({ relay, id: 'dev-a', dir });   // registers dev-a at the relay
//   await a.waitForLine('connected');
//   a.command('request-pair');
//   const [, code] = (await a.waitForLine(/^pair-code /)).split(' ');
import { spawn } from 'node:child_process';
import path from 'node:path';
import readline from 'node:readline';
import { builtFile } from './build.mjs';
import { Watch } from './watch.mjs';

export function toolBinary() {
  return builtFile(['strelix', 'tests', 'strelix_client_tool'], { mustExist: true });
}

const running = new Set();
process.on('exit', () => {
  for (const tool of running) tool.child.kill('SIGKILL');
});

const matches = (pattern, line) => (typeof pattern === 'string' ? line.startsWith(pattern) : pattern.test(line));

export class Tool {
  constructor(child, name) {
    this.child = child;
    this.name = name;
    this.lines = [];
    this.stderr = [];
    this.exit = null;
    this.watch = new Watch(() => `\n[${this.name}] ${this.lines.join(`\n[${this.name}] `)}`);
    child.stdin.on('error', () => {}); // a tool that has ended takes no more commands
    this.exited = new Promise((resolve) => {
      child.once('close', (code, signal) => {
        this.exit = { code, signal };
        running.delete(this);
        this.watch.fail(new Error(`${this.name} exited (${JSON.stringify(this.exit)})`));
        resolve(this.exit);
      });
    });
    readline.createInterface({ input: child.stdout, crlfDelay: Infinity }).on('line', (line) => {
      this.lines.push(line);
      if (process.env.VELTRAXON_E2E_VERBOSE) console.error(`[${this.name}] ${line}`);
      this.watch.notify();
    });
    readline.createInterface({ input: child.stderr, crlfDelay: Infinity }).on('line', (line) => this.stderr.push(line));
    running.add(this);
  }

  command(line) {
    this.child.stdin.write(`${line}\n`);
  }

  linesMatching(pattern) {
    return this.lines.filter((line) => matches(pattern, line));
  }

  // The first line at index `from` or later that starts with pattern (or matches a RegExp).
  waitForLine(pattern, { from = 0, timeoutMs } = {}) {
    return this.watch.waitUntil(() => this.lines.slice(from).find((line) => matches(pattern, line)), {
      timeoutMs,
      what: `a line ${pattern}`,
    });
  }

  // Ends the tool with "exit" (it closes its client first); kills it if it does not end.
  async stop({ timeoutMs = 20000 } = {}) {
    if (this.exit) return this.exit;
    this.command('exit');
    const timer = setTimeout(() => this.child.kill('SIGKILL'), timeoutMs);
    const exit = await this.exited;
    clearTimeout(timer);
    return exit;
  }
}

// Starts the tool as device `id`: registered at `relay` unless `token` is given; key and pinned
// keys in `dir` (files <id>.key and <id>-peers.json) unless keyFile/storeFile say otherwise.
export function startTool({ relay, url, id, token, dir, keyFile, storeFile, args = [], env = {} }) {
  let deviceToken = token;
  if (deviceToken === undefined) {
    if (!relay.devices.has(id)) relay.registerDevice(id);
    deviceToken = relay.device(id).token;
  }
  const argv = [
    '--url', url ?? relay.url(),
    '--id', id,
    '--token', deviceToken,
    '--key', keyFile ?? path.join(dir, `${id}.key`),
    '--store', storeFile ?? path.join(dir, `${id}-peers.json`),
    ...args,
  ];
  const child = spawn(toolBinary(), argv, { stdio: ['pipe', 'pipe', 'pipe'], env: { ...process.env, ...env } });
  return new Tool(child, id);
}
