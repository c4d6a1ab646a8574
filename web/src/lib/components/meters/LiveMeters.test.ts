import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { RecChunk } from '../../backend';
import { FakeBackend, flush, SLOW_HOOK_MS, unmountAll, viewTest } from '../../test-util';

type Capture = typeof import('./capture');

const v = viewTest(() => import('./LiveMeters.svelte'));
let capture: Capture;
let frames: FrameRequestCallback[] = [];
let drawCalls = 0;
let hidden = false;

beforeEach(async () => {
  v.fake = new FakeBackend();
  await v.load();
  capture = await import('./capture');
  frames = [];
  drawCalls = 0;
  hidden = false;
  vi.stubGlobal('requestAnimationFrame', (cb: FrameRequestCallback) => frames.push(cb));
  vi.stubGlobal('cancelAnimationFrame', (id: number) => {
    delete frames[id - 1];
  });
  Object.defineProperty(document, 'hidden', { configurable: true, get: () => hidden });
  // Every call on any canvas counts as drawing.
  const ctx = new Proxy({}, { get: () => () => void drawCalls++, set: () => true });
  vi.spyOn(HTMLCanvasElement.prototype, 'getContext').mockImplementation(() => ctx as CanvasRenderingContext2D);
}, SLOW_HOOK_MS);

afterEach(() => {
  Reflect.deleteProperty(document, 'hidden');
});

async function mount(): Promise<void> {
  const { default: LiveMeters } = await import('./LiveMeters.svelte');
  v.mount(LiveMeters);
  await flush();
}

/** Runs the animation frames that are waiting, as the browser would once per frame. */
function runFrame(): void {
  const waiting = frames;
  frames = [];
  for (const cb of waiting) cb?.(performance.now());
  v.svelte.flushSync();
}

function sineChunk(start: number, amplitude = 1, frameCount = 4096): RecChunk {
  const samples: number[] = [];
  for (let i = 0; i < frameCount; i++) {
    const v = amplitude * Math.sin((2 * Math.PI * 1000 * (start + i)) / 48000);
    samples.push(v, v);
  }
  return { channels: 2, sampleRate: 48000, samples };
}

const text = (selector: string) => v.target.querySelector(selector)!.textContent!;

describe('live meters', () => {
  it('subscribes on creation, draws on visible frames and unsubscribes on removal', async () => {
    const unlisten = vi.spyOn(v.fake.bridge, 'unlisten');
    await mount();
    expect(v.fake.log).toEqual(['listen rec-chunk']);
    expect(text('h2')).toBe('Live Meters');
    expect(v.target.querySelector('canvas[aria-label="Stereo level L/R"]')).not.toBeNull();
    expect(v.target.querySelector('[role=tablist]')!.getAttribute('aria-label')).toBe('Meter');

    v.fake.emit('rec-chunk', sineChunk(0, 0.5));
    const before = drawCalls;
    await new Promise((r) => setTimeout(r, 30));
    runFrame();
    expect(drawCalls).toBeGreaterThan(before);
    expect(capture.meterSnapshot().peakL).toBeCloseTo(-6.02, 2);

    unmountAll();
    expect(frames.filter(Boolean)).toEqual([]);
    expect(unlisten).toHaveBeenCalledWith('rec-chunk', 1);
    v.fake.emit('rec-chunk', sineChunk(0, 1));
    expect(capture.meterSnapshot().peakL).toBeCloseTo(-6.02, 2);
  });

  it('processes chunks on a hidden page without drawing, and draws once it is shown', async () => {
    hidden = true;
    await mount();
    const before = drawCalls;
    for (let n = 0; n < 12; n++) {
      v.fake.emit('rec-chunk', sineChunk(n * 4096));
      runFrame();
    }
    expect(drawCalls).toBe(before);
    const snap = capture.meterSnapshot();
    expect(snap.lufsMomentary).toBeCloseTo(-0.253, 2);
    expect(snap.goniometerL.length).toBe(2048);
    // Frames are still requested, so drawing resumes at the next one.
    expect(frames.filter(Boolean).length).toBe(1);

    hidden = false;
    await new Promise((r) => setTimeout(r, 30));
    runFrame();
    expect(drawCalls).toBeGreaterThan(before);
  });

  it('reads a chunk with missing samples as zeros', async () => {
    await mount();
    v.fake.emit('rec-chunk', { channels: 2, sampleRate: 48000, samples: [null, 0.5, 0.25, null, null, null] });
    const snap = capture.meterSnapshot();
    expect(Array.from(snap.goniometerL)).toEqual([0, 0.25, 0]);
    expect(Array.from(snap.goniometerR)).toEqual([0.5, 0, 0]);
    expect(snap.peakR).toBeCloseTo(-6.02, 2);
  });

  it('logs a failed subscription and still shows the panel', async () => {
    v.fake.failListen.add('rec-chunk');
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    await mount();
    expect(error).toHaveBeenCalledWith('starting meter capture failed', 'listen rec-chunk refused');
    expect(v.target.querySelector('[data-testid=live-meters]')).not.toBeNull();
  });

  it('keeps the loudness statistics across tab switches and resets them', async () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval', 'setTimeout', 'performance'] });
    await mount();
    const tabs = [...v.target.querySelectorAll<HTMLButtonElement>('[role=tab]')];
    expect(tabs.map((t) => [t.textContent!.trim(), t.getAttribute('aria-selected')])).toEqual([
      ['PPM', 'true'],
      ['LUFS', 'false'],
    ]);
    tabs[1].click();
    v.svelte.flushSync();
    expect(v.target.querySelector('[aria-label="Stereo level L/R"]')).toBeNull();
    expect(text('.meter-current')).toBe('  \u2014  ');

    // Four blocks of a loud sine, then ten readings at 100 ms.
    for (let n = 0; n < 5; n++) v.fake.emit('rec-chunk', sineChunk(n * 4096));
    vi.advanceTimersByTime(1000);
    v.svelte.flushSync();
    expect(text('.meter-current')).toBe(' -0.3');
    expect(text('.meter-max')).toBe(' -0.3');
    expect(text('.meter-elapsed')).toBe('00:00:01');

    tabs[0].click();
    v.svelte.flushSync();
    tabs[1].click();
    v.svelte.flushSync();
    expect(text('.meter-current')).toBe(' -0.3');

    // Silence blanks the current value at the next reading; the maximum stays.
    for (let n = 0; n < 10; n++)
      v.fake.emit('rec-chunk', { channels: 2, sampleRate: 48000, samples: Array(8192).fill(0) });
    vi.advanceTimersByTime(100);
    v.svelte.flushSync();
    expect(text('.meter-current')).toBe('  \u2014  ');
    expect(text('.meter-max')).toBe(' -0.3');

    v.target.querySelector<HTMLButtonElement>('.meter-reset')!.click();
    v.svelte.flushSync();
    expect(text('.meter-max')).toBe('  \u2014  ');
    expect(text('.meter-elapsed')).toBe('00:00:00');
    expect(v.target.querySelector('.meter-reset')!.getAttribute('title')).toBe('Reset');
  });

  it('shows the elapsed time on both tabs and holds it, marked, while the take is paused', async () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval', 'setTimeout', 'performance'] });
    await mount();
    const tabs = [...v.target.querySelectorAll<HTMLButtonElement>('[role=tab]')];
    vi.advanceTimersByTime(2000);
    v.svelte.flushSync();
    expect(text('.meter-elapsed')).toBe('00:00:02');
    expect(v.target.querySelector('.meter-paused')).toBeNull();

    v.s.recorder.isPaused = true;
    v.svelte.flushSync();
    vi.advanceTimersByTime(5000);
    v.svelte.flushSync();
    expect(text('.meter-elapsed')).toBe('00:00:02');
    expect(text('.meter-paused')).toBe('Paused');
    tabs[1].click();
    v.svelte.flushSync();
    expect(text('.meter-elapsed')).toBe('00:00:02');
    expect(text('.meter-paused')).toBe('Paused');

    v.s.recorder.isPaused = false;
    v.svelte.flushSync();
    vi.advanceTimersByTime(1000);
    v.svelte.flushSync();
    expect(text('.meter-elapsed')).toBe('00:00:03');
    expect(v.target.querySelector('.meter-paused')).toBeNull();
  });

  it('shows the peaks on the loudness bars', async () => {
    await mount();
    v.target.querySelectorAll<HTMLButtonElement>('[role=tab]')[1].click();
    v.svelte.flushSync();
    v.fake.emit('rec-chunk', { channels: 2, sampleRate: 48000, samples: [0.1, 0.001, -0.1, 0] });
    runFrame();
    const levels = [...v.target.querySelectorAll('.lufs-bar')].map((b) => b.getAttribute('data-level'));
    // -20 dB is 60%, -60 dB is below the scale.
    expect(levels).toEqual(['60.0', '0.0']);
    const covers = [...v.target.querySelectorAll<HTMLElement>('.lufs-cover')].map((c) => parseFloat(c.style.height));
    expect(covers).toEqual([expect.closeTo(40, 2), 100]);
  });
});
