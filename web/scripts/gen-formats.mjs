// Writes the extensions the program reads, taken from the back end's list (audio/media_formats.h),
// as a module of the page: usage `node scripts/gen-formats.mjs <out.ts>`.
import { mkdirSync, readFileSync, renameSync, writeFileSync } from 'node:fs';
import { dirname } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

/**
 * The extensions of the header's `media_formats` rows, in order. Every line of the list is a row
 * `{"ext", MediaKind::audio},` or a comment: anything else throws, so that no row is lost unseen.
 * @param {string} header
 * @returns {string[]}
 */
export function mediaExtensions(header) {
  const list = /media_formats\[\]\s*=\s*\{\n([\s\S]*?)\n\};/.exec(header);
  if (!list) throw new Error('media_formats.h: no `media_formats[] = {` ... `};` list');
  /** @type {string[]} */
  const extensions = [];
  for (const [i, line] of list[1].split('\n').entries()) {
    const text = line.trim();
    if (text === '' || text.startsWith('//')) continue;
    const row = /^\{"([a-z0-9]+)", MediaKind::(audio|video)\},$/.exec(text);
    if (!row) throw new Error(`media_formats.h: line ${i + 1} of the list is no row: ${text}`);
    if (extensions.includes(row[1])) throw new Error(`media_formats.h: "${row[1]}" is listed twice`);
    extensions.push(row[1]);
  }
  if (extensions.length === 0) throw new Error('media_formats.h: the list is empty');
  return extensions;
}

/**
 * The module's text.
 * @param {string[]} extensions
 */
export function formatsModule(extensions) {
  return `// Made by scripts/gen-formats.mjs from audio/media_formats.h: change the list there.
/** The extensions the program reads, lower case and without their dot. */
export const MEDIA_EXTENSIONS: string[] = ${JSON.stringify(extensions)};
`;
}

if (process.argv[1] && import.meta.url === pathToFileURL(process.argv[1]).href) {
  const out = process.argv[2] ?? fileURLToPath(new URL('../src/generated/formats.ts', import.meta.url));
  const header = fileURLToPath(new URL('../../audio/media_formats.h', import.meta.url));
  const text = formatsModule(mediaExtensions(readFileSync(header, 'utf8')));
  mkdirSync(dirname(out), { recursive: true });
  // A page build and a test run may write it at once: each renames a whole file into place.
  const part = `${out}.${process.pid}.tmp`;
  writeFileSync(part, text);
  renameSync(part, out);
}
