import type { RecChunk } from '../../backend';
import { kWeightingFilters, type KWeighting } from './kweighting';

/** Frames kept for the goniometer and the correlation. */
export const GONIOMETER_FRAMES = 2048;
/** Closed 100-ms blocks in the 400-ms momentary window. */
const WINDOW_BLOCKS = 4;
/** Momentary readings below this are silence. */
export const LOUDNESS_FLOOR = -70;

export interface MeterSnapshot {
  /** dBFS of the last chunk, minus infinity at rest. */
  peakL: number;
  peakR: number;
  /** −1 … 1 over the goniometer's frames. */
  correlation: number;
  /** LUFS over the last 400 ms, or minus infinity. */
  lufsMomentary: number;
  /** The goniometer's frames, oldest first. */
  goniometerL: Float32Array;
  goniometerR: Float32Array;
  sampleRate: number;
}

function sample(value: number | null | undefined): number {
  return typeof value === 'number' ? value : 0;
}

// 20·log10(peak) + 0.001: -inf for silence
function peakDb(peak: number): number {
  return peak > 0 ? 20 * Math.log10(peak) + 0.001 : -Infinity;
}

/** The meters' state, fed with every "rec-chunk"; its size does not depend on the take's length. */
export class MeterState {
  private readonly ringL = new Float32Array(GONIOMETER_FRAMES);
  private readonly ringR = new Float32Array(GONIOMETER_FRAMES);
  private writeIndex = 0;
  private wrapped = false;
  private peakL = -Infinity;
  private peakR = -Infinity;
  private rate = 0;
  private filters: KWeighting | null = null;
  // x1, x2, y1, y2 of: left stage 1, left stage 2, right stage 1, right stage 2
  private readonly biquad = new Float64Array(16);
  private blockFrames = 4800;
  private blockEnergy = 0;
  private blockCount = 0;
  private readonly blocks = new Float64Array(WINDOW_BLOCKS);
  private blockSlot = 0;

  reset(): void {
    this.ringL.fill(0);
    this.ringR.fill(0);
    this.writeIndex = 0;
    this.wrapped = false;
    this.peakL = -Infinity;
    this.peakR = -Infinity;
    this.rate = 0;
    this.filters = null;
    this.biquad.fill(0);
    this.blockFrames = 4800;
    this.blockEnergy = 0;
    this.blockCount = 0;
    this.blocks.fill(0);
    this.blockSlot = 0;
  }

  private initLoudness(rate: number): void {
    this.rate = rate;
    this.filters = kWeightingFilters(rate);
    this.blockFrames = Math.max(1, Math.round(rate * 0.1));
    this.biquad.fill(0);
    this.blockEnergy = 0;
    this.blockCount = 0;
    this.blocks.fill(0);
    this.blockSlot = 0;
  }

  process(chunk: RecChunk): void {
    if (this.rate === 0 && Number.isFinite(chunk.sampleRate) && chunk.sampleRate > 0) {
      this.initLoudness(chunk.sampleRate);
    }
    const channels = Number.isInteger(chunk.channels) && chunk.channels > 0 ? chunk.channels : 0;
    const samples = Array.isArray(chunk.samples) ? chunk.samples : [];
    const frames = channels > 0 ? Math.floor(samples.length / channels) : 0;
    const rightOffset = channels > 1 ? 1 : 0;

    const ringL = this.ringL;
    const ringR = this.ringR;
    const filters = this.filters;
    const s = this.biquad;
    const f1 = filters?.stage1;
    const f2 = filters?.stage2;
    let index = this.writeIndex;
    let maxL = 0;
    let maxR = 0;

    for (let frame = 0; frame < frames; frame++) {
      const base = frame * channels;
      const l = sample(samples[base]);
      const r = sample(samples[base + rightOffset]);
      const absL = Math.abs(l);
      const absR = Math.abs(r);
      if (absL > maxL) maxL = absL;
      if (absR > maxR) maxR = absR;

      ringL[index] = l;
      ringR[index] = r;
      index++;
      if (index === GONIOMETER_FRAMES) {
        index = 0;
        this.wrapped = true;
      }

      if (f1 && f2) {
        const yl1 = f1.b0 * l + f1.b1 * s[0] + f1.b2 * s[1] - f1.a1 * s[2] - f1.a2 * s[3];
        s[1] = s[0];
        s[0] = l;
        s[3] = s[2];
        s[2] = yl1;
        const yl = f2.b0 * yl1 + f2.b1 * s[4] + f2.b2 * s[5] - f2.a1 * s[6] - f2.a2 * s[7];
        s[5] = s[4];
        s[4] = yl1;
        s[7] = s[6];
        s[6] = yl;
        const yr1 = f1.b0 * r + f1.b1 * s[8] + f1.b2 * s[9] - f1.a1 * s[10] - f1.a2 * s[11];
        s[9] = s[8];
        s[8] = r;
        s[11] = s[10];
        s[10] = yr1;
        const yr = f2.b0 * yr1 + f2.b1 * s[12] + f2.b2 * s[13] - f2.a1 * s[14] - f2.a2 * s[15];
        s[13] = s[12];
        s[12] = yr1;
        s[15] = s[14];
        s[14] = yr;
        this.blockEnergy += yl * yl + yr * yr;
        if (++this.blockCount >= this.blockFrames) {
          this.blocks[this.blockSlot] = this.blockEnergy;
          this.blockSlot = (this.blockSlot + 1) % WINDOW_BLOCKS;
          this.blockEnergy = 0;
          this.blockCount = 0;
        }
      }
    }

    this.writeIndex = index;
    this.peakL = peakDb(maxL);
    this.peakR = peakDb(maxR);
  }

  /** LUFS over the last four closed blocks; slots not yet filled count as silence. */
  momentaryLoudness(): number {
    if (!this.filters) return -Infinity;
    let sum = 0;
    for (const energy of this.blocks) sum += energy;
    const mean = sum / (WINDOW_BLOCKS * this.blockFrames);
    if (!(mean > 0)) return -Infinity;
    const lufs = -0.691 + 10 * Math.log10(mean);
    return lufs >= LOUDNESS_FLOOR ? lufs : -Infinity;
  }

  private filled(): number {
    return this.wrapped ? GONIOMETER_FRAMES : this.writeIndex;
  }

  correlation(): number {
    const n = this.filled();
    let lr = 0;
    let ll = 0;
    let rr = 0;
    for (let i = 0; i < n; i++) {
      const l = this.ringL[i];
      const r = this.ringR[i];
      lr += l * r;
      ll += l * l;
      rr += r * r;
    }
    const root = Math.sqrt(ll * rr);
    if (n === 0 || root === 0) return 1;
    return Math.max(-1, Math.min(1, lr / root));
  }

  private ordered(ring: Float32Array): Float32Array {
    if (!this.wrapped) return ring.slice(0, this.writeIndex);
    const out = new Float32Array(GONIOMETER_FRAMES);
    out.set(ring.subarray(this.writeIndex));
    out.set(ring.subarray(0, this.writeIndex), GONIOMETER_FRAMES - this.writeIndex);
    return out;
  }

  snapshot(): MeterSnapshot {
    return {
      peakL: this.peakL,
      peakR: this.peakR,
      correlation: this.correlation(),
      lufsMomentary: this.momentaryLoudness(),
      goniometerL: this.ordered(this.ringL),
      goniometerR: this.ordered(this.ringR),
      sampleRate: this.rate,
    };
  }
}
