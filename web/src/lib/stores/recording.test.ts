import { beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { deferred, entry, FakeBackend, flush, loadSettled, SLOW_HOOK_MS, warmUp, type Stores } from '../test-util';

let fake: FakeBackend;
let s: Stores;

beforeAll(() => warmUp(), SLOW_HOOK_MS);

beforeEach(async () => {
  fake = new FakeBackend();
  s = await loadSettled(fake);
}, SLOW_HOOK_MS);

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

describe('pause and failures', () => {
  it('pauses and resumes only while a take runs; a refused step keeps the flag', async () => {
    await s.recorder.togglePause();
    expect(fake.log).not.toContain('pause_take');

    await s.recorder.toggleRecording();
    await s.recorder.togglePause();
    expect(s.recorder.isPaused).toBe(true);
    fake.on('resume_take', () => Promise.reject('audio thread not responding'));
    await expect(s.recorder.togglePause()).rejects.toBe('audio thread not responding');
    expect(s.recorder.isPaused).toBe(true);
    fake.on('resume_take', null);
    await s.recorder.togglePause();
    expect(s.recorder.isPaused).toBe(false);
    expect(fake.log.filter((c) => c.endsWith('_take'))).toEqual([
      'begin_take',
      'pause_take',
      'resume_take',
      'resume_take',
    ]);
  });

  it('leaves no take but the input open when the take cannot begin, and reuses the input', async () => {
    fake.on('begin_take', () => Promise.reject('create /rec/t.wav: No space left on device (os error 28)'));
    await expect(s.recorder.toggleRecording()).rejects.toBe('create /rec/t.wav: No space left on device (os error 28)');
    expect(s.recorder).toMatchObject({ deviceOpen: true, isRecording: false, isPaused: false });
    fake.on('begin_take', null);
    await s.recorder.toggleRecording();
    expect(s.recorder.isRecording).toBe(true);
    expect(fake.log.filter((c) => c === 'start_recording')).toHaveLength(1);
  });

  it('passes on a refused start other than "Already recording" and stays closed', async () => {
    fake.on('start_recording', () => Promise.reject('No default input device'));
    await expect(s.recorder.toggleRecording()).rejects.toBe('No default input device');
    expect(s.recorder).toMatchObject({ deviceOpen: false, isRecording: false });
    expect(fake.log).not.toContain('begin_take');
  });

  it('closes the input only after a take that is being begun has started on it', async () => {
    const started = deferred<null>();
    fake.on('start_recording', () => started.promise);
    fake.on('stop_recording', { channels: 1, sampleRate: 48000, finishedTakePath: '/rec/t.wav', liveSegments: null });
    fake.on('import_files', [entry('t', { path: '/rec/t.wav' })]);
    fake.on('transcribe_file', entry('t', { status: 'done' }));
    const recording = s.recorder.toggleRecording();
    const switching = s.recorder.setInputMode('stream');
    await flush();
    expect(fake.log).not.toContain('stop_recording');
    started.resolve(null);
    await Promise.all([recording, switching]);
    expect(fake.log.filter((c) => c.includes('record') || c.endsWith('_take'))).toEqual([
      'start_recording',
      'begin_take',
      'stop_recording',
    ]);
    expect(s.recorder).toMatchObject({
      inputMode: 'stream',
      deviceOpen: false,
      isRecording: false,
      isFinishing: false,
    });
    expect(fake.argsOf('import_files')).toEqual([{ paths: ['/rec/t.wav'] }]);
  });

  it('makes no device check with the system default, nor for a stream address', async () => {
    await s.recorder.openDevice();
    await s.recorder.closeDevice();
    s.recorder.selectedDeviceId = 'gone';
    s.recorder.inputMode = 'stream';
    s.recorder.streamUrl = 'http://radio/live';
    await s.recorder.openDevice();
    expect(fake.log).not.toContain('list_audio_input_devices');
    expect(fake.argsOf('start_recording')).toEqual([{ deviceId: null }, { deviceId: 'http://radio/live' }]);
  });

  it('records from a saved device that is listed, and goes on when the list cannot be loaded', async () => {
    s.recorder.selectedDeviceId = 'pulse:usb';
    fake.on('list_audio_input_devices', [{ id: 'pulse:usb', name: 'USB' }]);
    await s.recorder.openDevice();
    await s.recorder.closeDevice();
    fake.on('list_audio_input_devices', () => Promise.reject('pulse gone'));
    await s.recorder.openDevice();
    expect(fake.argsOf('start_recording')).toEqual([{ deviceId: 'pulse:usb' }, { deviceId: 'pulse:usb' }]);
    expect(console.warn).toHaveBeenCalled();
  });
});

describe('finished takes', () => {
  const live = [
    { startS: 0, endS: 2, text: 'one', speaker: null },
    { startS: 2, endS: 4, text: 'two', speaker: null },
  ];

  it('falls back to importing and transcribing the file when the live import fails', async () => {
    await s.recorder.toggleRecording();
    fake.on('end_take', { path: '/rec/t.wav', liveSegments: live });
    fake.on('import_recorded_take', () => Promise.reject('diarize: model missing'));
    fake.on('import_files', [entry('t', { path: '/rec/t.wav' })]);
    fake.on('transcribe_file', entry('t', { status: 'done' }));
    await s.recorder.toggleRecording();
    await flush(20);
    expect(fake.log.filter((c) => !['load_settings', 'default_model_path'].includes(c))).toEqual([
      'start_recording',
      'begin_take',
      'end_take',
      'import_recorded_take',
      'import_files',
      'transcribe_file',
    ]);
    expect(console.warn).toHaveBeenCalledWith(
      'importRecordedTake failed, falling back to transcribing the file',
      'diarize: model missing',
    );
    expect(s.library.files).toMatchObject([{ id: 't', status: 'done' }]);
  });

  it('marks the take as finishing while it ends', async () => {
    await s.recorder.toggleRecording();
    const ended = deferred<unknown>();
    fake.on('end_take', () => ended.promise);
    fake.on('import_files', []);
    const done = s.recorder.toggleRecording();
    await flush();
    expect(s.recorder).toMatchObject({ isRecording: true, isFinishing: true });
    ended.resolve({ path: '/rec/t.wav', liveSegments: [] });
    await done;
    expect(s.recorder).toMatchObject({ isRecording: false, isFinishing: false });
    expect(fake.argsOf('import_files')).toEqual([{ paths: ['/rec/t.wav'] }]);
  });

  it('imports the take that closing the input finished, and only logs a failed stop', async () => {
    await s.recorder.toggleRecording();
    fake.on('stop_recording', { channels: 2, sampleRate: 48000, finishedTakePath: '/rec/t.wav', liveSegments: live });
    fake.on('import_recorded_take', entry('t', { status: 'done', segments: live }));
    await s.recorder.selectDevice('pulse:other');
    expect(fake.argsOf('import_recorded_take')).toEqual([{ path: '/rec/t.wav', segments: live }]);
    expect(s.library.selectedFileId).toBe('t');
    expect(s.recorder).toMatchObject({ deviceOpen: false, isRecording: false, isFinishing: false });

    fake.on('list_audio_input_devices', [{ id: 'pulse:other', name: 'Other' }]);
    await s.recorder.toggleRecording();
    fake.on('stop_recording', () => Promise.reject('audio thread not responding'));
    await s.recorder.setInputMode('stream');
    expect(console.warn).toHaveBeenCalledWith('stopRecording failed', 'audio thread not responding');
    expect(s.recorder).toMatchObject({ deviceOpen: false, isRecording: false, isPaused: false });
  });

  it('collects live segments of the running take only, as plain records', async () => {
    await s.recorder.listenLiveSegments();
    await s.recorder.toggleRecording();
    fake.emit('transcribe-live-segment', { startS: 1, endS: 2, text: '<b>hello</b>', extra: 1 });
    fake.on('end_take', { path: '/rec/t.wav', liveSegments: null });
    fake.on('import_files', []);
    await s.recorder.toggleRecording();
    fake.emit('transcribe-live-segment', { startS: 3, endS: 4, text: 'late' });
    expect(s.recorder.liveSegments).toEqual([{ startS: 1, endS: 2, text: '<b>hello</b>' }]);
    await s.recorder.toggleRecording();
    expect(s.recorder.liveSegments).toEqual([]);
  });

  it('marks the running take when its live text is given up and transcribes that take whole', async () => {
    await s.recorder.listenLiveSegments();
    await s.recorder.listenLiveGivenUp();
    fake.emit('transcribe-live-given-up', { reason: 'behind' });
    await s.recorder.toggleRecording();
    expect(s.recorder.liveGivenUp).toBe(false);
    fake.emit('transcribe-live-segment', { startS: 0, endS: 1, text: 'kept on screen' });
    fake.emit('transcribe-live-given-up', { reason: 'behind' });
    expect(s.recorder.liveGivenUp).toBe(true);
    expect(s.recorder.liveSegments).toHaveLength(1);

    fake.on('end_take', { path: '/rec/t.wav', liveSegments: null });
    fake.on('import_files', () => [...s.library.files, entry('f1', { path: '/rec/t.wav' })]);
    fake.on('transcribe_file', entry('f1', { status: 'done' }));
    await s.recorder.toggleRecording();
    await flush(20);
    expect(fake.argsOf('import_recorded_take')).toEqual([]);
    expect(fake.argsOf('transcribe_file').map((a) => a.id)).toEqual(['f1']);
    await s.recorder.toggleRecording();
    expect(s.recorder.liveGivenUp).toBe(false);
  });
});

describe('interruptions and stream problems', () => {
  const DEVICE = 'The input device stopped working.';
  const DEVICE_TAKE = 'The input device stopped working. The recording was saved up to that point.';
  const LIMIT = 'The maximum recording length was reached. The recording was stopped and saved.';
  const WRITE = 'The recording could not be written to disk. It was saved up to that point.';

  it.each([
    ['limit', null, true, 'info', LIMIT, 'end_take'],
    ['limit', 'writer: closed', true, 'info', `${LIMIT} (writer: closed)`, 'end_take'],
    [
      'write',
      'No space left on device (os error 28)',
      true,
      'error',
      `${WRITE} (No space left on device (os error 28))`,
      'end_take',
    ],
    ['write', null, true, 'error', WRITE, 'end_take'],
    ['device', 'Stream closed', true, 'error', `${DEVICE_TAKE} (Stream closed)`, 'stop_recording'],
    ['device', null, false, 'error', DEVICE, 'stop_recording'],
    ['unplugged', null, true, 'error', DEVICE_TAKE, 'stop_recording'],
  ])('%s with detail %s (take running: %s)', async (reason, detail, take, kind, msg, recovery) => {
    await s.recorder.listenRecInterrupted();
    if (take) await s.recorder.toggleRecording();
    else await s.recorder.openDevice();
    fake.on('end_take', { path: '/rec/cut.wav', liveSegments: null });
    fake.on('stop_recording', {
      channels: 1,
      sampleRate: 48000,
      finishedTakePath: take ? '/rec/cut.wav' : null,
      liveSegments: null,
    });
    fake.on('import_files', [entry('cut', { path: '/rec/cut.wav' })]);
    fake.on('transcribe_file', entry('cut', { status: 'done' }));
    fake.emit('rec-interrupted', { reason, detail });
    await flush(40);
    expect(s.toasts.list.map((t) => [t.kind, t.msg])).toEqual([[kind, msg]]);
    expect(fake.log.filter((c) => c === 'end_take' || c === 'stop_recording')).toEqual([recovery]);
    expect(fake.argsOf('import_files')).toEqual(take ? [{ paths: ['/rec/cut.wav'] }] : []);
    expect(s.recorder.isRecording).toBe(false);
    expect(s.recorder.deviceOpen).toBe(recovery === 'end_take');
  });

  it('leaves a take that is being ended alone and shows a failed recovery', async () => {
    await s.recorder.listenRecInterrupted();
    await s.recorder.toggleRecording();
    const ended = deferred<unknown>();
    fake.on('end_take', () => ended.promise);
    fake.on('import_files', []);
    const ending = s.recorder.toggleRecording();
    fake.emit('rec-interrupted', { reason: 'limit', detail: null });
    ended.resolve({ path: '/rec/t.wav', liveSegments: null });
    await ending;
    await flush(20);
    expect(fake.log.filter((c) => c === 'end_take')).toHaveLength(1);

    await s.recorder.toggleRecording();
    fake.on('end_take', () => Promise.reject('No take in progress'));
    fake.emit('rec-interrupted', { reason: 'write', detail: null });
    await flush(20);
    expect(console.warn).toHaveBeenCalledWith('collecting the interrupted take failed', 'No take in progress');
    expect(s.toasts.list.map((t) => [t.kind, t.msg]).at(-1)).toEqual(['error', 'No take in progress']);
  });

  it.each([
    ['noAudio', 'No audio is arriving from the stream (http://radio/<b>live</b>).'],
    ['playbackError', 'The stream could not be played (http://radio/<b>live</b>). Retrying…'],
    ['somethingNew', 'The stream could not be played (http://radio/<b>live</b>). Retrying…'],
  ])('shows stream problem %s as an error and changes nothing else', async (kind, msg) => {
    await s.recorder.listenStreamErrors();
    await s.recorder.toggleRecording();
    const before = fake.log.length;
    fake.emit('stream-error', { url: 'http://radio/<b>live</b>', kind });
    fake.emit('stream-error', { url: 'http://radio/<b>live</b>', kind });
    await flush();
    expect(s.toasts.list.map((t) => [t.kind, t.msg])).toEqual([
      ['error', msg],
      ['error', msg],
    ]);
    expect(fake.log.length).toBe(before);
    expect(s.recorder).toMatchObject({ deviceOpen: true, isRecording: true });
  });
});
