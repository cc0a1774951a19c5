// Independent MAVLink peer for the codec tests, on node-mavlink.
//   node golden.mjs produce ID...   prints one JSON line per frame node-mavlink builds for each
//                                   message id: {variant, msgid, hex, fields} (fields as decoded
//                                   back from the bytes by node-mavlink, keyed by XML field name)
//   node golden.mjs decode          reads hex frames (one per line) on stdin and prints one JSON
//                                   line per frame node-mavlink accepts: {msgid, sysid, compid, seq, fields}
import { createRequire } from 'node:module';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, '..', '..', '..', 'tests', 'package.json'));
const mav = require('node-mavlink');

const REGISTRY = { ...mav.minimal.REGISTRY, ...mav.standard.REGISTRY, ...mav.common.REGISTRY };

function baseType(type) {
  return type.replace('_mavlink_version', '').replace(/\[\d*\]$/, '');
}

function sample(type, k, i) {
  switch (type) {
    case 'float': case 'double': return (k + 1 + i) * 1.25 * (k % 2 ? -1 : 1);
    case 'int8_t': return -(k + 3 + i);
    case 'uint8_t': return 200 + k + i;
    case 'int16_t': return -1000 * (k + 1) - i;
    case 'uint16_t': return 60000 - k - i;
    case 'int32_t': return -100000 * (k + 1) - 7 - i;
    case 'uint32_t': return 4000000000 - k - i;
    case 'int64_t': return -1234567890123456789n - BigInt(k + i);
    case 'uint64_t': return 12345678901234567890n + BigInt(k + i);
    default: throw new Error(`no sample for ${type}`);
  }
}

function zero(type) {
  return type.endsWith('int64_t') ? 0n : 0;
}

// full: every field set; sparse: only the first field set, so a MAVLink 2 sender cuts the payload.
function fill(clazz, sparse) {
  const msg = new clazz();
  clazz.FIELDS.forEach((f, k) => {
    const type = baseType(f.type);
    const on = !sparse || k === 0;
    if (type === 'char') {
      msg[f.name] = on ? `V${clazz.MSG_NAME}`.slice(0, f.length) : '';
    } else if (f.length) {
      msg[f.name] = Array.from({ length: f.length }, (_, i) => (on ? sample(type, k, i) : zero(type)));
    } else {
      msg[f.name] = on ? sample(type, k, 0) : zero(type);
    }
  });
  return msg;
}

function plain(value) {
  if (typeof value === 'bigint') return value.toString();
  if (Array.isArray(value)) return value.map(plain);
  return value;
}

function fieldsOf(clazz, data) {
  const out = {};
  for (const f of clazz.FIELDS) out[f.source] = plain(data[f.name]);
  return out;
}

function splitAll(buffers) {
  return new Promise((resolve, reject) => {
    const packets = [];
    const splitter = new mav.MavLinkPacketSplitter();
    const parser = splitter.pipe(new mav.MavLinkPacketParser());
    parser.on('data', (p) => packets.push(p));
    parser.on('end', () => resolve(packets));
    parser.on('error', reject);
    for (const b of buffers) splitter.write(b);
    splitter.end();
  });
}

async function produce(ids) {
  const key = mav.MavLinkPacketSignature.key('golden frames');
  const frames = [];
  let seq = 0;
  for (const id of ids) {
    const clazz = REGISTRY[id];
    if (!clazz) throw new Error(`node-mavlink does not know message ${id}`);
    const v2 = new mav.MavLinkProtocolV2(1, 1);
    frames.push({ variant: 'v2', clazz, buffer: v2.serialize(fill(clazz, false), seq++ % 256) });
    frames.push({ variant: 'v2-truncated', clazz, buffer: v2.serialize(fill(clazz, true), seq++ % 256) });
    const signer = new mav.MavLinkProtocolV2(1, 1, mav.MavLinkProtocolV2.IFLAG_SIGNED);
    const signed = signer.sign(signer.serialize(fill(clazz, false), seq++ % 256), 7, key);
    frames.push({ variant: 'v2-signed', clazz, buffer: signed });
    if (id < 256) {
      const v1 = new mav.MavLinkProtocolV1(1, 1);
      frames.push({ variant: 'v1', clazz, buffer: v1.serialize(fill(clazz, false), seq++ % 256) });
    }
  }
  // One splitter per frame: we test decoding here, not node-mavlink's stream resynchronisation.
  for (const f of frames) {
    const packets = await splitAll([f.buffer]);
    if (packets.length !== 1) throw new Error(`node-mavlink cannot parse its own ${f.variant} ${f.clazz.MSG_NAME}`);
    const p = packets[0];
    const data = p.protocol.data(p.payload, f.clazz);
    process.stdout.write(JSON.stringify({
      variant: f.variant, msgid: f.clazz.MSG_ID, hex: f.buffer.toString('hex'), fields: fieldsOf(f.clazz, data),
    }) + '\n');
  }
}

async function decode() {
  const lines = [];
  for await (const line of readline.createInterface({ input: process.stdin })) {
    if (line.trim()) lines.push(Buffer.from(line.trim(), 'hex'));
  }
  for (const line of lines) {
    const packets = await splitAll([line]);
    if (packets.length !== 1) {
      process.stdout.write(JSON.stringify({ error: `not one frame: ${line.toString('hex')}` }) + '\n');
      continue;
    }
    const p = packets[0];
    const clazz = REGISTRY[p.header.msgid];
    const out = { msgid: p.header.msgid, sysid: p.header.sysid, compid: p.header.compid, seq: p.header.seq };
    out.fields = clazz ? fieldsOf(clazz, p.protocol.data(p.payload, clazz)) : null;
    process.stdout.write(JSON.stringify(out) + '\n');
  }
}

const [mode, ...args] = process.argv.slice(2);
if (mode === 'produce') await produce(args.map(Number));
else if (mode === 'decode') await decode();
else {
  process.stderr.write('usage: golden.mjs produce ID... | decode\n');
  process.exit(2);
}
