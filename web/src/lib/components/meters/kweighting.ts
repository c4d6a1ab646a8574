/** A biquad normalised by its a0: y = b0·x + b1·x1 + b2·x2 − a1·y1 − a2·y2. */
export interface Biquad {
  b0: number;
  b1: number;
  b2: number;
  a1: number;
  a2: number;
}

export interface KWeighting {
  /** High shelf of about +4 dB above 1.7 kHz (the head's effect). */
  stage1: Biquad;
  /** High pass near 38 Hz. */
  stage2: Biquad;
}

function normalised(b0: number, b1: number, b2: number, a0: number, a1: number, a2: number): Biquad {
  return { b0: b0 / a0, b1: b1 / a0, b2: b2 / a0, a1: a1 / a0, a2: a2 / a0 };
}

/** The two K-weighting stages for a sample rate; the corner frequencies stay below 0.45 × rate. */
export function kWeightingFilters(rate: number): KWeighting {
  const shelfF0 = Math.min(1681.974450955533, 0.45 * rate);
  const A = Math.pow(10, 3.999843853973347 / 40);
  const w1 = (2 * Math.PI * shelfF0) / rate;
  const alpha1 = Math.sin(w1) / 1.4143504739108392;
  const cos1 = Math.cos(w1);
  const sqrtA2 = 2 * Math.sqrt(A) * alpha1;
  const stage1 = normalised(
    A * (A + 1 + (A - 1) * cos1 + sqrtA2),
    -2 * A * (A - 1 + (A + 1) * cos1),
    A * (A + 1 + (A - 1) * cos1 - sqrtA2),
    A + 1 - (A - 1) * cos1 + sqrtA2,
    2 * (A - 1 - (A + 1) * cos1),
    A + 1 - (A - 1) * cos1 - sqrtA2,
  );

  const passF0 = Math.min(38.13547087602444, 0.45 * rate);
  const w2 = (2 * Math.PI * passF0) / rate;
  const alpha2 = Math.sin(w2) / 1.0006540746477546;
  const cos2 = Math.cos(w2);
  const stage2 = normalised((1 + cos2) / 2, -(1 + cos2), (1 + cos2) / 2, 1 + alpha2, -2 * cos2, 1 - alpha2);

  return { stage1, stage2 };
}
