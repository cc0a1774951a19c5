// For test files whose gateways need ports that are fixed (the seed wards' UDP 24540 to 24542 on a
// first start, the default listeners 8765, 8766 and 5023): imported first, it runs the whole file
// again in a network namespace of its own with nothing but a loopback interface, the test process
// and everything it starts (gateways, simulated vehicles, clients) alike, so that those ports can
// collide with no other program of this machine, and ends with that run's status.
//
//   import './lib/private_network.mjs';   // the first import of the file
//
// A private network namespace needs root. Where none can be made the file runs here, as before,
// except under CI (CI=true or root), where that is a fault and the file fails instead.
import { spawn, spawnSync } from 'node:child_process';
import { underCi } from './skip.mjs';

const INSIDE = 'VELTRAXON_PRIVATE_NETWORK';
const SETUP = 'ip link set lo up';

if (process.env[INSIDE] === '1') {
  // The run inside ends with the process that started it, however that one ended.
  const parent = process.ppid;
  setInterval(() => {
    if (process.ppid !== parent) process.exit(1);
  }, 500).unref();
} else if (spawnSync('unshare', ['--net', 'sh', '-c', SETUP], { stdio: 'ignore' }).status === 0) {
  const inside = spawn('unshare', ['--net', 'sh', '-c', `${SETUP} && exec "$@"`, 'sh',
    process.execPath, ...process.execArgv, ...process.argv.slice(1)], {
    stdio: 'inherit',
    env: { ...process.env, [INSIDE]: '1' },
  });
  // A runner that stops this file stops the run inside.
  for (const signal of ['SIGINT', 'SIGTERM']) process.on(signal, () => inside.kill(signal));
  const [code, signal] = await new Promise((resolve) => inside.once('exit', (...ended) => resolve(ended)));
  if (signal) {
    process.removeAllListeners(signal);
    process.kill(process.pid, signal);
  }
  process.exit(code ?? 1);
} else if (underCi()) {
  throw new Error('no private network namespace here (unshare --net); under CI (CI=true or root) this file must run in one');
}
