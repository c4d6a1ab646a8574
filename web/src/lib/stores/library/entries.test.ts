import { beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { deferred, entry, FakeBackend, flush, loadStores, SLOW_HOOK_MS, warmUp, type Stores } from '../../test-util';

let fake: FakeBackend;
let s: Stores;

beforeAll(() => warmUp(), SLOW_HOOK_MS);

beforeEach(async () => {
  fake = new FakeBackend();
  s = await loadStores(fake);
  vi.spyOn(console, 'warn').mockImplementation(() => {});
}, SLOW_HOOK_MS);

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
});
