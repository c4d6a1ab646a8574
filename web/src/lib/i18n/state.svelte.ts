import type { Locale } from './locales';

export const localeState = $state<{ id: Locale }>({ id: 'en' });
