import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { flush, loadLayout, stubAnimations, texts, type Layout } from '../../test-util';

let l: Layout;
let toaster: HTMLElement;

const shown = () => texts(toaster, '.toast-msg');

beforeAll(async () => {
  stubAnimations();
  await import('./Toaster.svelte');
}, 60_000);

beforeEach(async () => {
  l = await loadLayout();
  const Toaster = (await import('./Toaster.svelte')).default;
  toaster = l.render(Toaster);
  vi.useFakeTimers();
});

afterEach(() => l.cleanup());

async function advance(ms: number) {
  await vi.advanceTimersByTimeAsync(ms);
  l.flushSync();
  // The leaving toast's fade ends once pending callbacks have run.
  await flush();
  l.flushSync();
}

describe('Toaster', () => {
  it('shows messages as text, never as markup', () => {
    const message = '<img src=x onerror="alert(1)"><b>bold</b>';
    l.stores.toasts.show(message, 'error');
    l.flushSync();
    const msg = toaster.querySelector('.toast-msg')!;
    expect(msg.textContent).toBe(message);
    expect(msg.children).toHaveLength(0);
    expect(toaster.querySelector('img, b')).toBeNull();
  });

  it('marks each toast with its kind, newest at the bottom', () => {
    l.stores.toasts.show('first');
    l.stores.toasts.show('second', 'success');
    l.stores.toasts.show('third', 'error');
    l.flushSync();
    const items = Array.from(toaster.querySelectorAll('.toast'));
    const described = items.map((t) => [t.getAttribute('data-kind'), t.getAttribute('role'), t.textContent?.trim()]);
    expect(described).toEqual([
      ['info', 'status', 'first'],
      ['success', 'status', 'second'],
      ['error', 'alert', 'third'],
    ]);
  });

  it('removes each toast after its own duration, in the order they came', async () => {
    l.stores.toasts.show('one');
    await advance(100);
    l.stores.toasts.show('two');
    l.stores.toasts.show('long', 'error', 8000);
    l.flushSync();
    expect(shown()).toEqual(['one', 'two', 'long']);
    await advance(3399);
    expect(shown()).toEqual(['one', 'two', 'long']);
    await advance(1);
    expect(shown()).toEqual(['two', 'long']);
    await advance(100);
    expect(shown()).toEqual(['long']);
    await advance(8000);
    expect(shown()).toEqual([]);
  });
});
