import { LOCALES, dictionaries, type Dictionary, type Locale } from './locales';
import { DEFAULT_LOCALE, localeState } from './state.svelte';

export { DEFAULT_LOCALE, LOCALES, dictionaries, localeState };
export type { Dictionary, Locale } from './locales';

// "main.statusDone": every section and key of the English dictionary, so a typo fails the type check.
export type MessageKey = {
  [S in keyof Dictionary & string]: `${S}.${keyof Dictionary[S] & string}`;
}[keyof Dictionary & string];

export const LOCALE_STORAGE_KEY = 'ovl.locale';

// Each language under its own name, for the language menu and the transcription-language picker.
export const localeNames: Record<Locale, string> = {
  en: 'English',
  de: 'Deutsch',
  es: 'Español',
  fr: 'Français',
  it: 'Italiano',
  nl: 'Nederlands',
  pt: 'Português',
};

export function isLocale(code: unknown): code is Locale {
  return typeof code === 'string' && (LOCALES as readonly string[]).includes(code);
}

// lookupKey(en, "main.statusDone") -> "Done"; a section or an unknown key gives undefined.
export function lookupKey(dictionary: object, key: string): string | undefined {
  let node: unknown = dictionary;
  for (const part of key.split('.')) {
    if (typeof node !== 'object' || node === null || !Object.hasOwn(node, part)) return undefined;
    node = (node as Record<string, unknown>)[part];
  }
  return typeof node === 'string' ? node : undefined;
}

// Placeholders are filled in a single pass, so a value that itself contains "{error}" stays as it is.
export function formatText(text: string, values?: Record<string, string | number>): string {
  if (!values) return text;
  return text.replace(/\{([^{}]+)\}/g, (whole, name: string) =>
    Object.hasOwn(values, name) ? String(values[name]) : whole,
  );
}

// translate("main.statusTranscribingPercent", { percent: 42 }) -> "Transcribing… 42%"
export function translate(key: MessageKey, values?: Record<string, string | number>): string {
  const text = lookupKey(dictionaries[localeState.id], key) ?? lookupKey(dictionaries.en, key) ?? key;
  return formatText(text, values);
}

function applyLang(code: Locale): void {
  if (typeof document !== 'undefined') document.documentElement.lang = code;
}

export function initLocale(): void {
  try {
    const stored = localStorage.getItem(LOCALE_STORAGE_KEY);
    if (isLocale(stored)) localeState.id = stored;
  } catch {
    // No local storage: keep the current language.
  }
  applyLang(localeState.id);
}

export function setLocale(code: string): void {
  if (!isLocale(code)) return;
  localeState.id = code;
  try {
    localStorage.setItem(LOCALE_STORAGE_KEY, code);
  } catch {
    // Storage failures only cost the next start its early language.
  }
  applyLang(code);
}
