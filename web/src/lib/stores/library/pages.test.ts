import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import type { FileEntry } from '../../backend';
import {
  deferred,
  entry,
  FakeBackend,
  loadLayout,
  SLOW_HOOK_MS,
  stubServiceInvoke,
  until,
  warmUp,
  type Layout,
} from '../../test-util';

// lexaro-server: a speaker, summary or rename edit refused as stale asks the same question as a
// segment's text edit; keeping theirs shows the server's entry, overwriting sends it again
// without a revision.

let fake: FakeBackend;
let l: Layout;
let server: FileEntry;

beforeAll(() => warmUp(), SLOW_HOOK_MS);

beforeEach(async () => {
  fake = new FakeBackend();
  l = await loadLayout({ service: true });
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  stubServiceInvoke(fake);
  // Another page's rename, speaker and summary are on the server; this page still shows the old.
  server = entry('f3', {
    name: 'theirs.wav',
    status: 'done',
    summary: 'Their summary',
    segments: [{ startS: 0, endS: 1, text: 'Hello', speaker: 'Ann' }],
  });
  fake.on('list_files', () => [server]);
  l.stores.library.files = [
    entry('f3', { status: 'done', segments: [{ startS: 0, endS: 1, text: 'Hello', speaker: null }] }),
  ];
  // A revision older than the other page's edit.
  l.stores.library.applyLibraryEvent({ seq: 5, entry: l.stores.library.files[0], origin: 'other' });
});

afterEach(() => vi.unstubAllGlobals());

type Edit = {
  cmd: string;
  run: (s: Layout['stores']) => Promise<void>;
  mine: (e: FileEntry) => FileEntry;
  shown: (e: FileEntry) => unknown;
};

const edits: [string, Edit][] = [
  [
    'speaker',
    {
      cmd: 'set_segment_speaker',
      run: (s) => s.library.setSpeaker('f3', 0, 'Bob'),
      mine: (e) => ({ ...e, segments: e.segments.map((g) => ({ ...g, speaker: 'Bob' })) }),
      shown: (e) => e.segments[0].speaker,
    },
  ],
  [
    'summary',
    {
      cmd: 'set_file_summary',
      run: (s) => s.library.setSummary('f3', 'My summary'),
      mine: (e) => ({ ...e, summary: 'My summary' }),
      shown: (e) => e.summary,
    },
  ],
  [
    'rename',
    {
      cmd: 'rename_file',
      run: (s) => s.library.rename('f3', 'mine.wav'),
      mine: (e) => ({ ...e, name: 'mine.wav' }),
      shown: (e) => e.name,
    },
  ],
];

describe('a stale speaker, summary or rename edit (lexaro-server)', () => {
  it.each(edits)('%s: asks, keeps theirs or overwrites with mine', async (_name, edit) => {
    const { library, confirmations, toasts } = l.stores;
    fake.on(edit.cmd, (args: Record<string, unknown>) => {
      if (args.revision !== undefined) throw 'changed in another window: f3';
      server = edit.mine(server);
      return server;
    });
    const shown = () => edit.shown(library.files[0]);

    // Keep theirs: the server's entry is shown, nothing is sent again.
    await edit.run(l.stores);
    expect(toasts.list).toEqual([]);
    expect(confirmations.current?.message).toBe(
      'This transcript was changed in another window: "f3.wav". Keep the other window\'s text, or overwrite it with yours?',
    );
    expect(confirmations.current?.confirmLabel).toBe('Overwrite with mine');
    expect(confirmations.current?.cancelLabel).toBe('Keep theirs');
    confirmations.answer(false);
    await until(() => expect(shown()).toBe(edit.shown(server)));
    expect(library.conflict).toBeNull();
    expect(fake.argsOf(edit.cmd)).toHaveLength(1);

    // Overwrite with mine: sent again without a revision, and the answer shown.
    await edit.run(l.stores);
    expect(confirmations.current?.confirmLabel).toBe('Overwrite with mine');
    confirmations.answer(true);
    await until(() => expect(shown()).toBe(edit.shown(edit.mine(server))));
    const sent = fake.argsOf(edit.cmd);
    expect(sent).toHaveLength(3);
    expect(sent[1].revision).toBe(5);
    expect(sent[2].revision).toBeUndefined();
    expect(sent[2].origin).toBe(sent[1].origin);
    expect(toasts.list).toEqual([]);
  });

  it('a stale delete asks: keeping theirs keeps the entry, deleting sends it again without a revision', async () => {
    const { library, confirmations } = l.stores;
    fake.on('delete_file', (args: Record<string, unknown>) => {
      if (args.revision !== undefined) throw 'changed in another window: f3';
      return null;
    });

    const kept = library.remove('f3');
    await until(() => expect(confirmations.current).not.toBeNull());
    expect(confirmations.current?.message).toBe(
      'This transcript was changed in another window: "f3.wav". Delete it all the same?',
    );
    expect(confirmations.current?.confirmLabel).toBe('Delete all the same');
    confirmations.answer(false);
    await kept;
    expect(library.files[0]?.name).toBe('theirs.wav');
    expect(fake.argsOf('delete_file')).toHaveLength(1);

    const removing = library.remove('f3');
    await until(() => expect(confirmations.current?.confirmLabel).toBe('Delete all the same'));
    confirmations.answer(true);
    await removing;
    expect(library.files).toEqual([]);
    const sent = fake.argsOf('delete_file');
    expect(sent.map((a) => a.revision)).toEqual([5, 5, undefined]);
    expect(sent[2].origin).toBe(sent[1].origin);
  });

  it('edits on the kept change once a segment conflict kept theirs', async () => {
    const { library, confirmations } = l.stores;
    library.setSegmentText('f3', 0, 'Mine');
    const theirs = entry('f3', { status: 'done', segments: [{ startS: 0, endS: 1, text: 'Theirs', speaker: null }] });
    server = theirs;
    library.applyLibraryEvent({ seq: 9, entry: theirs, origin: 'other' });
    expect(confirmations.current?.cancelLabel).toBe('Keep theirs');
    confirmations.answer(false);
    await until(() => expect(library.files[0].segments[0].text).toBe('Theirs'));
    fake.on('rename_file', (args: Record<string, unknown>) => {
      if ((args.revision as number) < 9) throw 'changed in another window: f3';
      return (server = { ...server, name: 'mine.wav' });
    });
    await library.rename('f3', 'mine.wav');
    expect(fake.argsOf('rename_file').map((a) => a.revision)).toEqual([9]);
    expect(library.files[0].name).toBe('mine.wav');
    expect(confirmations.current).toBeNull();
  });

  it('shows any other failure as before', async () => {
    fake.on('rename_file', () => {
      throw 'unknown file id: f3';
    });
    await expect(l.stores.library.rename('f3', 'mine.wav')).rejects.toThrow('unknown file id: f3');
    expect(l.stores.confirmations.current).toBeNull();
  });
});

describe('library events (lexaro-server)', () => {
  const seg = (text: string) => ({ startS: 0, endS: 1, text, speaker: null });

  it("puts another page's new entries in the back end's order and drops a removed one everywhere", () => {
    const { library } = l.stores;
    for (const [seq, id] of [
      [6, 'f10'],
      [7, 'f9'],
      [8, 'f1'],
    ] as const)
      library.applyLibraryEvent({ seq, entry: entry(id), origin: 'other' });
    expect(library.files.map((e) => e.id)).toEqual(['f1', 'f3', 'f9', 'f10']);

    library.selectFile('f9');
    library.queue.applyQueue({
      running: null,
      waiting: ['f9', 'f10'],
      ended: { fileId: 'f9', error: 'model missing' },
    });
    expect(library.failureOf('f9')).toBe('model missing');
    library.applyLibraryEvent({ seq: 9, removedId: 'f9', origin: 'other' });
    expect(library.files.map((e) => e.id)).toEqual(['f1', 'f3', 'f10']);
    expect(library.selectedFileId).toBeNull();
    expect(library.serverWaiting).toEqual(['f10']);
    expect(library.failureOf('f9')).toBeNull();
    // Its name stays for texts about edits of it that fail later.
    expect(library.nameOf('f9')).toBe('f9.wav');
  });

  it("ignores an event no newer than the entry's last and only notes this page's own change", async () => {
    const { library, PAGE_ID } = l.stores;
    library.applyLibraryEvent({ seq: 5, entry: entry('f3', { name: 'older.wav' }), origin: 'other' });
    library.applyLibraryEvent({ seq: 6, entry: entry('f3', { name: 'own.wav' }), origin: PAGE_ID });
    expect(library.files[0].name).toBe('f3.wav');
    // The next edit is made on the revision of this page's own change.
    fake.on('rename_file', () => (server = { ...server, name: 'mine.wav' }));
    await library.rename('f3', 'mine.wav');
    expect(fake.argsOf('rename_file').map((a) => a.revision)).toEqual([6]);
  });

  it('keeps the segments of the job shown here while it runs, in events and listings, until the queue ends it', async () => {
    const { library } = l.stores;
    library.progress.fileId = 'f3';
    library.progress.percent = 40;
    library.files = [{ ...library.files[0], status: 'transcribing', segments: [seg('So far')] }];
    const running = entry('f3', { status: 'transcribing', segments: [] });
    library.applyLibraryEvent({ seq: 6, entry: running, origin: 'other' });
    expect(library.files[0].segments.map((x) => x.text)).toEqual(['So far']);

    fake.on('list_files', () => [running]);
    fake.on('list_saved_recordings', []);
    fake.on('list_jobs', [{ fileId: 'f3', percent: 50, stage: 'transcribing' }]);
    await library.refresh();
    expect(library.files[0].segments.map((x) => x.text)).toEqual(['So far']);
    expect(library.progress).toEqual({ fileId: 'f3', percent: 50, stage: 'transcribing' });

    library.applyLibraryEvent({
      seq: 7,
      entry: entry('f3', { status: 'done', segments: [seg('Done.')] }),
      origin: 'other',
    });
    expect(library.files[0].segments.map((x) => x.text)).toEqual(['Done.']);
    // The server's queue still names it running: its next word ends it here.
    expect(library.progress.fileId).toBe('f3');
    library.queue.applyQueue({ running: null, waiting: [] });
    expect(library.progress).toEqual({ fileId: null, percent: 0, stage: null });
  });
});

describe("the server's word on entries (lexaro-server)", () => {
  const texts = () => l.stores.library.files.map((e) => `${e.id}:${e.name}:${e.status}`);

  beforeEach(() => {
    fake.on('list_saved_recordings', []);
    fake.on('list_jobs', []);
  });

  it("sends a listing's revision with the first edit, and no older listing replaces what the page knows", async () => {
    const { library } = l.stores;
    fake.on('list_files', () => [
      { ...server, revision: 9 },
      entry('f4', { name: 'new.wav', status: 'done', revision: 11 }),
    ]);
    await library.refresh();
    fake.on('rename_file', ({ id }) => ({ ...entry(id as string), name: 'mine.wav', revision: 12 }));
    await library.rename('f4', 'mine.wav');
    await library.setSummary('f3', 'Mine');
    expect(fake.argsOf('rename_file').map((a) => a.revision)).toEqual([11]);
    expect(fake.argsOf('set_file_summary').map((a) => a.revision)).toEqual([9]);

    // Events newer than a listing still on its way: f3 renamed, f4 removed, f5 added.
    library.applyLibraryEvent({ seq: 13, entry: entry('f3', { name: 'later.wav', revision: 13 }), origin: 'other' });
    library.applyLibraryEvent({ seq: 14, removedId: 'f4', origin: 'other' });
    library.applyLibraryEvent({ seq: 15, entry: entry('f5', { revision: 15 }), origin: 'other' });
    fake.on('list_files', () => [{ ...server, revision: 9 }, entry('f4', { name: 'mine.wav', revision: 12 })]);
    await library.refresh();
    expect(texts()).toEqual(['f3:later.wav:queued', 'f5:f5.wav:queued']);
    // An answer older than the entry's last event changes nothing either.
    fake.on('rename_file', () => ({ ...server, name: 'slow.wav', revision: 10 }));
    await library.rename('f3', 'slow.wav');
    expect(texts()[0]).toBe('f3:later.wav:queued');
  });

  it.each([
    ['done', null],
    ['error', 'unsupported container or codec'],
  ] as const)('keeps %s when the answer of queue_transcriptions comes after the run ended', async (status, error) => {
    const { library } = l.stores;
    library.files = [entry('f3', { revision: 5 })];
    const answer = deferred();
    fake.on('queue_transcriptions', () => answer.promise);
    const queued = library.queue.transcribeAll(['f3']);
    library.queue.applyQueue({ running: null, waiting: ['f3'] });
    library.queue.applyQueue({ running: 'f3', waiting: [] });
    library.applyLibraryEvent({ seq: 6, entry: entry('f3', { status: 'transcribing', revision: 6 }), origin: 'other' });
    library.applyLibraryEvent({ seq: 7, entry: entry('f3', { status, error, revision: 7 }), origin: 'other' });
    library.queue.applyQueue({ running: null, waiting: [], ended: { fileId: 'f3', error } });
    answer.resolve(null);
    await queued;
    expect(texts()).toEqual([`f3:f3.wav:${status}`]);
    expect(library.serverWaiting).toEqual([]);
    expect(library.progress.fileId).toBeNull();
    expect(library.failureOf('f3')).toBe(error);
    // A later call for another entry forgets no reason either.
    fake.on('queue_transcriptions', null);
    await library.queue.transcribeAll(['f3']);
    expect(library.failureOf('f3')).toBe(error);
  });

  it('marks a cancelled waiting entry as such, with the status the server keeps for it', async () => {
    const { library } = l.stores;
    library.files = [entry('f3', { status: 'done', revision: 5 }), entry('f4', { revision: 5 })];
    library.queue.applyQueue({ running: 'f3', waiting: ['f4'] });
    fake.on('cancel_job', null);
    await library.cancelTranscription('f4');
    expect(texts()).toEqual(['f3:f3.wav:transcribing', 'f4:f4.wav:queued']);
    expect([library.queue.wasCancelled('f4'), library.queue.isWaiting('f4')]).toEqual([true, false]);
    // Queued again, it waits like the others.
    library.queue.applyQueue({ running: 'f3', waiting: ['f4'] });
    expect(library.queue.wasCancelled('f4')).toBe(false);
  });

  it("shows the restarted run after a server restart, not the lost run's progress and segments", async () => {
    const { library } = l.stores;
    const old = [{ startS: 0, endS: 1, text: 'Lost run', speaker: null }];
    library.files = [entry('f3', { status: 'transcribing', segments: old, revision: 5 })];
    library.queue.applyQueue({ running: 'f3', waiting: [] });
    library.progress.percent = 21;
    expect(library.progress.fileId).toBe('f3');
    // The server came back and runs the entry again from its start.
    fake.on('list_files', () => [entry('f3', { status: 'transcribing', revision: 5 })]);
    fake.on('list_jobs', [{ fileId: 'f3', percent: 2, stage: 'extracting', segments: [] }]);
    await library.refresh();
    expect(library.progress).toEqual({ fileId: 'f3', percent: 2, stage: 'extracting' });
    expect(library.files[0].segments).toEqual([]);
  });
});
