// Undoing what a test started, in reverse order, when the test ends.
//
//   const later = cleanup(t);
//   const dir = tempDir(later, 'veltraxon-x-');   // removed when the test ends
//   later(() => relay.stop());
import { mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';

export function cleanup(t) {
  const undo = [];
  t.after(async () => {
    for (const step of undo.reverse()) await step();
  });
  return (step) => undo.push(step);
}

export function tempDir(later, prefix = 'veltraxon-test-') {
  const dir = mkdtempSync(path.join(os.tmpdir(), prefix));
  later(() => rmSync(dir, { recursive: true, force: true }));
  return dir;
}
