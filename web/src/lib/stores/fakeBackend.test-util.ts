import { vi } from 'vitest';
import type { FileEntry } from '../backend';
import type { DesktopBridge } from '../backend/transport';

// Each test loads the store modules afresh, which is slow on a busy machine.
vi.setConfig({ testTimeout: 30_000 });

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
export async function loadStores(fake: FakeBackend) {
  vi.resetModules();
  window.__LEXARO_BRIDGE__ = fake.bridge;
  delete window.__LEXARO_SHELL__;
  localStorage.clear();
  const stores = await import('./index');
  const i18n = await import('../i18n');
  const themes = await import('../themes');
  return { ...stores, i18n, themes };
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

/** Compiles the store modules once, so that the first test does not pay for it under load. */
export async function warmUp(): Promise<void> {
  await import('./index');
}

export const SLOW_HOOK_MS = 60_000;
