import type { Locale } from '../../i18n';

export const MANUAL_THEME_ID = 'ov-manual-theme';

export const MANUAL_THEME_VARS = ['--accent', '--bg', '--bg-card', '--fg', '--fg-muted', '--border'] as const;
export type ManualThemeVar = (typeof MANUAL_THEME_VARS)[number];
export type ManualThemeValues = Record<ManualThemeVar, string>;

// manualUrl("nl") -> "./manual/user_manual_nl.html", relative to the entry page.
export function manualUrl(locale: Locale): string {
  return `./manual/user_manual_${locale}.html`;
}

/** The theme's colour variables as the main document computes them, each trimmed. */
export function readThemeValues(root: Element = document.documentElement): ManualThemeValues {
  const style = getComputedStyle(root);
  const out = {} as ManualThemeValues;
  for (const name of MANUAL_THEME_VARS) out[name] = style.getPropertyValue(name).trim();
  return out;
}

/** The style sheet that recolours the manual; null when the theme gives no accent. */
export function manualThemeCss(v: ManualThemeValues): string | null {
  if (v['--accent'] === '') return null;
  return [
    ':root {',
    `  --accent: ${v['--accent']};`,
    `  --accent2: color-mix(in srgb, ${v['--accent']} 72%, #000);`,
    `  --bg: ${v['--bg']};`,
    `  --bg-card: ${v['--bg-card']};`,
    `  --fg: ${v['--fg']};`,
    `  --fg-muted: ${v['--fg-muted']};`,
    `  --border: ${v['--border']};`,
    '}',
    '* {',
    '  scrollbar-width: thin;',
    '  scrollbar-color: color-mix(in srgb, var(--fg) 24%, transparent) transparent;',
    '}',
    '::-webkit-scrollbar { width: 10px; height: 10px; }',
    '::-webkit-scrollbar-track { background: transparent; }',
    '::-webkit-scrollbar-thumb {',
    '  background: color-mix(in srgb, var(--fg) 22%, transparent);',
    '  background-clip: padding-box;',
    '  border: 2px solid transparent;',
    '  border-radius: 6px;',
    '}',
  ].join('\n');
}

/** Writes the theme into the manual's own style element; false when nothing was written. */
export function applyManualTheme(doc: Document | null | undefined, css: string | null): boolean {
  if (!doc || !doc.head || css === null) return false;
  let style = doc.getElementById(MANUAL_THEME_ID);
  if (!style) {
    style = doc.createElement('style');
    style.id = MANUAL_THEME_ID;
    doc.head.append(style);
  }
  style.textContent = css;
  return true;
}
