export const PEAK_BUCKETS = 300;

export interface Bar {
  x: number;
  y: number;
  width: number;
  height: number;
  radius: number;
}

/** Bars of `peaks` in a box of `width` × `height`, centred vertically; a 0 or null peak is a 5% bar. */
export function waveformBars(peaks: readonly (number | null)[], width: number, height: number): Bar[] {
  const n = peaks.length;
  if (n === 0) return [];
  const slot = width / n;
  const barWidth = Math.max(1.5, 0.65 * slot);
  const radius = Math.min(barWidth / 2, 2);
  return peaks.map((peak, i) => {
    const p = peak === null || peak === 0 || !Number.isFinite(peak) ? 0.05 : peak;
    const barHeight = Math.max(3, p * (height - 8));
    return {
      x: i * slot + (slot - barWidth) / 2,
      y: (height - barHeight) / 2,
      width: barWidth,
      height: barHeight,
      radius,
    };
  });
}

export function clamp(value: number, low: number, high: number): number {
  return Math.min(high, Math.max(low, value));
}

/** The playhead's x: 0 without a duration. */
export function playheadX(positionS: number, durationS: number, width: number): number {
  if (!(durationS > 0) || !Number.isFinite(positionS)) return 0;
  return clamp(positionS / durationS, 0, 1) * width;
}

/** The time under a pointer at `clientX` over a box starting at `left`. */
export function timeAt(clientX: number, left: number, width: number, durationS: number): number {
  if (!(width > 0) || !(durationS > 0)) return 0;
  return (clamp(clientX - left, 0, width) / width) * durationS;
}

/**
 * Requests peaks one file at a time and hands on only the answer to the newest request,
 * so a slow answer for an earlier file never replaces the current file's waveform.
 */
export class PeaksLoader {
  private latest = 0;
  private shown: string | null = null;
  private current: (number | null)[] = [];

  constructor(
    private readonly fetchPeaks: (fileId: string) => Promise<(number | null)[]>,
    private readonly onChange: (peaks: (number | null)[], loading: boolean) => void,
  ) {}

  async load(fileId: string | null): Promise<void> {
    const request = ++this.latest;
    if (fileId === null) {
      this.shown = null;
      this.current = [];
      this.onChange([], false);
      return;
    }
    // Another file's bars never stand in for this one's; a new playback copy keeps them meanwhile.
    this.onChange(this.shown === fileId ? this.current : [], true);
    let peaks: (number | null)[] = [];
    try {
      const answer = await this.fetchPeaks(fileId);
      peaks = Array.isArray(answer) ? answer : [];
    } catch (e) {
      if (request === this.latest) console.warn('getWaveformPeaks failed', e);
    }
    if (request !== this.latest) return;
    this.shown = fileId;
    this.current = peaks;
    this.onChange(peaks, false);
  }

  /** Drops whatever answer is still on its way. */
  cancel(): void {
    this.latest++;
  }
}

export const SEEK_STEP_S = 5;
export const SEEK_PAGE_S = 30;

// seekKeyTarget("ArrowRight", 10, 60) -> 15: the slider keys' new position, or null for other keys.
export function seekKeyTarget(key: string, positionS: number, durationS: number): number | null {
  if (!(durationS > 0)) return null;
  const from = Number.isFinite(positionS) ? clamp(positionS, 0, durationS) : 0;
  const steps: Record<string, number> = {
    ArrowLeft: -SEEK_STEP_S,
    ArrowDown: -SEEK_STEP_S,
    ArrowRight: SEEK_STEP_S,
    ArrowUp: SEEK_STEP_S,
    PageDown: -SEEK_PAGE_S,
    PageUp: SEEK_PAGE_S,
  };
  if (key === 'Home') return 0;
  if (key === 'End') return durationS;
  if (!Object.hasOwn(steps, key)) return null;
  return clamp(from + steps[key], 0, durationS);
}
