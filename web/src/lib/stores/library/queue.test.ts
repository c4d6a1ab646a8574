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
} from '../../test-util';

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
