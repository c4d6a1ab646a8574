// Set by the build (the LEXARO_NEWS_URL option); empty when the build has no news page.
declare const __LEXARO_NEWS_URL__: string;

export const NEWS_URL: string = typeof __LEXARO_NEWS_URL__ === 'string' ? __LEXARO_NEWS_URL__ : '';
