import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { afterEach, describe, expect, it, vi } from 'vitest';

const html = readFileSync(join(dirname(fileURLToPath(import.meta.url)), '..', 'index.html'), 'utf8');
const inline = [...html.matchAll(/<script>([\s\S]*?)<\/script>/g)].map((m) => m[1]);
const root = document.documentElement;

function startPage(stored: Record<string, string>) {
  localStorage.clear();
  for (const [k, v] of Object.entries(stored)) localStorage.setItem(k, v);
  root.setAttribute('lang', 'en');
  root.setAttribute('data-theme', 'illetes');
  root.setAttribute('data-mode', 'dark');
  new Function(inline[0])();
  return [root.getAttribute('data-theme'), root.getAttribute('data-mode'), root.getAttribute('lang')];
}

afterEach(() => vi.restoreAllMocks());

describe('entry page head script', () => {
  it('is one inline script', () => {
    expect(inline.length).toBe(1);
  });

  it.each([
    [{}, ['illetes', 'dark', 'en']],
    [{ 'ovl.mode': 'light' }, ['illetes', 'light', 'en']],
    [{ 'ovl.mode': 'sepia' }, ['illetes', 'dark', 'en']],
    [{ 'ovl.theme': 'sineu', 'ovl.mode': 'dark', 'ovl.locale': 'fr' }, ['sineu', 'dark', 'fr']],
    [{ 'ovl.theme': 'not-a-theme' }, ['not-a-theme', 'dark', 'en']],
  ])('with %o paints %o', (stored, expected) => {
    expect(startPage(stored)).toEqual(expected);
  });

  it('survives a local storage that fails and still cancels the context menu', () => {
    vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
      throw new Error('denied');
    });
    expect(startPage({})).toEqual(['illetes', 'dark', 'en']);
    const event = new MouseEvent('contextmenu', { bubbles: true, cancelable: true });
    document.body.appendChild(document.createElement('div')).dispatchEvent(event);
    expect(event.defaultPrevented).toBe(true);
  });
});
