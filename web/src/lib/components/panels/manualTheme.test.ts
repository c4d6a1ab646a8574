import { describe, expect, it } from 'vitest';
import { applyManualTheme, MANUAL_THEME_ID, manualThemeCss, manualUrl, type ManualThemeValues } from './manualTheme';

const dark: ManualThemeValues = {
  '--accent': '#4f7cff',
  '--bg': '#0e1013',
  '--bg-card': '#16181d',
  '--fg': '#e8edf0',
  '--fg-muted': '#8b93a1',
  '--border': 'rgb(255 255 255 / 0.1)',
};

function blankDocument(): Document {
  return document.implementation.createHTMLDocument('manual');
}

describe('manual theme', () => {
  it('sets every colour variable, the darker accent and thin scrollbars on the manual root', () => {
    const css = manualThemeCss(dark)!;
    const root = css.slice(css.indexOf(':root {'), css.indexOf('}') + 1);
    expect(root).toBe(
      [
        ':root {',
        '  --accent: #4f7cff;',
        '  --accent2: color-mix(in srgb, #4f7cff 72%, #000);',
        '  --bg: #0e1013;',
        '  --bg-card: #16181d;',
        '  --fg: #e8edf0;',
        '  --fg-muted: #8b93a1;',
        '  --border: rgb(255 255 255 / 0.1);',
        '}',
      ].join('\n'),
    );
    expect(css).toContain('scrollbar-width: thin;');
    expect(css).toContain('scrollbar-color: color-mix(in srgb, var(--fg) 24%, transparent) transparent;');
    expect(css).toMatch(/::-webkit-scrollbar \{ width: 10px; height: 10px; \}/);
    expect(css).toMatch(
      /::-webkit-scrollbar-thumb \{[^}]*22%[^}]*border: 2px solid transparent;[^}]*border-radius: 6px;/,
    );
    expect(css).toMatch(/::-webkit-scrollbar-thumb \{[^}]*background-clip: padding-box;/);
  });

  it('leaves the manual its own colours when the theme gives no accent', () => {
    expect(manualThemeCss({ ...dark, '--accent': '' })).toBeNull();
    const doc = blankDocument();
    expect(applyManualTheme(doc, null)).toBe(false);
    expect(doc.getElementById(MANUAL_THEME_ID)).toBeNull();
    expect(applyManualTheme(null, manualThemeCss(dark))).toBe(false);
  });

  it('keeps one style element in the head and replaces its text on every change', () => {
    const doc = blankDocument();
    expect(applyManualTheme(doc, manualThemeCss(dark))).toBe(true);
    const light = manualThemeCss({ ...dark, '--accent': '#c2410c', '--bg': '#ffffff' })!;
    expect(applyManualTheme(doc, light)).toBe(true);
    const styles = doc.head.querySelectorAll(`style#${MANUAL_THEME_ID}`);
    expect(styles).toHaveLength(1);
    expect(styles[0].textContent).toBe(light);
  });

  it('names the manual of the interface language', () => {
    expect(manualUrl('en')).toBe('./manual/user_manual_en.html');
    expect(manualUrl('nl')).toBe('./manual/user_manual_nl.html');
  });
});
