// Top-bar order of the themes.
export const THEMES = [
  'alaro',
  'alcudia',
  'andratx',
  'banyalbufar',
  'bedinat',
  'cabrera',
  'capdepera',
  'deia',
  'dragonera',
  'formentor',
  'fornalutx',
  'illetes',
  'manacor',
  'palmanova',
  'sineu',
  'soller',
  'valdemossa',
] as const;
export type ThemeId = (typeof THEMES)[number];
export type Mode = 'dark' | 'light';

export const DEFAULT_THEME: ThemeId = 'illetes';
export const DEFAULT_MODE: Mode = 'dark';

// Each theme's primary 500 shade, for the picker's round swatches.
export const themeSwatches: Record<ThemeId, string> = {
  alaro: 'oklch(0.735 0.100 65)',
  alcudia: 'oklch(0.744 0.163 172)',
  andratx: 'oklch(0.530 0.258 274)',
  banyalbufar: 'oklch(0.650 0.195 255)',
  bedinat: 'oklch(0.59 0.20 231)',
  cabrera: 'oklch(0.715 0.143 215.221)',
  capdepera: 'oklch(0.623 0.214 259)',
  deia: 'oklch(0.618 0.191 281)',
  dragonera: 'oklch(0.656 0.241 354.308)',
  formentor: 'oklch(0.554 0.046 257.417)',
  fornalutx: 'oklch(0.585 0.270 27)',
  illetes: 'oklch(0.760 0.177 59)',
  manacor: 'oklch(0.622 0.086 153)',
  palmanova: 'oklch(0.610 0.240 262)',
  sineu: 'oklch(0.520 0.230 272)',
  soller: 'oklch(0.585 0.233 277.117)',
  valdemossa: 'oklch(0.553 0.013 58.071)',
};
