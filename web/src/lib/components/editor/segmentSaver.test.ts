import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createSegmentSaver } from './segmentSaver';

let sent: [string, number, string][];
let failures: [string, number, unknown][];
let saver: ReturnType<typeof createSegmentSaver>;

beforeEach(() => {
  vi.useFakeTimers();
  sent = [];
  failures = [];
  saver = createSegmentSaver(
    async (fileId, index, text) => {
      sent.push([fileId, index, text]);
    },
    (fileId, index, e) => failures.push([fileId, index, e]),
  );
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('segment saves', () => {
  it('sends one save 500 ms after the last keystroke of a segment', () => {
    for (const text of ['H', 'He', 'Hel', 'Hello']) {
      saver.edit('f1', 0, text);
      vi.advanceTimersByTime(300);
    }
    expect(sent).toEqual([]);
    vi.advanceTimersByTime(199);
    expect(sent).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(sent).toEqual([['f1', 0, 'Hello']]);
    vi.advanceTimersByTime(5000);
    expect(sent).toHaveLength(1);
  });

  it('keeps one timer per segment and per file', () => {
    saver.edit('f1', 0, 'a');
    saver.edit('f1', 1, 'b');
    saver.edit('f2', 0, 'c');
    vi.advanceTimersByTime(500);
    expect(sent).toEqual([
      ['f1', 0, 'a'],
      ['f1', 1, 'b'],
      ['f2', 0, 'c'],
    ]);
  });

  it('saves at once on leaving a box, changed or not, and drops the pending timer', () => {
    saver.edit('f1', 2, 'draft');
    saver.leave('f1', 2, 'final');
    saver.leave('f1', 3, 'unchanged');
    expect(sent).toEqual([
      ['f1', 2, 'final'],
      ['f1', 3, 'unchanged'],
    ]);
    vi.advanceTimersByTime(1000);
    expect(sent).toHaveLength(2);
  });

  it('flushes pending saves with the file id of their edit', () => {
    saver.edit('f1', 0, 'kept');
    saver.flush();
    expect(sent).toEqual([['f1', 0, 'kept']]);
    vi.advanceTimersByTime(1000);
    expect(sent).toHaveLength(1);
  });

  it('hands every failed save, timed, left or flushed, to its handler', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    const failing = createSegmentSaver(
      (_fileId, index) => Promise.reject(`disk full ${index}`),
      (fileId, index, e) => failures.push([fileId, index, e]),
    );
    failing.edit('f1', 0, 'timed');
    failing.leave('f1', 1, 'left');
    failing.edit('f2', 2, 'flushed');
    failing.flush();
    await vi.runAllTimersAsync();
    expect(failures).toEqual([
      ['f1', 1, 'disk full 1'],
      ['f1', 0, 'disk full 0'],
      ['f2', 2, 'disk full 2'],
    ]);
  });

  // A sender whose answers the test gives, one by one.
  function heldSender() {
    const calls: { text: string; via: string; answer: () => void }[] = [];
    const sender =
      (via: string) =>
      (_fileId: string, _index: number, text: string): Promise<unknown> =>
        new Promise<void>((answer) => calls.push({ text, via, answer }));
    return { calls, sender };
  }

  it("sends a segment's newer text only once the save before it is answered, and only the newest", async () => {
    const { calls, sender } = heldSender();
    const held = createSegmentSaver(sender('plain'), () => {});
    held.edit('f1', 0, 'typed x');
    vi.advanceTimersByTime(500);
    // Undone and left at once, then typed on: the older save is still unanswered.
    held.leave('f1', 0, 'typed');
    held.edit('f1', 0, 'typed y');
    held.leave('f1', 0, 'typed z');
    held.leave('f1', 1, 'other segment');
    expect(calls.map((c) => c.text)).toEqual(['typed x', 'other segment']);
    calls[0].answer();
    await vi.runAllTimersAsync();
    expect(calls.map((c) => c.text)).toEqual(['typed x', 'other segment', 'typed z']);
    calls[2].answer();
    await vi.runAllTimersAsync();
    expect(calls).toHaveLength(3);
  });

  it('sends the newest text of each segment at once when the page goes away, whatever waits', () => {
    const { calls, sender } = heldSender();
    const held = createSegmentSaver(sender('plain'), () => {});
    held.leave('f1', 0, 'unanswered');
    held.leave('f1', 0, 'waiting behind it');
    held.leave('f1', 1, 'unanswered alone');
    held.edit('f1', 2, 'in its pause');
    held.flush(sender('lasting'));
    expect(calls.filter((c) => c.via === 'lasting').map((c) => c.text)).toEqual([
      'in its pause',
      'waiting behind it',
      'unanswered alone',
    ]);
  });

  it('settles once every pending and waiting save is answered, failed ones included', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    const { calls, sender } = heldSender();
    const held = createSegmentSaver(sender('plain'), (_f, _i, e) => failures.push(['f1', 0, e]));
    held.leave('f1', 0, 'first');
    held.edit('f1', 0, 'second');
    held.edit('f1', 3, 'elsewhere');
    let settled = false;
    void held.settle().then(() => (settled = true));
    expect(calls.map((c) => c.text)).toEqual(['first', 'elsewhere']);
    calls[1].answer();
    calls[0].answer();
    await vi.runAllTimersAsync();
    expect(calls.map((c) => c.text)).toEqual(['first', 'elsewhere', 'second']);
    expect(settled).toBe(false);
    const failing = createSegmentSaver(
      () => Promise.reject('disk full'),
      (fileId, index, e) => failures.push([fileId, index, e]),
    );
    failing.edit('f2', 0, 'lost');
    await failing.settle();
    expect(failures).toEqual([['f2', 0, 'disk full']]);
    calls[2].answer();
    await vi.runAllTimersAsync();
    expect(settled).toBe(true);
  });
});
