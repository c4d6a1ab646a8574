import { afterEach, describe, expect, it, vi } from 'vitest';
import { ANCHORS, FAMILIES, SHADES, parseOklch, rampFor, themesCss } from '../../../scripts/gen-themes.mjs';
import { THEMES, capitalize, initTheme, setMode, setTheme, themeState, themeSwatches, toggleMode } from './index';

// The generated sheet as { selector: { property: value } }.
function parseSheet(css: string): Record<string, Record<string, string>> {
  const blocks: Record<string, Record<string, string>> = {};
  for (const m of css.matchAll(/([^{}]+)\{([^{}]*)\}/g)) {
    const props: Record<string, string> = {};
    for (const line of m[2].split(';')) {
      const at = line.indexOf(':');
      if (at > 0) props[line.slice(0, at).trim()] = line.slice(at + 1).trim();
    }
    blocks[m[1].trim()] = props;
  }
  return blocks;
}

const sheet = parseSheet(themesCss());
const theme = (id: string) => sheet[`[data-theme='${id}']`];
const LIGHT = 'var(--color-{f}-contrast-light)';
const DARK = 'var(--color-{f}-contrast-dark)';

describe('generated themes', () => {
  it('defines the 17 themes with the same properties', () => {
    const names = Object.keys(theme('illetes')).sort();
    expect(names.length).toBe(7 * 24 + 5);
    for (const id of THEMES) expect(Object.keys(theme(id) ?? {}).sort(), id).toEqual(names);
  });

  it.each([
    ['illetes', '--color-primary-50', 'oklch(97.8% .022 73)'],
    ['illetes', '--color-primary-950', 'oklch(22.5% .072 38)'],
    ['illetes', '--color-surface-50', 'oklch(99% .006 90)'],
    ['illetes', '--color-surface-950', 'oklch(13.4% .005 100)'],
    ['illetes', '--color-error-contrast-dark', 'oklch(10% .05 21)'],
    ['illetes', '--color-secondary-contrast-light', 'oklch(99% 0 0)'],
    ['alaro', '--color-primary-500', 'oklch(73.5% .1 65)'],
    ['cabrera', '--color-tertiary-500', 'oklch(64.5% .246 16.439)'],
    ['soller', '--color-surface-500', 'oklch(55.6% 0 0)'],
    ['valdemossa', '--color-surface-500', 'oklch(53.5% .013 58.071)'],
    ['illetes', '--color-primary-contrast-500', DARK.replace('{f}', 'primary')],
    ['illetes', '--color-primary-contrast-600', LIGHT.replace('{f}', 'primary')],
    ['deia', '--color-secondary-contrast-600', DARK.replace('{f}', 'secondary')],
    ['deia', '--color-secondary-contrast-700', LIGHT.replace('{f}', 'secondary')],
    ['bedinat', '--color-error-contrast-300', DARK.replace('{f}', 'error')],
    ['bedinat', '--color-error-contrast-400', LIGHT.replace('{f}', 'error')],
    ['valdemossa', '--color-warning-contrast-500', LIGHT.replace('{f}', 'warning')],
    ['sineu', '--text-scaling', '1.067'],
  ])('%s %s is %s', (id, property, value) => {
    expect(theme(id)[property]).toBe(value);
  });

  it('gives every theme its stated 500 shades', () => {
    const wrong = THEMES.flatMap((id) =>
      FAMILIES.filter((family, i) => theme(id)[`--color-${family}-500`] !== ANCHORS[id][i]).map((f) => `${id} ${f}`),
    );
    expect(wrong).toEqual([]);
  });

  it('builds ramps from near-white to near-black at the family hue with the chroma peak in the middle', () => {
    const problems: string[] = [];
    for (const id of THEMES) {
      for (const family of FAMILIES) {
        const shades = SHADES.map((s) => parseOklch(theme(id)[`--color-${family}-${s}`]));
        const where = `${id} ${family}`;
        if (shades.some((s, k) => k > 0 && s.l >= shades[k - 1].l)) problems.push(`${where}: lightness not falling`);
        if (shades[0].l < 97 || shades[0].l > 99) problems.push(`${where}: shade 50 at ${shades[0].l}%`);
        if (shades[10].l < 13 || shades[10].l > 25) problems.push(`${where}: shade 950 at ${shades[10].l}%`);
        const peak = shades.reduce((best, s, k) => (s.c > shades[best].c ? k : best), 0);
        if (shades[5].c > 0 && (peak < 4 || peak > 6)) problems.push(`${where}: chroma peaks at ${SHADES[peak]}`);
        if (id !== 'illetes' && shades.some((s) => s.h !== shades[5].h)) problems.push(`${where}: hue moves`);
      }
    }
    expect(problems).toEqual([]);
  });

  it('keeps the dark contrast colour at 10% and low chroma', () => {
    expect(rampFor('oklch(53% .258 274)')[11]).toBe('oklch(10% .04 274)');
    expect(rampFor('oklch(55.6% 0 0)')[11]).toBe('oklch(10% 0 0)');
  });

  it('swatches are the primary 500 shades', () => {
    const wrong = THEMES.filter((id) => {
      const [l, c, h] = themeSwatches[id].slice(6, -1).split(' ').map(Number);
      const anchor = parseOklch(ANCHORS[id][0]);
      return Math.abs(l * 100 - anchor.l) > 1e-9 || Math.abs(c - anchor.c) > 1e-9 || h !== anchor.h;
    });
    expect(wrong).toEqual([]);
  });
});

describe('theme choice', () => {
  const root = document.documentElement;
  const seen = () => [themeState.id, themeState.mode, root.dataset.theme, root.dataset.mode];

  afterEach(() => {
    themeState.id = 'illetes';
    themeState.mode = 'dark';
    localStorage.clear();
    vi.restoreAllMocks();
  });

  it.each([
    [{}, ['illetes', 'dark']],
    [{ 'ovl.theme': 'sineu', 'ovl.mode': 'light' }, ['sineu', 'light']],
    [{ 'ovl.theme': 'nowhere', 'ovl.mode': 'sepia' }, ['illetes', 'dark']],
  ])('initTheme with %o', (stored, [id, mode]) => {
    for (const [k, v] of Object.entries(stored)) localStorage.setItem(k, v);
    initTheme();
    expect(seen()).toEqual([id, mode, id, mode]);
  });

  it('setTheme ignores unknown ids and stores both keys', () => {
    setTheme('deia');
    setTheme('nowhere');
    expect(seen()).toEqual(['deia', 'dark', 'deia', 'dark']);
    expect([localStorage.getItem('ovl.theme'), localStorage.getItem('ovl.mode')]).toEqual(['deia', 'dark']);
  });

  it('toggling twice returns to the first mode and stores each time', () => {
    const setItem = vi.spyOn(Storage.prototype, 'setItem');
    toggleMode();
    expect(seen()).toEqual(['illetes', 'light', 'illetes', 'light']);
    toggleMode();
    expect(seen()).toEqual(['illetes', 'dark', 'illetes', 'dark']);
    expect(setItem.mock.calls.filter(([key]) => key === 'ovl.mode').map(([, v]) => v)).toEqual(['light', 'dark']);
  });

  it('keeps working without local storage', () => {
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new Error('denied');
    });
    setMode('light');
    expect(seen()).toEqual(['illetes', 'light', 'illetes', 'light']);
  });

  it('capitalize gives the picker label', () => {
    expect(THEMES.map(capitalize).slice(0, 2)).toEqual(['Alaro', 'Alcudia']);
    expect(capitalize('')).toBe('');
  });
});
