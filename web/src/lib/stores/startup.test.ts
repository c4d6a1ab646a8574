import { beforeAll, describe, expect, it, vi } from 'vitest';
import { deferred, entry, FakeBackend, flush, loadStores, SLOW_HOOK_MS, warmUp } from '../test-util';

const EVENTS = [
  'transcribe-progress',
  'transcribe-segment',
  'transcribe-live-segment',
  'transcribe-live-given-up',
  'file-playback-ready',
  'stream-error',
  'rec-interrupted',
  'project-save-failed',
  'project-saved',
];

beforeAll(() => warmUp(), SLOW_HOOK_MS);

describe('start-up sequence', () => {
  it('runs its steps in order, imports lacking takes untranscribed and selects the first present file', async () => {
    const fake = new FakeBackend()
      .on('load_settings', {
        theme: 'deia',
        mode: 'light',
        language: 'nl',
        audioInputDeviceId: 'Mic',
        cpuThreads: 4,
        inputMode: 'video',
        ollama: { host: 'http://h:11434', model: '  ' },
        futureKey: { kept: true },
      })
      .on('default_model_path', '/models/base.bin')
      .on('list_files', [entry('f1', { missing: true }), entry('f2', { missing: false })])
      .on('list_saved_recordings', ['/rec/a.wav', '/media/f2.wav', '/rec/b.wav'])
      .on('import_files', ({ paths }) => [
        entry('f1', { missing: true }),
        entry('f2'),
        ...(paths as string[]).map((p, i) => entry(`f${i + 3}`, { path: p, appRecording: true })),
      ])
      .on('check_update', { available: false, current: '1', latest: '1', url: '', sha256: '' });
    const s = await loadStores(fake);
    await s.startup.run();

    expect(fake.log).toEqual([
      'show_main_window',
      'load_settings',
      'default_model_path',
      ...EVENTS.map((e) => `listen ${e}`),
      'list_files',
      'list_saved_recordings',
      'import_files',
      'list_jobs',
      'load_failures',
      'check_update',
    ]);
    expect(fake.argsOf('import_files')).toEqual([{ paths: ['/rec/a.wav', '/rec/b.wav'] }]);
    expect(s.library.files.map((f) => f.id)).toEqual(['f1', 'f2', 'f3', 'f4']);
    expect(s.library.selectedFileId).toBe('f2');
    expect(s.themes.themeState).toEqual({ id: 'deia', mode: 'light' });
    expect(s.i18n.localeState.id).toBe('nl');
    expect(s.transcribeSettings).toMatchObject({ modelPath: '/models/base.bin', cpuThreads: 4, language: 'de' });
    expect(s.recorder).toMatchObject({
      selectedDeviceId: 'Mic',
      selectedDeviceName: 'Mic',
      inputMode: 'soundcard',
    });
    expect(s.ai).toMatchObject({ host: 'http://h:11434', model: 'qwen2.5:1.5b' });
    expect(s.updater.state).toBe('current');
    expect(s.startup).toMatchObject({ progress: 80, ready: true });

    // Unknown keys go back unchanged with the next save.
    await s.settings.patch({ cpuThreads: 2 });
    expect(fake.argsOf('save_settings').at(-1)?.settings).toMatchObject({
      futureKey: { kept: true },
      cpuThreads: 2,
      theme: 'deia',
    });
  });

  it('keeps the initial values with an empty settings file and takes the stored appearance', async () => {
    const fake = new FakeBackend()
      .on('load_settings', {})
      .on('default_model_path', null)
      .on('list_files', [])
      .on('list_saved_recordings', [])
      .on('check_update', { available: false, current: '1', latest: '1', url: '', sha256: '' });
    const s = await loadStores(fake);
    localStorage.setItem('ovl.theme', 'sineu');
    localStorage.setItem('ovl.locale', 'ru');
    await s.startup.run();
    expect(s.themes.themeState).toEqual({ id: 'sineu', mode: 'dark' });
    expect(s.i18n.localeState.id).toBe('en');
    expect(s.transcribeSettings).toMatchObject({
      language: 'de',
      modelPath: null,
      customVocabulary: '',
      cpuThreads: 0,
    });
    expect(s.recorder.selectedDeviceId).toBeNull();
    expect(s.library.selectedFileId).toBeNull();
    expect(fake.log).not.toContain('import_files');
  });

  it('survives every failure, one refused subscription included, and tells only of the library', async () => {
    const fake = new FakeBackend()
      .on('show_main_window', () => Promise.reject('main window not found'))
      .on('load_settings', () => Promise.reject('boom'))
      .on('default_model_path', () => Promise.reject('no models'))
      .on('list_files', () => Promise.reject('library down'))
      .on('check_update', () => Promise.reject('offline'));
    fake.failListen.add('transcribe-live-segment');
    const s = await loadStores(fake);
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    await s.startup.run();
    expect(fake.log.filter((l) => l.startsWith('listen '))).toEqual(EVENTS.map((e) => `listen ${e}`));
    expect(s.updater.state).toBe('error');
    expect(s.startup.ready).toBe(true);
    expect(s.toasts.list.map((t) => [t.kind, t.msg])).toEqual([
      ['error', 'The library could not be loaded: library down'],
    ]);

    // The subscriptions after the refused one work.
    fake.emit('stream-error', { url: 'rtsp://cam', kind: 'noAudio' });
    expect(s.toasts.list.map((t) => t.msg).at(-1)).toBe('No audio is arriving from the stream (rtsp://cam).');

    // Settings that were never loaded are never saved.
    await s.settings.patch({ theme: 'alaro' });
    expect(fake.log).not.toContain('save_settings');
  });

  it('keeps a playback copy announced while the library is still loading', async () => {
    const saved = deferred<string[]>();
    const fake = new FakeBackend()
      .on('load_settings', {})
      .on('list_files', [entry('f1', { isVideo: true })])
      .on('list_saved_recordings', () => saved.promise)
      .on('check_update', { available: false, current: '1', latest: '1', url: '', sha256: '' });
    const s = await loadStores(fake);
    const done = s.startup.run();
    while (!fake.log.includes('list_saved_recordings')) await flush(1);
    fake.emit('file-playback-ready', { fileId: 'f1', playbackPath: '/cache/f1.mp4' });
    saved.resolve([]);
    await done;
    expect(s.library.files[0].playbackPath).toBe('/cache/f1.mp4');
  });
});

describe('service transport start-up and login', () => {
  function serviceStub(state: { authed: boolean }) {
    const invoked: string[] = [];
    const fetchMock = vi.fn(async (url: string, init: RequestInit = {}) => {
      if (url === '/api/me') {
        return new Response(JSON.stringify({ loginRequired: true, authed: state.authed, local: false }));
      }
      if (url === '/api/login') {
        state.authed = true;
        return new Response(null, { status: 204 });
      }
      if (url === '/api/invoke') {
        const { cmd } = JSON.parse(init.body as string) as { cmd: string };
        invoked.push(cmd);
        if (!state.authed) return new Response('', { status: 401 });
        const values: Record<string, unknown> = {
          load_settings: { theme: 'manacor' },
          list_files: [entry('f7')],
          list_saved_recordings: [],
        };
        return new Response(JSON.stringify({ ok: true, value: values[cmd] ?? null }));
      }
      throw new TypeError('Failed to fetch');
    });
    vi.stubGlobal('fetch', fetchMock);
    vi.stubGlobal(
      'WebSocket',
      class {
        onopen = null;
        onclose = null;
        onerror = null;
        onmessage = null;
        close() {}
      },
    );
    return invoked;
  }

  it('checks the login at the end and reloads settings and library after logging in', async () => {
    const state = { authed: false };
    const invoked = serviceStub(state);
    vi.resetModules();
    delete window.__LEXARO_BRIDGE__;
    window.__LEXARO_SHELL__ = 'service';
    localStorage.clear();
    const s = await import('./index');
    const { authState } = await import('../backend');
    vi.spyOn(console, 'warn').mockImplementation(() => {});

    await s.startup.run();
    while (!authState.checked) await flush(1);
    expect(invoked).toEqual(['load_settings', 'default_model_path', 'list_files']);
    expect(authState).toMatchObject({ authed: false, local: false, checked: true, reachable: true });
    // The library was refused for want of a login, which the login view asks for.
    expect(s.toasts.list).toEqual([]);
    // Behind the login view no toast shows: the refused calls have nothing more to say.
    s.toasts.show('rename_file: refused', 'error');
    expect(s.toasts.list).toEqual([]);

    s.settings.patch({ cpuThreads: 8 });
    expect(invoked).not.toContain('save_settings');

    await expect(s.startup.loginAndReload('Secret123')).resolves.toBe('');
    expect(invoked.slice(3)).toEqual([
      'load_settings',
      'default_model_path',
      'list_files',
      'list_saved_recordings',
      'list_jobs',
      'load_failures',
    ]);
    expect(s.library.files.map((f) => f.id)).toEqual(['f7']);
    expect(s.library.selectedFileId).toBe('f7');
    expect(s.settings.loaded).toBe(true);
    expect(s.toasts.list).toEqual([]);
  });

  it('tells a page that needs no login when its library cannot be loaded', async () => {
    vi.stubGlobal(
      'fetch',
      vi.fn(async (url: string, init: RequestInit = {}) => {
        if (url === '/api/me') return new Response(JSON.stringify({ loginRequired: false, authed: true, local: true }));
        const { cmd } = JSON.parse(init.body as string) as { cmd: string };
        if (cmd === 'list_files')
          return new Response(JSON.stringify({ ok: false, error: 'projects folder unreadable' }));
        return new Response(JSON.stringify({ ok: true, value: null }));
      }),
    );
    vi.stubGlobal(
      'WebSocket',
      class {
        close() {}
      },
    );
    vi.resetModules();
    delete window.__LEXARO_BRIDGE__;
    window.__LEXARO_SHELL__ = 'service';
    const s = await import('./index');
    const { authState } = await import('../backend');
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    await s.startup.run();
    while (!authState.checked) await flush(1);
    await flush();
    expect(s.toasts.list.map((t) => [t.kind, t.msg])).toEqual([
      ['error', 'The library could not be loaded: projects folder unreadable'],
    ]);
  });
});
