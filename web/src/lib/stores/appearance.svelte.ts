import { DEFAULT_LOCALE, localeState, setLocale, type Locale } from '../i18n';
import { DEFAULT_MODE, DEFAULT_THEME, setMode, setTheme, themeState, type Mode, type ThemeId } from '../themes';
import { isText, settings } from './settings.svelte';

const SAVE_DELAY_MS = 400;

const prefs = settings.define(
  { theme: DEFAULT_THEME as ThemeId, mode: DEFAULT_MODE as Mode, language: DEFAULT_LOCALE as Locale },
  (s) => {
    if (isText(s.theme)) setTheme(s.theme);
    if (s.mode === 'light' || s.mode === 'dark') setMode(s.mode);
    if (isText(s.language)) setLocale(s.language);
  },
);

/** Theme, mode and language as saved settings (the theme and language modules hold them). */
export class Appearance {
  #timer: ReturnType<typeof setTimeout> | null = null;

  /** Saves theme, mode and language 400 ms after the last change. */
  scheduleAppearanceSave(): void {
    if (this.#timer !== null) clearTimeout(this.#timer);
    this.#timer = setTimeout(() => {
      this.#timer = null;
      void prefs.save({ theme: themeState.id, mode: themeState.mode, language: localeState.id });
    }, SAVE_DELAY_MS);
  }
}

export const appearance = new Appearance();
