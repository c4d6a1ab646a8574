/** Lets drawing through at most once per interval (ms). */
export class FrameGate {
  private last = -Infinity;

  constructor(private readonly intervalMs: number) {}

  pass(nowMs: number): boolean {
    if (nowMs - this.last < this.intervalMs) return false;
    this.last = nowMs;
    return true;
  }
}

/** A page in the background (hidden tab, minimised window) processes chunks but draws nothing. */
export function pageHidden(): boolean {
  return typeof document !== 'undefined' && document.hidden;
}

export function pixelRatio(): number {
  return (typeof window !== 'undefined' && window.devicePixelRatio) || 1;
}
