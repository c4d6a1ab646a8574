import { beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { deferred, FakeBackend, flush, loadSettled, SLOW_HOOK_MS, warmUp, type Stores } from '../test-util';
import { modelChoices, passwordRuleMet } from './config.svelte';

let fake: FakeBackend;
let s: Stores;

const saved = () => fake.argsOf('save_settings').map((a) => a.settings as Record<string, unknown>);
const toastTexts = () => s.toasts.list.map((t) => [t.kind, t.msg]);

beforeAll(() => warmUp(), SLOW_HOOK_MS);

beforeEach(async () => {
  fake = new FakeBackend();
  s = await loadSettled(fake);
}, SLOW_HOOK_MS);

describe('password rule', () => {
  it.each([
    ['Abcdefgh', true],
    ['abcdefgh', false],
    ['Abcdefg', false],
    ['ABCDEFGH', true],
    ['12345678Z', true],
    // Any script's capital counts, and characters are counted, not bytes.
    ['ÄöüßÄöüß', true],
    ['Ωμέγαλφα', true],
    ['Жук😀😀😀😀', false],
    ['Жук😀😀😀😀😀', true],
    ['ßßßßßßßß', false],
    ['', false],
  ])('%j meets it: %s', (password, ok) => {
    expect(passwordRuleMet(password)).toBe(ok);
  });

  it.each([
    ['', '', false, false],
    ['Abcdefgh', '', false, false],
    ['Abcdefgh', 'Abcdefgx', true, false],
    ['Abcdefgh', 'Abcdefgh', false, true],
    ['abcdefgh', 'abcdefgh', false, false],
  ])('%j / %j: mismatch %s, submittable %s', (password, repeat, mismatch, submittable) => {
    s.configState.password = password;
    s.configState.passwordRepeat = repeat;
    expect(s.configState.passwordMismatch).toBe(mismatch);
    expect(s.configState.passwordSubmittable).toBe(submittable);
    s.configState.passwordBusy = true;
    expect(s.configState.passwordSubmittable).toBe(false);
  });
});

describe('modelChoices', () => {
  const installed = [{ name: 'ggml-base.bin', path: '/m/ggml-base.bin', sizeBytes: 147951465 }];
  it.each([
    ['a listed model adds nothing', '/m/ggml-base.bin', []],
    ['no model adds nothing', null, []],
    [
      'a model elsewhere is added by its file name',
      '/data/x/my-model.bin',
      [{ name: 'my-model.bin', path: '/data/x/my-model.bin', sizeBytes: 0 }],
    ],
    [
      'a Windows path is split at backslashes',
      'C:\\m\\win.bin',
      [{ name: 'win.bin', path: 'C:\\m\\win.bin', sizeBytes: 0 }],
    ],
  ])('%s', (_n, path, extra) => {
    expect(modelChoices(installed, path)).toEqual([...installed, ...extra]);
  });
});

describe('stream address', () => {
  it('saves the address once, 400 ms after the last keystroke, and closes an open input at once', async () => {
    vi.useFakeTimers();
    s.recorder.deviceOpen = true;
    fake.on('stop_recording', { channels: 1, sampleRate: 16000, finishedTakePath: null, liveSegments: null });
    for (const text of ['r', 'rt', 'rtsp://cam/live']) {
      s.configState.typeStreamUrl(text);
      await vi.advanceTimersByTimeAsync(300);
    }
    expect(s.recorder.streamUrl).toBe('rtsp://cam/live');
    expect(fake.log).toContain('stop_recording');
    expect(saved()).toEqual([]);
    await vi.advanceTimersByTimeAsync(100);
    expect(saved().map((d) => d.streamUrl)).toEqual(['rtsp://cam/live']);
  });

  it.each([
    ['success', () => 'ok: h264 1920x1080', ['info', 'Stream reachable (ok: h264 1920x1080)']],
    ['failure', () => Promise.reject('no stream found'), ['error', 'Stream Error: no stream found']],
  ])('checks the trimmed address and reports %s', async (_n, answer, toast) => {
    s.recorder.streamUrl = '  http://radio/live  ';
    fake.on('probe_stream', answer);
    await s.configState.checkStream();
    expect(fake.argsOf('probe_stream')).toEqual([{ url: 'http://radio/live' }]);
    expect(toastTexts()).toEqual([toast]);
    expect(s.configState.streamProbing).toBe(false);
  });

  it('runs one check at a time and none for an empty address', async () => {
    const answer = deferred<string>();
    fake.on('probe_stream', () => answer.promise);
    s.recorder.streamUrl = '   ';
    await s.configState.checkStream();
    s.recorder.streamUrl = 'rtsp://cam';
    const first = s.configState.checkStream();
    expect(s.configState.streamProbing).toBe(true);
    await s.configState.checkStream();
    answer.resolve('ok');
    await first;
    expect(fake.argsOf('probe_stream')).toHaveLength(1);
  });
});

describe('input source and device', () => {
  it('saves the system default as a null device and does nothing for the current one', async () => {
    s.recorder.selectedDeviceId = 'mic-1';
    s.recorder.selectedDeviceName = 'USB Mic';
    await s.configState.chooseDevice('mic-1');
    expect(saved()).toEqual([]);
    await s.configState.chooseDevice('');
    await flush();
    expect(saved().at(-1)).toMatchObject({ audioInputDeviceId: null, audioInputDeviceName: null });
  });

  it('changes nothing while recording', async () => {
    s.recorder.isRecording = true;
    await s.configState.chooseDevice('mic-2');
    await s.configState.chooseInputMode('stream');
    expect(s.recorder.selectedDeviceId).toBeNull();
    expect(s.recorder.inputMode).toBe('soundcard');
    expect(saved()).toEqual([]);
  });

  it('shows the raw failure of a mode change and frees the switch', async () => {
    s.recorder.deviceOpen = true;
    s.recorder.isRecording = false;
    vi.spyOn(s.recorder, 'closeDevice').mockRejectedValue(new Error('device busy'));
    await s.configState.chooseInputMode('stream');
    expect(toastTexts()).toEqual([['error', 'device busy']]);
    expect(s.configState.sourceBusy).toBe(false);
  });
});

describe('model choice and vocabulary', () => {
  it('leaves the model alone when Browse is cancelled, and takes the first path of a list', async () => {
    s.transcribeSettings.modelPath = '/m/ggml-base.bin';
    fake.on('plugin:dialog|open', null);
    await s.configState.chooseModel('__browse__');
    expect(s.transcribeSettings.modelPath).toBe('/m/ggml-base.bin');
    expect(saved()).toEqual([]);
    expect(fake.argsOf('plugin:dialog|open')[0]).toEqual({
      options: { multiple: false, filters: [{ name: 'Whisper model', extensions: ['bin'] }] },
    });

    fake.on('plugin:dialog|open', ['/picked/one.bin', '/picked/two.bin']);
    await s.configState.chooseModel('__browse__');
    await flush();
    expect(s.transcribeSettings.modelPath).toBe('/picked/one.bin');
    expect(saved().at(-1)).toMatchObject({ modelPath: '/picked/one.bin' });
    expect(s.configState.modelBusy).toBe(false);
  });

  it('opens no dialog and shows no window-only error for Browse in a browser', async () => {
    window.__LEXARO_SHELL__ = 'service';
    s.transcribeSettings.modelPath = '/m/ggml-base.bin';
    await s.configState.chooseModel('__browse__');
    delete window.__LEXARO_SHELL__;
    expect(fake.argsOf('plugin:dialog|open')).toEqual([]);
    expect(toastTexts()).toEqual([]);
    expect(s.transcribeSettings.modelPath).toBe('/m/ggml-base.bin');
    expect(s.configState.modelBusy).toBe(false);
  });

  it('saves the vocabulary 400 ms after the last input while the store follows every input', async () => {
    vi.useFakeTimers();
    s.configState.typeVocabulary('Dr.');
    await vi.advanceTimersByTimeAsync(200);
    s.configState.typeVocabulary('Dr. Miller');
    expect(s.transcribeSettings.customVocabulary).toBe('Dr. Miller');
    await vi.advanceTimersByTimeAsync(399);
    expect(saved()).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(saved().map((d) => d.customVocabulary)).toEqual(['Dr. Miller']);
  });

  it.each([
    ['6', 6],
    ['x', 0],
  ])('reads the thread choice %j as %d and saves it', async (value, n) => {
    s.configState.chooseCpuThreads(value);
    await flush();
    expect(s.transcribeSettings.cpuThreads).toBe(n);
    expect(saved().at(-1)).toMatchObject({ cpuThreads: n });
  });
});

describe('AI server', () => {
  it('applies the typed values and shows them trimmed and defaulted', async () => {
    fake.on('ollama_set_config', (a) => ({
      reachable: false,
      baseUrl: `http://${String(a.host)}`,
      model: a.model,
      models: [],
      error: 'connection refused',
      modelAvailable: false,
    }));
    s.configState.hostInput = '  10.0.0.5:11434 ';
    s.configState.modelInput = '   ';
    await s.configState.applyAi();
    expect(fake.argsOf('ollama_set_config')).toEqual([{ host: '10.0.0.5:11434', model: 'qwen2.5:1.5b' }]);
    expect([s.configState.hostInput, s.configState.modelInput]).toEqual(['10.0.0.5:11434', 'qwen2.5:1.5b']);
    await flush();
    expect(saved().at(-1)).toMatchObject({ ollama: { host: '10.0.0.5:11434', model: 'qwen2.5:1.5b' } });
  });
});
