import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { deferred, FakeBackend, flush, loadSettled, SLOW_HOOK_MS, warmUp, type Stores } from '../test-util';

let fake: FakeBackend;
let s: Stores;

beforeAll(() => warmUp(), SLOW_HOOK_MS);

beforeEach(async () => {
  fake = new FakeBackend().on('load_settings', { theme: 'alaro', custom: 1 });
  s = await loadSettled(fake);
}, SLOW_HOOK_MS);

describe('settings saves', () => {
  it('saves one at a time, each with the whole cache as it stands when it runs', async () => {
    const gate = deferred<null>();
    const seen: unknown[] = [];
    let running = 0;
    let overlap = false;
    fake.on('save_settings', async ({ settings }) => {
      seen.push(settings);
      overlap ||= ++running > 1;
      if (seen.length === 1) await gate.promise;
      running--;
      return null;
    });
    const first = s.settings.patch({ modelPath: '/m/a.bin' });
    await flush();
    const second = s.settings.patch({ cpuThreads: 2 });
    const third = s.settings.patch({ cpuThreads: 4, streamUrl: 'rtsp://x' });
    await flush();
    expect(seen).toHaveLength(1);
    gate.resolve(null);
    await Promise.all([first, second, third]);
    expect(overlap).toBe(false);
    expect(seen).toEqual([
      { theme: 'alaro', custom: 1, modelPath: '/m/a.bin' },
      { theme: 'alaro', custom: 1, modelPath: '/m/a.bin', cpuThreads: 4, streamUrl: 'rtsp://x' },
      { theme: 'alaro', custom: 1, modelPath: '/m/a.bin', cpuThreads: 4, streamUrl: 'rtsp://x' },
    ]);
    expect(s.settings.snapshot()).not.toBe(s.settings.cache);
  });

  it('reports failed saves at most once a minute and keeps the change', async () => {
    vi.useFakeTimers();
    fake.on('save_settings', () => Promise.reject('settings folder is read-only'));
    await s.settings.patch({ cpuThreads: 1 });
    await s.settings.patch({ cpuThreads: 2 });
    expect(s.toasts.list.map((t) => [t.kind, t.msg])).toEqual([
      ['error', 'Could not save the settings: settings folder is read-only'],
    ]);
    expect(s.settings.snapshot().cpuThreads).toBe(2);
    vi.advanceTimersByTime(7999);
    expect(s.toasts.list).toHaveLength(1);
    vi.advanceTimersByTime(1);
    expect(s.toasts.list).toHaveLength(0);
    vi.advanceTimersByTime(52_000);
    await s.settings.patch({ cpuThreads: 3 });
    expect(s.toasts.list).toHaveLength(1);
    // A later save still runs after the failures.
    fake.on('save_settings', null);
    await s.settings.patch({ cpuThreads: 5 });
    expect(fake.argsOf('save_settings')).toHaveLength(4);
  });

  it('saves theme, mode and language once, 400 ms after the last change', async () => {
    vi.useFakeTimers();
    s.themes.setTheme('deia');
    s.appearance.scheduleAppearanceSave();
    vi.advanceTimersByTime(300);
    s.themes.toggleMode();
    s.appearance.scheduleAppearanceSave();
    vi.advanceTimersByTime(300);
    s.i18n.setLocale('pt');
    s.appearance.scheduleAppearanceSave();
    vi.advanceTimersByTime(399);
    expect(fake.log).not.toContain('save_settings');
    vi.advanceTimersByTime(1);
    await vi.runAllTimersAsync();
    expect(fake.argsOf('save_settings')).toEqual([
      { settings: { theme: 'deia', custom: 1, mode: 'light', language: 'pt' } },
    ]);
  });
});

describe('appearance in a browser', () => {
  // The facade stays the fake's; only the shell says it is a browser page.
  async function asBrowserPage(doc: Record<string, unknown>, stored: Record<string, string> = {}) {
    window.__LEXARO_SHELL__ = 'service';
    // What the window's load of the set-up stored is not this browser's choice.
    localStorage.clear();
    for (const [key, value] of Object.entries(stored)) localStorage.setItem(key, value);
    // As the page's start does, before its settings load.
    s.themes.initTheme();
    s.i18n.initLocale();
    fake.on('load_settings', doc);
    await s.settings.load();
  }
  afterEach(() => {
    delete window.__LEXARO_SHELL__;
  });

  it('starts from the document, then keeps its own choice out of it', async () => {
    vi.useFakeTimers();
    await asBrowserPage({ theme: 'deia', mode: 'light', language: 'de', custom: 1 });
    expect([s.themes.themeState.id, s.themes.themeState.mode, s.i18n.localeState.id]).toEqual(['deia', 'light', 'de']);
    s.i18n.setLocale('fr');
    s.themes.setTheme('sineu');
    s.themes.toggleMode();
    s.appearance.scheduleAppearanceSave();
    await vi.advanceTimersByTimeAsync(1000);
    expect(fake.log).not.toContain('save_settings');
    // Another store's save carries the document's values as they were loaded.
    await s.settings.patch({ cpuThreads: 2 });
    expect(fake.argsOf('save_settings')).toEqual([
      { settings: { theme: 'deia', mode: 'light', language: 'de', custom: 1, cpuThreads: 2 } },
    ]);
    // A later load (after a login) leaves the browser's choice.
    fake.on('load_settings', { theme: 'alaro', mode: 'light', language: 'it' });
    await s.settings.load();
    expect([s.themes.themeState.id, s.themes.themeState.mode, s.i18n.localeState.id]).toEqual(['sineu', 'dark', 'fr']);
  });

  it.each([
    ['all its own', { 'ovl.theme': 'manacor', 'ovl.mode': 'dark', 'ovl.locale': 'nl' }, ['manacor', 'dark', 'nl']],
    ['only a language', { 'ovl.locale': 'es' }, ['deia', 'light', 'es']],
    ['unusable values', { 'ovl.theme': 'nowhere', 'ovl.mode': 'dim', 'ovl.locale': 'ru' }, ['deia', 'light', 'de']],
  ])('keeps what a browser with %s has stored', async (_name, stored, shown) => {
    await asBrowserPage({ theme: 'deia', mode: 'light', language: 'de' }, stored);
    expect([s.themes.themeState.id, s.themes.themeState.mode, s.i18n.localeState.id]).toEqual(shown);
  });

  it('lets the window follow the document over its own storage', async () => {
    localStorage.setItem('ovl.locale', 'nl');
    fake.on('load_settings', { language: 'de' });
    await s.settings.load();
    expect(s.i18n.localeState.id).toBe('de');
  });
});

describe('settings keys', () => {
  it('refuses a key another store owns, and hands a store declared after the load its values', async () => {
    expect(() => s.settings.define({ streamUrl: '', modelPath: null }, () => {})).toThrow(
      'settings keys declared twice: streamUrl, modelPath',
    );
    const seen: unknown[] = [];
    s.settings.define({ custom: 0 }, (stored) => seen.push(stored.custom));
    await flush();
    expect(seen).toEqual([1]);
    expect(s.themes.themeState.id).toBe('alaro');
  });
});

describe('toasts.list and dialogs', () => {
  it('numbers toasts.list, removes each after its duration and keeps duplicates', () => {
    vi.useFakeTimers();
    s.toasts.show('one');
    s.toasts.show('one', 'success');
    s.toasts.show('long', 'error', 8000);
    expect(s.toasts.list).toEqual([
      { id: 1, msg: 'one', kind: 'info' },
      { id: 2, msg: 'one', kind: 'success' },
      { id: 3, msg: 'long', kind: 'error' },
    ]);
    vi.advanceTimersByTime(3500);
    expect(s.toasts.list.map((t) => t.id)).toEqual([3]);
    vi.advanceTimersByTime(4500);
    expect(s.toasts.list).toEqual([]);
  });

  it('keeps at most one dialog open; Credits and the terms return to About', () => {
    const d = s.dialogs;
    d.open('about');
    d.open('credits');
    expect(d.current).toBe('credits');
    d.close('credits');
    expect(d.current).toBe('about');
    d.open('eula');
    d.close('eula');
    expect(d.current).toBe('about');
    d.open('config');
    d.close('about');
    expect(d.current).toBe('config');
    d.close('config');
    expect(d.current).toBeNull();
  });
});

describe('update', () => {
  it('reports an interactive check without an update and installs a found one', async () => {
    fake.on('check_update', { available: false, current: '1.2', latest: '1.2', url: '', sha256: '' });
    await s.updater.check(true);
    expect(s.updater.state).toBe('current');
    expect(s.toasts.list.map((t) => [t.kind, t.msg])).toEqual([['success', 'You are up to date']]);

    fake.on('check_update', { available: true, current: '1.2', latest: '1.3', url: 'https://u/x.exe', sha256: 'ab' });
    fake.on('run_update', () => Promise.reject('checksum mismatch'));
    await s.updater.check(false);
    expect(s.updater).toMatchObject({ state: 'available', latest: '1.3' });
    expect(fake.log).not.toContain('run_update');
    // The install asks first; declined, nothing is downloaded.
    const declined = s.updater.install();
    expect(s.confirmations.current?.message).toBe(
      'Version 1.3 is available (installed: 1.2). Download and install it now? Orvane Lexaro will close to run the installer.',
    );
    s.confirmations.answer(false);
    await declined;
    expect(fake.log).not.toContain('run_update');
    const agreed = s.updater.install();
    s.confirmations.answer(true);
    await agreed;
    expect(fake.argsOf('run_update')).toEqual([{ url: 'https://u/x.exe', sha256: 'ab' }]);
    expect(s.updater.state).toBe('available');
    expect(s.toasts.list.map((t) => t.msg).slice(1)).toEqual([
      'Downloading update …',
      'Update download failed - please try again later.',
    ]);
  });
});
