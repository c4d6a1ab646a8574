import { DEFAULT_MODE, DEFAULT_THEME, THEMES, themeSwatches, type Mode, type ThemeId } from './list';
import { themeState } from './state.svelte';

export { DEFAULT_MODE, DEFAULT_THEME, THEMES, themeState, themeSwatches };
export type { Mode, ThemeId };

export const THEME_STORAGE_KEY = 'ovl.theme';
export const MODE_STORAGE_KEY = 'ovl.mode';

export function isTheme(id: unknown): id is ThemeId {
  return typeof id === 'string' && (THEMES as readonly string[]).includes(id);
}

export function isMode(mode: unknown): mode is Mode {
  return mode === 'dark' || mode === 'light';
}

// capitalize("illetes") -> "Illetes"
export function capitalize(text: string): string {
  return text.charAt(0).toUpperCase() + text.slice(1);
}

export function applyTheme(): void {
  if (typeof document === 'undefined') return;
  const root = document.documentElement;
  root.setAttribute('data-theme', themeState.id);
  root.setAttribute('data-mode', themeState.mode);
}

function store(): void {
  try {
    localStorage.setItem(THEME_STORAGE_KEY, themeState.id);
    localStorage.setItem(MODE_STORAGE_KEY, themeState.mode);
  } catch {
    // Storage failures only cost the next start its early paint.
  }
}

// Takes the stored values only when they are valid, so an unknown theme id falls back to the default.
export function initTheme(): void {
  try {
    const id = localStorage.getItem(THEME_STORAGE_KEY);
    const mode = localStorage.getItem(MODE_STORAGE_KEY);
    if (isTheme(id)) themeState.id = id;
    if (isMode(mode)) themeState.mode = mode;
  } catch {
    // No local storage: keep the current values.
  }
  applyTheme();
}

export function setTheme(id: string): void {
  if (!isTheme(id)) return;
  themeState.id = id;
  store();
  applyTheme();
}

export function setMode(mode: Mode): void {
  if (!isMode(mode)) return;
  themeState.mode = mode;
  store();
  applyTheme();
}

export function toggleMode(): void {
  setMode(themeState.mode === 'dark' ? 'light' : 'dark');
}
