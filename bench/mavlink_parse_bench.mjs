// node-mavlink parsing the benchmark's byte stream: splitter, parser and field decoding.
//   node mavlink_parse_bench.mjs <file>   prints {"bytes":N,"messages":N,"seconds":S}
import { createRequire } from 'node:module';
import fs from 'node:fs';
import path from 'node:path';
import { Readable } from 'node:stream';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, '..', 'tests', 'package.json'));
const mav = require('node-mavlink');
const REGISTRY = { ...mav.minimal.REGISTRY, ...mav.standard.REGISTRY, ...mav.common.REGISTRY };

const data = fs.readFileSync(process.argv[2]);
const chunk = 65536;
let messages = 0;
const start = process.hrtime.bigint();
await new Promise((resolve, reject) => {
  const source = Readable.from((function* () {
    for (let i = 0; i < data.length; i += chunk) yield data.subarray(i, i + chunk);
  })());
  const parser = source.pipe(new mav.MavLinkPacketSplitter()).pipe(new mav.MavLinkPacketParser());
  parser.on('data', (packet) => {
    const clazz = REGISTRY[packet.header.msgid];
    if (clazz) {
      packet.protocol.data(packet.payload, clazz);
      messages++;
    }
  });
  parser.on('end', resolve);
  parser.on('error', reject);
});
const seconds = Number(process.hrtime.bigint() - start) / 1e9;
process.stdout.write(JSON.stringify({ bytes: data.length, messages, seconds }) + '\n');
