import { describe, expect, it } from 'vitest';
import { amplitudeDb, barSegments, correlationColour, dbAmplitude, holdColour, PpmBallistics, ppmY } from './ppm';

/** Runs the ballistics through [time ms, linear peak] steps and answers [level, hold] of the left side. */
function run(steps: [number, number][]): [number, number][] {
  let now = 0;
  const ppm = new PpmBallistics(() => now);
  return steps.map(([t, peak]) => {
    now = t;
    const { left } = ppm.update(peak, peak);
    return [left.level, left.hold];
  });
}

/** Steps every `stepMs` from `fromMs` to `toMs`, holding one peak. */
function every(stepMs: number, fromMs: number, toMs: number, peak: number): [number, number][] {
  const out: [number, number][] = [];
  for (let t = fromMs; t <= toMs + 1e-9; t += stepMs) out.push([t, peak]);
  return out;
}

const at = (readings: [number, number][], index: number) => readings[index];

describe('peak meter ballistics', () => {
  it('rises at once, falls 11.7 dB/s, and holds the peak 1.5 s before it falls 12 dB/s', () => {
    const steps = [[0, 1] as [number, number], ...every(20, 20, 3000, 0.001)];
    const readings = run(steps);
    const byTime = (ms: number) =>
      at(
        readings,
        steps.findIndex(([t]) => Math.abs(t - ms) < 1e-6),
      );
    expect(byTime(0)).toEqual([0, 0]);
    expect(byTime(1000)[0]).toBeCloseTo(-11.7, 6);
    expect(byTime(1500)).toEqual([expect.closeTo(-17.55, 6), 0]);
    expect(byTime(2000)).toEqual([expect.closeTo(-23.4, 6), expect.closeTo(-6, 6)]);
    expect(byTime(3000)).toEqual([expect.closeTo(-35.1, 6), expect.closeTo(-18, 6)]);
  });

  it('never lets the level fall below the input nor the hold below the level', () => {
    // 0 dB, then a steady -20 dB: the level settles on -20, the hold falls onto it and stays.
    const steps = [[0, 1] as [number, number], ...every(50, 50, 5000, 0.1)];
    const readings = run(steps);
    for (const [level, hold] of readings) {
      expect(level).toBeGreaterThanOrEqual(-20 - 1e-9);
      expect(hold).toBeGreaterThanOrEqual(level);
    }
    expect(readings[readings.length - 1]).toEqual([expect.closeTo(-20, 6), expect.closeTo(-20, 6)]);
    // 1.5 s + 20 dB at 12 dB/s
    const settled = steps.findIndex((_, i) => readings[i][1] <= -20 + 1e-9);
    expect(steps[settled][0]).toBeGreaterThanOrEqual(3150);
    expect(steps[settled][0]).toBeLessThanOrEqual(3200);
  });

  it('starts the hold time again at each new peak and after a rise to it', () => {
    const readings = run([
      [0, 0.5],
      [1000, 0.1],
      [1400, 0.5],
      [2800, 0.1],
      [3000, 0.1],
    ]);
    // The second peak equals the hold: the 1.5 s run from 1400 ms, so at 2800 ms it still holds.
    expect(readings[3][1]).toBeCloseTo(amplitudeDb(0.5), 6);
    expect(readings[4][1]).toBeCloseTo(amplitudeDb(0.5) - 12 * 0.1, 6);
  });

  it('takes no step at the first drawing and at most 0.1 s after a pause', () => {
    const readings = run([
      [5000, 1],
      [5000, 0],
      [15000, 0],
      [15050, 0],
    ]);
    expect(readings[0]).toEqual([0, 0]);
    expect(readings[1][0]).toBe(0);
    expect(readings[2][0]).toBeCloseTo(-1.17, 6);
    expect(readings[3][0]).toBeCloseTo(-1.755, 6);
    // The hold time has run out in real time; the capped step lets it fall only onto the level.
    expect(readings[2][1]).toBeCloseTo(-1.17, 6);
  });

  it('keeps the sides apart', () => {
    let now = 0;
    const ppm = new PpmBallistics(() => now);
    let sides = ppm.update(1, 0);
    for (now = 100; now <= 500; now += 100) sides = ppm.update(0, 0.5);
    const { left, right } = sides;
    expect(left.level).toBeCloseTo(-5.85, 6);
    expect(right.level).toBeCloseTo(amplitudeDb(0.5), 6);
    expect(right.hold).toBeCloseTo(amplitudeDb(0.5), 6);
  });
});

describe('peak meter scale and colours', () => {
  it.each([
    [10, 0],
    [0, 40],
    [-60, 280],
    [25, 0],
    [-125, 280],
    [-25, 140],
  ])('%d dB sits at %d on a 280-pixel bar', (db, y) => {
    expect(ppmY(db, 0, 280)).toBeCloseTo(y, 9);
  });

  it.each([
    [-125, []],
    [-60, []],
    [-30, [['#22c55e', -60, -30]]],
    [
      -10,
      [
        ['#22c55e', -60, -18],
        ['#eab308', -18, -10],
      ],
    ],
    [
      4,
      [
        ['#22c55e', -60, -18],
        ['#eab308', -18, -3],
        ['#ef4444', -3, 4],
      ],
    ],
  ] as [number, [string, number, number][]][])('a bar at %d dB', (level, parts) => {
    expect(barSegments(level).map((s) => [s.colour, s.fromDb, s.toDb])).toEqual(parts);
  });

  it.each([
    [-2, '#ef4444'],
    [-3, '#eab308'],
    [-17.9, '#eab308'],
    [-18, '#22c55e'],
  ])('a hold at %d dB is %s', (db, colour) => expect(holdColour(db)).toBe(colour));

  it.each([
    [1, '#22c55e'],
    [0.41, '#22c55e'],
    [0.4, '#eab308'],
    [-0.19, '#eab308'],
    [-0.2, '#ef4444'],
    [-1, '#ef4444'],
  ])('a correlation of %d is %s', (c, colour) => expect(correlationColour(c)).toBe(colour));

  it('turns dB into amplitudes and back, silence both ways', () => {
    expect(dbAmplitude(-Infinity)).toBe(0);
    expect(dbAmplitude(0)).toBe(1);
    expect(dbAmplitude(-20)).toBeCloseTo(0.1, 12);
    expect(amplitudeDb(0)).toBe(-125);
    expect(amplitudeDb(0.1)).toBeCloseTo(-20, 12);
  });
});
