import { FrameGate } from './frame';

export const GONIOMETER_SIZE = 150;
const POINT_COLOUR = '#00e676';
const PERSISTENCE = 0.88;
const MAX_POINTS = 512;

export interface TracePoint {
  x: number;
  y: number;
}

/** Position of a frame: a mono signal rises vertically, full scale reaching the circle. */
export function tracePoint(l: number, r: number, cx: number, cy: number, radius: number): TracePoint {
  return { x: cx + ((r - l) * radius) / 2, y: cy - ((l + r) * radius) / 2 };
}

/** Every how many frames one is drawn, so that a frame draws at most 512 points. */
export function pointStep(n: number): number {
  return n > MAX_POINTS ? Math.ceil(n / MAX_POINTS) : 1;
}

type Context = CanvasRenderingContext2D;

function drawBackground(ctx: Context, size: number): void {
  const c = size / 2;
  const r = size / 2 - 4;
  const diagonal = r * Math.SQRT1_2;
  ctx.fillStyle = '#080808';
  ctx.beginPath();
  ctx.arc(c, c, r, 0, Math.PI * 2);
  ctx.fill();

  ctx.strokeStyle = 'rgba(255, 255, 255, 0.07)';
  ctx.lineWidth = 0.5;
  for (const f of [0.33, 0.66]) {
    ctx.beginPath();
    ctx.arc(c, c, f * r, 0, Math.PI * 2);
    ctx.stroke();
  }

  ctx.lineWidth = 1;
  ctx.strokeStyle = 'rgba(255, 255, 255, 0.13)';
  ctx.beginPath();
  ctx.moveTo(c, c - r);
  ctx.lineTo(c, c + r);
  ctx.moveTo(c - r, c);
  ctx.lineTo(c + r, c);
  ctx.stroke();

  ctx.strokeStyle = 'rgba(255, 255, 255, 0.07)';
  ctx.setLineDash([3, 5]);
  ctx.beginPath();
  ctx.moveTo(c - diagonal, c - diagonal);
  ctx.lineTo(c + diagonal, c + diagonal);
  ctx.moveTo(c + diagonal, c - diagonal);
  ctx.lineTo(c - diagonal, c + diagonal);
  ctx.stroke();
  ctx.setLineDash([]);

  ctx.strokeStyle = 'rgba(255, 255, 255, 0.18)';
  ctx.beginPath();
  ctx.arc(c, c, r, 0, Math.PI * 2);
  ctx.stroke();

  const at = 0.84 * r;
  const slant = at * Math.SQRT1_2;
  ctx.font = `600 ${Math.max(8, Math.round(0.11 * r))}px monospace`;
  ctx.fillStyle = 'rgba(255, 255, 255, 0.32)';
  ctx.textAlign = 'center';
  ctx.textBaseline = 'middle';
  ctx.fillText('M', c, c - at);
  ctx.fillText('L', c - slant, c - slant);
  ctx.fillText('R', c + slant, c - slant);
  ctx.fillText('S', c - at, c);
  ctx.fillText('S', c + at, c);
}

/**
 * The goniometer: a background layer drawn once per size and ratio, and a trace layer that
 * fades by 12% on each update (at most every 25 ms) before the new points go on.
 */
export class GoniometerRenderer {
  private background: { key: string; canvas: HTMLCanvasElement } | null = null;
  private trace: { key: string; canvas: HTMLCanvasElement } | null = null;
  private readonly gate = new FrameGate(25);
  builds = 0;

  constructor(private readonly makeCanvas: () => HTMLCanvasElement = () => document.createElement('canvas')) {}

  private layer(pixels: number): HTMLCanvasElement {
    const canvas = this.makeCanvas();
    canvas.width = pixels;
    canvas.height = pixels;
    return canvas;
  }

  private backgroundLayer(pixels: number, size: number, ratio: number): HTMLCanvasElement {
    const key = `${pixels}@${ratio}`;
    if (this.background?.key === key) return this.background.canvas;
    this.builds++;
    const canvas = this.layer(pixels);
    const ctx = canvas.getContext('2d');
    if (ctx) {
      ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
      drawBackground(ctx, size);
    }
    this.background = { key, canvas };
    return canvas;
  }

  private traceLayer(pixels: number): HTMLCanvasElement {
    const key = `${pixels}`;
    if (this.trace?.key === key) return this.trace.canvas;
    const canvas = this.layer(pixels);
    const ctx = canvas.getContext('2d');
    if (ctx) {
      ctx.fillStyle = '#000';
      ctx.fillRect(0, 0, pixels, pixels);
    }
    this.trace = { key, canvas };
    return canvas;
  }

  /** Draws the frames when 25 ms have passed since the last update; answers whether it drew. */
  draw(
    canvas: HTMLCanvasElement,
    left: ArrayLike<number>,
    right: ArrayLike<number>,
    ratio: number,
    nowMs: number,
    size = GONIOMETER_SIZE,
  ): boolean {
    if (!this.gate.pass(nowMs)) return false;
    const pixels = Math.max(1, Math.round(size * ratio));
    if (canvas.width !== pixels) canvas.width = pixels;
    if (canvas.height !== pixels) canvas.height = pixels;
    const ctx = canvas.getContext('2d');
    if (!ctx) return false;

    const trace = this.traceLayer(pixels);
    const tctx = trace.getContext('2d');
    if (tctx) {
      tctx.setTransform(1, 0, 0, 1, 0, 0);
      tctx.fillStyle = `rgba(0, 0, 0, ${Math.max(0.03, 1 - PERSISTENCE)})`;
      tctx.fillRect(0, 0, pixels, pixels);
      const n = Math.min(left.length, right.length);
      const step = pointStep(n);
      const side = Math.max(1.5 * ratio, 1.5);
      const c = (size / 2) * ratio;
      const radius = (size / 2 - 4) * ratio;
      tctx.fillStyle = POINT_COLOUR;
      for (let i = 0; i < n; i += step) {
        const p = tracePoint(left[i], right[i], c, c, radius);
        tctx.fillRect(p.x - side / 2, p.y - side / 2, side, side);
      }
    }

    ctx.setTransform(1, 0, 0, 1, 0, 0);
    ctx.globalCompositeOperation = 'source-over';
    ctx.clearRect(0, 0, pixels, pixels);
    ctx.drawImage(this.backgroundLayer(pixels, size, ratio), 0, 0);
    // The trace stays inside the circle, so the corners show the page on every theme.
    ctx.save();
    ctx.beginPath();
    ctx.arc(pixels / 2, pixels / 2, (size / 2 - 4) * ratio, 0, Math.PI * 2);
    ctx.clip();
    ctx.globalCompositeOperation = 'screen';
    ctx.drawImage(trace, 0, 0);
    ctx.restore();
    return true;
  }
}
