import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeBackend, SLOW_HOOK_MS, deferred, entry, flush, loadStores, warmUp } from './fakeBackend.test-util';

type Stores = Awaited<ReturnType<typeof loadStores>>;

let fake: FakeBackend;
let s: Stores;

beforeAll(warmUp, SLOW_HOOK_MS);

beforeEach(async () => {
  fake = new FakeBackend().on('load_settings', {}).on('default_model_path', null);
  s = await loadStores(fake);
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  await s.settings.load();
}, SLOW_HOOK_MS);

afterEach(() => {
  vi.restoreAllMocks();
  delete window.__LEXARO_BRIDGE__;
});

describe('devices', () => {
  it('re-identifies a saved device by its unique name and saves the match', async () => {
    s.recorder.selectedDeviceId = 'USB Mic';
    s.recorder.selectedDeviceName = 'USB Mic';
    fake.on('list_audio_input_devices', [
      { id: '{0.0.1}', name: 'Speakers' },
      { id: '{0.0.7}', name: 'USB Mic' },
    ]);
    await s.recorder.loadDevices();
    expect(s.recorder).toMatchObject({ selectedDeviceId: '{0.0.7}', selectedDeviceName: 'USB Mic' });
    await flush();
    expect(fake.argsOf('save_settings').at(-1)?.settings).toMatchObject({
      audioInputDeviceId: '{0.0.7}',
      audioInputDeviceName: 'USB Mic',
    });
  });

  it.each([
    [
      'two devices share the name',
      [
        { id: 'a', name: 'Mic' },
        { id: 'b', name: 'Mic' },
      ],
      { id: 'Mic', name: 'Old Mic' },
    ],
    ['no device has it', [{ id: 'a', name: 'Other' }], { id: 'Mic', name: 'Old Mic' }],
  ])('reports the saved device as missing when %s and refuses to record', async (_n, devices, missing) => {
    s.recorder.selectedDeviceId = 'Mic';
    s.recorder.selectedDeviceName = 'Old Mic';
    fake.on('list_audio_input_devices', devices);
    await expect(s.recorder.toggleRecording()).rejects.toThrow(
      'The input device "Old Mic" is not connected — connect it, or pick another one under Configuration.',
    );
    expect(s.recorder.missingDevice()).toEqual(missing);
    expect(fake.log).not.toContain('start_recording');
    expect(s.recorder.isRecording).toBe(false);
  });
});

describe('takes', () => {
  it('starts one take for two quick presses and treats "Already recording" as open', async () => {
    const started = deferred<null>();
    fake.on('start_recording', () => started.promise);
    s.transcribeSettings.language = 'auto';
    s.transcribeSettings.modelPath = '/m/base.bin';
    const a = s.recorder.toggleRecording();
    const b = s.recorder.toggleRecording();
    started.reject('Already recording');
    await Promise.all([a, b]);
    expect(fake.argsOf('start_recording')).toEqual([{ deviceId: null }]);
    expect(fake.argsOf('begin_take')).toEqual([{ modelPath: '/m/base.bin', language: null, initialPrompt: null }]);
    expect(s.recorder).toMatchObject({ deviceOpen: true, isRecording: true, isPaused: false });
  });

  it('records from a trimmed stream address, else from the selected device', async () => {
    s.recorder.inputMode = 'stream';
    s.recorder.streamUrl = '  rtsp://cam/1 ';
    await s.recorder.openDevice();
    await s.recorder.setStreamUrl('   ');
    expect(s.recorder.deviceOpen).toBe(false);
    await s.recorder.openDevice();
    expect(fake.argsOf('start_recording')).toEqual([{ deviceId: 'rtsp://cam/1' }, { deviceId: null }]);
    expect(fake.log.filter((c) => c === 'stop_recording')).toHaveLength(1);
  });

  it('imports a take with live segments as a finished entry and one without by transcription', async () => {
    await s.recorder.listenLiveSegments();
    fake.emit('transcribe-live-segment', { startS: 0, endS: 1, text: 'ignored before the take' });
    await s.recorder.toggleRecording();
    const live = [{ startS: 0, endS: 1.5, text: 'hi', speaker: null }];
    fake.emit('transcribe-live-segment', { startS: 0, endS: 1.5, text: 'hi' });
    expect(s.recorder.liveSegments).toEqual([{ startS: 0, endS: 1.5, text: 'hi' }]);

    s.library.files = [entry('f1', { status: 'done' })];
    fake.on('end_take', { path: '/rec/t1.wav', liveSegments: live });
    fake.on('import_recorded_take', entry('f2', { status: 'done', segments: live, appRecording: true }));
    await s.recorder.toggleRecording();
    expect(fake.argsOf('import_recorded_take')).toEqual([{ path: '/rec/t1.wav', segments: live }]);
    expect(s.library.files.map((f) => f.id)).toEqual(['f1', 'f2']);
    expect(s.library.selectedFileId).toBe('f2');
    expect(s.recorder).toMatchObject({ isRecording: false, isFinishing: false, deviceOpen: true });

    await s.recorder.toggleRecording();
    fake.on('end_take', { path: '/rec/t2.wav', liveSegments: null });
    fake.on('import_files', () => [...s.library.files, entry('f3', { path: '/rec/t2.wav' })]);
    fake.on('transcribe_file', entry('f3', { status: 'done' }));
    await s.recorder.toggleRecording();
    await flush(20);
    expect(fake.argsOf('import_files')).toEqual([{ paths: ['/rec/t2.wav'] }]);
    expect(fake.argsOf('transcribe_file').map((a) => a.id)).toEqual(['f3']);
    expect(s.library.selectedFileId).toBe('f3');
  });

  it('keeps the take running when ending it fails', async () => {
    await s.recorder.toggleRecording();
    fake.on('end_take', () => Promise.reject('writer busy'));
    await expect(s.recorder.toggleRecording()).rejects.toBe('writer busy');
    expect(s.recorder).toMatchObject({ isRecording: true, isFinishing: false });
  });

  it('handles interruptions by reason', async () => {
    await s.recorder.listenRecInterrupted();
    await s.recorder.toggleRecording();
    fake.on('end_take', { path: '/rec/t.wav', liveSegments: null });
    fake.on('import_files', [entry('f1', { path: '/rec/t.wav' })]);
    fake.on('transcribe_file', entry('f1', { status: 'done' }));
    fake.emit('rec-interrupted', { reason: 'limit', detail: null });
    await flush(30);
    expect(fake.log).toContain('end_take');
    expect(s.recorder.isRecording).toBe(false);

    await s.recorder.toggleRecording();
    fake.on('stop_recording', { channels: 1, sampleRate: 48000, finishedTakePath: null, liveSegments: null });
    fake.emit('rec-interrupted', { reason: 'device', detail: 'device unplugged' });
    await flush(30);
    expect(fake.log).toContain('stop_recording');
    expect(s.recorder).toMatchObject({ deviceOpen: false, isRecording: false });
    expect(s.toasts.list.map((t) => [t.kind, t.msg])).toEqual([
      ['info', 'The maximum recording length was reached. The recording was stopped and saved.'],
      ['error', 'The input device stopped working. The recording was saved up to that point. (device unplugged)'],
    ]);
  });
});
