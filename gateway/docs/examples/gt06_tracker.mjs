#!/usr/bin/env node
// A GT06 tracker for trying the gateway's GT06 listener by hand: it logs in with an IMEI, sends
// one location and one heartbeat, and prints every frame it sends and receives in hex, so that the
// bytes of a tracker of your own can be compared with them. The frames are explained in
// ../configuration.md (GT06 trackers).
//
//   make run                                          # terminal 1: the gateway
//   node gateway/docs/examples/gt06_tracker.mjs       # terminal 2
//
// Options: --host (default 127.0.0.1), --port (default 5023), --imei (15 digits, default
// 123456789012345), --lat and --lon (degrees, default 48.1372 and 11.5756), --satellites (0 to 15,
// default 7), --time (the fix's UTC time, ISO 8601, default now), --timeout SECONDS (default 10).
//
// Needs Node 20 or later, nothing else.
import net from 'node:net';
import { parseArgs } from 'node:util';

function fail(text) {
  console.error(`gt06_tracker: ${text}`);
  process.exit(1);
}

let options;
try {
  ({ values: options } = parseArgs({
    options: {
      host: { type: 'string', default: '127.0.0.1' },
      port: { type: 'string', default: '5023' },
      imei: { type: 'string', default: '123456789012345' },
      lat: { type: 'string', default: '48.1372' },
      lon: { type: 'string', default: '11.5756' },
      satellites: { type: 'string', default: '7' },
      time: { type: 'string' },
      timeout: { type: 'string', default: '10' },
    },
  }));
} catch (error) {
  fail(error.message);
}
const latitude = Number(options.lat);
const longitude = Number(options.lon);
const satellites = Number(options.satellites);
const fixTime = options.time === undefined ? new Date() : new Date(options.time);
if (!/^\d{15}$/.test(options.imei)) fail(`--imei takes 15 digits, got "${options.imei}"`);
if (!(Math.abs(latitude) <= 90)) fail(`--lat takes degrees from -90 to 90, got "${options.lat}"`);
if (!(Math.abs(longitude) <= 180)) fail(`--lon takes degrees from -180 to 180, got "${options.lon}"`);
if (!(Number.isInteger(satellites) && satellites >= 0 && satellites <= 15)) fail(`--satellites takes 0 to 15, got "${options.satellites}"`);
if (Number.isNaN(fixTime.getTime()) || fixTime.getUTCFullYear() < 2000 || fixTime.getUTCFullYear() > 2255) {
  fail(`--time takes a UTC time from 2000 to 2255 such as 2025-12-17T08:30:00Z, got "${options.time}"`);
}

// CRC-16/X-25: reflected polynomial 0x8408, initial value and final XOR 0xFFFF.
function crc16x25(bytes) {
  let crc = 0xffff;
  for (const byte of bytes) {
    crc ^= byte;
    for (let bit = 0; bit < 8; bit += 1) crc = crc & 1 ? (crc >>> 1) ^ 0x8408 : crc >>> 1;
  }
  return (crc ^ 0xffff) & 0xffff;
}

// 78 78 | length | protocol | content | serial (2) | CRC (2) | 0D 0A; the length counts the bytes
// from the protocol number through the CRC, and the CRC covers the length byte through the serial.
function frame(protocol, content, serial) {
  const body = [content.length + 5, protocol, ...content, serial >> 8, serial & 0xff];
  const crc = crc16x25(body);
  return Buffer.from([0x78, 0x78, ...body, crc >> 8, crc & 0xff, 0x0d, 0x0a]);
}

// The IMEI as 16 BCD digits, a 0 in front of its 15.
function loginContent(imei) {
  const digits = `0${imei}`;
  return Array.from({ length: 8 }, (_, i) => Number(digits[2 * i]) * 16 + Number(digits[2 * i + 1]));
}

function uint32(value) {
  return [value >>> 24, (value >>> 16) & 0xff, (value >>> 8) & 0xff, value & 0xff];
}

// 19 bytes: date and time (UTC, year - 2000), a GPS byte that must not be 0, satellites (low
// nibble), latitude and longitude in 1/30000 of a minute, speed, then the course and status word:
// 0x1000 GPS fixed, 0x0800 west, 0x0400 north.
function locationContent() {
  const status = 0x1000 | (longitude < 0 ? 0x0800 : 0) | (latitude >= 0 ? 0x0400 : 0);
  return [
    fixTime.getUTCFullYear() - 2000, fixTime.getUTCMonth() + 1, fixTime.getUTCDate(),
    fixTime.getUTCHours(), fixTime.getUTCMinutes(), fixTime.getUTCSeconds(),
    0xc0,
    satellites,
    ...uint32(Math.round(Math.abs(latitude) * 60 * 30000)),
    ...uint32(Math.round(Math.abs(longitude) * 60 * 30000)),
    0,
    status >> 8, status & 0xff,
  ];
}

const hex = (bytes) => [...bytes].map((b) => b.toString(16).padStart(2, '0')).join(' ');

setTimeout(() => fail(`gave up after ${options.timeout} s: no answer from ${options.host}:${options.port}`),
  Number(options.timeout) * 1000).unref();

const socket = net.connect({ host: options.host, port: Number(options.port) });
socket.on('error', (error) => fail(`cannot reach ${options.host}:${options.port}: ${error.message}`));
socket.on('close', () => fail('the gateway closed the connection'));

// Acknowledgements are 10 bytes each: 78 78 05, the protocol, the serial, the CRC, 0D 0A.
let received = Buffer.alloc(0);
const acknowledgements = [];
let ackArrived = () => {};
socket.on('data', (data) => {
  received = Buffer.concat([received, data]);
  while (received.length >= 10) {
    acknowledgements.push(received.subarray(0, 10));
    received = received.subarray(10);
    ackArrived();
  }
});
function nextAcknowledgement() {
  if (acknowledgements.length > 0) return Promise.resolve(acknowledgements.shift());
  return new Promise((resolve) => {
    ackArrived = () => {
      ackArrived = () => {};
      resolve(acknowledgements.shift());
    };
  });
}

function send(name, bytes) {
  console.log(`sent ${name.padEnd(9)} ${hex(bytes)}`);
  socket.write(bytes);
}

async function expectAcknowledgement(name, protocol, serial) {
  const ack = await nextAcknowledgement();
  console.log(`${'received'.padEnd(14)} ${hex(ack)}`);
  if (!ack.equals(frame(protocol, [], serial))) fail(`expected the acknowledgement of the ${name} (serial ${serial})`);
}

socket.on('connect', async () => {
  console.log(`connected to ${options.host}:${options.port} as IMEI ${options.imei}`);
  send('login', frame(0x01, loginContent(options.imei), 1));
  await expectAcknowledgement('login', 0x01, 1);
  // A location is not acknowledged; the heartbeat after it is answered only if the connection
  // is still open, that is if the gateway took the location.
  send('location', frame(0x10, locationContent(), 2));
  send('heartbeat', frame(0x23, [], 3));
  await expectAcknowledgement('heartbeat', 0x23, 3);
  console.log(`done: ward ${options.imei} is at ${latitude.toFixed(6)}, ${longitude.toFixed(6)} ` +
    `(${fixTime.toISOString()}, ${satellites} satellites)`);
  socket.removeAllListeners('close');
  socket.end();
});
