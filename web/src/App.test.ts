import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import { deferred, entry, FakeBackend, flush, loadLayout, stubAnimations, until, type Layout } from './lib/test-util';

let l: Layout;
let page: HTMLElement;

const q = (sel: string) => page.querySelector<HTMLElement>(sel);

async function mountApp(options: Parameters<typeof loadLayout>[0]) {
  l = await loadLayout(options);
  const App = (await import('./App.svelte')).default;
  page = l.render(App);
}

beforeAll(async () => {
  stubAnimations();
  await import('./App.svelte');
}, 60_000);

afterEach(() => l.cleanup());

describe('root', () => {
  it('covers the desktop window with the splash until start-up is done, then shows the shell', async () => {
    const settings = deferred<unknown>();
    const fake = new FakeBackend()
      .on('load_settings', () => settings.promise)
      .on('default_model_path', null)
      .on('list_files', [])
      .on('list_saved_recordings', [])
      .on('app_version', '35.10.2')
      .on('check_update', { available: true, current: '35.10.2', latest: '36.0.0', url: 'https://u', sha256: '' });
    await mountApp({ fake });
    await until(() => expect(fake.log).toContain('load_settings'));
    l.flushSync();
    expect(q('[data-testid="splash"]')!.textContent).toContain('Offline Audio & Video Transcription');
    expect(q('.splash-fill')!.style.width).toBe('20%');
    expect(q('[data-testid="shell"]')).toBeNull();
    expect(q('[data-testid="toaster"]')).toBeNull();

    settings.resolve({ theme: 'sineu', mode: 'light' });
    await until(() => expect(l.stores.startup.ready).toBe(true));
    l.flushSync();
    await flush();
    l.flushSync();
    expect(q('[data-testid="splash"]')).toBeNull();
    expect(q('[data-testid="shell"]')).not.toBeNull();
    expect(q('[data-testid="toaster"]')).not.toBeNull();
    expect(document.documentElement.getAttribute('data-theme')).toBe('sineu');
    expect(q('[data-testid="update-cell"]')!.textContent!.trim()).toBe('Update available');
    // The desktop has no login and no offline indicator.
    expect(q('.login-layer')).toBeNull();
  });

  it('shows the main view at once in the service transport, under the login when one is required', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    const me = deferred<Response>();
    vi.stubGlobal(
      'fetch',
      vi.fn(async (url: string) => {
        if (url === '/api/me') return me.promise;
        return Response.json({ ok: false, error: 'not here' });
      }),
    );
    await mountApp({});
    expect(q('[data-testid="splash"]')).toBeNull();
    expect(q('[data-testid="shell"]')).not.toBeNull();
    expect(q('.login-layer')).toBeNull();

    me.resolve(Response.json({ loginRequired: true, authed: false, local: false, needsPassword: false }));
    await until(() => expect(l.backend.authState.checked).toBe(true));
    l.flushSync();
    expect(q('.login-layer')).not.toBeNull();
    expect(q('[data-testid="shell"]')).not.toBeNull();
    // The page behind the login takes no focus and no clicks.
    const appRoot = q('.app-root')!;
    expect([appRoot.inert, appRoot.contains(q('[data-testid="shell"]')), appRoot.contains(q('.login-layer'))]).toEqual([
      true,
      true,
      false,
    ]);
    expect(document.activeElement).toBe(q('#login-password'));

    l.backend.authState.authed = true;
    l.flushSync();
    expect(q('.login-layer')).toBeNull();
    expect(appRoot.inert).toBe(false);
  });
});

describe('keyboard and closing', () => {
  function desktop(): FakeBackend {
    return new FakeBackend()
      .on('load_settings', {})
      .on('default_model_path', null)
      .on('list_files', [entry('f1', { status: 'done' })])
      .on('list_saved_recordings', [])
      .on('app_version', '1')
      .on('get_waveform_peaks', [])
      .on('check_update', { available: false, current: '1', latest: '1', url: '', sha256: '' });
  }

  const key = (k: string, on: Element = document.body, init: KeyboardEventInit = {}) =>
    on.dispatchEvent(new KeyboardEvent('keydown', { key: k, bubbles: true, cancelable: true, ...init }));

  async function ready(fake: FakeBackend) {
    vi.spyOn(HTMLMediaElement.prototype, 'pause').mockImplementation(() => {});
    vi.spyOn(HTMLMediaElement.prototype, 'load').mockImplementation(() => {});
    await mountApp({ fake });
    await until(() => expect(l.stores.startup.ready).toBe(true));
    await flush();
    l.flushSync();
  }

  it('plays, seeks, imports, opens the manual and quits from the keyboard', async () => {
    const fake = desktop().on('plugin:dialog|open', null);
    const play = vi.spyOn(HTMLMediaElement.prototype, 'play').mockImplementation(async () => {});
    await ready(fake);
    const audio = q('audio')! as HTMLAudioElement;
    Object.defineProperty(audio, 'duration', { value: 60, configurable: true });
    audio.dispatchEvent(new Event('loadedmetadata'));
    l.flushSync();

    expect(key(' ')).toBe(false);
    await flush();
    expect(play).toHaveBeenCalledTimes(1);
    // Space on a focused button plays too, and does not press the button.
    const row = q('.file-open')!;
    expect(key(' ', row)).toBe(false);
    expect(row.dispatchEvent(new KeyboardEvent('keyup', { key: ' ', bubbles: true, cancelable: true }))).toBe(false);

    key('ArrowRight');
    key('ArrowRight');
    expect([audio.currentTime, l.stores.playback.currentTimeS]).toEqual([10, 10]);
    key('ArrowLeft');
    expect(audio.currentTime).toBe(5);
    key('End');
    expect(audio.currentTime).toBe(60);
    key('Home');
    expect(audio.currentTime).toBe(0);

    // Keys typed into a field stay there.
    const field = document.createElement('input');
    q('[data-testid="shell"]')!.append(field);
    expect(key(' ', field)).toBe(true);
    expect(key('ArrowRight', field)).toBe(true);
    expect(audio.currentTime).toBe(0);

    key('o', document.body, { ctrlKey: true });
    await flush();
    expect(fake.log).toContain('plugin:dialog|open');

    key('F1');
    l.flushSync();
    expect(l.stores.dialogs.current).toBe('manual');
    // Behind a dialog the playback keys do nothing.
    key('ArrowRight');
    expect(audio.currentTime).toBe(0);

    key('q', document.body, { ctrlKey: true });
    await flush();
    expect(fake.log).toContain('plugin:window|close');
  });

  it('guards the window while a segment edit is unsaved, and its close saves the edit first', async () => {
    const segments = [{ startS: 0, endS: 2, text: 'Hello world.', speaker: null }];
    const fake = desktop().on('list_files', [entry('f1', { status: 'done', segments })]);
    await ready(fake);
    const guards = () => fake.argsOf('plugin:window|guard_close').map((a) => a.guard);
    l.stores.library.selectedFileId = 'f1';
    l.flushSync();
    const box = q('[data-segment-box]')!;
    box.textContent = 'Hello world';
    box.dispatchEvent(new InputEvent('input', { bubbles: true, inputType: 'historyUndo' }));
    l.flushSync();
    await flush();
    expect(guards()).toEqual([false, true]);
    // The window's close button within the pause: the window asks the page, which saves, then closes.
    fake.emit('window:close-requested', null);
    await until(() => expect(fake.log).toContain('plugin:window|close'));
    const order = fake.log.filter((c) => c === 'update_segment_text' || c === 'plugin:window|close');
    expect(order).toEqual(['update_segment_text', 'plugin:window|close']);
    expect(fake.argsOf('update_segment_text')).toEqual([{ fileId: 'f1', segmentIndex: 0, text: 'Hello world' }]);
    l.flushSync();
    await flush();
    expect(guards().at(-1)).toBe(false);
  });

  it('asks before it quits or closes during a take, and guards the window only then', async () => {
    const fake = desktop();
    await ready(fake);
    const guards = () => fake.argsOf('plugin:window|guard_close').map((a) => a.guard);
    expect(guards()).toEqual([false]);

    await l.stores.recorder.toggleRecording();
    l.flushSync();
    await flush();
    expect(guards()).toEqual([false, true]);
    const question = () => q('[data-testid="confirm-dialog"]');

    key('q', document.body, { ctrlKey: true });
    await flush();
    l.flushSync();
    expect(question()!.textContent).toContain(
      'A recording is running. Close Orvane Lexaro anyway? The recording so far is kept in the library.',
    );
    expect(document.activeElement).toBe(q('.confirm-cancel'));
    key('Escape', document.activeElement!);
    await flush();
    l.flushSync();
    expect(question()).toBeNull();
    expect(fake.log).not.toContain('plugin:window|close');

    // The window's close button during the take: the window asks the page, which takes it up.
    fake.emit('window:close-requested', null);
    await flush();
    l.flushSync();
    expect(guards()).toEqual([false, true, true]);
    (q('.confirm-ok') as HTMLButtonElement).click();
    await flush();
    expect(fake.log).toContain('plugin:window|close');
  });

  it('asks before it quits or closes while a transcription runs, with the files waiting, and guards only then', async () => {
    const running = deferred<unknown>();
    const fake = desktop()
      .on('list_files', [entry('f1', { status: 'done' }), entry('f2'), entry('f3'), entry('f4')])
      .on('transcribe_file', ({ id }) => (id === 'f2' ? running.promise : entry(String(id), { status: 'done' })));
    await ready(fake);
    const guards = () => fake.argsOf('plugin:window|guard_close').map((a) => a.guard);
    expect(guards()).toEqual([false]);
    const { library } = l.stores;
    const queued = ['f2', 'f3', 'f4'].map((id) => library.transcribeInQueue(id));
    await flush();
    l.flushSync();
    await flush();
    expect(guards()).toEqual([false, true]);
    const question = () => q('[data-testid="confirm-dialog"]');

    key('q', document.body, { ctrlKey: true });
    await flush();
    l.flushSync();
    expect(question()!.textContent).toContain(
      'A transcription is running (2 files waiting). Quit anyway? The files stay in the library, not transcribed.',
    );
    // Cancel is the default answer.
    expect(document.activeElement).toBe(q('.confirm-cancel'));
    (document.activeElement as HTMLButtonElement).click();
    await flush();
    l.flushSync();
    expect(question()).toBeNull();
    expect(fake.log).not.toContain('plugin:window|close');

    // Done: the window closes without a word again. The close button with one file waiting asks.
    running.resolve(entry('f2', { status: 'done' }));
    await until(() => expect(library.progress.fileId).toBe(null));
    l.flushSync();
    await flush();
    await Promise.all(queued);
    l.flushSync();
    await flush();
    expect(guards().at(-1)).toBe(false);

    const slow = deferred<unknown>();
    const last = deferred<unknown>();
    fake.on('transcribe_file', ({ id }) => (id === 'f2' ? slow.promise : last.promise));
    void library.transcribeInQueue('f2');
    void library.transcribeInQueue('f3');
    await flush();
    l.flushSync();
    await flush();
    expect(guards().at(-1)).toBe(true);
    fake.emit('window:close-requested', null);
    await flush();
    l.flushSync();
    expect(question()!.textContent).toContain('A transcription is running (1 file waiting). Quit anyway?');
    (q('.confirm-cancel') as HTMLButtonElement).click();
    await flush();
    l.flushSync();

    // The first one done: the other runs, none waits, and the question says so in the singular.
    slow.resolve(entry('f2', { status: 'done' }));
    await until(() => expect(library.progress.fileId).toBe('f3'));
    await flush();
    l.flushSync();
    expect(library.waitingCount).toBe(0);
    key('q', document.body, { ctrlKey: true });
    await flush();
    l.flushSync();
    expect(question()!.textContent).toContain(
      'A transcription is running. Quit anyway? The file stays in the library, not transcribed.',
    );
    expect(question()!.textContent).not.toContain('0 files');
    (q('.confirm-ok') as HTMLButtonElement).click();
    await flush();
    expect(fake.log).toContain('plugin:window|close');
    last.resolve(entry('f3', { status: 'done' }));
  });
});
