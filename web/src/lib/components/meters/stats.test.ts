import { describe, expect, it } from 'vitest';
import { formatElapsed, formatMeterValue, LoudnessStats } from './stats';

describe('meter statistics formatting', () => {
  it.each([
    [Number.NaN, '  \u2014  '],
    [-Infinity, '  \u2014  '],
    [Infinity, '  \u2014  '],
    [-50, ' \u2212\u221e  '],
    [-63.2, ' \u2212\u221e  '],
    [-49.96, '-50.0'],
    [-23.44, '-23.4'],
    [-5.26, ' -5.3'],
    [0, '  0.0'],
    [1.24, ' +1.2'],
    [12.35, '+12.3'],
  ])('%d reads %j', (value, text) => {
    expect(formatMeterValue(value)).toBe(text);
  });

  it.each([
    [0, '00:00:00'],
    [59.9, '00:00:59'],
    [61, '00:01:01'],
    [3725, '01:02:05'],
    [86399, '23:59:59'],
    [360000, '100:00:00'],
    [-3, '00:00:00'],
  ])('%d seconds read %s', (seconds, text) => {
    expect(formatElapsed(seconds)).toBe(text);
  });
});

describe('loudness statistics', () => {
  it('shows the mean of each ten readings and the highest reading', () => {
    const stats = new LoudnessStats(() => 0);
    const readings = [-20, -22, -24, -26, -18, -20, -22, -24, -26, -28];
    readings.slice(0, 9).forEach((r) => stats.read(r));
    expect(stats.current).toBeNaN();
    expect(stats.max).toBe(-18);
    stats.read(readings[9]);
    expect(stats.current).toBeCloseTo(-23, 9);
    // The next value comes from a fresh ten.
    for (let i = 0; i < 9; i++) stats.read(-10);
    expect(stats.current).toBeCloseTo(-23, 9);
    stats.read(-10);
    expect(stats.current).toBeCloseTo(-10, 9);
    expect(stats.max).toBe(-10);
  });

  it('blanks the current value in silence, drops the readings so far and keeps the maximum', () => {
    const stats = new LoudnessStats(() => 0);
    for (let i = 0; i < 10; i++) stats.read(-12);
    for (let i = 0; i < 5; i++) stats.read(-40);
    stats.read(-Infinity);
    expect(stats.current).toBeNaN();
    expect(stats.max).toBe(-12);
    // -70 counts as silence too; the five readings before it are gone.
    for (let i = 0; i < 5; i++) stats.read(-30);
    stats.read(-70);
    for (let i = 0; i < 9; i++) stats.read(-30);
    expect(stats.current).toBeNaN();
    stats.read(-30);
    expect(stats.current).toBeCloseTo(-30, 9);
  });

  it('counts the elapsed time from creation or the last reset', () => {
    let now = 5000;
    const stats = new LoudnessStats(() => now);
    for (let i = 0; i < 10; i++) stats.read(-12);
    now = 65_500;
    expect(formatElapsed(stats.elapsedS())).toBe('00:01:00');
    stats.reset();
    expect([stats.current, stats.max, stats.elapsedS()]).toEqual([Number.NaN, -Infinity, 0]);
    for (let i = 0; i < 9; i++) stats.read(-40);
    expect(stats.current).toBeNaN();
    now = 65_500 + 3_600_000;
    expect(formatElapsed(stats.elapsedS())).toBe('01:00:00');
  });

  it('stops the elapsed time while paused, also across a reset', () => {
    let now = 0;
    const stats = new LoudnessStats(() => now);
    now = 10_000;
    stats.pause();
    now = 70_000;
    expect(stats.elapsedS()).toBe(10);
    stats.pause();
    now = 80_000;
    stats.resume();
    now = 85_000;
    expect(stats.elapsedS()).toBe(15);
    stats.pause();
    stats.reset();
    now = 95_000;
    expect(stats.elapsedS()).toBe(0);
    stats.resume();
    now = 97_000;
    expect(stats.elapsedS()).toBe(2);
  });
});
