import { beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  deferred,
  entry,
  FakeBackend,
  flush,
  loadStores,
  SLOW_HOOK_MS,
  warmUp,
  type Deferred,
  type Stores,
} from '../test-util';

let fake: FakeBackend;
let s: Stores;
let jobs: Map<string, Deferred<unknown>>;

const statuses = () => s.library.files.map((f) => `${f.id}:${f.status}`);

beforeAll(() => warmUp(), SLOW_HOOK_MS);

beforeEach(async () => {
  fake = new FakeBackend();
  jobs = new Map();
  fake.on('transcribe_file', ({ id }) => {
    const job = deferred();
    jobs.set(id as string, job);
    return job.promise;
  });
  s = await loadStores(fake);
  vi.spyOn(console, 'warn').mockImplementation(() => {});
}, SLOW_HOOK_MS);

async function waitFor(check: () => boolean) {
  for (let i = 0; i < 200 && !check(); i++) await flush(1);
  expect(check()).toBe(true);
}

// For waits on the store's own timers, which microtasks never run.
async function eventually(check: () => boolean, ms = 5000) {
  const end = Date.now() + ms;
  while (!check() && Date.now() < end) await new Promise((r) => setTimeout(r, 10));
  expect(check()).toBe(true);
}

describe('transcription chain', () => {
  it('queues a batch in order and runs one transcription at a time', async () => {
    const existing = entry('f0', { status: 'done' });
    s.library.files = [existing];
    fake.on('import_files', () => [existing, entry('f1'), entry('f2'), entry('f3')]);
    s.transcribeSettings.language = 'auto';
    s.transcribeSettings.customVocabulary = '  Lexaro, Orvane ';
    s.transcribeSettings.modelPath = '/m/base.bin';

    const all = s.library.importAndTranscribe(['/a', '/b', '/c']);
    await waitFor(() => jobs.has('f1'));
    expect(s.library.selectedFileId).toBe('f1');
    expect(statuses()).toEqual(['f0:done', 'f1:transcribing', 'f2:queued', 'f3:queued']);
    expect(s.library.progress).toEqual({ fileId: 'f1', percent: 2, stage: 'extracting' });

    // The language chosen while files wait applies to those that start later.
    s.transcribeSettings.language = 'fr';
    jobs.get('f1')!.resolve(entry('f1', { status: 'done' }));
    await waitFor(() => jobs.has('f2'));
    expect(statuses()).toEqual(['f0:done', 'f1:done', 'f2:transcribing', 'f3:queued']);
    jobs.get('f2')!.resolve(entry('f2', { status: 'done' }));
    await waitFor(() => jobs.has('f3'));
    jobs.get('f3')!.resolve(entry('f3', { status: 'done' }));
    await all;

    expect(fake.argsOf('transcribe_file')).toEqual([
      { id: 'f1', language: null, modelPath: '/m/base.bin', initialPrompt: 'Lexaro, Orvane' },
      { id: 'f2', language: 'fr', modelPath: '/m/base.bin', initialPrompt: 'Lexaro, Orvane' },
      { id: 'f3', language: 'fr', modelPath: '/m/base.bin', initialPrompt: 'Lexaro, Orvane' },
    ]);
    expect(s.library.progress).toEqual({ fileId: null, percent: 0, stage: null });
  });

  it('does not queue an id twice while it waits', async () => {
    s.library.files = [entry('f1'), entry('f2')];
    const first = s.library.transcribeInQueue('f1');
    const a = s.library.transcribeInQueue('f2');
    const b = s.library.transcribeInQueue('f2');
    expect(b).toBe(a);
    await waitFor(() => jobs.has('f1'));
    jobs.get('f1')!.resolve(entry('f1', { status: 'done' }));
    await waitFor(() => jobs.has('f2'));
    jobs.get('f2')!.resolve(entry('f2', { status: 'done' }));
    await Promise.all([first, a, b]);
    expect(fake.argsOf('transcribe_file').map((x) => x.id)).toEqual(['f1', 'f2']);
  });

  it('leaves a cancelled re-transcription queued with its old segments and starts the next', async () => {
    const old = [{ startS: 0, endS: 1, text: 'hello', speaker: 'A' }];
    s.library.files = [entry('f1', { status: 'done', segments: old }), entry('f2')];
    await s.library.listenSegments();
    const one = s.library.transcribeInQueue('f1');
    const two = s.library.transcribeInQueue('f2');
    await waitFor(() => jobs.has('f1'));
    fake.emit('transcribe-segment', { fileId: 'f1', startS: 0, endS: 2, text: 'new', speaker: null });
    expect(s.library.files[0].segments).toEqual([{ startS: 0, endS: 2, text: 'new', speaker: null }]);

    fake.on('cancel_job', () => {
      jobs.get('f1')!.reject('transcription cancelled');
      return true;
    });
    await s.library.cancelTranscription('f1');
    await one;
    expect(s.library.files[0]).toMatchObject({ status: 'queued', segments: old, error: null });
    expect(s.toasts.list.map((t) => [t.kind, t.msg])).toEqual([['info', 'Transcription cancelled.']]);
    await waitFor(() => jobs.has('f2'));
    expect(s.library.progress.fileId).toBe('f2');
    jobs.get('f2')!.resolve(entry('f2', { status: 'done' }));
    await two;
  });

  it.each([
    ['a path that names the word', 'Whisper model not found: /home/ann/cancelled/base.bin'],
    ['a longer text', 'transcription cancelled early: decoder gone'],
    ['another case', 'Transcription Cancelled'],
  ])('treats %s as the failure it is, not as a cancel', async (_name, text) => {
    s.library.files = [entry('f1', { status: 'done', segments: [{ startS: 0, endS: 1, text: 'old', speaker: null }] })];
    const job = s.library.transcribeInQueue('f1');
    await waitFor(() => jobs.has('f1'));
    jobs.get('f1')!.reject(text);
    await job;
    expect(s.library.files[0]).toMatchObject({ status: 'error', error: text });
    expect(s.toasts.list.map((t) => [t.kind, t.msg])).toEqual([['error', 'Transcription of "f1.wav" failed.']]);
  });

  it('tells the user when a cancel fails and leaves the job running', async () => {
    s.library.files = [entry('f1')];
    const job = s.library.transcribeInQueue('f1');
    await waitFor(() => jobs.has('f1'));
    fake.on('cancel_job', () => Promise.reject('library locked'));
    await s.library.cancelTranscription('f1');
    expect(s.library.files[0].status).toBe('transcribing');
    expect(s.toasts.list.map((t) => [t.kind, t.msg])).toEqual([
      ['error', 'The transcription could not be cancelled: library locked'],
    ]);
    jobs.get('f1')!.resolve(entry('f1', { status: 'done' }));
    await job;
  });

  it('marks a failed transcription and tells the user by name', async () => {
    s.library.files = [entry('f1', { name: 'Interview <b>.mp3' })];
    const job = s.library.transcribeInQueue('f1');
    await waitFor(() => jobs.has('f1'));
    jobs.get('f1')!.reject('model file not found');
    await job;
    expect(s.library.files[0]).toMatchObject({ status: 'error', error: 'model file not found' });
    expect(s.toasts.list.map((t) => [t.kind, t.msg])).toEqual([
      ['error', 'Transcription of "Interview <b>.mp3" failed.'],
    ]);
  });

  it('names a file deleted while its transcription ran, not its id', async () => {
    s.library.files = [entry('f5', { name: 'talk.wav' })];
    fake.on('delete_file', null);
    const job = s.library.transcribeInQueue('f5');
    await waitFor(() => jobs.has('f5'));
    await s.library.remove('f5');
    jobs.get('f5')!.reject('unknown file id: f5');
    await job;
    expect(s.toasts.list.map((t) => t.msg)).toEqual(['Transcription of "talk.wav" failed.']);
  });

  it('follows a job it did not start until its result is stored, then runs its own', async () => {
    s.library.files = [entry('f1'), entry('f2', { status: 'transcribing' })];
    await s.library.listenProgress();
    await s.library.listenSegments();
    let running = [{ fileId: 'f2', percent: 40, stage: 'transcribing' }];
    let stored = entry('f2', { status: 'transcribing' });
    fake.on('list_jobs', () => running);
    fake.on('list_files', () => [entry('f1'), stored]);
    await s.library.followRunningJobs();
    await waitFor(() => s.library.progress.fileId === 'f2');
    expect(s.library.progress).toEqual({ fileId: 'f2', percent: 40, stage: 'transcribing' });
    fake.emit('transcribe-progress', { fileId: 'f2', percent: 60, stage: 'transcribing' });
    fake.emit('transcribe-segment', { fileId: 'f2', startS: 0, endS: 1, text: 'Hello', speaker: null });
    expect(s.library.progress.percent).toBe(60);
    expect(s.library.files[1].segments.map((x) => x.text)).toEqual(['Hello']);
    // Listed twice over is followed once; the page's own job waits for the followed one.
    await s.library.followRunningJobs();
    const own = s.library.transcribeInQueue('f1');
    running = [];
    // The job has left the list but its result is not stored yet: the page waits for it.
    await new Promise((r) => setTimeout(r, s.FOLLOW_POLL_MS + 150));
    expect(s.library.files[1].status).toBe('transcribing');
    expect(jobs.has('f1')).toBe(false);
    stored = entry('f2', {
      status: 'done',
      segments: [{ startS: 0, endS: 1, text: 'Hello world.', speaker: 'Speaker 1' }],
    });
    await eventually(() => s.library.files[1].status === 'done');
    expect(s.library.files[1].segments.map((x) => x.text)).toEqual(['Hello world.']);
    await eventually(() => jobs.has('f1'));
    expect(s.library.progress.fileId).toBe('f1');
    expect(fake.log.filter((c) => c === 'list_jobs').length).toBeGreaterThanOrEqual(3);
    jobs.get('f1')!.resolve(entry('f1', { status: 'done' }));
    await own;
  });

  it('applies progress and segment events of the running file only', async () => {
    s.library.files = [entry('f1'), entry('f2')];
    await s.library.listenProgress();
    await s.library.listenSegments();
    const job = s.library.transcribeInQueue('f1');
    await waitFor(() => jobs.has('f1'));
    fake.emit('transcribe-progress', { fileId: 'f2', percent: 50, stage: 'transcribing' });
    fake.emit('transcribe-segment', { fileId: 'f2', startS: 0, endS: 1, text: 'x', speaker: null });
    expect(s.library.progress).toEqual({ fileId: 'f1', percent: 2, stage: 'extracting' });
    fake.emit('transcribe-progress', { fileId: 'f1', percent: 52, stage: 'transcribing' });
    fake.emit('transcribe-segment', { fileId: 'f1', startS: 1, endS: 2, text: 'y' });
    expect(s.library.progress).toEqual({ fileId: 'f1', percent: 52, stage: 'transcribing' });
    expect(s.library.files.map((f) => f.segments.length)).toEqual([1, 0]);
    expect(s.library.files[0].segments[0].speaker).toBeNull();
    jobs.get('f1')!.resolve(entry('f1', { status: 'done' }));
    await job;
  });
});

describe('import chain and library actions', () => {
  it('runs imports one at a time, also after a failure, and selects an existing entry', async () => {
    const first = deferred<unknown>();
    let calls = 0;
    fake.on('import_files', () => (++calls === 1 ? first.promise : [entry('f1', { path: '/x.wav', status: 'done' })]));
    const a = s.library.importPaths(['/bad.wav']);
    const b = s.library.importPaths(['/x.wav']);
    await flush();
    expect(fake.argsOf('import_files')).toHaveLength(1);
    first.reject('unsupported format');
    await expect(a).rejects.toBe('unsupported format');
    await expect(b).resolves.toMatchObject([{ id: 'f1' }]);

    // The same file again: nothing new, the user is told, its entry is selected, and done as it
    // is, it is not transcribed again.
    s.library.selectFile(null);
    await expect(s.library.importAndTranscribe(['/x.wav'])).resolves.toEqual([]);
    expect(s.library.selectedFileId).toBe('f1');
    expect(s.toasts.list.map((t) => t.msg)).toEqual(['1 file is already in the library']);
    expect(fake.log).not.toContain('transcribe_file');
  });

  it('clears the selection before deleting and keeps the entry when the delete fails', async () => {
    s.library.files = [entry('f1'), entry('f2')];
    s.library.selectFile('f1');
    s.playback.currentTimeS = 12;
    let selectedAtCall: string | null = 'unset';
    fake.on('delete_file', () => {
      selectedAtCall = s.library.selectedFileId;
      return Promise.reject('file is locked');
    });
    await expect(s.library.remove('f1')).rejects.toBe('file is locked');
    expect(selectedAtCall).toBeNull();
    expect(s.playback.currentTimeS).toBe(0);
    expect(s.library.files.map((f) => f.id)).toEqual(['f1', 'f2']);
    fake.on('delete_file', null);
    await s.library.remove('f2');
    expect(s.library.files.map((f) => f.id)).toEqual(['f1']);
  });

  it('keeps the playback position and duration when the open file is selected again', async () => {
    s.library.files = [entry('f1'), entry('f2')];
    s.library.selectFile('f1');
    s.playback.currentTimeS = 4;
    s.playback.durationS = 9;
    await s.library.openFile('f1');
    expect([s.playback.currentTimeS, s.playback.durationS]).toEqual([4, 9]);
    s.library.selectFile('f2');
    expect([s.playback.currentTimeS, s.playback.durationS]).toEqual([0, 0]);
  });

  it('shows one project-save toast per file and error within a minute', async () => {
    vi.useFakeTimers();
    try {
      await s.library.listenProjectSaveFailed();
      const fail = (fileId: string, error: string) =>
        fake.emit('project-save-failed', { fileId, name: `${fileId}.wav`, error });
      fail('f1', 'disk full');
      fail('f1', 'disk full');
      fail('f1', 'access denied');
      fail('f2', 'disk full');
      expect(s.toasts.list.map((t) => t.msg)).toEqual([
        'Could not save "f1.wav": disk full',
        'Could not save "f1.wav": access denied',
        'Could not save "f2.wav": disk full',
      ]);
      vi.advanceTimersByTime(8000);
      expect(s.toasts.list).toEqual([]);
      vi.advanceTimersByTime(52_000);
      fail('f1', 'disk full');
      expect(s.toasts.list).toHaveLength(1);
    } finally {
      vi.useRealTimers();
    }
  });

  it('replaces the failure toasts of files saved later by one that says so', async () => {
    await s.library.listenProjectSaveFailed();
    await s.library.listenProjectSaved();
    const fail = (fileId: string) =>
      fake.emit('project-save-failed', { fileId, name: `${fileId}.wav`, error: 'No space left on device' });
    fail('f1');
    fail('f2');
    fail('f3');
    fake.emit('project-saved', {
      files: [
        { fileId: 'f1', name: 'f1.wav' },
        { fileId: 'f2', name: 'f2.wav' },
      ],
    });
    expect(s.toasts.list.map((t) => [t.msg, t.kind])).toEqual([
      ['Could not save "f3.wav": No space left on device', 'error'],
      ['2 transcripts are saved now', 'success'],
    ]);
    fake.emit('project-saved', { files: [{ fileId: 'f3', name: 'f3.wav' }] });
    expect(s.toasts.list.map((t) => t.msg)).toEqual(['2 transcripts are saved now', '"f3.wav" is saved now']);
    // Saved, a file that fails again is told at once, within the minute of its first failure.
    fail('f1');
    expect(s.toasts.list.map((t) => t.msg)).toContain('Could not save "f1.wav": No space left on device');
  });

  it('tells of unreadable project files and a damaged journal in the interface language', async () => {
    const answers = [
      { count: 3, journal: { keptAs: '.journal.bad', records: 8, restored: 5 } },
      { count: 1, journal: null },
      { count: 0, journal: { keptAs: '.journal.bad.2', records: 0, restored: 0 } },
      { count: 0, journal: null },
      null,
    ];
    fake.on('load_failures', () => answers.shift());
    await s.library.reportLoadFailures();
    s.i18n.setLocale('de');
    await s.library.reportLoadFailures();
    s.i18n.setLocale('en');
    for (let i = 0; i < 3; ++i) await s.library.reportLoadFailures();
    expect(s.toasts.list.map((t) => [t.msg, t.kind])).toEqual([
      ['3 transcripts could not be read', 'error'],
      ['The edit journal was damaged: 5 of its 8 records were restored; it is kept as .journal.bad', 'error'],
      ['1 Transkript konnte nicht gelesen werden', 'error'],
      ['The edit journal could not be read; it is kept as .journal.bad.2', 'error'],
    ]);
  });
});
