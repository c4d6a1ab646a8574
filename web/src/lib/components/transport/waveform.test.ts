import { describe, expect, it, vi } from 'vitest';
import { deferred, fakeCanvas } from '../../test-util';
import { WaveRenderer, type WaveScene } from './draw';
import { PeaksLoader, playheadX, seekKeyTarget, timeAt, waveformBars } from './waveform';

describe('bars', () => {
  it('places bars in their slots, centred, with a floor for silent buckets', () => {
    const bars = waveformBars([1, 0.5, 0, null], 40, 38);
    // slot 10, bar 6.5, radius 2, usable height 30
    expect(bars.map((b) => [b.x, b.width, b.radius])).toEqual([
      [1.75, 6.5, 2],
      [11.75, 6.5, 2],
      [21.75, 6.5, 2],
      [31.75, 6.5, 2],
    ]);
    expect(bars.map((b) => b.height)).toEqual([30, 15, 3, 3]);
    expect(bars.map((b) => b.y)).toEqual([4, 11.5, 17.5, 17.5]);
  });

  it('keeps narrow bars at least 1.5 pixels wide, with a matching radius', () => {
    const [bar] = waveformBars(Array(300).fill(0.02), 300, 100);
    expect(bar.width).toBe(1.5);
    expect(bar.radius).toBe(0.75);
    // 5% of the usable height when that is more than 3 pixels
    expect(waveformBars([0], 10, 108)[0].height).toBe(5);
  });

  it('has no bars without peaks', () => {
    expect(waveformBars([], 300, 38)).toEqual([]);
  });
});

describe('playhead and seeking', () => {
  it.each([
    [30, 60, 200, 100],
    [90, 60, 200, 200],
    [-5, 60, 200, 0],
    [10, 0, 200, 0],
    [Number.NaN, 60, 200, 0],
  ])('position %d of %d over %d px is at %d', (position, duration, width, x) => {
    expect(playheadX(position, duration, width)).toBe(x);
  });

  it.each([
    [150, 100, 200, 60, 15],
    [400, 100, 200, 60, 60],
    [50, 100, 200, 60, 0],
    [150, 100, 200, 0, 0],
  ])('pointer at %d over a box from %d, %d wide, duration %d, seeks to %d', (x, left, width, d, t) => {
    expect(timeAt(x, left, width, d)).toBe(t);
  });
});

describe('peaks loader', () => {
  it('ignores an answer to an older request', async () => {
    const answers = new Map([
      ['f1', deferred<(number | null)[]>()],
      ['f2', deferred<(number | null)[]>()],
    ]);
    const seen: [(number | null)[], boolean][] = [];
    const loader = new PeaksLoader(
      (id) => answers.get(id)!.promise,
      (peaks, loading) => seen.push([peaks, loading]),
    );
    const first = loader.load('f1');
    const second = loader.load('f2');
    answers.get('f2')!.resolve([0.5, 1]);
    await second;
    answers.get('f1')!.resolve([0.9, 0.9]);
    await first;
    expect(seen).toEqual([
      [[], true],
      [[], true],
      [[0.5, 1], false],
    ]);
  });

  it('logs a failure and leaves a flat line; no file clears at once', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const seen: [(number | null)[], boolean][] = [];
    const loader = new PeaksLoader(
      () => Promise.reject('no audio'),
      (peaks, loading) => seen.push([peaks, loading]),
    );
    await loader.load('f1');
    await loader.load(null);
    expect(seen).toEqual([
      [[], true],
      [[], false],
      [[], false],
    ]);
    expect(warn).toHaveBeenCalledWith('getWaveformPeaks failed', 'no audio');
    warn.mockRestore();
  });

  it('keeps the bars of the same file while its playback copy is read again', async () => {
    const seen: (number | null)[][] = [];
    const loader = new PeaksLoader(
      async () => [0.3],
      (peaks) => seen.push(peaks),
    );
    await loader.load('f1');
    await loader.load('f1');
    expect(seen).toEqual([[], [0.3], [0.3], [0.3]]);
  });
});

describe('drawing', () => {
  const colours = { played: 'blue', base: 'grey', playhead: 'red' };
  const firstPeaks = [0.5, 1];
  const scene = (extra: Partial<WaveScene> = {}): WaveScene => ({
    width: 100,
    height: 38,
    ratio: 2,
    peaks: firstPeaks,
    positionS: 5,
    durationS: 10,
    hoverX: null,
    ...extra,
  });

  it('draws a flat line without peaks', () => {
    const { canvas, calls } = fakeCanvas();
    new WaveRenderer(() => fakeCanvas().canvas).draw(canvas, scene({ peaks: [] }), colours);
    expect(canvas.width).toBe(200);
    expect(calls).toContain('fillRect(0,18,100,2)');
    expect(calls).not.toContain('drawImage');
  });

  it('rebuilds the layers for another file of the same size and bucket count', () => {
    const layers: ReturnType<typeof fakeCanvas>[] = [];
    const renderer = new WaveRenderer(() => {
      const c = fakeCanvas();
      layers.push(c);
      return c.canvas;
    });
    const { canvas, calls } = fakeCanvas();
    renderer.draw(canvas, scene(), colours);
    renderer.draw(canvas, scene({ positionS: 7 }), colours);
    expect(renderer.builds).toBe(1);
    // The second file's answer, equal in values, is another list.
    const secondPeaks = [0.5, 1];
    renderer.draw(canvas, scene({ peaks: secondPeaks }), colours);
    expect(renderer.builds).toBe(2);
    renderer.draw(canvas, scene({ peaks: secondPeaks }), { ...colours, played: 'green' });
    expect(renderer.builds).toBe(3);
    expect(layers[layers.length - 1].calls).toContain('fillStyle=green');
    // Playhead at half the width, in the playhead colour.
    expect(calls).toContain('fillStyle=red');
    expect(calls).toContain('fillRect(49,2,2,34)');
  });

  it('draws no playhead at the very start or end', () => {
    for (const positionS of [0, 10]) {
      const { canvas, calls } = fakeCanvas();
      new WaveRenderer(() => fakeCanvas().canvas).draw(canvas, scene({ positionS }), colours);
      expect(calls).not.toContain('fillStyle=red');
    }
  });
});

describe('keyboard seeking', () => {
  it.each([
    ['ArrowRight', 10, 60, 15],
    ['ArrowUp', 10, 60, 15],
    ['ArrowLeft', 10, 60, 5],
    ['ArrowDown', 3, 60, 0],
    ['ArrowRight', 58, 60, 60],
    ['PageUp', 10, 60, 40],
    ['PageUp', 45, 60, 60],
    ['PageDown', 40, 60, 10],
    ['PageDown', 20, 60, 0],
    ['Home', 42, 60, 0],
    ['End', 4, 60, 60],
    ['ArrowRight', Number.NaN, 60, 5],
    ['ArrowLeft', 90, 60, 55],
  ])('%s from %d of %d goes to %d', (key, position, duration, expected) => {
    expect(seekKeyTarget(key, position, duration)).toBe(expected);
  });

  it.each([
    ['a', 10, 60],
    ['Enter', 10, 60],
    ['ArrowRight', 0, 0],
    ['End', 0, Number.NaN],
  ])('%s at %d of %d does not seek', (key, position, duration) => {
    expect(seekKeyTarget(key, position, duration)).toBeNull();
  });
});
