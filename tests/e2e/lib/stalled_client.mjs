// A websocket client whose reader has hung: it completes its upgrade, then only sends (masked binary
// frames, as a client must) and never reads again, so that what the gateway writes to it backs up.
//
//   const stalled = await connectStalled(gw.url(), { role: 'viewer' });
//   while (!stalled.ended) await stalled.send(frameBytes);
import crypto from 'node:crypto';
import net from 'node:net';

function maskedFrame(payload) {
  const length = payload.length;
  const header = length < 126 ? Buffer.from([0x82, 0x80 | length])
    : length < 65536 ? Buffer.from([0x82, 0x80 | 126, length >> 8, length & 0xff])
      : Buffer.concat([Buffer.from([0x82, 0x80 | 127]), (() => {
        const size = Buffer.alloc(8);
        size.writeBigUInt64BE(BigInt(length));
        return size;
      })()]);
  const mask = crypto.randomBytes(4);
  const masked = Buffer.from(payload);
  for (let i = 0; i < masked.length; i += 1) masked[i] ^= mask[i & 3];
  return Buffer.concat([header, mask, masked]);
}

export class StalledClient {
  constructor(socket) {
    this.socket = socket;
    this.ended = false;
    socket.on('error', () => {});
    socket.on('close', () => {
      this.ended = true;
    });
  }

  // Sends one binary frame; resolves once the socket takes more, or when the connection has ended.
  send(payload) {
    if (this.ended) return Promise.resolve();
    if (this.socket.write(maskedFrame(payload))) return Promise.resolve();
    return new Promise((resolve) => {
      const done = () => {
        this.socket.off('drain', done);
        this.socket.off('close', done);
        resolve();
      };
      this.socket.once('drain', done);
      this.socket.once('close', done);
    });
  }

  destroy() {
    this.socket.destroy();
  }
}

export function connectStalled(url, { role, timeoutMs = 5000 } = {}) {
  const { hostname, port, pathname } = new URL(url);
  const target = `${pathname}${role ? `?role=${role}` : ''}`;
  return new Promise((resolve, reject) => {
    const socket = net.connect(Number(port), hostname);
    const timer = setTimeout(() => {
      socket.destroy();
      reject(new Error(`no upgrade from ${url} within ${timeoutMs} ms`));
    }, timeoutMs);
    let head = '';
    const onData = (data) => {
      head += data.toString('latin1');
      const end = head.indexOf('\r\n\r\n');
      if (end < 0) return;
      clearTimeout(timer);
      socket.off('data', onData);
      if (!head.startsWith('HTTP/1.1 101')) {
        socket.destroy();
        reject(new Error(`upgrade refused: ${head.split('\r\n')[0]}`));
        return;
      }
      // From here nothing more is read.
      socket.pause();
      resolve(new StalledClient(socket));
    };
    socket.on('data', onData);
    socket.once('error', (error) => {
      clearTimeout(timer);
      reject(error);
    });
    socket.once('connect', () => {
      socket.write([
        `GET ${target} HTTP/1.1`, `Host: ${hostname}:${port}`, 'Upgrade: websocket', 'Connection: Upgrade',
        `Sec-WebSocket-Key: ${crypto.randomBytes(16).toString('base64')}`, 'Sec-WebSocket-Version: 13', '', '',
      ].join('\r\n'));
    });
  });
}
