import { describe, expect, it } from 'vitest';
import { fakeCanvas, fakeLayers } from '../../test-util';
import { GoniometerRenderer, pointStep, tracePoint } from './goniometer';
import { PpmRenderer, ppmHeight, type PpmScene } from './ppmDraw';

const count = (calls: string[], prefix: string) => calls.filter((c) => c.startsWith(prefix)).length;
/** The numbers of the call that follows an assignment, e.g. of "fillRect(...)" after "fillStyle=red". */
const after = (calls: string[], assignment: string) =>
  calls[calls.indexOf(assignment) + 1]
    .replace(/^\w+\(|\)$/g, '')
    .split(',')
    .map(Number);
const closeTo = (values: number[]) => values.map((v) => expect.closeTo(v, 9));

describe('goniometer', () => {
  it.each([
    [0, 1],
    [512, 1],
    [513, 2],
    [1024, 2],
    [2048, 4],
    [2049, 5],
  ])('%d frames are drawn every %d-th', (n, step) => {
    expect(pointStep(n)).toBe(step);
    expect(Math.ceil(n / step)).toBeLessThanOrEqual(512);
  });

  it.each([
    ['full-scale mono at the top of the circle', 1, 1, 75, 4],
    ['inverted mono at the sides', 1, -1, 4, 75],
    ['left alone upper left', 1, 0, 75 - 35.5, 75 - 35.5],
    ['right alone upper right', 0, 1, 75 + 35.5, 75 - 35.5],
    ['silence in the centre', 0, 0, 75, 75],
  ])('places %s', (_name, l, r, x, y) => {
    const p = tracePoint(l, r, 75, 75, 71);
    expect(p.x).toBeCloseTo(x, 9);
    expect(p.y).toBeCloseTo(y, 9);
  });

  it('updates at most every 25 ms and draws the background once', () => {
    const layers = fakeLayers();
    const renderer = new GoniometerRenderer(layers.make);
    const { canvas, calls } = fakeCanvas();
    const frames = new Float32Array(100).fill(0.5);
    const drawn = [0, 10, 24, 25, 40, 60].map((t) => renderer.draw(canvas, frames, frames, 2, t));
    expect(drawn).toEqual([true, false, false, true, false, true]);
    expect(canvas.width).toBe(300);
    expect(renderer.builds).toBe(1);
    expect(count(calls, 'drawImage')).toBe(6);
    // The trace blends over the background.
    const screen = calls.indexOf('globalCompositeOperation=screen');
    expect(calls.indexOf('clearRect(0,0,300,300)')).toBeLessThan(screen);
    expect(calls[screen + 1]).toBe('drawImage(canvas,0,0)');
    renderer.draw(canvas, frames, frames, 1, 100);
    expect(renderer.builds).toBe(2);
  });

  it('fades the trace and draws at most 512 points, mono ones on the vertical axis', () => {
    const layers = fakeLayers();
    const renderer = new GoniometerRenderer(layers.make);
    const frames = new Float32Array(2048).fill(0.5);
    renderer.draw(fakeCanvas().canvas, frames, frames, 2, 0);
    const trace = layers.made.find((l) => l.calls.includes('fillStyle=#00e676'))!;
    const afterFade = trace.calls.slice(trace.calls.indexOf('fillStyle=rgba(0, 0, 0, 0.12)'));
    expect(afterFade[1]).toBe('fillRect(0,0,300,300)');
    // 3-pixel squares centred at x = 150 device pixels, half-way up
    const points = afterFade.filter((c) => c.startsWith('fillRect(148.5,'));
    expect(points.length).toBe(512);
    expect(points[0]).toBe('fillRect(148.5,77.5,3,3)');
  });
});

describe('peak meter drawing', () => {
  const scene = (extra: Partial<PpmScene> = {}): PpmScene => ({
    height: 272,
    ratio: 1,
    left: { level: -10, hold: -2 },
    right: { level: -125, hold: -125 },
    correlation: 1,
    ...extra,
  });

  it.each([
    [0, 272],
    [50, 120],
    [300.4, 300],
  ])('a layout height of %d gives %d', (layout, height) => expect(ppmHeight(layout)).toBe(height));

  it('draws the bars in their colours and builds the scale per size and ratio', () => {
    const layers = fakeLayers();
    const renderer = new PpmRenderer(layers.make);
    const { canvas } = fakeCanvas();
    renderer.draw(canvas, scene());
    renderer.draw(canvas, scene({ left: { level: -20, hold: -2 } }));
    expect(renderer.builds).toBe(1);
    renderer.draw(canvas, scene({ ratio: 2 }));
    renderer.draw(canvas, scene({ ratio: 2, height: 200 }));
    expect(renderer.builds).toBe(3);
    expect([canvas.width, canvas.height]).toEqual([188, 400]);

    const first = fakeCanvas();
    new PpmRenderer(fakeLayers().make).draw(first.canvas, scene());
    // 240-pixel bar area, 70 dB: -18 dB at 96, -10 dB at 68.57
    expect(after(first.calls, 'fillStyle=#22c55e')).toEqual(closeTo([0, 96, 28, 144]));
    expect(after(first.calls, 'fillStyle=#eab308')).toEqual(closeTo([0, (20 / 70) * 240, 28, (8 / 70) * 240]));
    // The hold line at -2 dB is red; the silent right bar has neither fill nor hold.
    expect(after(first.calls, 'fillStyle=#ef4444')).toEqual(closeTo([0, (12 / 70) * 240 - 1, 28, 2]));
    expect(first.calls.filter((c) => c.startsWith('fillRect(66,')).length).toBe(1);
  });

  it('puts the scale labels and lines in the layer', () => {
    const layers = fakeLayers();
    new PpmRenderer(layers.make).draw(fakeCanvas().canvas, scene());
    const scale = layers.made[0].calls;
    const labels = scale.filter((c) => c.startsWith('fillText(')).map((c) => c.slice(9).split(',')[0]);
    expect(labels).toEqual(['+10', '0', '-10', '-20', '-30', '-40', '-60']);
    expect(count(scale, 'fillRect(0,')).toBe(7);
    // Minor ticks: 36 steps of 2 dB from +10 to -60, less the 7 labelled ones, on both bars.
    expect(count(scale, 'fillRect(25,')).toBe(29);
    expect(count(scale, 'fillRect(66,')).toBe(29);
  });

  it.each([
    [1, 93, '#22c55e', [47, 247, 46, 4]],
    [0, 47, '#eab308', null],
    [-1, 1, '#ef4444', [1, 247, 46, 4]],
  ])('marks a correlation of %d at x %d in %s', (correlation, x, colour, fill) => {
    const drawn = fakeCanvas();
    new PpmRenderer(fakeLayers().make).draw(drawn.canvas, scene({ correlation, left: { level: -125, hold: -125 } }));
    expect(drawn.calls).toContain(`fillRect(${x - 1},245,2,8)`);
    const marker = drawn.calls.indexOf(`fillRect(${x - 1},245,2,8)`);
    expect(drawn.calls[marker - 1]).toBe(`fillStyle=${colour}`);
    // The filled part runs from the centre to the value.
    const fills = drawn.calls.filter((c) => /^fillRect\([\d.]+,247,/.test(c));
    expect(fills).toEqual(fill ? [`fillRect(${fill.join(',')})`] : []);
  });
});
