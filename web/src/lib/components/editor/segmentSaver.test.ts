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

  describe('a failed save', () => {
    // A sender that fails while `down` holds, and records what reached it.
    function flakySender() {
      const state = { down: true, reached: [] as string[], tried: [] as string[] };
      const send = async (_fileId: string, index: number, text: string) => {
        state.tried.push(`${index}:${text}`);
        if (state.down) throw new Error('server unreachable');
        state.reached.push(`${index}:${text}`);
      };
      return { state, send };
    }

    it('stays unsaved and marked, and is sent again on retry with the newest text of each segment, in order', async () => {
      vi.spyOn(console, 'warn').mockImplementation(() => {});
      const { state, send } = flakySender();
      const marks: string[] = [];
      const waits: boolean[] = [];
      const flaky = createSegmentSaver(
        send,
        (f, i, e) => failures.push([f, i, e]),
        500,
        (w) => waits.push(w),
        {
          kept: (_f, i, kept) => marks.push(`${i}:${kept}`),
        },
      );
      flaky.leave('f1', 0, 'one');
      flaky.leave('f1', 1, 'two');
      await vi.runAllTimersAsync();
      expect(failures.map(([, i]) => i)).toEqual([0, 1]);
      expect(marks).toEqual(['0:true', '1:true']);
      expect(flaky.failedCount).toBe(2);
      expect(waits).toEqual([true]);
      // Retried while still down: kept, told no second time.
      flaky.retry();
      await vi.runAllTimersAsync();
      expect(failures).toHaveLength(2);
      expect(flaky.failedCount).toBe(2);
      // Typed on in segment 0 while down: that newer text is the one kept.
      flaky.leave('f1', 0, 'one more');
      await vi.runAllTimersAsync();
      expect(marks).toEqual(['0:true', '1:true']);
      state.down = false;
      state.tried = [];
      flaky.retry();
      await vi.runAllTimersAsync();
      expect(state.reached).toEqual(['0:one more', '1:two']);
      expect(state.tried).toEqual(['0:one more', '1:two']);
      expect(marks).toEqual(['0:true', '1:true', '0:false', '1:false']);
      expect(flaky.failedCount).toBe(0);
      expect(waits).toEqual([true, false]);
      await vi.runAllTimersAsync();
      expect(state.reached).toHaveLength(2);
    });

    it('is sent again after the next answered save, after its timer, and by settle; a refusal is not kept', async () => {
      vi.spyOn(console, 'warn').mockImplementation(() => {});
      const { state, send } = flakySender();
      const onSuccess = createSegmentSaver(send, () => {});
      onSuccess.leave('f1', 0, 'lost?');
      await vi.runAllTimersAsync();
      state.down = false;
      onSuccess.leave('f1', 3, 'next edit');
      await vi.runAllTimersAsync();
      expect(state.reached).toEqual(['3:next edit', '0:lost?']);
      expect(onSuccess.failedCount).toBe(0);

      state.down = true;
      state.reached = [];
      const timed = createSegmentSaver(
        send,
        () => {},
        500,
        () => {},
        { retryMs: 5000 },
      );
      timed.leave('f1', 0, 'window');
      await vi.advanceTimersByTimeAsync(4999);
      state.down = false;
      expect(state.reached).toEqual([]);
      await vi.advanceTimersByTimeAsync(1);
      expect(state.reached).toEqual(['0:window']);

      // A saver stopped as its editor goes sends nothing on its timer, before or after the failure.
      for (const stopFirst of [true, false]) {
        state.down = true;
        state.reached = [];
        const gone = createSegmentSaver(
          send,
          () => {},
          500,
          () => {},
          { retryMs: 5000 },
        );
        gone.leave('f1', 0, 'gone editor');
        if (stopFirst) gone.stop();
        await vi.advanceTimersByTimeAsync(1);
        if (!stopFirst) gone.stop();
        state.down = false;
        await vi.advanceTimersByTimeAsync(20_000);
        expect(state.reached).toEqual([]);
      }

      state.down = true;
      state.reached = [];
      const settling = createSegmentSaver(send, () => {});
      settling.leave('f1', 0, 'at exit');
      await vi.runAllTimersAsync();
      state.down = false;
      await settling.settle();
      expect(state.reached).toEqual(['0:at exit']);

      state.down = true;
      const refused = createSegmentSaver(
        send,
        (f, i, e) => failures.push([f, i, e]),
        500,
        () => {},
        {
          retryable: () => false,
        },
      );
      refused.leave('gone', 0, 'removed entry');
      await vi.runAllTimersAsync();
      expect(failures).toHaveLength(1);
      expect(refused.failedCount).toBe(0);
    });

    it('a newer text waiting behind the failed one is what is kept', async () => {
      vi.spyOn(console, 'warn').mockImplementation(() => {});
      let answer: (ok: boolean) => void = () => {};
      const reached: string[] = [];
      const saver2 = createSegmentSaver(
        (_f, _i, text) =>
          new Promise<void>((ok, fail) => {
            answer = (good) => (good ? (reached.push(text), ok()) : fail(new Error('HTTP 502')));
          }),
        () => {},
      );
      saver2.leave('f1', 0, 'older');
      saver2.leave('f1', 0, 'newer');
      answer(false);
      await vi.advanceTimersByTimeAsync(0);
      // The newer text goes after the failed one's answer; it fails too.
      answer(false);
      await vi.advanceTimersByTimeAsync(0);
      expect(saver2.failedCount).toBe(1);
      saver2.retry();
      answer(true);
      await vi.advanceTimersByTimeAsync(0);
      expect(reached).toEqual(['newer']);
      expect(saver2.failedCount).toBe(0);
    });

    it('is sent by the lasting sender when the page goes away', async () => {
      vi.spyOn(console, 'warn').mockImplementation(() => {});
      const lasting: string[] = [];
      const downSaver = createSegmentSaver(
        () => Promise.reject(new Error('down')),
        () => {},
      );
      downSaver.leave('f1', 4, 'before reload');
      await vi.runAllTimersAsync();
      downSaver.flush(async (_f, i, text) => {
        lasting.push(`${i}:${text}`);
      });
      expect(lasting).toEqual(['4:before reload']);
    });
  });
});
