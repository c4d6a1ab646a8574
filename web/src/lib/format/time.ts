function wholeSeconds(seconds: number): number {
  return Number.isFinite(seconds) && seconds > 0 ? Math.floor(seconds) : 0;
}

// formatClock(4503.9) -> "75:03"; minutes are neither padded nor limited.
export function formatClock(seconds: number): string {
  const total = wholeSeconds(seconds);
  return `${Math.floor(total / 60)}:${String(total % 60).padStart(2, '0')}`;
}

// formatClockPadded(65) -> "01:05", for the waveform's tooltip.
export function formatClockPadded(seconds: number): string {
  const total = wholeSeconds(seconds);
  return `${String(Math.floor(total / 60)).padStart(2, '0')}:${String(total % 60).padStart(2, '0')}`;
}
