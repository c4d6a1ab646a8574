// The program's version, taken from CMakeLists.txt when the page is built (vite.config.ts).
declare const __LEXARO_VERSION__: string;
export const APP_VERSION: string = __LEXARO_VERSION__;
