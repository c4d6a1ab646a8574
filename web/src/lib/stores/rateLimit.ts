/**
 * Allows one event per key within each interval. The first event of a key always passes,
 * whatever the clock reads.
 */
export function createRateLimiter(intervalMs: number, now: () => number = () => Date.now()) {
  const last = new Map<string, number>();
  return function allow(key = ''): boolean {
    const t = now();
    const prev = last.get(key);
    if (prev !== undefined && t - prev < intervalMs) return false;
    for (const [k, at] of last) if (t - at >= intervalMs) last.delete(k);
    last.set(key, t);
    return true;
  };
}
