import { afterEach, describe, expect, it } from 'vitest';
import { trapFocus } from './focus';

function dialog(html: string): HTMLElement {
  const el = document.createElement('div');
  el.innerHTML = html;
  document.body.append(el);
  return el;
}

function tab(shift = false): boolean {
  const event = new KeyboardEvent('keydown', { key: 'Tab', shiftKey: shift, bubbles: true, cancelable: true });
  (document.activeElement ?? document.body).dispatchEvent(event);
  return event.defaultPrevented;
}

afterEach(() => {
  document.body.innerHTML = '';
});

describe('trapFocus', () => {
  it('focuses the first shown control, wraps Tab both ways and returns the focus', () => {
    const trigger = dialog('<button id="trigger">menu</button>').querySelector('button')!;
    trigger.focus();
    const box = dialog(`
      <button disabled>off</button>
      <a>no address</a>
      <button id="first">first</button>
      <div style="display:none"><input id="hidden"></div>
      <span tabindex="-1">skip</span>
      <textarea id="last"></textarea>`);
    const trap = trapFocus(box);
    expect(document.activeElement?.id).toBe('first');
    expect(tab(true)).toBe(true);
    expect(document.activeElement?.id).toBe('last');
    expect(tab()).toBe(true);
    expect(document.activeElement?.id).toBe('first');
    // From outside the dialog Tab comes back in.
    trigger.focus();
    expect(tab()).toBe(true);
    expect(document.activeElement?.id).toBe('first');
    trap.destroy();
    expect(document.activeElement).toBe(trigger);
  });

  it('focuses the container when it has nothing focusable and swallows Tab', () => {
    const box = dialog('<p>text only</p>');
    const trap = trapFocus(box);
    expect(document.activeElement).toBe(box);
    expect(tab()).toBe(true);
    trap.destroy();
  });

  it('hands the return place to the dialog that took over the focus', () => {
    const trigger = dialog('<button id="trigger">menu</button>').querySelector('button')!;
    trigger.focus();
    const about = dialog('<button id="about">credits</button>');
    const aboutTrap = trapFocus(about);
    const credits = dialog('<button id="credits">close</button>');
    const creditsTrap = trapFocus(credits);
    about.remove();
    aboutTrap.destroy();
    expect(document.activeElement?.id).toBe('credits');
    creditsTrap.destroy();
    expect(document.activeElement).toBe(trigger);
  });
});
