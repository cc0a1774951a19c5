// Ports that were free a moment ago, for a program under test to bind. They are taken from just
// below the range the kernel hands out for port 0 (net.ipv4.ip_local_port_range), so that no socket
// bound to port 0 meanwhile (a simulated vehicle's, a client's, the thousands of a benchmark running
// beside) can take one before the program binds it.
import dgram from 'node:dgram';
import { readFileSync } from 'node:fs';
import net from 'node:net';

const SPAN = 8192;

// [first, last] of the ports below the kernel's range, or null where that range starts too low.
const QUIET = (() => {
  let low = 32768;
  try {
    low = Number(readFileSync('/proc/sys/net/ipv4/ip_local_port_range', 'utf8').trim().split(/\s+/)[0]) || low;
  } catch {
    // not Linux: the usual range
  }
  return low - SPAN >= 1024 ? [low - SPAN, low - 1] : null;
})();

// The first port that tryPort(port) could bind: a few of the quiet ones at random, else the
// kernel's choice (port 0). tryPort resolves with the port it bound and released, or null.
async function firstFree(tryPort) {
  for (let attempt = 0; QUIET && attempt < 64; attempt += 1) {
    const bound = await tryPort(QUIET[0] + Math.floor(Math.random() * (QUIET[1] - QUIET[0] + 1)));
    if (bound !== null) return bound;
  }
  const bound = await tryPort(0);
  if (bound === null) throw new Error('no free port');
  return bound;
}

// A TCP port on host.
export function freePort(host = '127.0.0.1') {
  return firstFree((port) => new Promise((resolve) => {
    const server = net.createServer();
    server.once('error', () => resolve(null));
    server.listen(port, host, () => {
      const bound = server.address().port;
      server.close(() => resolve(bound));
    });
  }));
}

// n distinct TCP ports on host.
export async function freePorts(n, host = '127.0.0.1') {
  const ports = new Set();
  while (ports.size < n) ports.add(await freePort(host));
  return [...ports];
}

// A UDP port on host (IPv4).
export function freeUdpPort(host = '127.0.0.1') {
  return firstFree((port) => new Promise((resolve) => {
    const socket = dgram.createSocket('udp4');
    socket.once('error', () => {
      socket.close();
      resolve(null);
    });
    socket.bind({ port, address: host, exclusive: true }, () => {
      const bound = socket.address().port;
      socket.close(() => resolve(bound));
    });
  }));
}
