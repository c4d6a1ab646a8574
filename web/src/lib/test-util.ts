import { afterEach, beforeAll, vi } from 'vitest';
import type { Component } from 'svelte';
import type { FileEntry } from './backend';
import type { DesktopBridge } from './backend/transport';

// Each test loads the front-end modules afresh, which is slow on a busy machine.
vi.setConfig({ testTimeout: 120_000, hookTimeout: 300_000 });

export const SLOW_HOOK_MS = 300_000;

/** The interface languages under their own names, in menu order. */
export const LANGUAGE_NAMES = ['English', 'Deutsch', 'Español', 'Français', 'Italiano', 'Nederlands', 'Português'];

type Args = Record<string, unknown>;
type Answer = unknown;

export interface Deferred<T = unknown> {
  promise: Promise<T>;
  resolve(value: T): void;
  reject(reason: unknown): void;
}

export function deferred<T = unknown>(): Deferred<T> {
  let resolve!: (v: T) => void;
  let reject!: (r: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

/**
 * A desktop bridge standing in for the back end: it records every command and
 * subscription in order and answers from a table of commands.
 */
export class FakeBackend {
  log: string[] = [];
  calls: [string, Record<string, unknown>][] = [];
  answers = new Map<string, Answer>();
  listeners = new Map<string, ((payload: unknown) => void)[]>();
  failListen = new Set<string>();

  readonly bridge: DesktopBridge = {
    invoke: async (cmd, args) => {
      this.log.push(cmd);
      this.calls.push([cmd, args]);
      const answer = this.answers.has(cmd) ? this.answers.get(cmd) : null;
      return typeof answer === 'function' ? await (answer as (a: Args) => unknown)(args) : answer;
    },
    listen: async (event, handler) => {
      this.log.push(`listen ${event}`);
      if (this.failListen.has(event)) throw `listen ${event} refused`;
      const list = this.listeners.get(event) ?? [];
      list.push(handler);
      this.listeners.set(event, list);
      return list.length;
    },
    unlisten: async () => {},
    convertFileSrc: (path) => `asset://localhost/${encodeURIComponent(path)}`,
    onDragDrop: async () => () => {},
  };

  on(cmd: string, answer: (args: Args) => unknown): this;
  on(cmd: string, answer: Answer): this;
  on(cmd: string, answer: Answer): this {
    this.answers.set(cmd, answer);
    return this;
  }

  emit(event: string, payload: unknown): void {
    for (const handler of this.listeners.get(event) ?? []) handler(payload);
  }

  argsOf(cmd: string): Record<string, unknown>[] {
    return this.calls.filter(([c]) => c === cmd).map(([, args]) => args);
  }
}

/** Fresh store modules wired to a fake back end through the desktop bridge. */
/** The service transport's `/api/invoke` answered by the fake back end, as lexaro-server would. */
export function stubServiceInvoke(fake: FakeBackend): void {
  const json = (body: unknown) => new Response(JSON.stringify(body), { status: 200 });
  vi.stubGlobal('fetch', async (_url: string, init: RequestInit = {}) => {
    const body = JSON.parse(String(init.body));
    try {
      return json({ ok: true, value: await fake.bridge.invoke(body.cmd, body.args) });
    } catch (e) {
      return json({ ok: false, error: String(e) });
    }
  });
}

export async function loadStores(fake: FakeBackend) {
  vi.resetModules();
  window.__LEXARO_BRIDGE__ = fake.bridge;
  delete window.__LEXARO_SHELL__;
  localStorage.clear();
  const stores = await import('./stores/index');
  const i18n = await import('./i18n');
  const themes = await import('./themes');
  return { ...stores, i18n, themes };
}

export type Stores = Awaited<ReturnType<typeof loadStores>>;

/**
 * Fresh stores with their settings loaded (empty ones and no default model unless the fake answers
 * others), warnings muted, and the svelte runtime those modules share.
 */
export async function loadSettled(fake: FakeBackend) {
  if (!fake.answers.has('load_settings')) fake.on('load_settings', {});
  if (!fake.answers.has('default_model_path')) fake.on('default_model_path', null);
  const s = await loadStores(fake);
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  await s.settings.load();
  return s;
}

export function entry(id: string, extra: Partial<FileEntry> = {}): FileEntry {
  return {
    id,
    name: `${id}.wav`,
    path: `/media/${id}.wav`,
    status: 'queued',
    error: null,
    segments: [],
    playbackPath: null,
    isVideo: false,
    summary: null,
    updatedAt: null,
    appRecording: false,
    ...extra,
  };
}

/** Lets pending promise callbacks run. */
export async function flush(times = 10): Promise<void> {
  for (let i = 0; i < times; i++) await Promise.resolve();
}

export type Svelte = typeof import('svelte');

/** Fresh stores and the svelte runtime they share, warnings muted; `settled` loads the settings too. */
export async function loadView(fake: FakeBackend, { settled = false }: { settled?: boolean } = {}) {
  const s = settled ? await loadSettled(fake) : await loadStores(fake);
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  const svelte = await import('svelte');
  return { s, svelte };
}

/** Compiles the store modules (and a component) once, so that the first test does not pay for it under load. */
export async function warmUp(component?: () => Promise<unknown>): Promise<void> {
  await import('./stores/index');
  if (component) await component();
}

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
  const stores = await import('./stores');
  const backend = await import('./backend');
  const i18n = await import('./i18n');
  const themes = await import('./themes');

  const render = <P extends Record<string, unknown>>(component: Component<P>, props?: P) =>
    mountInPage(svelte, component, props);
  return { svelte, stores, backend, i18n, themes, render, cleanup: unmountAll, flushSync: svelte.flushSync };
}

export type Layout = Awaited<ReturnType<typeof loadLayout>>;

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

const mounted: { svelte: Svelte; instance: ReturnType<Svelte['mount']>; target: HTMLElement }[] = [];

/** One component test's fresh modules: `load` fills them in before each test, `mount` shows the component. */
export interface View {
  /** A new plain fake back end for each test; a test may set its own before `load`. */
  fake: FakeBackend;
  s: Stores;
  svelte: Svelte;
  /** The element the component was mounted into. */
  target: HTMLElement;
  load(options?: { settled?: boolean }): Promise<void>;
  mount<P extends Record<string, unknown>>(component: Component<P>, props?: P): HTMLElement;
}

/** Sets up a component test: the component is compiled once before the first test. */
export function viewTest(component?: () => Promise<unknown>): View {
  beforeAll(() => warmUp(component), SLOW_HOOK_MS);
  const v = {
    fake: new FakeBackend(),
    async load(options?: { settled?: boolean }) {
      ({ s: v.s, svelte: v.svelte } = await loadView(v.fake, options));
    },
    mount<P extends Record<string, unknown>>(c: Component<P>, props?: P) {
      v.target = mountInPage(v.svelte, c, props);
      return v.target;
    },
  } as View;
  // Each test starts from a new fake unless it sets its own.
  afterEach(() => {
    v.fake = new FakeBackend();
  });
  return v;
}

/**
 * Mounts a component into an element of its own in the page, with the svelte runtime of the fresh
 * modules, and flushes; it is taken down after the test.
 */
export function mountInPage<P extends Record<string, unknown>>(
  svelte: Svelte,
  component: Component<P>,
  props?: P,
): HTMLElement {
  const target = document.createElement('div');
  document.body.append(target);
  const instance = svelte.mount(component, { target, props: props ?? ({} as P) });
  svelte.flushSync();
  mounted.push({ svelte, instance, target });
  return target;
}

/** Takes down what `mountInPage` mounted. */
export function unmountAll(): void {
  for (const { svelte, instance, target } of mounted.splice(0)) {
    void svelte.unmount(instance);
    target.remove();
  }
}

afterEach(() => {
  unmountAll();
  delete window.__LEXARO_BRIDGE__;
  delete window.__LEXARO_SHELL__;
  vi.useRealTimers();
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
});

/** A canvas whose 2-D context records every call and assignment as text, e.g. "fillRect(0,0,1,1)". */
export function fakeCanvas() {
  const calls: string[] = [];
  const ctx = new Proxy(
    {},
    {
      get: (_t, name) =>
        typeof name === 'string' && name !== 'then'
          ? (...args: unknown[]) =>
              calls.push(`${name}(${args.map((a) => (typeof a === 'object' ? 'canvas' : a)).join(',')})`)
          : undefined,
      set: (_t, name, value) => {
        calls.push(`${String(name)}=${value}`);
        return true;
      },
    },
  );
  const canvas = { width: 0, height: 0, getContext: () => ctx } as unknown as HTMLCanvasElement;
  return { canvas, calls };
}

/** A factory of fake layers that keeps each one's calls. */
export function fakeLayers() {
  const made: ReturnType<typeof fakeCanvas>[] = [];
  return {
    made,
    make: () => {
      const layer = fakeCanvas();
      made.push(layer);
      return layer.canvas;
    },
  };
}
