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
});
