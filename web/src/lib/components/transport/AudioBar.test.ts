import { beforeEach, describe, expect, it, vi } from 'vitest';
import { deferred, entry, FakeBackend, flush, SLOW_HOOK_MS, unmountAll, viewTest } from '../../test-util';

const v = viewTest(() => import('./AudioBar.svelte'));
let play: ReturnType<typeof vi.fn>;

beforeEach(async () => {
  v.fake = new FakeBackend();
  v.fake.on('get_waveform_peaks', () => [0.5, 1]);
  await v.load();
  play = vi.fn(async () => {});
  vi.spyOn(HTMLMediaElement.prototype, 'play').mockImplementation(play as () => Promise<void>);
  vi.spyOn(HTMLMediaElement.prototype, 'pause').mockImplementation(() => {});
  vi.spyOn(HTMLMediaElement.prototype, 'load').mockImplementation(() => {});
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  const { default: AudioBar } = await import('./AudioBar.svelte');
  v.mount(AudioBar);
}, SLOW_HOOK_MS);

const audio = () => v.target.querySelector('audio');
const playButton = () => v.target.querySelector<HTMLButtonElement>('.play-button')!;

function select(extra: Parameters<typeof entry>[1] = {}) {
  v.s.library.files = [entry('f1', extra), entry('f2')];
  v.s.library.selectFile('f1');
  v.svelte.flushSync();
}

describe('transport bar', () => {
  it('has nothing to play without a selected entry', () => {
    expect(playButton().disabled).toBe(true);
    expect(audio()).toBeNull();
    expect(v.target.querySelector('.transport-time')!.textContent!.trim()).toBe('0:00 / 0:00');
    expect(v.fake.argsOf('get_waveform_peaks')).toEqual([]);
  });

  it('plays the playback copy once it is ready and asks for the peaks again', async () => {
    select({ isVideo: true });
    const first = audio()!;
    expect(first.getAttribute('src')).toBe('asset://localhost/%2Fmedia%2Ff1.wav');
    v.s.library.files = v.s.library.files.map((e) => (e.id === 'f1' ? { ...e, playbackPath: '/cache/f1.wav' } : e));
    v.svelte.flushSync();
    await flush();
    expect(audio()).not.toBe(first);
    expect(audio()!.getAttribute('src')).toBe('asset://localhost/%2Fcache%2Ff1.wav');
    v.s.playback.seekTo(5);
    expect(audio()!.currentTime).toBe(5);
    expect(v.fake.argsOf('get_waveform_peaks')).toEqual([
      { fileId: 'f1', numBuckets: 300 },
      { fileId: 'f1', numBuckets: 300 },
    ]);
  });

  it("follows a rename of its entry: the moved file's address, at the same place, playing on", async () => {
    select();
    const first = audio()!;
    Object.defineProperty(first, 'duration', { value: 83.4, configurable: true });
    first.dispatchEvent(new Event('loadedmetadata'));
    first.currentTime = 30;
    first.dispatchEvent(new Event('timeupdate'));
    first.dispatchEvent(new Event('play'));
    v.svelte.flushSync();
    v.s.library.files = v.s.library.files.map((e) =>
      e.id === 'f1' ? { ...e, name: 'Interview.wav', path: '/media/Interview.wav' } : e,
    );
    v.svelte.flushSync();
    await flush();
    const moved = audio()!;
    expect(moved).not.toBe(first);
    expect(moved.getAttribute('src')).toBe('asset://localhost/%2Fmedia%2FInterview.wav');
    play.mockClear();
    Object.defineProperty(moved, 'duration', { value: 83.4, configurable: true });
    moved.dispatchEvent(new Event('loadedmetadata'));
    await flush();
    expect([moved.currentTime, v.s.playback.currentTimeS]).toEqual([30, 30]);
    expect(play).toHaveBeenCalledTimes(1);
  });

  it('follows the element and moves it when the editor seeks', () => {
    select();
    const el = audio()!;
    Object.defineProperty(el, 'duration', { value: 83.4, configurable: true });
    el.dispatchEvent(new Event('loadedmetadata'));
    el.currentTime = 61.9;
    el.dispatchEvent(new Event('timeupdate'));
    el.dispatchEvent(new Event('play'));
    v.svelte.flushSync();
    expect(v.s.playback).toMatchObject({ durationS: 83.4, currentTimeS: 61.9, isPlaying: true });
    expect(v.target.querySelector('.transport-time')!.textContent!.trim()).toBe('1:01 / 1:23');
    expect(playButton().title).toBe('Pause');
    v.s.playback.seekTo(12);
    expect(el.currentTime).toBe(12);
    el.dispatchEvent(new Event('ended'));
    expect(v.s.playback).toMatchObject({ currentTimeS: 0, isPlaying: false });
  });

  it('starts again from 0 at the end and shows a refused start', async () => {
    select();
    const el = audio()!;
    Object.defineProperty(el, 'duration', { value: 10, configurable: true });
    el.currentTime = 10;
    playButton().click();
    await flush();
    expect(el.currentTime).toBe(0);
    expect(play).toHaveBeenCalledTimes(1);

    play.mockRejectedValueOnce(Object.assign(new Error('The play() request was denied'), { name: 'NotAllowedError' }));
    playButton().click();
    await flush();
    expect(v.s.toasts.list.map((t) => [t.msg, t.kind])).toEqual([
      ['Playback failed: The play() request was denied', 'error'],
    ]);
  });

  it('stays at the end after a seek there, and at the start after Home', () => {
    select();
    const el = audio()!;
    Object.defineProperty(el, 'duration', { value: 40, configurable: true });
    el.dispatchEvent(new Event('loadedmetadata'));
    expect(v.s.playback.seekToEdge('end')).toBe(true);
    expect(el.currentTime).toBe(40);
    el.dispatchEvent(new Event('ended'));
    v.svelte.flushSync();
    expect(v.s.playback.currentTimeS).toBe(40);
    expect(el.currentTime).toBe(40);
    expect(v.target.querySelector('.transport-time')!.textContent!.trim()).toBe('0:40 / 0:40');

    v.s.playback.seekToEdge('start');
    expect([el.currentTime, v.s.playback.currentTimeS]).toEqual([0, 0]);
    // Played to its end, the file rewinds as before.
    el.dispatchEvent(new Event('play'));
    el.dispatchEvent(new Event('ended'));
    expect([el.currentTime, v.s.playback.currentTimeS]).toEqual([0, 0]);
  });

  it('shows that it loads from Play until the position moves', async () => {
    select();
    const el = audio()!;
    Object.defineProperty(el, 'duration', { value: 40, configurable: true });
    el.dispatchEvent(new Event('loadedmetadata'));
    const time = () => v.target.querySelector('.transport-time')!.textContent!.trim();
    playButton().click();
    await flush();
    el.dispatchEvent(new Event('play'));
    v.svelte.flushSync();
    expect([playButton().dataset.loading, playButton().title, time()]).toEqual(['true', 'Loading…', 'Loading…']);
    // A time update at the same position is not playing yet.
    el.dispatchEvent(new Event('timeupdate'));
    v.svelte.flushSync();
    expect(playButton().dataset.loading).toBe('true');
    el.currentTime = 0.25;
    el.dispatchEvent(new Event('timeupdate'));
    v.svelte.flushSync();
    expect([playButton().dataset.loading, playButton().title, time()]).toEqual([undefined, 'Pause', '0:00 / 0:40']);

    // Out of data while playing: loading again; a pause ends it.
    Object.defineProperty(el, 'paused', { value: false, configurable: true });
    el.dispatchEvent(new Event('waiting'));
    v.svelte.flushSync();
    expect(playButton().dataset.loading).toBe('true');
    el.dispatchEvent(new Event('pause'));
    v.svelte.flushSync();
    expect(playButton().dataset.loading).toBeUndefined();
  });

  it('shows a media error by its code when it has no message', () => {
    select();
    const el = audio()!;
    Object.defineProperty(el, 'error', { value: { code: 4, message: '' }, configurable: true });
    el.dispatchEvent(new Event('error'));
    expect(v.s.toasts.list.map((t) => t.msg)).toEqual(['Playback failed: code 4']);
  });

  it('gives up the seek handler when it goes away', () => {
    select();
    const el = audio()!;
    unmountAll();
    el.currentTime = 3;
    v.s.playback.seekTo(20);
    expect(el.currentTime).toBe(3);
    expect(v.s.playback.currentTimeS).toBe(20);
  });
});

describe('record controls', () => {
  const recordButton = () => v.target.querySelector<HTMLButtonElement>('.record-button')!;
  const pauseButton = () => v.target.querySelector<HTMLButtonElement>('.pause-button');
  const badge = () => v.target.querySelector<HTMLElement>('.stream-badge');
  const settle = async () => {
    await flush(20);
    v.svelte.flushSync();
  };

  it('follows a take from record through pause to stop, off while a step runs', async () => {
    expect([recordButton().title, recordButton().disabled, pauseButton()]).toEqual(['Record', false, null]);
    const started = deferred<null>();
    v.fake.on('start_recording', () => started.promise);
    recordButton().click();
    recordButton().click();
    v.svelte.flushSync();
    expect(recordButton().disabled).toBe(true);
    started.resolve(null);
    await settle();
    expect(v.fake.log.filter((c) => c === 'begin_take')).toHaveLength(1);
    expect(recordButton()).toMatchObject({ title: 'Stop', disabled: false });
    expect(recordButton().classList.contains('recording')).toBe(true);
    expect(pauseButton()).toMatchObject({ title: 'Pause', disabled: false });

    const paused = deferred<null>();
    v.fake.on('pause_take', () => paused.promise);
    pauseButton()!.click();
    v.svelte.flushSync();
    expect(pauseButton()!.disabled).toBe(true);
    paused.resolve(null);
    await settle();
    expect(pauseButton()).toMatchObject({ title: 'Resume', disabled: false });

    const ended = deferred<unknown>();
    v.fake.on('end_take', () => ended.promise);
    v.fake.on('import_files', []);
    recordButton().click();
    await settle();
    expect([recordButton().disabled, pauseButton()!.disabled]).toEqual([true, true]);
    ended.resolve({ path: '/rec/t.wav', liveSegments: null });
    await settle();
    expect([recordButton().title, recordButton().disabled, pauseButton()]).toEqual(['Record', false, null]);
    expect(v.s.toasts.list).toEqual([]);
  });

  it('shows the take instead of the selected file, its clock held while paused', async () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval', 'performance'] });
    try {
      select();
      const status = () => v.target.querySelector<HTMLElement>('[data-testid="take-status"]');
      expect(status()).toBeNull();
      recordButton().click();
      await settle();
      expect(v.s.recorder.isRecording).toBe(true);
      expect(v.target.querySelector('.play-button')).toBeNull();
      expect(v.target.querySelector('.waveform')).toBeNull();
      expect(status()!.textContent!.replace(/\s+/g, ' ').trim()).toBe('Recording 00:00:00');

      vi.advanceTimersByTime(3000);
      v.svelte.flushSync();
      expect(status()!.querySelector('.take-time')!.textContent!.trim()).toBe('00:00:03');
      pauseButton()!.click();
      await settle();
      vi.advanceTimersByTime(10_000);
      v.svelte.flushSync();
      expect(status()!.dataset.paused).toBe('true');
      expect(status()!.textContent!.replace(/\s+/g, ' ').trim()).toBe('Paused 00:00:03');
      pauseButton()!.click();
      await settle();
      vi.advanceTimersByTime(2000);
      v.svelte.flushSync();
      expect(status()!.textContent!.replace(/\s+/g, ' ').trim()).toBe('Recording 00:00:05');

      v.fake.on('end_take', { path: '/rec/t.wav', liveSegments: null });
      v.fake.on('import_files', []);
      recordButton().click();
      await settle();
      expect(status()).toBeNull();
      expect(playButton()).not.toBeNull();
    } finally {
      vi.useRealTimers();
    }
  });

  it('shows a refused record or pause as an error toast with its text', async () => {
    v.s.recorder.selectedDeviceId = 'pulse:usb';
    v.s.recorder.selectedDeviceName = 'USB <Mic>';
    v.fake.on('list_audio_input_devices', []);
    recordButton().click();
    await settle();
    expect(console.warn).toHaveBeenCalledWith('recording toggle failed', expect.any(Error));
    expect(recordButton()).toMatchObject({ title: 'Record', disabled: false });

    v.s.recorder.selectedDeviceId = null;
    recordButton().click();
    await settle();
    v.fake.on('pause_take', () => Promise.reject('audio thread not responding'));
    pauseButton()!.click();
    await settle();
    expect(console.warn).toHaveBeenCalledWith('pause/resume failed', 'audio thread not responding');
    expect(pauseButton()).toMatchObject({ title: 'Pause', disabled: false });
    expect(v.s.toasts.list.map((t) => [t.kind, t.msg])).toEqual([
      ['error', 'The input device "USB <Mic>" is not connected — connect it, or pick another one under Configuration.'],
      ['error', 'audio thread not responding'],
    ]);
  });

  it('shows the stream badge whenever stream input is chosen, red only during a take', async () => {
    expect(badge()).toBeNull();
    v.s.recorder.inputMode = 'stream';
    v.svelte.flushSync();
    expect(badge()!.textContent!.trim()).toBe('STREAM');
    expect(badge()!.title).toBe('Network Stream');
    v.s.recorder.streamUrl = 'http://radio.example/live';
    v.svelte.flushSync();
    expect(badge()!.title).toBe('Network Stream: http://radio.example/live');
    expect(badge()!.classList.contains('live')).toBe(false);
    recordButton().click();
    await settle();
    expect(v.fake.argsOf('start_recording')).toEqual([{ deviceId: 'http://radio.example/live' }]);
    expect(badge()!.classList.contains('live')).toBe(true);
  });
});
