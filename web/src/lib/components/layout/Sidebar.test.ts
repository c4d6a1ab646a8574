import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import type { DragDropEvent } from '../../backend';
import { entry, FakeBackend, flush, loadLayout, stubAnimations, until, type Layout } from '../../test-util';

let l: Layout;

beforeAll(async () => {
  stubAnimations();
  await import('../../../App.svelte');
}, 60_000);

afterEach(() => {
  l.cleanup();
  vi.restoreAllMocks();
});

describe('sidebar', () => {
  it('gives the file list up to the meters while a take runs and brings it back with the new take selected', async () => {
    const drops = new Set<(event: DragDropEvent) => void>();
    const fake = new FakeBackend()
      .on('load_settings', {})
      .on('default_model_path', null)
      .on('list_files', [entry('f1', { status: 'done' })])
      .on('list_saved_recordings', [])
      .on('app_version', '35.10.2')
      .on('check_update', { available: false, current: '35.10.2', latest: '35.10.2', url: '', sha256: '' });
    fake.bridge.onDragDrop = async (handler) => {
      drops.add(handler);
      return () => drops.delete(handler);
    };
    // The meters draw on canvases, which jsdom lacks.
    vi.spyOn(HTMLCanvasElement.prototype, 'getContext').mockReturnValue(null);
    l = await loadLayout({ fake });
    const App = (await import('../../../App.svelte')).default;
    const page = l.render(App);
    await until(() => expect(l.stores.startup.ready).toBe(true));
    l.flushSync();
    const sidebar = () => page.querySelector<HTMLElement>('[data-testid="sidebar"]')!;
    await until(() => expect(drops.size).toBe(1));
    expect(sidebar().querySelector('.file-list')).not.toBeNull();

    page.querySelector<HTMLButtonElement>('.record-button')!.click();
    await until(() => expect(l.stores.recorder.isRecording).toBe(true));
    l.flushSync();
    await flush();
    expect(sidebar().querySelector('.file-list')).toBeNull();
    expect(sidebar().dataset.recording).toBe('true');
    expect(sidebar().querySelector('canvas.goniometer')).not.toBeNull();
    expect(drops.size).toBe(0);

    fake.on('end_take', { path: '/rec/take.wav', liveSegments: [{ startS: 0, endS: 1, text: 'hi', speaker: null }] });
    fake.on('import_recorded_take', entry('take', { name: 'take.wav', status: 'done', appRecording: true }));
    page.querySelector<HTMLButtonElement>('.record-button')!.click();
    await until(() => expect(l.stores.library.selectedFileId).toBe('take'));
    l.flushSync();
    const rows = Array.from(sidebar().querySelectorAll<HTMLElement>('.file-row'));
    expect(rows.map((r) => [r.dataset.id, r.classList.contains('selected')])).toEqual([
      ['f1', false],
      ['take', true],
    ]);
    expect(fake.log).not.toContain('import_files');
  });
});
