/**
 * Allows one event per key within each interval. The first event of a key always passes,
 * whatever the clock reads.
 */
export function createRateLimiter(intervalMs: number, now: () => number = () => Date.now()) {
  const last = new Map<string, number>();
  const allow = (key = ''): boolean => {
    const t = now();
    const prev = last.get(key);
    if (prev !== undefined && t - prev < intervalMs) return false;
    for (const [k, at] of last) if (t - at >= intervalMs) last.delete(k);
    last.set(key, t);
    return true;
  };
  /** Lets the next event of every key that `drop` picks pass at once. */
  const forget = (drop: (key: string) => boolean): void => {
    for (const k of [...last.keys()]) if (drop(k)) last.delete(k);
  };
  return Object.assign(allow, { forget });
}
