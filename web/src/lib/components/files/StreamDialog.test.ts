import { beforeEach, describe, expect, it } from 'vitest';
import { deferred, FakeBackend, flush, SLOW_HOOK_MS, viewTest } from '../../test-util';

const v = viewTest(() => import('./FileList.svelte'));

beforeEach(async () => {
  v.fake = new FakeBackend().on('probe_stream', 'ok');
  await v.load({ settled: true });
  const { default: FileList } = await import('./FileList.svelte');
  v.mount(FileList);
}, SLOW_HOOK_MS);

const dialog = () => document.querySelector<HTMLElement>('.stream-dialog');
const field = () => dialog()!.querySelector<HTMLInputElement>('.stream-url')!;
const selectButton = () => dialog()!.querySelector<HTMLButtonElement>('.stream-select')!;
const recordButton = () => dialog()!.querySelector<HTMLButtonElement>('.stream-record')!;
const key = (el: Element, k: string) =>
  el.dispatchEvent(new KeyboardEvent('keydown', { key: k, bubbles: true, cancelable: true }));

function open(): void {
  v.target.querySelector<HTMLButtonElement>('.stream-button')!.click();
  v.svelte.flushSync();
}

function type(text: string): void {
  field().value = text;
  field().dispatchEvent(new Event('input', { bubbles: true }));
  v.svelte.flushSync();
}

async function settle(): Promise<void> {
  await flush(30);
  v.svelte.flushSync();
}

const toasts = () => v.s.toasts.list.map((t) => [t.kind, t.msg]);

describe('stream dialog', () => {
  it('opens on the last address and offers nothing for a blank one', async () => {
    v.s.recorder.streamUrl = 'http://radio.example/live';
    open();
    expect(v.target.querySelector<HTMLButtonElement>('.stream-button')!.title).toBe('Open stream…');
    expect(dialog()!.getAttribute('aria-modal')).toBe('true');
    expect(field().value).toBe('http://radio.example/live');
    expect(document.activeElement).toBe(field());
    expect([selectButton().disabled, recordButton().disabled]).toEqual([false, false]);

    type('   ');
    expect([selectButton().disabled, recordButton().disabled]).toEqual([true, true]);
    key(field(), 'Enter');
    selectButton().click();
    await settle();
    expect(v.fake.log).not.toContain('probe_stream');
    expect(dialog()).not.toBeNull();
  });

  it('keeps the dialog and the input mode when the probe fails, and is locked while it runs', async () => {
    open();
    type(' rtsp://cam.local/1 ');
    const probed = deferred<string>();
    v.fake.on('probe_stream', () => probed.promise);
    selectButton().click();
    v.svelte.flushSync();
    expect(v.fake.argsOf('probe_stream')).toEqual([{ url: 'rtsp://cam.local/1' }]);
    expect([selectButton().textContent!.trim(), recordButton().textContent!.trim()]).toEqual([
      'Checking…',
      'Checking…',
    ]);
    expect([field().disabled, selectButton().disabled, recordButton().disabled]).toEqual([true, true, true]);
    key(dialog()!, 'Escape');
    v.svelte.flushSync();
    expect(dialog()).not.toBeNull();

    probed.reject('no audio track in <rtsp://cam.local/1>');
    await settle();
    expect(toasts()).toEqual([['error', 'Stream Error: no audio track in <rtsp://cam.local/1>']]);
    expect(dialog()).not.toBeNull();
    expect([field().disabled, selectButton().disabled, selectButton().textContent!.trim()]).toEqual([
      false,
      false,
      'Set as Active Input Source',
    ]);
    expect(v.s.recorder).toMatchObject({ inputMode: 'soundcard', streamUrl: '' });
    expect(v.fake.log).not.toContain('save_settings');
  });

  it('sets the stream as the input, closing an open input first, and saves it', async () => {
    await v.s.recorder.openDevice();
    open();
    type('http://radio.example/live ');
    selectButton().click();
    await settle();
    expect(dialog()).toBeNull();
    expect(v.s.recorder).toMatchObject({
      inputMode: 'stream',
      streamUrl: 'http://radio.example/live',
      deviceOpen: false,
    });
    expect(v.fake.log.filter((c) => ['probe_stream', 'stop_recording', 'save_settings'].includes(c))).toEqual([
      'probe_stream',
      'stop_recording',
      'save_settings',
    ]);
    expect(v.fake.argsOf('save_settings').at(-1)!.settings).toEqual({
      inputMode: 'stream',
      streamUrl: 'http://radio.example/live',
    });
    expect(toasts()).toEqual([['info', 'Stream selected as input source: http://radio.example/live']]);
    expect(v.fake.log).not.toContain('begin_take');
  });

  it('records the stream at once from Enter, and shows a failed start', async () => {
    open();
    type('http://radio.example/live');
    key(field(), 'Enter');
    await settle();
    expect(dialog()).toBeNull();
    expect(v.fake.argsOf('start_recording')).toEqual([{ deviceId: 'http://radio.example/live' }]);
    expect(v.fake.log).toContain('begin_take');
    expect(v.s.recorder.isRecording).toBe(true);
    expect(toasts()).toEqual([]);

    // A new address closes the open input (and its take) before the new one is started.
    v.fake.on('stop_recording', { channels: 2, sampleRate: 48000, finishedTakePath: null, liveSegments: null });
    v.fake.on('start_recording', () => Promise.reject('stream: connection refused'));
    open();
    type('http://other.example/live');
    recordButton().click();
    await settle();
    expect(v.fake.argsOf('start_recording').at(-1)).toEqual({ deviceId: 'http://other.example/live' });
    expect(console.warn).toHaveBeenCalledWith('starting stream recording failed', 'stream: connection refused');
    expect(toasts()).toEqual([['error', 'Stream Error: stream: connection refused']]);
    expect(v.s.recorder).toMatchObject({ isRecording: false, deviceOpen: false });
  });

  it('drops the action when the dialog is closed while the probe runs', async () => {
    open();
    type('http://radio.example/live');
    const probed = deferred<string>();
    v.fake.on('probe_stream', () => probed.promise);
    recordButton().click();
    v.svelte.flushSync();
    document.querySelector<HTMLElement>('.stream-backdrop')!.click();
    v.svelte.flushSync();
    expect(dialog()).toBeNull();
    probed.resolve('ok');
    await settle();
    expect(v.s.recorder.inputMode).toBe('soundcard');
    expect(v.fake.log.filter((c) => ['start_recording', 'save_settings'].includes(c))).toEqual([]);
    expect(toasts()).toEqual([]);
  });

  it.each([
    ['the close button', () => dialog()!.querySelector<HTMLButtonElement>('.stream-close')!.click()],
    ['the backdrop', () => document.querySelector<HTMLElement>('.stream-backdrop')!.click()],
    ['Escape', () => key(field(), 'Escape')],
  ])('closes from %s without probing', (_name, close) => {
    open();
    type('http://radio.example/live');
    close();
    v.svelte.flushSync();
    expect(dialog()).toBeNull();
    expect(v.fake.log).not.toContain('probe_stream');
  });
});
