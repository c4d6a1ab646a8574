import { beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeBackend, loadStores, SLOW_HOOK_MS, warmUp, type Stores } from '../../test-util';

let fake: FakeBackend;
let s: Stores;

beforeAll(() => warmUp(), SLOW_HOOK_MS);

beforeEach(async () => {
  fake = new FakeBackend();
  s = await loadStores(fake);
  vi.spyOn(console, 'warn').mockImplementation(() => {});
}, SLOW_HOOK_MS);

describe('project saves and load failures', () => {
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
