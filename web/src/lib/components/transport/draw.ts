import { playheadX, waveformBars } from './waveform';

export interface WaveColours {
  played: string;
  base: string;
  playhead: string;
}

export interface WaveScene {
  width: number;
  height: number;
  ratio: number;
  peaks: readonly (number | null)[];
  positionS: number;
  durationS: number;
  /** The hover line's x, or null while not hovering. */
  hoverX: number | null;
}

export function readColours(el: Element): WaveColours {
  const style = getComputedStyle(el);
  const read = (name: string, fallback: string) => style.getPropertyValue(name).trim() || fallback;
  return {
    played: read('--accent', '#3b82f6'),
    base: read('--fg-muted', '#9ca3af'),
    playhead: read('--rec', '#ef4444'),
  };
}

type Context = CanvasRenderingContext2D;

function bars(ctx: Context, peaks: readonly (number | null)[], width: number, height: number): void {
  ctx.beginPath();
  for (const bar of waveformBars(peaks, width, height)) {
    if (typeof ctx.roundRect === 'function') ctx.roundRect(bar.x, bar.y, bar.width, bar.height, bar.radius);
    else ctx.rect(bar.x, bar.y, bar.width, bar.height);
  }
  ctx.fill();
}

/**
 * Draws the waveform; the bars are drawn into two cached layers (base and played), which are
 * rebuilt only when the size, the pixel ratio, a colour or the peaks change.
 */
export class WaveRenderer {
  private layers: { key: unknown[]; base: HTMLCanvasElement; played: HTMLCanvasElement } | null = null;

  constructor(private readonly makeCanvas: () => HTMLCanvasElement = () => document.createElement('canvas')) {}

  /** How often the layers have been built, for the tests. */
  builds = 0;

  private layer(pixelW: number, pixelH: number, scene: WaveScene, colour: string, alpha: number) {
    const canvas = this.makeCanvas();
    canvas.width = pixelW;
    canvas.height = pixelH;
    const ctx = canvas.getContext('2d');
    if (ctx) {
      ctx.setTransform(scene.ratio, 0, 0, scene.ratio, 0, 0);
      ctx.globalAlpha = alpha;
      ctx.fillStyle = colour;
      bars(ctx, scene.peaks, scene.width, scene.height);
    }
    return canvas;
  }

  draw(canvas: HTMLCanvasElement, scene: WaveScene, colours: WaveColours): void {
    const { width, height, ratio, peaks } = scene;
    const pixelW = Math.max(1, Math.round(width * ratio));
    const pixelH = Math.max(1, Math.round(height * ratio));
    if (canvas.width !== pixelW) canvas.width = pixelW;
    if (canvas.height !== pixelH) canvas.height = pixelH;
    const ctx = canvas.getContext('2d');
    if (!ctx) return;
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    ctx.clearRect(0, 0, pixelW, pixelH);
    ctx.setTransform(ratio, 0, 0, ratio, 0, 0);

    if (peaks.length === 0) {
      this.layers = null;
      ctx.globalAlpha = 0.2;
      ctx.fillStyle = colours.base;
      ctx.fillRect(0, height / 2 - 1, width, 2);
      ctx.globalAlpha = 1;
      return;
    }

    const key = [pixelW, pixelH, ratio, colours.played, colours.base, peaks];
    if (!this.layers || this.layers.key.some((v, i) => v !== key[i])) {
      this.builds++;
      this.layers = {
        key,
        base: this.layer(pixelW, pixelH, scene, colours.base, 0.35),
        played: this.layer(pixelW, pixelH, scene, colours.played, 0.95),
      };
    }

    ctx.globalAlpha = 1;
    ctx.drawImage(this.layers.base, 0, 0, width, height);
    const x = playheadX(scene.positionS, scene.durationS, width);
    if (x > 0) {
      const sourceW = Math.min(pixelW, Math.round(x * ratio));
      if (sourceW > 0) ctx.drawImage(this.layers.played, 0, 0, sourceW, pixelH, 0, 0, sourceW / ratio, height);
    }
    if (x > 0 && x < width) {
      ctx.fillStyle = colours.playhead;
      ctx.fillRect(x - 1, 2, 2, height - 4);
      ctx.beginPath();
      ctx.arc(x, height / 2, 3.5, 0, Math.PI * 2);
      ctx.fill();
    }
    if (scene.hoverX !== null && scene.hoverX >= 0 && scene.hoverX <= width) {
      ctx.save();
      ctx.strokeStyle = 'rgba(255, 255, 255, 0.7)';
      ctx.lineWidth = 1;
      ctx.setLineDash([3, 3]);
      ctx.beginPath();
      ctx.moveTo(scene.hoverX + 0.5, 0);
      ctx.lineTo(scene.hoverX + 0.5, height);
      ctx.stroke();
      ctx.restore();
    }
  }
}
