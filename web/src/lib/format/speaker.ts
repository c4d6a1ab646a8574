import type { Mode } from '../themes';

// speakerHue("Speaker 1") -> 120: a 31-based string hash, so neighbouring labels get neighbouring hues.
export function speakerHue(name: string): number {
  let h = 0;
  for (let i = 0; i < name.length; i++) h = ((h << 5) - h + name.charCodeAt(i)) | 0;
  // In double arithmetic the absolute value of the smallest 32-bit number does not overflow.
  return Math.abs(h) % 360;
}

/** The chip colours of one speaker as CSS custom properties, for a `style` attribute. */
export function speakerChipStyle(name: string, mode: Mode): string {
  const h = speakerHue(name);
  const [border, background, text, hover] =
    mode === 'dark'
      ? [`hsl(${h}, 65%, 45%)`, `hsl(${h}, 40%, 25%)`, `hsl(${h}, 90%, 95%)`, `hsl(${h}, 45%, 32%)`]
      : [`hsl(${h}, 55%, 65%)`, `hsl(${h}, 65%, 90%)`, `hsl(${h}, 75%, 25%)`, `hsl(${h}, 65%, 82%)`];
  return `--chip-border: ${border}; --chip-bg: ${background}; --chip-fg: ${text}; --chip-hover: ${hover}`;
}
