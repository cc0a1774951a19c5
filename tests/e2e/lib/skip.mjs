// Skipping a test for want of something this machine cannot give (a mount or network namespace).
// Under CI (CI=true, or running as root, as CI does) that is a fault of the machine or the test and
// fails the test instead, so that it cannot stop running unnoticed.
import assert from 'node:assert/strict';

export function underCi() {
  return process.env.CI === 'true' || process.getuid?.() === 0;
}

// t.skip(reason), or under CI a failure naming the reason.
export function skipUnlessCi(t, reason) {
  if (underCi()) assert.fail(`${reason}; under CI (CI=true or root) this test must run`);
  t.skip(reason);
}
