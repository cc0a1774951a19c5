// Waiting for a condition on state that events change: the owner calls notify() after each change,
// and waitUntil(check) resolves with the first value check() returns other than undefined.
export const DEFAULT_TIMEOUT_MS = 20000;

export class Watch {
  constructor(describe = () => '') {
    this.waiters = new Set();
    this.failure = null; // once set, every wait rejects with it
    this.describe = describe; // extra text for timeout errors
  }

  notify() {
    for (const waiter of [...this.waiters]) waiter();
  }

  // Makes every current and later wait reject (the watched thing is gone).
  fail(error) {
    this.failure = error;
    this.notify();
  }

  waitUntil(check, { timeoutMs = DEFAULT_TIMEOUT_MS, what = 'condition' } = {}) {
    return new Promise((resolve, reject) => {
      const done = (fn, value) => {
        clearTimeout(timer);
        this.waiters.delete(waiter);
        fn(value);
      };
      const waiter = () => {
        let value;
        try {
          value = check();
        } catch (error) {
          done(reject, error);
          return;
        }
        if (value !== undefined) done(resolve, value);
        else if (this.failure) done(reject, new Error(`${this.failure.message} before ${what}${this.describe()}`));
      };
      const timer = setTimeout(
        () => done(reject, new Error(`timed out after ${timeoutMs} ms waiting for ${what}${this.describe()}`)),
        timeoutMs,
      );
      this.waiters.add(waiter);
      waiter();
    });
  }
}

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
