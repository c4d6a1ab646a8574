import { isDesktop } from '../backend';
import { DEFAULT_LOCALE, isLocale, LOCALE_STORAGE_KEY, localeState, setLocale, type Locale } from '../i18n';
import {
  DEFAULT_MODE,
  DEFAULT_THEME,
  isMode,
  isTheme,
  MODE_STORAGE_KEY,
  setMode,
  setTheme,
  THEME_STORAGE_KEY,
  themeState,
  type Mode,
  type ThemeId,
} from '../themes';
import { isText, settings } from './settings.svelte';

const SAVE_DELAY_MS = 400;

/** Whether this browser's own storage holds a usable value under `key`. */
function storedHere(key: string, usable: (value: unknown) => boolean): boolean {
  try {
    return usable(localStorage.getItem(key));
  } catch {
    return false;
  }
}

// The window follows the settings document. A browser keeps its own choice in its storage, so that
// one page never changes another's; the document's values are only the first ones of a browser
// that has none.
const prefs = settings.define(
  { theme: DEFAULT_THEME as ThemeId, mode: DEFAULT_MODE as Mode, language: DEFAULT_LOCALE as Locale },
  (s) => {
    // Read before any is applied: storing the theme stores the mode with it.
    const inWindow = isDesktop();
    const own = {
      theme: !inWindow && storedHere(THEME_STORAGE_KEY, isTheme),
      mode: !inWindow && storedHere(MODE_STORAGE_KEY, isMode),
      language: !inWindow && storedHere(LOCALE_STORAGE_KEY, isLocale),
    };
    if (isText(s.theme) && !own.theme) setTheme(s.theme);
    if (isMode(s.mode) && !own.mode) setMode(s.mode);
    if (isText(s.language) && !own.language) setLocale(s.language);
  },
);

/** Theme, mode and language: the window's saved settings, a browser's own storage. */
export class Appearance {
  #timer: ReturnType<typeof setTimeout> | null = null;

  /**
   * The window saves theme, mode and language 400 ms after the last change; a browser has stored
   * them already (the theme and language modules write its storage) and leaves the shared
   * document alone.
   */
  scheduleAppearanceSave(): void {
    if (!isDesktop()) return;
    if (this.#timer !== null) clearTimeout(this.#timer);
    this.#timer = setTimeout(() => {
      this.#timer = null;
      void prefs.save({ theme: themeState.id, mode: themeState.mode, language: localeState.id });
    }, SAVE_DELAY_MS);
  }
}

export const appearance = new Appearance();
