import { barSegments, correlationColour, holdColour, ppmY, PPM_BOTTOM_DB, type PpmSide } from './ppm';

export const PPM_WIDTH = 94;
export const PPM_DEFAULT_HEIGHT = 272;
export const PPM_MIN_HEIGHT = 120;
const GUTTER = 38;
const BAR_WIDTH = (PPM_WIDTH - GUTTER) / 2;
const RIGHT_BAR_X = BAR_WIDTH + GUTTER;
/** The lowest pixels, which hold the correlation bar. */
const CORRELATION_AREA = 32;
const LABELS: [number, string][] = [
  [10, '+10'],
  [0, '0'],
  [-10, '-10'],
  [-20, '-20'],
  [-30, '-30'],
  [-40, '-40'],
  [-60, '-60'],
];

type Context = CanvasRenderingContext2D;

export interface PpmScene {
  height: number;
  ratio: number;
  left: PpmSide;
  right: PpmSide;
  correlation: number;
}

/** Canvas height from the layout's: at least 120, 272 when the layout gives none. */
export function ppmHeight(layoutHeight: number): number {
  return layoutHeight > 0 ? Math.max(PPM_MIN_HEIGHT, Math.round(layoutHeight)) : PPM_DEFAULT_HEIGHT;
}

function drawScale(ctx: Context, barHeight: number): void {
  ctx.font = '8px monospace';
  ctx.textAlign = 'center';
  const centre = BAR_WIDTH + GUTTER / 2;
  const majors = new Set(LABELS.map(([db]) => db));
  for (const [db, label] of LABELS) {
    const y = Math.round(ppmY(db, 0, barHeight));
    ctx.fillStyle = 'rgba(255, 255, 255, 0.2)';
    ctx.fillRect(0, y, PPM_WIDTH, 1);
    ctx.fillStyle = 'rgba(255, 255, 255, 0.82)';
    if (db === 10) {
      ctx.textBaseline = 'top';
      ctx.fillText(label, centre, y + 2);
    } else {
      ctx.textBaseline = 'bottom';
      ctx.fillText(label, centre, y - 1);
    }
  }
  ctx.fillStyle = 'rgba(255, 255, 255, 0.18)';
  for (let db = 10; db >= PPM_BOTTOM_DB; db -= 2) {
    if (majors.has(db)) continue;
    const y = Math.round(ppmY(db, 0, barHeight));
    ctx.fillRect(BAR_WIDTH - 3, y, 3, 1);
    ctx.fillRect(RIGHT_BAR_X, y, 3, 1);
  }
}

function drawBar(ctx: Context, x: number, barHeight: number, side: PpmSide): void {
  ctx.fillStyle = '#181818';
  ctx.fillRect(x, 0, BAR_WIDTH, barHeight);
  for (const segment of barSegments(side.level)) {
    const top = ppmY(segment.toDb, 0, barHeight);
    const bottom = ppmY(segment.fromDb, 0, barHeight);
    if (bottom - top <= 0) continue;
    ctx.fillStyle = segment.colour;
    ctx.fillRect(x, top, BAR_WIDTH, bottom - top);
  }
  if (side.hold > PPM_BOTTOM_DB) {
    ctx.fillStyle = holdColour(side.hold);
    ctx.fillRect(x, Math.max(0, ppmY(side.hold, 0, barHeight) - 1), BAR_WIDTH, 2);
  }
}

function roundedRect(ctx: Context, x: number, y: number, w: number, h: number, r: number): void {
  ctx.beginPath();
  if (typeof ctx.roundRect === 'function') ctx.roundRect(x, y, w, h, r);
  else ctx.rect(x, y, w, h);
  ctx.fill();
}

function drawCorrelation(ctx: Context, top: number, correlation: number): void {
  const centre = PPM_WIDTH / 2;
  const value = Math.max(-1, Math.min(1, Number.isFinite(correlation) ? correlation : 1));
  const x = centre + value * (PPM_WIDTH / 2 - 1);
  const colour = correlationColour(value);
  ctx.fillStyle = 'rgba(255, 255, 255, 0.08)';
  roundedRect(ctx, 0, top, PPM_WIDTH, 6, 2);
  if (Math.abs(x - centre) > 0.5) {
    ctx.fillStyle = colour;
    ctx.globalAlpha = 0.55;
    ctx.fillRect(Math.min(x, centre), top + 1, Math.abs(x - centre), 4);
    ctx.globalAlpha = 1;
  }
  ctx.fillStyle = 'rgba(255, 255, 255, 0.45)';
  ctx.fillRect(centre - 0.5, top - 2, 1, 10);
  ctx.fillStyle = colour;
  ctx.fillRect(x - 1, top - 1, 2, 8);
  ctx.font = '7px monospace';
  ctx.textBaseline = 'top';
  ctx.fillStyle = 'rgba(255, 255, 255, 0.6)';
  const labelY = top + 6 + 3;
  ctx.textAlign = 'left';
  ctx.fillText('\u22121', 0, labelY);
  ctx.textAlign = 'center';
  ctx.fillText('0', centre, labelY);
  ctx.textAlign = 'right';
  ctx.fillText('+1', PPM_WIDTH, labelY);
}

/** Draws the two bars and the correlation; the scale comes from a layer built per size and ratio. */
export class PpmRenderer {
  private scale: { key: string; canvas: HTMLCanvasElement } | null = null;
  /** How often the scale layer has been built, for the tests. */
  builds = 0;

  constructor(private readonly makeCanvas: () => HTMLCanvasElement = () => document.createElement('canvas')) {}

  private scaleLayer(pixelW: number, pixelH: number, scene: PpmScene, barHeight: number): HTMLCanvasElement {
    const key = `${pixelW}x${pixelH}@${scene.ratio}`;
    if (this.scale?.key === key) return this.scale.canvas;
    this.builds++;
    const canvas = this.makeCanvas();
    canvas.width = pixelW;
    canvas.height = pixelH;
    const ctx = canvas.getContext('2d');
    if (ctx) {
      ctx.setTransform(scene.ratio, 0, 0, scene.ratio, 0, 0);
      drawScale(ctx, barHeight);
    }
    this.scale = { key, canvas };
    return canvas;
  }

  draw(canvas: HTMLCanvasElement, scene: PpmScene): void {
    const { height, ratio } = scene;
    const pixelW = Math.max(1, Math.round(PPM_WIDTH * ratio));
    const pixelH = Math.max(1, Math.round(height * ratio));
    if (canvas.width !== pixelW) canvas.width = pixelW;
    if (canvas.height !== pixelH) canvas.height = pixelH;
    const ctx = canvas.getContext('2d');
    if (!ctx) return;
    const barHeight = Math.max(1, height - CORRELATION_AREA);
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    ctx.clearRect(0, 0, pixelW, pixelH);
    ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
    drawBar(ctx, 0, barHeight, scene.left);
    drawBar(ctx, RIGHT_BAR_X, barHeight, scene.right);
    ctx.drawImage(this.scaleLayer(pixelW, pixelH, scene, barHeight), 0, 0, PPM_WIDTH, height);
    drawCorrelation(ctx, barHeight + 6, scene.correlation);
  }
}
