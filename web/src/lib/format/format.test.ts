import { describe, expect, it } from 'vitest';
import {
  formatClock,
  formatClockPadded,
  formatModelSize,
  renameSelection,
  speakerChipStyle,
  speakerHue,
} from './index';

describe('clock', () => {
  it.each([
    [0, '0:00', '00:00'],
    [9.99, '0:09', '00:09'],
    [65, '1:05', '01:05'],
    [75 * 60 + 3.7, '75:03', '75:03'],
    [101 * 60, '101:00', '101:00'],
    [-3, '0:00', '00:00'],
    [Number.NaN, '0:00', '00:00'],
    [Number.POSITIVE_INFINITY, '0:00', '00:00'],
  ])('%s s', (seconds, short, padded) => {
    expect(formatClock(seconds)).toBe(short);
    expect(formatClockPadded(seconds)).toBe(padded);
  });
});

describe('speakerHue', () => {
  it.each([
    ['Speaker 1', 120],
    ['Speaker 2', 121],
    ['', 0],
    // Its hash is the smallest signed 32-bit number.
    ['polygenelubricants', 128],
  ])('%j gives %d', (name, hue) => {
    expect(speakerHue(name)).toBe(hue);
  });

  it('stays within 0..359 for long and non-ASCII names', () => {
    for (const name of ['Zoë', '😀 host', 'x'.repeat(500)]) {
      const h = speakerHue(name);
      expect(Number.isInteger(h) && h >= 0 && h < 360).toBe(true);
    }
  });

  it('colours chips per mode', () => {
    expect(speakerChipStyle('Speaker 1', 'dark')).toContain('--chip-bg: hsl(120, 40%, 25%)');
    expect(speakerChipStyle('Speaker 1', 'light')).toContain('--chip-bg: hsl(120, 65%, 90%)');
  });
});

describe('rename pre-selection', () => {
  it.each([
    ['talk.mp3', [0, 4]],
    ['talk.final.mp3', [0, 10]],
    ['.hidden', [0, 7]],
    ['noext', [0, 5]],
    ['', [0, 0]],
  ])('%j selects %j', (name, range) => {
    expect(renameSelection(name)).toEqual(range);
  });
});

describe('formatModelSize', () => {
  it.each([
    [0, '0 MB'],
    [77_774_451, '74 MB'],
    [524_287, '0 MB'],
    [524_288, '1 MB'],
    [1_073_741_823, '1024 MB'],
    [1_073_741_824, '1.0 GB'],
    [1_533_555_487, '1.4 GB'],
    [1_610_612_736, '1.5 GB'],
    [3_095_033_349, '2.9 GB'],
    [12 * 1024 ** 3, '12.0 GB'],
  ])('%d bytes read %s', (bytes, text) => {
    expect(formatModelSize(bytes)).toBe(text);
  });
});
