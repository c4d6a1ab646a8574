import { LOUDNESS_FLOOR } from './meterState';

/** Readings averaged into one displayed value. */
const READINGS_PER_VALUE = 10;

/** A LUFS value in five characters: "  —  " when blank, " −∞  " at −50 or less, else e.g. "-23.4", " +1.2". */
export function formatMeterValue(value: number): string {
  if (!Number.isFinite(value)) return '  \u2014  ';
  if (value <= -50) return ' \u2212\u221e  ';
  const text = (value > 0 ? '+' : '') + value.toFixed(1);
  return text.padStart(5, ' ');
}

/** Elapsed seconds as hours, minutes and seconds: 3725 -> "01:02:05", 360000 -> "100:00:00". */
export function formatElapsed(seconds: number): string {
  const total = Math.max(0, Math.floor(Number.isFinite(seconds) ? seconds : 0));
  const two = (n: number) => String(n).padStart(2, '0');
  return `${two(Math.floor(total / 3600))}:${two(Math.floor(total / 60) % 60)}:${two(total % 60)}`;
}

/**
 * The loudness statistics: the current value is the mean of the last ten readings above the
 * floor, the maximum the highest reading; silence blanks the current value and drops the readings.
 */
export class LoudnessStats {
  /** NaN while blank. */
  current = Number.NaN;
  max = -Infinity;
  private sum = 0;
  private count = 0;
  private startedMs: number;
  // Time spent paused since the start, and the start of a pause that lasts.
  private pausedMs = 0;
  private pausedAtMs: number | null = null;

  constructor(private readonly now: () => number = () => performance.now()) {
    this.startedMs = now();
  }

  /** The elapsed time stands still from here until `resume`. */
  pause(): void {
    if (this.pausedAtMs === null) this.pausedAtMs = this.now();
  }

  resume(): void {
    if (this.pausedAtMs === null) return;
    this.pausedMs += this.now() - this.pausedAtMs;
    this.pausedAtMs = null;
  }

  read(lufs: number): void {
    if (!(Number.isFinite(lufs) && lufs > LOUDNESS_FLOOR)) {
      this.sum = 0;
      this.count = 0;
      this.current = Number.NaN;
      return;
    }
    if (lufs > this.max) this.max = lufs;
    this.sum += lufs;
    if (++this.count === READINGS_PER_VALUE) {
      this.current = this.sum / READINGS_PER_VALUE;
      this.sum = 0;
      this.count = 0;
    }
  }

  elapsedS(): number {
    const now = this.now();
    const paused = this.pausedMs + (this.pausedAtMs !== null ? now - this.pausedAtMs : 0);
    return (now - this.startedMs - paused) / 1000;
  }

  reset(): void {
    this.current = Number.NaN;
    this.max = -Infinity;
    this.sum = 0;
    this.count = 0;
    this.startedMs = this.now();
    this.pausedMs = 0;
    if (this.pausedAtMs !== null) this.pausedAtMs = this.startedMs;
  }
}

/** Height of a loudness-tab bar in percent: −50 dB empty, 0 dB full. */
export function levelPercent(db: number): number {
  if (!(db > -50)) return 0;
  if (db >= 0) return 100;
  return (db + 50) * 2;
}
