import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { DragDropEvent } from '../../backend';
import { MEDIA_EXTENSIONS } from '../../../generated/formats';
import {
  deferred,
  entry,
  FakeBackend,
  flush,
  LANGUAGE_NAMES,
  SLOW_HOOK_MS,
  unmountAll,
  viewTest,
} from '../../test-util';
import { dropInside, importablePaths } from './drop';

const v = viewTest(() => import('./FileList.svelte'));
let drag: ((event: DragDropEvent) => void) | null;
let dragStopped: boolean;

beforeEach(async () => {
  v.fake = new FakeBackend();
  drag = null;
  dragStopped = false;
  v.fake.bridge.onDragDrop = async (handler) => {
    drag = handler;
    return () => {
      dragStopped = true;
    };
  };
  await v.load();
}, SLOW_HOOK_MS);

async function show(files = [entry('f1', { name: 'talk.final.mp3', status: 'done' })]) {
  const { default: FileList } = await import('./FileList.svelte');
  v.s.library.files = files;
  v.mount(FileList);
  await flush();
}

const row = (id: string) => v.target.querySelector<HTMLElement>(`.file-row[data-id="${id}"]`)!;
const inRow = (id: string, cls: string) => row(id).querySelector<HTMLButtonElement>(`.${cls}`)!;
const press = (el: Element, key: string) =>
  el.dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true }));
const INTERACTIVE = 'button, input, select, textarea, a[href], [tabindex], [role="option"], [role="button"]';

describe('rows', () => {
  it('shows count, status and the running percent, and selects on click', async () => {
    await show([
      entry('f1', { status: 'done' }),
      entry('f2', { status: 'transcribing' }),
      entry('f3', { status: 'error', error: 'no audio stream' }),
      entry('f4', { isVideo: true, missing: true }),
    ]);
    v.s.library.progress.fileId = 'f2';
    v.s.library.progress.percent = 37;
    v.svelte.flushSync();
    expect(v.target.querySelector('.file-count')!.textContent).toBe('4');
    const statuses = ['f1', 'f2', 'f3', 'f4'].map((id) => row(id).querySelector('.status-text')!.textContent);
    expect(statuses).toEqual(['Done', 'Transcribing… 37%', 'Error', 'Queued']);
    expect(row('f3').querySelector<HTMLElement>('.file-status')!.title).toBe('no audio stream');
    expect(row('f4').querySelector('.badge')!.textContent).toBe('VIDEO');
    expect(inRow('f2', 'row-cancel')).not.toBeNull();
    expect(inRow('f1', 'row-transcribe').disabled).toBe(true);

    inRow('f3', 'file-open').click();
    v.svelte.flushSync();
    expect(v.s.library.selectedFileId).toBe('f3');
    expect(inRow('f3', 'file-open').getAttribute('aria-current')).toBe('true');
    expect(inRow('f1', 'file-open').hasAttribute('aria-current')).toBe(false);
    // Row buttons never select by themselves.
    inRow('f1', 'row-rename').click();
    expect(v.s.library.selectedFileId).toBe('f3');
  });

  it('is a list of rows whose controls are plain buttons, none inside another control', async () => {
    await show([entry('f1', { status: 'done' }), entry('f2', { status: 'transcribing' })]);
    v.s.library.selectedFileId = 'f1';
    v.svelte.flushSync();
    const list = v.target.querySelector('ul')!;
    expect(list.getAttribute('role')).toBeNull();
    expect(v.target.querySelectorAll('[role="option"], [role="listbox"]')).toHaveLength(0);
    const nested = Array.from(list.querySelectorAll(INTERACTIVE)).filter((el) =>
      el.parentElement!.closest(INTERACTIVE),
    );
    expect(nested.map((el) => el.outerHTML)).toEqual([]);
    expect(Array.from(list.children, (li) => li.tagName)).toEqual(['LI', 'LI']);
    const names = Array.from(
      list.querySelectorAll('button'),
      (b) => b.getAttribute('aria-label') ?? b.textContent!.replace(/\s+/g, ' ').trim(),
    );
    expect(names).toEqual([
      'f1.wav Done',
      'Rename',
      'Transcript',
      'Delete',
      'f2.wav Transcribing…',
      'Cancel transcription',
      'Delete',
    ]);
  });

  it('is one Tab stop whose arrow keys, Home and End move between rows and their buttons', async () => {
    await show([entry('f1', { status: 'done' }), entry('f2'), entry('f3', { status: 'done' })]);
    const open = (id: string) => inRow(id, 'file-open');
    const stops = () =>
      Array.from(v.target.querySelectorAll<HTMLElement>('ul button'))
        .filter((b) => b.tabIndex >= 0)
        .map((b) => `${b.closest('.file-row')!.getAttribute('data-id')} ${b.className.split(' ')[0]}`);
    // Nothing selected: the first row.
    expect(stops()).toEqual(['f1 file-open']);
    v.s.library.selectedFileId = 'f2';
    v.svelte.flushSync();
    expect(stops()).toEqual(['f2 file-open']);

    open('f2').focus();
    expect(press(open('f2'), 'ArrowDown')).toBe(false);
    expect(document.activeElement).toBe(open('f3'));
    v.svelte.flushSync();
    // The stop follows the focus, so that Tab comes back to where it left the list.
    expect(stops()).toEqual(['f3 file-open']);
    // At the ends the keys do nothing, and no playback shortcut takes them.
    expect(press(open('f3'), 'ArrowDown')).toBe(false);
    expect(document.activeElement).toBe(open('f3'));
    press(open('f3'), 'Home');
    expect(document.activeElement).toBe(open('f1'));
    press(open('f1'), 'End');
    expect(document.activeElement).toBe(open('f3'));
    press(open('f3'), 'ArrowUp');
    expect(document.activeElement).toBe(open('f2'));

    // Right and Left go along the row's buttons that can be pressed; Down goes to the next row.
    press(open('f2'), 'ArrowRight');
    expect(document.activeElement).toBe(inRow('f2', 'row-rename'));
    press(inRow('f2', 'row-rename'), 'ArrowRight');
    expect(document.activeElement).toBe(inRow('f2', 'row-transcribe'));
    press(inRow('f2', 'row-transcribe'), 'ArrowRight');
    expect(document.activeElement).toBe(inRow('f2', 'row-delete'));
    expect(press(inRow('f2', 'row-delete'), 'ArrowRight')).toBe(false);
    expect(document.activeElement).toBe(inRow('f2', 'row-delete'));
    press(inRow('f2', 'row-delete'), 'ArrowLeft');
    expect(document.activeElement).toBe(inRow('f2', 'row-transcribe'));
    press(inRow('f2', 'row-transcribe'), 'ArrowDown');
    expect(document.activeElement).toBe(open('f3'));
    v.s.library.progress.fileId = 'f1';
    v.svelte.flushSync();
    open('f1').focus();
    press(open('f1'), 'ArrowRight');
    // The running row offers Cancel; its disabled buttons are passed over.
    expect(document.activeElement).toBe(inRow('f1', 'row-cancel'));

    // Moving the focus does not open the file; the button does.
    expect(v.s.library.selectedFileId).toBe('f2');
    open('f3').click();
    expect(v.s.library.selectedFileId).toBe('f3');
    expect(press(open('f3'), 'a')).toBe(true);

    // A row that goes hands the stop to the selected one.
    v.s.library.files = v.s.library.files.filter((f) => f.id !== 'f1');
    v.s.library.selectedFileId = 'f2';
    v.svelte.flushSync();
    expect(stops()).toEqual(['f2 file-open']);
  });

  it('says in the row why an entry is not transcribed, also after a listing answers it queued', async () => {
    await show([entry('f1', { name: 'a.wav' }), entry('f2', { name: 'b.wav', status: 'error', error: 'no audio' })]);
    const reason = (id: string) => row(id).querySelector('.file-reason')?.textContent?.trim() ?? null;
    expect([reason('f1'), reason('f2')]).toEqual([null, 'no audio']);
    v.fake.on('transcribe_file', () => Promise.reject('Whisper model not found: /m/ggml-x.bin'));
    await v.s.library.transcribeInQueue('f1');
    v.svelte.flushSync();
    // A missing model is told in the program's language, with a way to the model settings.
    expect(reason('f1')).toBe('No Whisper model is installed, or the chosen one is missing.');
    expect(row('f2').querySelector('.row-model-settings')).toBeNull();
    inRow('f1', 'row-model-settings').click();
    v.svelte.flushSync();
    expect([v.s.configState.tab, v.s.configDialog.open]).toEqual(['model', true]);

    // The back end never touched the entry: its next listing calls it queued.
    v.fake.on('import_files', [entry('f1', { name: 'a.wav' }), entry('f2', { name: 'b.wav' }), entry('f3')]);
    await v.s.library.importPaths(['/media/f3.wav']);
    v.svelte.flushSync();
    expect(row('f1').querySelector('.status-text')!.textContent).toBe('Queued');
    expect(reason('f1')).toBe('Not transcribed: No Whisper model is installed, or the chosen one is missing.');
    expect([reason('f2'), reason('f3')]).toEqual([null, null]);

    // A run that starts again forgets the old reason.
    v.fake.on('transcribe_file', () => entry('f1', { status: 'done' }));
    await v.s.library.transcribeInQueue('f1');
    v.svelte.flushSync();
    expect(reason('f1')).toBeNull();
    expect(row('f1').querySelector('.row-model-settings')).toBeNull();
  });

  it('shows the server queue in the rows: waiting, taken out before its turn, failed with the stored reason', async () => {
    window.__LEXARO_SHELL__ = 'service';
    await show([
      entry('f1', { name: 'a.wav' }),
      entry('f2', {
        name: 'b.wav',
        status: 'error',
        error: 'no Whisper model installed — put a .bin model file in /m',
      }),
      entry('f3', { name: 'c.wav', status: 'error', error: 'unsupported container or codec' }),
    ]);
    const status = (id: string) => row(id).querySelector('.status-text')!.textContent;
    const reason = (id: string) => row(id).querySelector('.file-reason')?.textContent?.trim() ?? null;
    v.s.library.queue.applyQueue({ running: null, waiting: ['f1', 'f3'] });
    v.svelte.flushSync();
    expect([status('f1'), status('f3')]).toEqual(['Queued', 'Queued']);
    expect(reason('f2')).toBe('No Whisper model is installed, or the chosen one is missing.');
    expect(row('f2').querySelector('.row-model-settings')).not.toBeNull();
    expect(row('f3').querySelector('.row-model-settings')).toBeNull();
    // Another page took f1 out before its turn: it no longer reads like the one that will run.
    v.s.library.queue.applyQueue({ running: null, waiting: ['f3'] });
    v.svelte.flushSync();
    expect([status('f1'), status('f3')]).toEqual(['Transcription cancelled.', 'Queued']);
  });

  it('shows the empty state without entries', async () => {
    await show([]);
    expect(v.target.querySelector('.files-empty')).not.toBeNull();
  });

  it('asks before deleting and clears the selection before the command', async () => {
    await show([
      entry('f1', { appRecording: true, name: 'take.wav' }),
      entry('f2', { appRecording: false, name: 'talk.mp3' }),
    ]);
    v.s.library.selectedFileId = 'f1';
    inRow('f1', 'row-delete').click();
    expect(v.s.confirmations.current).toMatchObject({
      message: 'Delete the recording "take.wav"? This cannot be undone.',
      confirmLabel: 'Delete',
    });
    v.s.confirmations.answer(false);
    await flush();
    expect(v.fake.argsOf('delete_file')).toEqual([]);
    expect(v.s.library.selectedFileId).toBe('f1');

    let selectedAtDelete: string | null = 'unset';
    v.fake.on('delete_file', () => {
      selectedAtDelete = v.s.library.selectedFileId;
    });
    inRow('f1', 'row-delete').click();
    v.s.confirmations.answer(true);
    await flush();
    expect(selectedAtDelete).toBeNull();
    expect(v.s.library.files.map((f) => f.id)).toEqual(['f2']);

    inRow('f2', 'row-delete').click();
    expect(v.s.confirmations.current).toMatchObject({
      message: 'Remove "talk.mp3" from the list? The original file stays on disk.',
      confirmLabel: 'Remove',
    });
  });
});

describe('rename', () => {
  async function startRename(name: string) {
    await show([entry('f1', { name, status: 'done' })]);
    vi.useFakeTimers();
    inRow('f1', 'row-rename').click();
    v.svelte.flushSync();
    vi.advanceTimersByTime(25);
    return v.target.querySelector<HTMLInputElement>('input.rename-field')!;
  }

  it.each([
    ['talk.final.mp3', 'talk.final'],
    ['.hidden', '.hidden'],
    ['noext', 'noext'],
  ])('pre-selects %s as %s', async (name, selected) => {
    const field = await startRename(name);
    expect(document.activeElement).toBe(field);
    expect(field.value.slice(field.selectionStart!, field.selectionEnd!)).toBe(selected);
  });

  it.each([
    ['an unchanged name', 'talk.mp3', []],
    ['a blank name', '   ', []],
    ['a new name', '  interview  ', [{ id: 'f1', newName: 'interview' }]],
  ])('commits %s with Enter', async (_what, text, expected) => {
    const field = await startRename('talk.mp3');
    v.fake.on('rename_file', () => entry('f1', { name: 'interview.mp3', status: 'done' }));
    field.value = text;
    field.dispatchEvent(new Event('input', { bubbles: true }));
    field.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
    vi.useRealTimers();
    await flush();
    v.svelte.flushSync();
    expect(v.fake.argsOf('rename_file')).toEqual(expected);
    expect(v.target.querySelector('input.rename-field')).toBeNull();
  });

  it('cancels with Escape and shows a failed rename', async () => {
    let field = await startRename('talk.mp3');
    field.value = 'other';
    field.dispatchEvent(new Event('input', { bubbles: true }));
    field.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
    v.svelte.flushSync();
    expect(v.target.querySelector('input.rename-field')).toBeNull();
    expect(v.fake.argsOf('rename_file')).toEqual([]);

    v.fake.on('rename_file', () => Promise.reject('a file of that name exists'));
    inRow('f1', 'row-rename').click();
    v.svelte.flushSync();
    field = v.target.querySelector<HTMLInputElement>('input.rename-field')!;
    field.value = 'taken';
    field.dispatchEvent(new Event('input', { bubbles: true }));
    field.dispatchEvent(new FocusEvent('blur'));
    vi.useRealTimers();
    await flush();
    expect(v.s.toasts.list.map((t) => t.msg)).toEqual(['a file of that name exists']);
  });
});

describe('language picker', () => {
  it('shows the choice and sets it from the list', async () => {
    await show();
    const picker = v.target.querySelector<HTMLButtonElement>('.language-button')!;
    expect(picker.textContent!.trim()).toBe('DE');
    picker.click();
    v.svelte.flushSync();
    const options = Array.from(v.target.querySelectorAll<HTMLElement>('.language-menu [role="option"]'));
    expect(options.map((o) => o.textContent!.trim())).toEqual(['Auto', ...LANGUAGE_NAMES]);
    options[6].click();
    v.svelte.flushSync();
    expect(v.s.transcribeSettings.language).toBe('nl');
    expect(picker.textContent!.trim()).toBe('NL');
    expect(v.target.querySelector('.language-menu')).toBeNull();
    picker.click();
    v.svelte.flushSync();
    v.target.querySelector<HTMLElement>('.language-menu [data-code="auto"]')!.click();
    v.svelte.flushSync();
    expect(picker.textContent!.trim()).toBe('Auto');
    picker.click();
    v.svelte.flushSync();
    document.body.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }));
    v.svelte.flushSync();
    expect(v.target.querySelector('.language-menu')).toBeNull();
  });

  it('works from the keyboard and holds no control inside its options', async () => {
    await show();
    const picker = v.target.querySelector<HTMLButtonElement>('.language-button')!;
    picker.focus();
    press(picker, 'ArrowDown');
    v.svelte.flushSync();
    const menu = v.target.querySelector<HTMLElement>('.language-menu')!;
    expect(menu.getAttribute('role')).toBe('listbox');
    for (const option of menu.querySelectorAll('[role="option"]')) {
      expect(option.querySelector(INTERACTIVE)).toBeNull();
    }
    expect((document.activeElement as HTMLElement).dataset.code).toBe('de');
    press(document.activeElement!, 'ArrowDown');
    expect((document.activeElement as HTMLElement).dataset.code).toBe('es');
    press(document.activeElement!, 'End');
    expect((document.activeElement as HTMLElement).dataset.code).toBe('pt');
    press(document.activeElement!, 'ArrowDown');
    expect((document.activeElement as HTMLElement).dataset.code).toBe('auto');
    (document.activeElement as HTMLElement).click();
    v.svelte.flushSync();
    expect(v.s.transcribeSettings.language).toBe('auto');
    expect(v.target.querySelector('.language-menu')).toBeNull();

    picker.click();
    v.svelte.flushSync();
    press(document.activeElement!, 'Escape');
    v.svelte.flushSync();
    expect(v.target.querySelector('.language-menu')).toBeNull();
    expect(document.activeElement).toBe(picker);
  });
});

describe('import', () => {
  it('keeps the button off while the dialog and its import run', async () => {
    const picked = deferred<unknown>();
    v.fake.on('plugin:dialog|open', () => picked.promise);
    v.fake.on('import_files', () => [entry('f1', { status: 'done' })]);
    await show();
    const button = v.target.querySelector<HTMLButtonElement>('.import-button')!;
    button.click();
    v.svelte.flushSync();
    expect(button.disabled).toBe(true);
    const options = v.fake.argsOf('plugin:dialog|open')[0].options as { filters: { extensions: string[] }[] };
    expect(options).toMatchObject({
      title: 'Import Audio or Video Files',
      multiple: true,
      filters: [{ name: 'All supported formats' }, { name: 'All files', extensions: ['*'] }],
      acceptLabel: 'Import',
      cancelLabel: 'Cancel',
    });
    expect(options.filters[0].extensions).toEqual(MEDIA_EXTENSIONS);
    picked.resolve(null);
    await flush(20);
    v.svelte.flushSync();
    expect(button.disabled).toBe(false);
    expect(v.fake.argsOf('import_files')).toEqual([]);
  });

  it('tells the user when the picked files cannot be imported', async () => {
    v.fake.on('plugin:dialog|open', ['/media/a.wav']);
    v.fake.on('import_files', () => Promise.reject('create /p: Permission denied (os error 13)'));
    await show();
    v.target.querySelector<HTMLButtonElement>('.import-button')!.click();
    await flush(30);
    expect(v.s.toasts.list.map((t) => [t.msg, t.kind])).toEqual([
      ['Import failed: create /p: Permission denied (os error 13)', 'error'],
    ]);
  });

  it('opens the browser file chooser with the dialog formats in a browser', async () => {
    window.__LEXARO_SHELL__ = 'service';
    await show();
    const button = v.target.querySelector<HTMLButtonElement>('.import-button')!;
    const chooser = v.target.querySelector<HTMLInputElement>('input.upload-input')!;
    const clicked = vi.fn();
    chooser.addEventListener('click', (e) => {
      e.preventDefault();
      clicked();
    });
    expect(button.disabled).toBe(false);
    button.click();
    expect(clicked).toHaveBeenCalledOnce();
    expect(chooser.multiple).toBe(true);
    expect(chooser.accept.split(',')).toEqual(v.s.IMPORT_EXTENSIONS.map((ext) => `.${ext}`));
    expect(v.fake.argsOf('plugin:dialog|open')).toEqual([]);
  });

  it('imports every path of a native drop anywhere, whatever its extension', async () => {
    await show([]);
    v.fake.on('import_files', () => [entry('f1'), entry('f2')]);
    v.fake.on('transcribe_file', (a) => entry(a.id as string, { status: 'done' }));
    drag!({
      type: 'drop',
      paths: ['/media/a.opus', '/media/b.aiff', '/media/no-extension', '/media/c.MP3'],
      position: { x: 9999, y: 9999 },
    });
    await flush(20);
    expect(v.fake.argsOf('import_files')).toEqual([
      { paths: ['/media/a.opus', '/media/b.aiff', '/media/no-extension', '/media/c.MP3'] },
    ]);
    expect(v.fake.argsOf('transcribe_file').map((a) => a.id)).toEqual(['f1', 'f2']);

    drag!({ type: 'drop', paths: [] });
    await flush(20);
    expect(v.fake.argsOf('import_files')).toHaveLength(1);
  });

  it('shows a failed drop import and unsubscribes when it goes away', async () => {
    await show([]);
    v.fake.on('import_files', () => Promise.reject('library locked'));
    drag!({ type: 'drop', paths: ['/media/a.wav'] });
    await flush(20);
    expect(v.s.toasts.list.map((t) => [t.msg, t.kind])).toEqual([['Import failed: library locked', 'error']]);
    unmountAll();
    expect(dragStopped).toBe(true);
  });

  it('highlights the list while a drag is over it', async () => {
    await show();
    const list = v.target.querySelector<HTMLElement>('.file-list')!;
    list.getBoundingClientRect = () =>
      ({ left: 0, top: 0, right: 200, bottom: 400, width: 200, height: 400 }) as DOMRect;
    drag!({ type: 'over', position: { x: 300, y: 100 } });
    v.svelte.flushSync();
    expect(list.dataset.dragOver).toBeUndefined();
    drag!({ type: 'enter', paths: ['/a.wav'], position: { x: 200, y: 400 } });
    v.svelte.flushSync();
    expect(list.dataset.dragOver).toBe('true');
    drag!({ type: 'leave' });
    v.svelte.flushSync();
    expect(list.dataset.dragOver).toBeUndefined();
  });
});

describe('files already in the library', () => {
  const at = (id: string, extra = {}) => entry(id, { path: `/media/${id}.wav`, ...extra });
  const toastTexts = () => v.s.toasts.list.map((t) => [t.msg, t.kind]);

  it('says how many of a drop were there already and transcribes the new ones (6 dropped, 5 new)', async () => {
    await show([at('f1', { status: 'done' })]);
    const all = ['f1', 'f2', 'f3', 'f4', 'f5', 'f6'];
    v.fake.on('import_files', () => all.map((id) => at(id, id === 'f1' ? { status: 'done' } : {})));
    v.fake.on('transcribe_file', (a) => at(a.id as string, { status: 'done' }));
    drag!({ type: 'drop', paths: all.map((id) => `/media/${id}.wav`) });
    await flush(60);
    expect(toastTexts()).toEqual([['1 file is already in the library', 'info']]);
    expect(v.s.library.selectedFileId).toBe('f2');
    expect(v.fake.argsOf('transcribe_file').map((a) => a.id)).toEqual(['f2', 'f3', 'f4', 'f5', 'f6']);
  });

  it('selects the first of an import that was all there and queues those not done', async () => {
    const before = [
      at('f1', { status: 'done' }),
      at('f2', { status: 'error', error: 'no audio stream' }),
      at('f3'),
      at('f4', { status: 'done' }),
    ];
    await show(before);
    v.s.library.selectFile('f1');
    v.fake.on('plugin:dialog|open', ['/media/f4.wav', '/media/f2.wav', '/media/f3.wav', '/media/f4.wav']);
    v.fake.on('import_files', () => before);
    v.fake.on('transcribe_file', (a) => at(a.id as string, { status: 'done' }));
    v.target.querySelector<HTMLButtonElement>('.import-button')!.click();
    await flush(60);
    expect(toastTexts()).toEqual([['3 files are already in the library', 'info']]);
    expect(v.s.library.selectedFileId).toBe('f4');
    expect(v.fake.argsOf('transcribe_file').map((a) => a.id)).toEqual(['f2', 'f3']);
    // The dialog was told what to say of a typed path that names no file.
    expect(v.fake.argsOf('plugin:dialog|open')[0]).toMatchObject({
      options: { missingPath: 'The file "{path}" does not exist.' },
    });
  });

  it('names a dropped folder that held no file', async () => {
    await show([]);
    v.fake.on('import_files', () => [at('f1')]);
    v.fake.on('transcribe_file', (a) => at(a.id as string, { status: 'done' }));
    drag!({ type: 'drop', paths: ['/media/f1.wav'], emptyFolders: ['/media/empty talks/', '/media/sub'] });
    await flush(40);
    expect(toastTexts()).toEqual([
      ['There is no file in the folder "empty talks".', 'info'],
      ['There is no file in the folder "sub".', 'info'],
    ]);
    expect(v.fake.argsOf('import_files')).toEqual([{ paths: ['/media/f1.wav'] }]);
  });
});

describe('drop helpers', () => {
  it.each([
    [
      ['/m/a.wav', 'C:\\m\\b.Flac', '/m/c.opus', '/m/d.aif', '/m/.ogg', '/m/e', ''],
      ['/m/a.wav', 'C:\\m\\b.Flac', '/m/c.opus', '/m/d.aif', '/m/.ogg', '/m/e'],
    ],
    [[], []],
  ])('passes on every path of %j', (paths, kept) => {
    expect(importablePaths(paths)).toEqual(kept);
  });

  const box = { left: 10, top: 10, right: 110, bottom: 60 };
  it.each([
    [{ x: 10, y: 60 }, 1, true],
    [{ x: 200, y: 100 }, 2, true],
    [{ x: 200, y: 100 }, 1, false],
    [{ x: 5, y: 30 }, 1, false],
    [{ x: 200, y: 100 }, Number.NaN, false],
  ])('%j at ratio %d inside: %s', (position, ratio, inside) => {
    expect(dropInside(position, box, ratio)).toBe(inside);
  });
});
