import { svelte } from '@sveltejs/vite-plugin-svelte';
import tailwindcss from '@tailwindcss/vite';
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { defineConfig } from 'vitest/config';

// The program's version has one source: the project line of the top CMakeLists.txt.
const cmakeLists = readFileSync(new URL('../CMakeLists.txt', import.meta.url), 'utf8');
const version = /^project\(\s*orvane_lexaro\s+VERSION\s+([0-9.]+)/m.exec(cmakeLists)?.[1];
if (!version) throw new Error('CMakeLists.txt names no project VERSION');

// CMake builds into its build folder; a build by hand writes web/dist.
const outDir = process.env.LEXARO_WEB_OUT_DIR ? resolve(process.env.LEXARO_WEB_OUT_DIR) : 'dist';

export default defineConfig({
  plugins: [tailwindcss(), svelte()],
  // Relative addresses: the page is served from the embedded files and from the service's root alike.
  base: './',
  // The news page of the News view, a build option (empty: the view says there is no connection).
  define: {
    __LEXARO_NEWS_URL__: JSON.stringify(process.env.LEXARO_NEWS_URL ?? ''),
    __LEXARO_VERSION__: JSON.stringify(version),
  },
  build: {
    outDir,
    emptyOutDir: true,
    // One script module and one style sheet; fonts stay files of their own.
    assetsInlineLimit: 0,
    modulePreload: false,
    rolldownOptions: {
      output: { codeSplitting: false },
    },
  },
  resolve: process.env.VITEST ? { conditions: ['browser'] } : undefined,
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.ts', 'scripts/**/*.test.ts'],
    // Hang guards for every file, with room for a machine under load: no test measures speed.
    testTimeout: 120_000,
    hookTimeout: 300_000,
  },
});
