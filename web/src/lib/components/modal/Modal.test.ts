import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import { loadLayout, stubAnimations, type Layout } from '../../test-util';

let l: Layout;

beforeAll(async () => {
  stubAnimations();
  await import('./Modal.svelte');
}, 60_000);

afterEach(() => l?.cleanup());

function escape(used = false): KeyboardEvent {
  const event = new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true });
  // A control inside (a menu that closes) may have taken the key already.
  if (used) event.preventDefault();
  window.dispatchEvent(event);
  return event;
}

/** A modal with a paragraph in it; `unmount` takes it away alone. */
async function show(props: Record<string, unknown>) {
  const { default: Modal } = await import('./Modal.svelte');
  const text = String(props.testid);
  const children = l.svelte.createRawSnippet(() => ({ render: () => `<p>${text}</p>` }));
  const target = document.createElement('div');
  document.body.append(target);
  const instance = l.svelte.mount(Modal, { target, props: { zIndex: 1, children, ...props } as never });
  l.flushSync();
  const box = target.querySelector<HTMLElement>(`[data-testid="${text}"]`)!;
  return {
    box,
    unmount: async () => {
      await l.svelte.unmount(instance);
      target.remove();
    },
  };
}

describe('modal shell', () => {
  it('gives Escape to the modal shown last only, and to the one below once that one is gone', async () => {
    l = await loadLayout();
    const lowerClose = vi.fn();
    const upperClose = vi.fn();
    const upperEscape = vi.fn();
    const lower = await show({ testid: 'lower', onclose: lowerClose, slide: 300, title: 'Lower', label: 'Lower' });
    const upper = await show({
      testid: 'upper',
      onclose: upperClose,
      onescape: upperEscape,
      title: 'Upper',
      titleId: 'upper-title',
    });
    expect(lower.box.getAttribute('aria-label')).toBe('Lower');
    expect(upper.box.getAttribute('aria-labelledby')).toBe('upper-title');
    expect(document.getElementById('upper-title')!.textContent).toBe('Upper');

    expect(escape().defaultPrevented).toBe(true);
    escape(true);
    expect([upperEscape.mock.calls.length, upperClose.mock.calls.length, lowerClose.mock.calls.length]).toEqual([
      1, 0, 0,
    ]);

    // A click inside the box keeps it; one on the backdrop beside it closes it.
    upper.box.querySelector('p')!.click();
    expect(upperClose).not.toHaveBeenCalled();
    upper.box.parentElement!.click();
    expect(upperClose).toHaveBeenCalledTimes(1);

    await upper.unmount();
    escape();
    expect(lowerClose).toHaveBeenCalledTimes(1);
    expect(upperEscape).toHaveBeenCalledTimes(1);
    await lower.unmount();
  });
});
