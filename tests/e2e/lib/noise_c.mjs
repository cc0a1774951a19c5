// noise-c compiled to WebAssembly, the independent Noise implementation of the tests. Its loader
// would first try to fetch the .wasm file by a path that is no URL, and print that it fell back to
// reading it; handing it the file's bytes loads it at once.
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const createNoise = require('noise-c.wasm');
const wasmBinary = readFileSync(require.resolve('noise-c.wasm/src/noise-c.wasm'));

export const noise = await new Promise((resolve) => createNoise({ wasmBinary }, resolve));
