import { describe, expect, it } from 'vitest';
import { shortcutFor, type KeyPress } from './keyboard';

function press(key: string, on: Element | null = document.body, mods: Partial<KeyPress> = {}): KeyPress {
  return {
    key,
    ctrlKey: false,
    metaKey: false,
    altKey: false,
    shiftKey: false,
    target: on,
    defaultPrevented: false,
    ...mods,
  };
}

function element(html: string, pick: string): Element {
  const host = document.createElement('div');
  host.innerHTML = html;
  return host.querySelector(pick)!;
}

describe('shortcutFor', () => {
  const button = element('<div><button>x</button></div>', 'button');
  const slider = element('<div role="slider" tabindex="0"></div>', '[role=slider]');
  it.each([
    ['Space on the page', press(' '), 'playPause'],
    ['Space on a button', press(' ', button), 'playPause'],
    ['Left on the waveform', press('ArrowLeft', slider), 'seekBack'],
    ['Right', press('ArrowRight'), 'seekForward'],
    ['Home', press('Home'), 'seekStart'],
    ['End', press('End'), 'seekEnd'],
    ['Ctrl+O', press('o', null, { ctrlKey: true }), 'import'],
    ['Ctrl+O with caps lock', press('O', null, { ctrlKey: true }), 'import'],
    ['Ctrl+Q in a text field', press('q', element('<input>', 'input'), { ctrlKey: true }), 'quit'],
    ['F1 in a text field', press('F1', element('<textarea></textarea>', 'textarea')), 'manual'],
    ['Space in an input', press(' ', element('<input>', 'input')), null],
    ['Left in a select', press('ArrowLeft', element('<select></select>', 'select')), null],
    ['Space in editable text', press(' ', element('<div contenteditable="true"><b>x</b></div>', 'b')), null],
    ['Space in a dialog', press(' ', element('<div aria-modal="true"><button>x</button></div>', 'button')), null],
    [
      'Right on the meter tabs',
      press('ArrowRight', element('<div role="tablist"><button>x</button></div>', 'button')),
      null,
    ],
    ['a key the focused element took', press(' ', document.body, { defaultPrevented: true }), null],
    ['Shift+Space', press(' ', document.body, { shiftKey: true }), null],
    ['Ctrl+Shift+O', press('o', null, { ctrlKey: true, shiftKey: true }), null],
    ['Alt+Left', press('ArrowLeft', document.body, { altKey: true }), null],
    ['a letter', press('k'), null],
  ])('%s', (_name, event, want) => {
    expect(shortcutFor(event)).toBe(want);
  });
});
