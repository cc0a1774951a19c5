// Where the tests find the built programs: $VELTRAXON_BUILD, the absolute build directory.
import { existsSync } from 'node:fs';
import path from 'node:path';

export function buildDir() {
  const dir = process.env.VELTRAXON_BUILD;
  if (!dir) throw new Error('VELTRAXON_BUILD must name the absolute build directory');
  return dir;
}

// $VELTRAXON_BUILD/<parts...>; with mustExist, throws when it has not been built.
export function builtFile(parts, { mustExist = false } = {}) {
  const file = path.join(buildDir(), ...parts);
  if (mustExist && !existsSync(file)) throw new Error(`${file} is missing; build the project first`);
  return file;
}
