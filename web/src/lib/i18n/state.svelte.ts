import type { Locale } from './locales';

export const DEFAULT_LOCALE: Locale = 'en';

export const localeState = $state<{ id: Locale }>({ id: DEFAULT_LOCALE });
