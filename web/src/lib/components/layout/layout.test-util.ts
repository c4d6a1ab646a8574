import { afterEach, vi } from 'vitest';
import type { Component } from 'svelte';
import type { FakeBackend } from '../../stores/fakeBackend.test-util';

// Fresh modules per test are slow on a busy machine.
vi.setConfig({ testTimeout: 30_000, hookTimeout: 60_000 });

/**
 * jsdom has no Web Animations; Svelte's transitions need `animate`. This one finishes on the
 * next microtask, so an outro ends as soon as pending promise callbacks have run.
 */
export function stubAnimations(): void {
  Element.prototype.animate = function animate() {
    const animation = {
      onfinish: null as (() => void) | null,
      currentTime: 0,
      playState: 'finished',
      effect: null,
      cancel() {},
    };
    void Promise.resolve().then(() => animation.onfinish?.());
    return animation as unknown as Animation;
  };
}

/** A socket that never connects, so the service transport's event stream stays quiet. */
class SilentSocket {
  onopen: (() => void) | null = null;
  onclose: (() => void) | null = null;
  onerror: (() => void) | null = null;
  onmessage: (() => void) | null = null;
  readyState = 0;
  close() {}
}

export interface LoadOptions {
  /** The desktop bridge; without it the page uses the service transport. */
  fake?: FakeBackend;
  /** Sets the service-shell global (with or without a bridge). */
  service?: boolean;
}

/** Fresh front-end modules, with the svelte runtime they share, for one transport. */
export async function loadLayout({ fake, service = false }: LoadOptions = {}) {
  vi.resetModules();
  if (fake) window.__LEXARO_BRIDGE__ = fake.bridge;
  else delete window.__LEXARO_BRIDGE__;
  if (service) window.__LEXARO_SHELL__ = 'service';
  else delete window.__LEXARO_SHELL__;
  vi.stubGlobal('WebSocket', SilentSocket);
  localStorage.clear();
  document.documentElement.removeAttribute('data-theme');
  document.documentElement.removeAttribute('data-mode');
  const svelte = await import('svelte');
  const stores = await import('../../stores');
  const backend = await import('../../backend');
  const i18n = await import('../../i18n');
  const themes = await import('../../themes');

  const mounted: { instance: ReturnType<typeof svelte.mount>; target: HTMLElement }[] = [];
  function render<P extends Record<string, unknown>>(component: Component<P>, props?: P): HTMLElement {
    const target = document.createElement('div');
    document.body.append(target);
    const instance = svelte.mount(component, { target, props: props ?? ({} as P) });
    svelte.flushSync();
    mounted.push({ instance, target });
    return target;
  }
  function cleanup(): void {
    for (const { instance, target } of mounted.splice(0)) {
      void svelte.unmount(instance);
      target.remove();
    }
  }
  return { svelte, stores, backend, i18n, themes, render, cleanup, flushSync: svelte.flushSync };
}

export type Layout = Awaited<ReturnType<typeof loadLayout>>;

afterEach(() => {
  delete window.__LEXARO_BRIDGE__;
  delete window.__LEXARO_SHELL__;
  vi.useRealTimers();
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
});

/** The trimmed text of each element matching the selector. */
export function texts(root: ParentNode, selector: string): string[] {
  return Array.from(root.querySelectorAll(selector), (el) => el.textContent?.replace(/\s+/g, ' ').trim() ?? '');
}

export function click(el: Element | null): void {
  if (!el) throw new Error('nothing to click');
  (el as HTMLElement).click();
}

export function press(el: EventTarget): void {
  el.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }));
}

/** Waits for an assertion to hold, with room for a machine under load. */
export function until<T>(check: () => T): Promise<T> {
  return vi.waitFor(check, { timeout: 10_000, interval: 10 });
}
