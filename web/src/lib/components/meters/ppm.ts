/** Level of a silent input in dB. */
export const PPM_SILENT_DB = -125;
export const PPM_TOP_DB = 10;
export const PPM_BOTTOM_DB = -60;
const FALL_DB_PER_S = 11.7;
const HOLD_S = 1.5;
const HOLD_FALL_DB_PER_S = 12;
const MAX_STEP_S = 0.1;

/** dB of a linear amplitude; 0 is -125. */
export function amplitudeDb(linear: number): number {
  return linear > 0 ? 20 * Math.log10(linear) : PPM_SILENT_DB;
}

/** 10^(dB/20); minus infinity is 0. */
export function dbAmplitude(db: number): number {
  return db === -Infinity ? 0 : Math.pow(10, db / 20);
}

/** y of a level on the bar area, +10 dB at `top`, −60 dB at `top + height`; clamped. */
export function ppmY(db: number, top: number, height: number): number {
  const clamped = Math.min(PPM_TOP_DB, Math.max(PPM_BOTTOM_DB, db));
  return top + ((PPM_TOP_DB - clamped) / (PPM_TOP_DB - PPM_BOTTOM_DB)) * height;
}

export interface PpmSide {
  /** The displayed level in dB. */
  level: number;
  /** The peak hold in dB. */
  hold: number;
}

class Side {
  level = PPM_SILENT_DB;
  hold = PPM_SILENT_DB;
  holdSetS = 0;

  step(db: number, nowS: number, dt: number): void {
    this.level = db > this.level ? db : Math.max(db, this.level - FALL_DB_PER_S * dt);
    if (db >= this.hold) {
      this.hold = db;
      this.holdSetS = nowS;
      return;
    }
    // Only the part of this step beyond the hold time lets the hold fall.
    const falling = Math.min(dt, nowS - this.holdSetS - HOLD_S);
    if (falling > 0) this.hold = Math.max(this.level, this.hold - HOLD_FALL_DB_PER_S * falling);
  }
}

/**
 * Peak-meter ballistics: the level rises at once and falls 11.7 dB/s; the hold stays 1.5 s, then
 * falls 12 dB/s. `now` gives milliseconds.
 */
export class PpmBallistics {
  private readonly left = new Side();
  private readonly right = new Side();
  private lastS: number | null = null;

  constructor(private readonly now: () => number = () => performance.now()) {}

  /** Advances by the time since the previous call (at most 0.1 s) with the linear peaks. */
  update(peakL: number, peakR: number): { left: PpmSide; right: PpmSide } {
    const nowS = this.now() / 1000;
    const dt = this.lastS === null ? 0 : Math.min(MAX_STEP_S, Math.max(0, nowS - this.lastS));
    this.lastS = nowS;
    this.left.step(amplitudeDb(peakL), nowS, dt);
    this.right.step(amplitudeDb(peakR), nowS, dt);
    return {
      left: { level: this.left.level, hold: this.left.hold },
      right: { level: this.right.level, hold: this.right.hold },
    };
  }
}

export interface BarSegment {
  colour: string;
  fromDb: number;
  toDb: number;
}

export const PPM_GREEN = '#22c55e';
export const PPM_YELLOW = '#eab308';
export const PPM_RED = '#ef4444';

/** The coloured parts of a bar at a level: green to −18, yellow to −3, red above. */
export function barSegments(level: number): BarSegment[] {
  const segments: BarSegment[] = [];
  if (level > PPM_BOTTOM_DB) segments.push({ colour: PPM_GREEN, fromDb: PPM_BOTTOM_DB, toDb: Math.min(level, -18) });
  if (level > -18) segments.push({ colour: PPM_YELLOW, fromDb: -18, toDb: Math.min(level, -3) });
  if (level > -3) segments.push({ colour: PPM_RED, fromDb: -3, toDb: level });
  return segments;
}

export function holdColour(hold: number): string {
  return hold > -3 ? PPM_RED : hold > -18 ? PPM_YELLOW : PPM_GREEN;
}

export function correlationColour(correlation: number): string {
  return correlation > 0.4 ? PPM_GREEN : correlation > -0.2 ? PPM_YELLOW : PPM_RED;
}
