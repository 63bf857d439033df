// Time as the way-out card and its search see it. The page uses the real
// one; tests hand in a clock of their own so that budgets of several minutes
// pass at once.
export type Clock = {
  now(): number;
  sleep(ms: number): Promise<void>;
  // Runs `fn` once after `ms`; the answer cancels it.
  after(ms: number, fn: () => void): () => void;
  // Runs `fn` every `ms`; the answer stops it.
  every(ms: number, fn: () => void): () => void;
};

export const REAL_CLOCK: Clock = {
  now: () => Date.now(),
  sleep: (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
  after(ms, fn) {
    const id = setTimeout(fn, ms);
    return () => clearTimeout(id);
  },
  every(ms, fn) {
    const id = setInterval(fn, ms);
    return () => clearInterval(id);
  },
};
