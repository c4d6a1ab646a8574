import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import type { TranscribeQueueEvent } from '../../backend';
import {
  deferred,
  entry,
  FakeBackend,
  loadLayout,
  SLOW_HOOK_MS,
  stubServiceInvoke,
  warmUp,
  type Layout,
} from '../../test-util';

// lexaro-server: the shared queue's events carry what changed in the waiting line; the page keeps
// the line from them, and a listing of the jobs that was answered before some of them does not
// bring back what they changed.

let fake: FakeBackend;
let l: Layout;

beforeAll(() => warmUp(), SLOW_HOOK_MS);

beforeEach(async () => {
  fake = new FakeBackend();
  l = await loadLayout({ service: true });
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  stubServiceInvoke(fake);
  const files = ['f1', 'f2', 'f3', 'f4', 'f5'].map((id) => entry(id));
  fake.on('list_files', () => files);
  fake.on('list_saved_recordings', []);
  l.stores.library.files = files;
});

afterEach(() => vi.unstubAllGlobals());

const line = () => {
  const q = l.stores.library.queue;
  return {
    running: q.serverRunning,
    waiting: q.serverWaiting,
    cancelled: ['f1', 'f2', 'f3', 'f4', 'f5'].filter((id) => q.wasCancelled(id)),
  };
};

describe("the server's queue from its changes (lexaro-server)", () => {
  it('keeps the waiting line, the running entry and the cancelled ones from each change', () => {
    const steps: [string, TranscribeQueueEvent, ReturnType<typeof line>][] = [
      [
        'the whole line at load',
        { running: null, waiting: ['f1', 'f2'] },
        { running: null, waiting: ['f1', 'f2'], cancelled: [] },
      ],
      ['the first starts', { running: 'f1' }, { running: 'f1', waiting: ['f2'], cancelled: [] }],
      [
        'two appended',
        { running: 'f1', added: ['f3', 'f4'] },
        { running: 'f1', waiting: ['f2', 'f3', 'f4'], cancelled: [] },
      ],
      [
        'an id already waiting is not added twice',
        { running: 'f1', added: ['f2'] },
        { running: 'f1', waiting: ['f2', 'f3', 'f4'], cancelled: [] },
      ],
      [
        'one taken out',
        { running: 'f1', removed: ['f3'] },
        { running: 'f1', waiting: ['f2', 'f4'], cancelled: ['f3'] },
      ],
      [
        'the run ends and the next starts',
        { running: 'f2', ended: { fileId: 'f1', error: null } },
        { running: 'f2', waiting: ['f4'], cancelled: ['f3'] },
      ],
      [
        'queued again, it waits like the others',
        { running: 'f2', added: ['f3', 'f5'] },
        { running: 'f2', waiting: ['f4', 'f3', 'f5'], cancelled: [] },
      ],
      [
        'the last run ends with the line empty',
        { running: null, removed: ['f4', 'f3', 'f5'], ended: { fileId: 'f2', error: 'model missing' } },
        { running: null, waiting: [], cancelled: ['f3', 'f4', 'f5'] },
      ],
      [
        'added to an idle queue, the first runs at once',
        { running: 'f1', added: ['f1', 'f2'] },
        { running: 'f1', waiting: ['f2'], cancelled: ['f3', 'f4', 'f5'] },
      ],
    ];
    const { library } = l.stores;
    for (const [name, event, expected] of steps) {
      library.queue.applyQueue(event);
      expect(line(), name).toEqual(expected);
      expect(library.queue.isWaiting('f2'), name).toBe(expected.waiting.includes('f2'));
    }
    expect(library.failureOf('f2')).toBe('model missing');
    expect(library.progress.fileId).toBe('f1');
    expect(library.files.find((e) => e.id === 'f1')?.status).toBe('transcribing');
  });

  it.each([
    [
      'a listing older than the changes heard meanwhile',
      // Answered before f2 was taken out, f5 appended and f3 started.
      { running: 'f1', waiting: ['f2', 'f3', 'f4'] },
      [
        { running: 'f1', removed: ['f2'] },
        { running: 'f1', added: ['f5'] },
        { running: 'f3', ended: { fileId: 'f1', error: null } },
      ],
      { running: 'f3', waiting: ['f4', 'f5'] },
    ],
    [
      'a listing newer than them',
      // Answered after all of them: they change nothing again.
      { running: 'f3', waiting: ['f4', 'f5'] },
      [
        { running: 'f1', added: ['f2', 'f3', 'f4', 'f5'] },
        { running: 'f1', removed: ['f2'] },
        { running: 'f3', ended: { fileId: 'f1', error: null } },
      ],
      { running: 'f3', waiting: ['f4', 'f5'] },
    ],
  ] as const)('%s leaves the line as the newest change made it', async (_name, listed, heard, expected) => {
    const { library } = l.stores;
    const answer = deferred<unknown>();
    fake.on('list_jobs', () => answer.promise);
    const refreshed = library.refresh();
    await vi.waitFor(() => expect(fake.log).toContain('list_jobs'));
    for (const q of heard) library.queue.applyQueue(q as TranscribeQueueEvent);
    answer.resolve([
      { fileId: listed.running, percent: 40, stage: 'transcribing' },
      ...listed.waiting.map((fileId) => ({ fileId, percent: 0, stage: null, queued: true })),
    ]);
    await refreshed;
    expect({ running: library.queue.serverRunning, waiting: library.serverWaiting }).toEqual(expected);
    // Later changes go on from there.
    library.queue.applyQueue({ running: 'f4', ended: { fileId: 'f3', error: null } });
    expect(library.serverWaiting).toEqual(['f5']);
  });
});
