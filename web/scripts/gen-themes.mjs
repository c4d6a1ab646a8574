// Writes the style sheet of the 17 themes: usage `node scripts/gen-themes.mjs <out.css>`.
import { mkdirSync, renameSync, writeFileSync } from 'node:fs';
import { dirname } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

export const FAMILIES = ['primary', 'secondary', 'tertiary', 'success', 'warning', 'error', 'surface'];
export const SHADES = [50, 100, 200, 300, 400, 500, 600, 700, 800, 900, 950];
export const CONTRAST_LIGHT = 'oklch(99% 0 0)';

// The 500 shade of each family, in family order, then the shade from which text turns light.
/** @type {Record<string, string[]>} */
export const ANCHORS = {
  alaro: [
    'oklch(73.5% .1 65)',
    'oklch(76.5% .072 192)',
    'oklch(70% .11 238)',
    'oklch(75.6% .076 188)',
    'oklch(75% .106 68)',
    'oklch(64% .1 18)',
    'oklch(49.5% .078 260)',
  ],
  alcudia: [
    'oklch(74.4% .163 172)',
    'oklch(69.3% .172 234)',
    'oklch(68.5% .165 291)',
    'oklch(64.5% .19 150)',
    'oklch(82% .19 82)',
    'oklch(63% .234 25)',
    'oklch(44% .055 258)',
  ],
  andratx: [
    'oklch(53% .258 274)',
    'oklch(62% .175 275)',
    'oklch(74% .16 155)',
    'oklch(74% .16 155)',
    'oklch(76.9% .188 70)',
    'oklch(60.8% .255 350)',
    'oklch(57.7% .028 255)',
  ],
  banyalbufar: [
    'oklch(65% .195 255)',
    'oklch(62% .175 275)',
    'oklch(74.5% .165 170)',
    'oklch(74% .16 155)',
    'oklch(76.9% .188 70)',
    'oklch(60.8% .255 350)',
    'oklch(57.7% .028 255)',
  ],
  bedinat: [
    'oklch(59% .2 231)',
    'oklch(56% .27 290)',
    'oklch(79% .13 207)',
    'oklch(75% .22 152)',
    'oklch(78% .18 75)',
    'oklch(61% .24 23)',
    'oklch(50% .045 265)',
  ],
  cabrera: [
    'oklch(71.5% .143 215.221)',
    'oklch(62.3% .214 259.815)',
    'oklch(64.5% .246 16.439)',
    'oklch(72.3% .219 149.579)',
    'oklch(70.5% .213 47.604)',
    'oklch(63.7% .237 25.331)',
    'oklch(55.2% .016 285.938)',
  ],
  capdepera: [
    'oklch(62.3% .214 259)',
    'oklch(60.6% .25 292)',
    'oklch(70.4% .14 182)',
    'oklch(69.6% .177 160)',
    'oklch(76.9% .188 70)',
    'oklch(63.7% .237 25)',
    'oklch(55.4% .046 257)',
  ],
  deia: [
    'oklch(61.8% .191 281)',
    'oklch(78.1% .108 222)',
    'oklch(77.5% .172 155)',
    'oklch(77.5% .172 155)',
    'oklch(76.9% .188 70)',
    'oklch(68% .206 22)',
    'oklch(52.7% .019 260)',
  ],
  dragonera: [
    'oklch(65.6% .241 354.308)',
    'oklch(62.7% .265 303.9)',
    'oklch(76.9% .188 70.08)',
    'oklch(72.3% .219 149.579)',
    'oklch(70.5% .213 47.604)',
    'oklch(63.7% .237 25.331)',
    'oklch(55.4% .046 257.417)',
  ],
  formentor: [
    'oklch(55.4% .046 257.417)',
    'oklch(68.5% .169 237.323)',
    'oklch(70.4% .14 182.503)',
    'oklch(72.3% .219 149.579)',
    'oklch(70.5% .213 47.604)',
    'oklch(63.7% .237 25.331)',
    'oklch(55.4% .046 257.417)',
  ],
  fornalutx: [
    'oklch(58.5% .27 27)',
    'oklch(76% .13 196)',
    'oklch(72% .215 46)',
    'oklch(56% .175 150)',
    'oklch(76.9% .188 70)',
    'oklch(59.5% .235 27)',
    'oklch(49.5% .052 268)',
  ],
  illetes: [
    'oklch(76% .177 59)',
    'oklch(65% .015 97)',
    'oklch(65% .11 212)',
    'oklch(65% .175 147)',
    'oklch(65% .154 85)',
    'oklch(65% .202 21)',
    'oklch(57.3% .015 98)',
  ],
  manacor: [
    'oklch(62.2% .086 153)',
    'oklch(77.1% .172 76)',
    'oklch(66% .09 227)',
    'oklch(62.2% .086 155)',
    'oklch(77.1% .172 74)',
    'oklch(63.8% .122 28)',
    'oklch(58.6% .02 88)',
  ],
  palmanova: [
    'oklch(61% .24 262)',
    'oklch(76.9% .186 74)',
    'oklch(68.5% .169 237)',
    'oklch(72.3% .219 149.579)',
    'oklch(70.5% .213 47.604)',
    'oklch(63.7% .237 25.331)',
    'oklch(55.5% .022 264)',
  ],
  sineu: [
    'oklch(52% .23 272)',
    'oklch(65% .195 255)',
    'oklch(74.5% .165 170)',
    'oklch(60% .185 149)',
    'oklch(80% .185 75)',
    'oklch(62% .215 24)',
    'oklch(57.7% .028 255)',
  ],
  soller: [
    'oklch(58.5% .233 277.117)',
    'oklch(60.6% .25 292.717)',
    'oklch(69.6% .17 162.48)',
    'oklch(72.3% .219 149.579)',
    'oklch(70.5% .213 47.604)',
    'oklch(63.7% .237 25.331)',
    'oklch(55.6% 0 0)',
  ],
  valdemossa: [
    'oklch(55.3% .013 58.071)',
    'oklch(76.9% .188 70.08)',
    'oklch(68.5% .169 237.323)',
    'oklch(72.3% .219 149.579)',
    'oklch(70.5% .213 47.604)',
    'oklch(63.7% .237 25.331)',
    'oklch(53.5% .013 58.071)',
  ],
};

/** @type {Record<string, number[]>} */
export const THRESHOLDS = {
  alaro: [600, 600, 600, 600, 600, 500, 500],
  alcudia: [600, 500, 500, 500, 600, 500, 500],
  andratx: [500, 500, 600, 600, 600, 500, 500],
  banyalbufar: [500, 500, 600, 600, 600, 500, 500],
  bedinat: [500, 400, 600, 600, 600, 400, 500],
  cabrera: [600, 500, 400, 600, 600, 400, 500],
  capdepera: [500, 500, 500, 500, 600, 500, 500],
  deia: [400, 700, 700, 700, 600, 500, 500],
  dragonera: [400, 400, 600, 600, 600, 400, 500],
  formentor: [500, 500, 500, 600, 600, 400, 500],
  fornalutx: [400, 600, 500, 500, 600, 500, 500],
  illetes: [600, 500, 500, 500, 500, 500, 500],
  manacor: [500, 600, 500, 500, 600, 500, 500],
  palmanova: [500, 600, 500, 600, 600, 400, 500],
  sineu: [400, 500, 600, 500, 600, 500, 500],
  soller: [400, 400, 600, 600, 600, 400, 500],
  valdemossa: [500, 600, 500, 600, 500, 400, 500],
};

// The default theme's ramps are given in full (shades 50 to 950, then the dark contrast colour).
/** @type {Record<string, Record<string, string[]>>} */
export const FULL_RAMPS = {
  illetes: {
    primary: [
      'oklch(97.8% .022 73)',
      'oklch(95.2% .055 71)',
      'oklch(91.2% .1 68)',
      'oklch(86.6% .14 64)',
      'oklch(81.8% .165 61)',
      'oklch(76% .177 59)',
      'oklch(68% .175 55)',
      'oklch(57% .162 50)',
      'oklch(45% .14 45)',
      'oklch(32.5% .105 40)',
      'oklch(22.5% .072 38)',
      'oklch(10% .04 59)',
    ],
    secondary: [
      'oklch(97.9% .005 90)',
      'oklch(96.2% .008 93)',
      'oklch(92.9% .012 95)',
      'oklch(88.2% .016 96)',
      'oklch(77.5% .018 97)',
      'oklch(65% .015 97)',
      'oklch(53% .013 97)',
      'oklch(42% .01 97)',
      'oklch(31.2% .008 97)',
      'oklch(22% .006 97)',
      'oklch(13.8% .004 97)',
      'oklch(10% .008 97)',
    ],
    tertiary: [
      'oklch(97% .02 212)',
      'oklch(94% .045 212)',
      'oklch(90% .075 212)',
      'oklch(84% .1 212)',
      'oklch(76% .108 212)',
      'oklch(65% .11 212)',
      'oklch(54% .108 212)',
      'oklch(43% .095 212)',
      'oklch(32% .075 212)',
      'oklch(22.2% .055 212)',
      'oklch(14% .035 212)',
      'oklch(10% .04 212)',
    ],
    success: [
      'oklch(97.2% .04 147)',
      'oklch(94% .08 147)',
      'oklch(90% .115 147)',
      'oklch(84.5% .155 147)',
      'oklch(77.8% .168 147)',
      'oklch(65% .175 147)',
      'oklch(54% .168 147)',
      'oklch(43% .152 147)',
      'oklch(32.2% .122 147)',
      'oklch(22.5% .09 147)',
      'oklch(14.2% .058 147)',
      'oklch(10% .04 147)',
    ],
    warning: [
      'oklch(97.5% .04 85)',
      'oklch(95.2% .075 85)',
      'oklch(92% .105 85)',
      'oklch(87.5% .13 85)',
      'oklch(79% .15 85)',
      'oklch(65% .154 85)',
      'oklch(53% .142 85)',
      'oklch(42% .125 85)',
      'oklch(31.5% .095 85)',
      'oklch(22% .068 85)',
      'oklch(14% .044 85)',
      'oklch(10% .04 85)',
    ],
    error: [
      'oklch(97.2% .03 21)',
      'oklch(94% .06 21)',
      'oklch(89.5% .1 21)',
      'oklch(83.5% .15 21)',
      'oklch(75.5% .185 21)',
      'oklch(65% .202 21)',
      'oklch(54.5% .2 21)',
      'oklch(44% .185 21)',
      'oklch(33.5% .155 21)',
      'oklch(23.5% .11 21)',
      'oklch(15% .072 21)',
      'oklch(10% .05 21)',
    ],
    surface: [
      'oklch(99% .006 90)',
      'oklch(95.8% .01 92)',
      'oklch(88.3% .013 93)',
      'oklch(80.8% .016 95)',
      'oklch(77.8% .017 97)',
      'oklch(57.3% .015 98)',
      'oklch(49% .013 100)',
      'oklch(40.4% .012 100)',
      'oklch(30.5% .01 100)',
      'oklch(21.5% .008 100)',
      'oklch(13.4% .005 100)',
      'oklch(10% .008 100)',
    ],
  },
};

// Profile taken from the default theme's single-hue families: how far each shade lies between
// the ends and the 500 shade (lightness), and its chroma relative to the 500 shade.
const LIGHT_END = 98;
const DARK_END = 14;
/** @type {Record<number, number>} */
const TOWARDS_500 = { 50: 0, 100: 0.09, 200: 0.21, 300: 0.38, 400: 0.63 };
/** @type {Record<number, number>} */
const TOWARDS_950 = { 600: 0.215, 700: 0.43, 800: 0.64, 900: 0.835, 950: 1 };
/** @type {Record<number, number>} */
const CHROMA = {
  50: 0.2,
  100: 0.41,
  200: 0.63,
  300: 0.85,
  400: 0.96,
  500: 1,
  600: 0.96,
  700: 0.86,
  800: 0.69,
  900: 0.5,
  950: 0.32,
};

// parseOklch("oklch(73.5% .1 65)") -> { l: 73.5, c: 0.1, h: 65, hText: "65" }
/** @param {string} text */
export function parseOklch(text) {
  const m = /^oklch\(([\d.]+)% ([\d.]+) ([\d.]+)\)$/.exec(text);
  if (!m) throw new Error(`not an oklch colour: ${text}`);
  return { l: Number(m[1]), c: Number(m[2]), h: Number(m[3]), hText: m[3] };
}

/** @param {number} value @param {number} digits */
function trimNumber(value, digits) {
  return String(Number(value.toFixed(digits)));
}

// formatOklch(97.5, 0.02, "212") -> "oklch(97.5% .02 212)"
/** @param {number} l @param {number} c @param {string} hText */
export function formatOklch(l, c, hText) {
  const chroma = trimNumber(c, 3).replace(/^0\./, '.');
  return `oklch(${trimNumber(l, 1)}% ${chroma} ${hText})`;
}

// The 11 shades and the dark contrast colour of one family, built around its 500 shade.
/** @param {string} anchor @returns {string[]} */
export function rampFor(anchor) {
  const { l, c, hText } = parseOklch(anchor);
  const top = Math.max(LIGHT_END, l);
  const shades = SHADES.map((shade) => {
    if (shade === 500) return anchor;
    const lightness =
      shade < 500 ? top - (top - l) * TOWARDS_500[shade] : l - (l - Math.min(DARK_END, l)) * TOWARDS_950[shade];
    return formatOklch(lightness, c * CHROMA[shade], hText);
  });
  return [...shades, formatOklch(10, Math.min(0.04, c / 2), hText)];
}

/** @param {string} id @returns {Record<string, string[]>} */
export function themeRamps(id) {
  const given = FULL_RAMPS[id];
  return Object.fromEntries(FAMILIES.map((family, i) => [family, given?.[family] ?? rampFor(ANCHORS[id][i])]));
}

// Every property one theme defines, as [name, value] pairs.
/** @param {string} id @returns {[string, string][]} */
export function themeProperties(id) {
  const ramps = themeRamps(id);
  /** @type {[string, string][]} */
  const props = [];
  FAMILIES.forEach((family, i) => {
    const ramp = ramps[family];
    SHADES.forEach((shade, k) => props.push([`--color-${family}-${shade}`, ramp[k]]));
    props.push([`--color-${family}-contrast-dark`, ramp[11]]);
    props.push([`--color-${family}-contrast-light`, CONTRAST_LIGHT]);
    for (const shade of SHADES) {
      const side = shade >= THRESHOLDS[id][i] ? 'light' : 'dark';
      props.push([`--color-${family}-contrast-${shade}`, `var(--color-${family}-contrast-${side})`]);
    }
  });
  props.push(
    ['--spacing', '.25rem'],
    ['--text-scaling', '1.067'],
    ['--radius-base', '.375rem'],
    ['--radius-container', '.5rem'],
    ['--default-ring-width', '1px'],
  );
  return props;
}

export function themesCss() {
  /** @param {string} selector @param {[string, string][]} props */
  const block = (selector, props) => `${selector} {\n${props.map(([k, v]) => `  ${k}: ${v};`).join('\n')}\n}\n`;
  // The default theme doubles as the Tailwind theme, so palette utilities such as bg-primary-500 exist.
  const tailwind = themeProperties('illetes').filter(([name]) => name !== '--text-scaling');
  const parts = [block('@theme', tailwind)];
  for (const id of Object.keys(ANCHORS)) parts.push(block(`[data-theme='${id}']`, themeProperties(id)));
  return parts.join('\n');
}

if (process.argv[1] && import.meta.url === pathToFileURL(process.argv[1]).href) {
  const out = process.argv[2] ?? fileURLToPath(new URL('../src/generated/themes.css', import.meta.url));
  mkdirSync(dirname(out), { recursive: true });
  // Written aside and renamed, so a build running at the same time never reads half a sheet.
  const part = `${out}.${process.pid}.tmp`;
  writeFileSync(part, themesCss());
  renameSync(part, out);
}
