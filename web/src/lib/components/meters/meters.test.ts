import { describe, expect, it } from 'vitest';
import type { RecChunk } from '../../backend';
import { MeterCapture } from './capture';
import { kWeightingFilters } from './kweighting';
import { GONIOMETER_FRAMES, MeterState } from './meterState';

const CHUNK_FRAMES = 4096;

/** Chunks of 4096 frames as the capture sends them; `channel(c, i)` gives sample i of channel c. */
function chunks(rate: number, channels: number, frames: number, channel: (c: number, i: number) => number): RecChunk[] {
  const out: RecChunk[] = [];
  for (let start = 0; start < frames; start += CHUNK_FRAMES) {
    const n = Math.min(CHUNK_FRAMES, frames - start);
    const samples: number[] = new Array(n * channels);
    for (let i = 0; i < n; i++) for (let c = 0; c < channels; c++) samples[i * channels + c] = channel(c, start + i);
    out.push({ channels, sampleRate: rate, samples });
  }
  return out;
}

function fed(list: RecChunk[]): MeterState {
  const state = new MeterState();
  for (const chunk of list) state.process(chunk);
  return state;
}

const sine = (rate: number, hz: number) => (i: number) => Math.sin((2 * Math.PI * hz * i) / rate);

describe('K-weighting filters', () => {
  // Worked out from the shelf and high-pass formulas independently of this code.
  it.each([
    [
      48000,
      [1.5293049414745241, -2.6361232439818227, 1.1584848684248286, -1.6537779324599324, 0.7054444983774629],
      [0.9950299263000475, -1.990059852600095, 0.9950299263000475, -1.99004745483398, 0.9900722503662099],
    ],
    [
      44100,
      [1.5245497507424821, -2.5910067542593858, 1.126819073893832, -1.6237063834520935, 0.6840684538290219],
      [0.9945921773542088, -1.9891843547084176, 0.9945921773542088, -1.989169673629796, 0.9891990357870393],
    ],
    // The shelf's corner is held at 0.45 × rate.
    [
      3000,
      [1.0519349652595826, 1.5881731307220217, 0.6398204554824876, 1.6072856849519814, 0.6726428665121101],
      [0.9246780157649884, -1.8493560315299769, 0.9246780157649884, -1.846403477089934, 0.85230858597002],
    ],
  ])('at %d Hz', (rate, shelf, pass) => {
    const { stage1, stage2 } = kWeightingFilters(rate);
    const coefficients = (b: typeof stage1) => [b.b0, b.b1, b.b2, b.a1, b.a2];
    coefficients(stage1).forEach((v, i) => expect(v, `stage 1 coefficient ${i}`).toBeCloseTo(shelf[i], 12));
    coefficients(stage2).forEach((v, i) => expect(v, `stage 2 coefficient ${i}`).toBeCloseTo(pass[i], 12));
  });
});

describe('momentary loudness', () => {
  const full48 = sine(48000, 1000);
  it.each([
    ['a 1 kHz sine on both channels', 48000, 2, (_c: number, i: number) => full48(i), -0.253],
    ['the same sine as a mono input', 48000, 1, (_c: number, i: number) => full48(i), -0.253],
    ['the sine on the left channel only', 48000, 2, (c: number, i: number) => (c === 0 ? full48(i) : 0), -3.263],
    ['the sine on the right channel only', 48000, 2, (c: number, i: number) => (c === 1 ? full48(i) : 0), -3.263],
    ['a third channel, which is ignored', 48000, 3, (c: number, i: number) => (c === 2 ? 1 : full48(i)), -0.253],
    ['a 1 kHz sine on both channels at 44.1 kHz', 44100, 2, (_c: number, i: number) => sine(44100, 1000)(i), -0.254],
    ['a sine 20 dB down', 48000, 2, (_c: number, i: number) => 0.1 * full48(i), -20.253],
  ])('%s', (_name, rate, channels, channel, lufs) => {
    const state = fed(chunks(rate, channels, rate, channel));
    expect(state.momentaryLoudness()).toBeCloseTo(lufs, 2);
  });

  it('counts blocks not yet closed as silence', () => {
    // Two closed blocks of the four: half the energy, 3 dB down.
    const state = fed(chunks(48000, 2, 9600, (_c, i) => full48(i)));
    expect(state.momentaryLoudness()).toBeCloseTo(-3.263, 1);
    // A block that is still open does not count.
    state.process(chunks(48000, 2, 4000, (_c, i) => full48(9600 + i))[0]);
    expect(state.momentaryLoudness()).toBeCloseTo(-3.263, 1);
  });

  it('is minus infinity before the first chunk, in silence and below -70', () => {
    expect(new MeterState().momentaryLoudness()).toBe(-Infinity);
    expect(fed(chunks(48000, 2, 48000, () => 0)).momentaryLoudness()).toBe(-Infinity);
    expect(fed(chunks(48000, 2, 48000, (_c, i) => 1e-4 * full48(i))).momentaryLoudness()).toBe(-Infinity);
    // A loud take that falls silent reads minus infinity once the window has passed.
    const state = fed(chunks(48000, 2, 48000, (_c, i) => full48(i)));
    for (const chunk of chunks(48000, 2, 24000, () => 0)) state.process(chunk);
    expect(state.momentaryLoudness()).toBe(-Infinity);
  });

  it('keeps the first chunk rate until a reset', () => {
    const state = fed([...chunks(48000, 2, 100, () => 0.5), ...chunks(44100, 2, 100, () => 0.5)]);
    expect(state.snapshot().sampleRate).toBe(48000);
    state.reset();
    expect(state.snapshot()).toMatchObject({ sampleRate: 0, lufsMomentary: -Infinity, peakL: -Infinity });
    state.process(chunks(44100, 2, 100, () => 0.5)[0]);
    expect(state.snapshot().sampleRate).toBe(44100);
  });

  it('has no loudness while the rate is unknown', () => {
    const state = fed(chunks(0, 2, 48000, (_c, i) => full48(i)));
    expect(state.momentaryLoudness()).toBe(-Infinity);
    expect(state.snapshot().peakL).toBeCloseTo(0, 2);
  });
});

describe('correlation', () => {
  const s = sine(48000, 1000);
  it.each([
    ['equal channels', (c: number, i: number) => (c === 0 ? s(i) : s(i)), 1],
    ['inverted channels', (c: number, i: number) => (c === 0 ? s(i) : -s(i)), -1],
    ['one channel silent', (c: number, i: number) => (c === 0 ? s(i) : 0), 1],
    ['silence', () => 0, 1],
    ['channels a quarter period apart', (c: number, i: number) => (c === 0 ? s(i) : s(i + 12)), 0],
  ])('%s', (_name, channel, expected) => {
    const state = fed(chunks(48000, 2, 4096, channel));
    expect(state.correlation()).toBeCloseTo(expected, 1);
    if (Math.abs(expected) === 1) expect(Math.abs(state.correlation() - expected)).toBeLessThan(1e-6);
  });

  it('is 1 for an empty ring and for a mono input', () => {
    expect(new MeterState().correlation()).toBe(1);
    expect(fed(chunks(48000, 1, 3000, (_c, i) => s(i))).correlation()).toBeCloseTo(1, 6);
  });

  it('covers only the last 2048 frames', () => {
    // Inverted for 4096 frames, then equal for 2048: the ring holds only the equal part.
    const state = fed([
      ...chunks(48000, 2, 4096, (c, i) => (c === 0 ? s(i) : -s(i))),
      ...chunks(48000, 2, 2048, (_c, i) => s(i)),
    ]);
    expect(state.correlation()).toBeCloseTo(1, 6);
  });
});

describe('chunk processing', () => {
  it.each([
    // samples, channels, left, right, peak L, peak R (dBFS)
    [[0.5, -0.25, -1, 0.125], 2, [0.5, -1], [-0.25, 0.125], 0.001, -12.0402],
    [[null, 0.5, 0.25, null], 2, [0, 0.25], [0.5, 0], -12.0402, -6.0196],
    [[0.5, -0.25, 1, 0.125, 0.75], 2, [0.5, 1], [-0.25, 0.125], 0.001, -12.0402],
    [[0.5, -0.25], 1, [0.5, -0.25], [0.5, -0.25], -6.0196, -6.0196],
    [[0.25, 0.5, 0.9, 0.125, 0.75, -0.9], 3, [0.25, 0.125], [0.5, 0.75], -12.0402, -2.4978],
    [[0.5, 0.5], 0, [], [], -Infinity, -Infinity],
    [[], 2, [], [], -Infinity, -Infinity],
    [[0, null, 0, 0], 2, [0, 0], [0, 0], -Infinity, -Infinity],
  ] as [(number | null)[], number, number[], number[], number, number][])(
    '%j over %d channels',
    (samples, channels, left, right, peakL, peakR) => {
      const state = new MeterState();
      state.process({ channels, sampleRate: 48000, samples });
      const snap = state.snapshot();
      // Values that a 32-bit float holds exactly, so the ring's contents compare equal.
      expect(Array.from(snap.goniometerL)).toEqual(left);
      expect(Array.from(snap.goniometerR)).toEqual(right);
      if (peakL === -Infinity) expect(snap.peakL).toBe(-Infinity);
      else expect(snap.peakL).toBeCloseTo(peakL, 3);
      if (peakR === -Infinity) expect(snap.peakR).toBe(-Infinity);
      else expect(snap.peakR).toBeCloseTo(peakR, 3);
    },
  );

  it('gives the peaks of the last chunk only', () => {
    const state = fed([...chunks(48000, 2, 10, () => 1), ...chunks(48000, 2, 10, () => 0.1)]);
    expect(state.snapshot().peakL).toBeCloseTo(-19.999, 3);
    state.process({ channels: 2, sampleRate: 48000, samples: [] });
    expect(state.snapshot().peakR).toBe(-Infinity);
  });

  it('keeps the last 2048 frames, oldest first, however long the take', () => {
    const state = new MeterState();
    let frame = 0;
    for (let n = 0; n < 300; n++) {
      for (const chunk of chunks(48000, 2, 1000, (c, i) => ((frame + i) % 65536) / 65536 - (c === 0 ? 0 : 0.5))) {
        state.process(chunk);
      }
      frame += 1000;
    }
    const snap = state.snapshot();
    expect(snap.goniometerL.length).toBe(GONIOMETER_FRAMES);
    expect(snap.goniometerR.length).toBe(GONIOMETER_FRAMES);
    const first = frame - GONIOMETER_FRAMES;
    expect(snap.goniometerL[0]).toBeCloseTo((first % 65536) / 65536, 6);
    expect(snap.goniometerL[GONIOMETER_FRAMES - 1]).toBeCloseTo(((frame - 1) % 65536) / 65536, 6);
    expect(snap.goniometerR[0]).toBeCloseTo((first % 65536) / 65536 - 0.5, 6);
  });

  it('fills the ring exactly to its size before wrapping', () => {
    const state = fed(chunks(48000, 1, GONIOMETER_FRAMES, (_c, i) => i / GONIOMETER_FRAMES));
    const snap = state.snapshot();
    expect(snap.goniometerL.length).toBe(GONIOMETER_FRAMES);
    expect(snap.goniometerL[0]).toBe(0);
    state.process({ channels: 1, sampleRate: 48000, samples: [0.75] });
    const after = state.snapshot().goniometerL;
    expect(after.length).toBe(GONIOMETER_FRAMES);
    expect(after[0]).toBeCloseTo(1 / GONIOMETER_FRAMES, 6);
    expect(after[GONIOMETER_FRAMES - 1]).toBe(0.75);
  });
});

describe('meter capture', () => {
  function fakeSubscription() {
    const handlers: ((chunk: RecChunk) => void)[] = [];
    let unsubscribed = 0;
    let release: () => void = () => {};
    const gate = new Promise<void>((resolve) => (release = resolve));
    const subscribe = async (handler: (chunk: RecChunk) => void) => {
      handlers.push(handler);
      await gate;
      return () => void unsubscribed++;
    };
    return {
      subscribe,
      release,
      emit: (chunk: RecChunk) => handlers.forEach((h) => h(chunk)),
      unsubscribed: () => unsubscribed,
    };
  }

  const loud: RecChunk = { channels: 2, sampleRate: 48000, samples: [1, 1] };

  it('resets on start, processes chunks, and stops processing on stop', async () => {
    const sub = fakeSubscription();
    const capture = new MeterCapture(sub.subscribe);
    capture.state.process(loud);
    sub.release();
    const stop = await capture.start();
    expect(capture.snapshot().peakL).toBe(-Infinity);
    sub.emit(loud);
    expect(capture.snapshot().peakL).toBeCloseTo(0.001, 6);
    stop();
    expect(sub.unsubscribed()).toBe(1);
    sub.emit({ channels: 2, sampleRate: 48000, samples: [0.5, 0.5] });
    expect(capture.snapshot().peakL).toBeCloseTo(0.001, 6);
    stop();
    expect(sub.unsubscribed()).toBe(1);
  });

  it('unsubscribes when stopped before the subscription completes', async () => {
    const sub = fakeSubscription();
    const capture = new MeterCapture(sub.subscribe);
    const started = capture.start();
    capture.stop();
    sub.emit(loud);
    sub.release();
    await started;
    expect(sub.unsubscribed()).toBe(1);
    expect(capture.snapshot().peakL).toBe(-Infinity);
  });

  it('passes a failed subscription on', async () => {
    const capture = new MeterCapture(async () => {
      throw 'listen rec-chunk refused';
    });
    await expect(capture.start()).rejects.toBe('listen rec-chunk refused');
  });
});
