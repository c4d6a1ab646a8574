import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { SegmentDto } from '../../backend';
import { entry, FakeBackend, flush, unmountAll, until, viewTest } from '../../test-util';

const v = viewTest(() => import('./TranscriptEditor.svelte'));

const segments: SegmentDto[] = [
  { startS: 0, endS: 2, text: 'Hello world.', speaker: 'Speaker 1' },
  { startS: 2, endS: 4, text: 'Second part.', speaker: null },
  { startS: 65, endS: 70, text: 'Third one.', speaker: 'Speaker 1' },
];

async function show(extra: Parameters<typeof entry>[1] = {}, storage?: string, shell?: 'service') {
  v.fake = new FakeBackend();
  await v.load();
  if (shell) window.__LEXARO_SHELL__ = shell;
  if (storage !== undefined) localStorage.setItem('transcript_show_speakers', storage);
  const { default: Editor } = await import('./TranscriptEditor.svelte');
  v.s.library.files = [entry('f1', { name: 'talk.final.mp3', status: 'done', segments, ...extra })];
  v.s.library.selectedFileId = 'f1';
  v.mount(Editor);
}

const boxes = () => Array.from(v.target.querySelectorAll<HTMLElement>('[data-segment-box]'));
const button = (cls: string) => v.target.querySelector<HTMLButtonElement>(`.${cls}`)!;

function type(box: HTMLElement, text: string) {
  box.textContent = text;
  box.dispatchEvent(new Event('input', { bubbles: true }));
  v.svelte.flushSync();
}

beforeEach(() => {
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});

describe('body', () => {
  it.each([
    ['no entry', null, 'editor-placeholder'],
    ['a queued entry', { status: 'queued' as const, segments: [] }, 'editor-queued'],
    ['a failed entry', { status: 'error' as const, error: 'model missing', segments: [] }, 'editor-error'],
    ['a finished entry without segments', { segments: [] }, 'editor-placeholder'],
  ])('shows its state for %s', async (_name, extra, cls) => {
    await show(extra ?? {});
    if (extra === null) {
      v.s.library.selectedFileId = null;
      v.svelte.flushSync();
    }
    expect(v.target.querySelector(`.${cls}`)).not.toBeNull();
    expect(boxes()).toHaveLength(0);
    if (cls === 'editor-error') expect(v.target.querySelector('.editor-error')!.textContent).toContain('model missing');
  });

  it.each([
    ['no model installed', 'no Whisper model installed — put a .bin model file in /m', true],
    ['the chosen model gone', 'Whisper model not found: /m/ggml-base.bin', true],
    ['another failure', 'unsupported container or codec', false],
  ])('tells a failure of %s, with a way to the model settings for a missing model', async (_name, error, missing) => {
    await show({ status: 'error', error, segments: [] });
    const text = v.target.querySelector('.editor-error')!.textContent!;
    const link = v.target.querySelector<HTMLButtonElement>('.editor-model-settings');
    if (!missing) {
      expect(text).toContain(error);
      expect(link).toBeNull();
      return;
    }
    expect(text).toContain('No Whisper model is installed');
    expect(text).not.toContain(error);
    link!.click();
    v.svelte.flushSync();
    expect(v.s.configState.tab).toBe('model');
    expect(v.s.configDialog.open).toBe(true);
  });

  it('says a queued entry taken out of the server queue before its turn was cancelled', async () => {
    await show({ status: 'queued', segments: [] }, undefined, 'service');
    const said = () => v.target.querySelector('.editor-queued')!.textContent!;
    v.s.library.queue.applyQueue({ running: null, waiting: ['f1'] });
    v.svelte.flushSync();
    expect(said()).toContain('Queued');
    v.s.library.queue.applyQueue({ running: null, waiting: [] });
    v.svelte.flushSync();
    expect(said()).toContain('Transcription cancelled.');
    expect(said()).not.toContain('Queued');
  });

  it('shows the progress and stage of the running transcription, read only', async () => {
    await show({ status: 'transcribing', segments: segments.slice(0, 1) });
    v.s.library.progress.fileId = 'f1';
    v.s.library.progress.percent = 42;
    v.s.library.progress.stage = 'transcribing';
    v.svelte.flushSync();
    expect(v.target.querySelector('[role="progressbar"]')!.getAttribute('aria-valuenow')).toBe('42');
    expect(v.target.querySelector('.stage-text')!.textContent).toBe('Transcribing… 42%');
    expect(v.target.querySelector('.speaker-chip-static')!.textContent).toContain('Speaker 1');
    expect(boxes()).toHaveLength(0);
    v.s.library.progress.stage = 'diarizing';
    v.svelte.flushSync();
    expect(v.target.querySelector('.stage-text')!.textContent).toBe('Detecting speakers…');
  });
});

describe('text editing', () => {
  it('shows the texts and saves an edit 500 ms after the last keystroke', async () => {
    await show();
    expect(boxes().map((b) => b.textContent)).toEqual(['Hello world.', 'Second part.', 'Third one.']);
    vi.useFakeTimers();
    type(boxes()[1], 'Second');
    type(boxes()[1], '  Second part, edited  ');
    expect(v.s.library.files[0].segments[1].text).toBe('Second part, edited');
    expect(v.fake.argsOf('update_segment_text')).toEqual([]);
    vi.advanceTimersByTime(500);
    expect(v.fake.argsOf('update_segment_text')).toEqual([
      { fileId: 'f1', segmentIndex: 1, text: 'Second part, edited' },
    ]);
  });

  it('saves every kind of change on screen as it saves typing, and the end of a composition', async () => {
    await show();
    vi.useFakeTimers();
    const box = boxes()[0];
    const kinds = ['insertText', 'insertFromPaste', 'deleteByCut', 'insertFromDrop', 'historyUndo', 'historyRedo'];
    for (const inputType of kinds) {
      box.textContent = `after ${inputType}`;
      box.dispatchEvent(new InputEvent('input', { bubbles: true, inputType }));
      await vi.advanceTimersByTimeAsync(500);
    }
    box.textContent = '日本';
    box.dispatchEvent(new CompositionEvent('compositionend', { bubbles: true, data: '日本' }));
    await vi.advanceTimersByTimeAsync(500);
    expect(v.fake.argsOf('update_segment_text').map((a) => a.text)).toEqual([
      ...kinds.map((k) => `after ${k}`),
      '日本',
    ]);
    expect(v.s.library.files[0].segments[0].text).toBe('日本');
  });

  it('runs undo and redo from their keys itself, which WebKitGTK binds to nothing', async () => {
    await show();
    const exec = vi.fn(() => true);
    const own = Object.getOwnPropertyDescriptor(document, 'execCommand');
    Object.defineProperty(document, 'execCommand', { value: exec, configurable: true });
    const box = boxes()[0];
    const cases: [KeyboardEventInit, string | null][] = [
      [{ key: 'z', ctrlKey: true }, 'undo'],
      [{ key: 'Z', ctrlKey: true, shiftKey: true }, 'redo'],
      [{ key: 'y', ctrlKey: true }, 'redo'],
      [{ key: 'z', ctrlKey: true, altKey: true }, null],
      [{ key: 'z' }, null],
    ];
    for (const [init, command] of cases) {
      exec.mockClear();
      const key = new KeyboardEvent('keydown', { bubbles: true, cancelable: true, ...init });
      box.dispatchEvent(key);
      expect([key.defaultPrevented, exec.mock.calls]).toEqual([command !== null, command ? [[command]] : []]);
    }
    if (own) Object.defineProperty(document, 'execCommand', own);
    else delete (document as { execCommand?: unknown }).execCommand;
  });

  it('guards the window while an edit is unsaved, and quits only once it is saved', async () => {
    await show();
    let answer = () => {};
    v.fake.on('update_segment_text', () => new Promise<null>((r) => (answer = () => r(null))));
    expect(v.s.appExit.busy).toBe(false);
    type(boxes()[1], 'Undone just before Ctrl+Q');
    expect(v.s.appExit.busy).toBe(true);
    const quitting = v.s.appExit.quit();
    await flush(10);
    expect(v.fake.log.filter((c) => c === 'update_segment_text' || c === 'plugin:window|close')).toEqual([
      'update_segment_text',
    ]);
    expect(v.s.appExit.busy).toBe(true);
    answer();
    await quitting;
    expect(v.s.appExit.busy).toBe(false);
    expect(v.fake.log.filter((c) => c === 'update_segment_text' || c === 'plugin:window|close')).toEqual([
      'update_segment_text',
      'plugin:window|close',
    ]);
    expect(v.fake.argsOf('update_segment_text')).toEqual([
      { fileId: 'f1', segmentIndex: 1, text: 'Undone just before Ctrl+Q' },
    ]);
  });

  it('saves at once when a box loses the focus, and Enter commits without a line break', async () => {
    await show();
    const box = boxes()[0];
    box.focus();
    const enter = new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true });
    box.dispatchEvent(enter);
    expect(enter.defaultPrevented).toBe(true);
    expect(document.activeElement).not.toBe(box);
    expect(v.fake.argsOf('update_segment_text')).toEqual([{ fileId: 'f1', segmentIndex: 0, text: 'Hello world.' }]);
  });

  it('tells the user when an edit cannot be saved, once per file and failure', async () => {
    await show();
    v.fake.on('update_segment_text', () => Promise.reject('write /p/f1.json: No space left on device (os error 28)'));
    for (const box of boxes().slice(0, 2)) {
      box.focus();
      box.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true }));
    }
    await flush(30);
    expect(v.fake.argsOf('update_segment_text')).toHaveLength(2);
    expect(v.s.toasts.list.map((t) => [t.msg, t.kind])).toEqual([
      [
        'An edit in "talk.final.mp3" could not be saved: write /p/f1.json: No space left on device (os error 28)',
        'error',
      ],
    ]);
  });

  it('keeps a failed edit marked and unsaved, sends it after the next answered save, and the quit asks while it stays', async () => {
    await show();
    v.fake.on('update_segment_text', () => Promise.reject('write /p/f1.json: No space left on device (os error 28)'));
    const marked = () => boxes().map((b) => b.hasAttribute('data-unsaved'));
    type(boxes()[1], 'Kept edit');
    boxes()[1].dispatchEvent(new FocusEvent('blur'));
    await flush(30);
    v.svelte.flushSync();
    expect(marked()).toEqual([false, true, false]);
    expect(v.target.querySelectorAll('[data-testid="segment-unsaved"]')).toHaveLength(1);
    expect(v.target.querySelector('[data-testid="segment-unsaved"]')!.textContent!.trim()).toBe('Not saved yet');
    expect(boxes()[1].textContent).toBe('Kept edit');
    expect(v.s.appExit.busy).toBe(true);

    // Ctrl+Q sends it once more; still failing, the quit asks, and Cancel keeps the program.
    const quitting = v.s.appExit.quit();
    await until(() =>
      expect(v.s.confirmations.current?.message).toBe(
        'An edit in 1 segment is not saved yet. Quit anyway? This edit is lost.',
      ),
    );
    expect(v.fake.argsOf('update_segment_text')).toHaveLength(2);
    v.s.confirmations.answer(false);
    await quitting;
    expect(v.fake.log).not.toContain('plugin:window|close');

    // The disk has room again: the next answered save takes the kept one along.
    v.fake.on('update_segment_text', null);
    type(boxes()[0], 'Another edit');
    boxes()[0].dispatchEvent(new FocusEvent('blur'));
    await until(() => expect(marked()).toEqual([false, false, false]));
    expect(v.fake.argsOf('update_segment_text').slice(2)).toEqual([
      { fileId: 'f1', segmentIndex: 0, text: 'Another edit' },
      { fileId: 'f1', segmentIndex: 1, text: 'Kept edit' },
    ]);
    expect(v.s.appExit.busy).toBe(false);
    expect(v.s.appExit.failedEdits).toBe(0);
  });

  it('in a browser, asks before a reload only while a failed edit is kept, and sends it once the events reconnect', async () => {
    await show({}, undefined, 'service');
    const sockets: { onopen: (() => void) | null; onclose: (() => void) | null }[] = [];
    vi.stubGlobal(
      'WebSocket',
      class {
        onopen: (() => void) | null = null;
        onclose: (() => void) | null = null;
        onerror = null;
        onmessage = null;
        constructor() {
          sockets.push(this);
        }
        close() {}
      },
    );
    const { createServiceEvents } = await import('../../backend');
    createServiceEvents().subscribeEvent('file-updated', () => {});
    const leave = () => {
      const event = new Event('beforeunload', { cancelable: true });
      window.dispatchEvent(event);
      return event.defaultPrevented;
    };
    expect(leave()).toBe(false);
    v.fake.on('update_segment_text', () => Promise.reject(new Error('The server cannot be reached.')));
    type(boxes()[2], 'Typed before the server went');
    await until(() => expect(boxes()[2].hasAttribute('data-unsaved')).toBe(true));
    expect(leave()).toBe(true);

    // The server is back: the socket opens again and the kept edit goes without a word from the user.
    const tried = v.fake.argsOf('update_segment_text').length;
    v.fake.on('update_segment_text', null);
    sockets[0].onopen?.();
    sockets[0].onclose?.();
    await until(() => expect(sockets).toHaveLength(2));
    expect(v.fake.argsOf('update_segment_text')).toHaveLength(tried);
    sockets[1].onopen?.();
    await until(() => expect(boxes()[2].hasAttribute('data-unsaved')).toBe(false));
    expect(v.fake.argsOf('update_segment_text').at(-1)).toEqual({
      fileId: 'f1',
      segmentIndex: 2,
      text: 'Typed before the server went',
      origin: expect.any(String),
    });
    expect(leave()).toBe(false);
  });

  it('takes pasted text as plain text on one line, never as markup', async () => {
    await show();
    const box = boxes()[2];
    box.textContent = '';
    const paste = new Event('paste', { bubbles: true, cancelable: true }) as ClipboardEvent;
    Object.defineProperty(paste, 'clipboardData', {
      value: {
        getData: (kind: string) =>
          kind === 'text/plain' ? 'first line\r\nsecond <img src=x onerror=alert(1)>' : '<b>first</b>',
      },
    });
    box.dispatchEvent(paste);
    v.svelte.flushSync();
    expect(paste.defaultPrevented).toBe(true);
    expect(box.children).toHaveLength(0);
    expect(box.textContent).toBe('first line second <img src=x onerror=alert(1)>');
    expect(v.s.library.files[0].segments[2].text).toBe('first line second <img src=x onerror=alert(1)>');
  });

  it('reads markup that reached a box as its text, with line breaks as blanks', async () => {
    await show();
    const box = boxes()[0];
    box.innerHTML = 'Hello<br>there<div>again</div><b>bold</b>';
    box.dispatchEvent(new Event('input', { bubbles: true }));
    v.svelte.flushSync();
    expect(box.children).toHaveLength(0);
    expect(v.s.library.files[0].segments[0].text).toBe('Hello there again bold');
  });
});

describe('seeking', () => {
  it('moves playback to a segment from its time, not from its text', async () => {
    await show();
    const items = v.target.querySelectorAll<HTMLElement>('.timeline-item');
    boxes()[2].click();
    expect(v.s.playback.currentTimeS).toBe(0);
    items[2].querySelector<HTMLElement>('.timeline-time')!.click();
    expect(v.s.playback.currentTimeS).toBe(65);
    v.svelte.flushSync();
    expect(items[2].dataset.current).toBe('true');
    expect(v.target.querySelectorAll('.timeline-indicator.is-completed')).toHaveLength(3);
  });
});

describe('speakers', () => {
  it('removes a speaker from every segment that had it', async () => {
    await show();
    v.fake.on('set_segment_speaker', () =>
      entry('f1', { status: 'done', segments: segments.map((x) => ({ ...x, speaker: null })) }),
    );
    v.target.querySelector<HTMLButtonElement>('.speaker-chip')!.click();
    v.svelte.flushSync();
    const field = document.querySelector<HTMLInputElement>('.speaker-name')!;
    const renameAll = document.querySelector<HTMLInputElement>('.rename-all')!;
    expect(field.value).toBe('Speaker 1');
    expect(renameAll.checked).toBe(true);
    expect(document.querySelectorAll('.existing-speaker')).toHaveLength(1);
    field.value = '   ';
    field.dispatchEvent(new Event('input', { bubbles: true }));
    document.querySelector<HTMLButtonElement>('.speaker-save')!.click();
    await flush();
    v.svelte.flushSync();
    expect(v.fake.argsOf('set_segment_speaker')).toEqual([
      { fileId: 'f1', segmentIndex: 0, speaker: null, renameAll: true },
    ]);
    expect(document.querySelector('.speaker-dialog')).toBeNull();
    expect(v.target.querySelectorAll('.speaker-chip')).toHaveLength(0);
  });

  it('offers no rename-all box for a segment without speaker', async () => {
    await show();
    v.target.querySelector<HTMLButtonElement>('.speaker-add')!.click();
    v.svelte.flushSync();
    expect(document.querySelector<HTMLInputElement>('.speaker-name')!.value).toBe('');
    expect(document.querySelector('.rename-all')).toBeNull();
    document.querySelector<HTMLButtonElement>('.existing-speaker')!.click();
    v.svelte.flushSync();
    expect(document.querySelector<HTMLInputElement>('.speaker-name')!.value).toBe('Speaker 1');
  });

  it('keeps speakers hidden across restarts', async () => {
    await show();
    button('speakers-toggle').click();
    v.svelte.flushSync();
    expect(localStorage.getItem('transcript_show_speakers')).toBe('false');
    expect(v.target.querySelectorAll('.speaker-chip, .speaker-add')).toHaveLength(0);
    unmountAll();
    await show({}, 'false');
    expect(v.target.querySelectorAll('.speaker-chip, .speaker-add')).toHaveLength(0);
    expect(button('speakers-toggle').title).toBe('Show speakers');
  });
});

describe('export', () => {
  it('writes the texts as shown, unsaved edits included, in the format of the chosen name', async () => {
    await show();
    v.fake.on('plugin:dialog|save', '/out/Talk.SRT');
    type(boxes()[1], '   ');
    type(boxes()[2], 'Third --> edited');
    button('export-button').click();
    await flush(30);
    const formats = await import('../../export');
    expect(v.fake.argsOf('plugin:dialog|save')[0]).toEqual({
      options: {
        title: 'Export Transcript',
        defaultPath: 'talk.final.html',
        // One filter a format of the table, in its order, named in English as the download menu names it.
        filters: formats.EXPORT_FORMATS.map((format) => {
          const d = formats.exportDescriptor(format);
          return { name: d.filterName, extensions: [d.extension] };
        }),
        acceptLabel: 'Save',
        cancelLabel: 'Cancel',
        replaceQuestion: 'A file named "{name}" already exists. Do you want to replace it?',
        replaceDetail: 'The file already exists in "{folder}". Replacing it will overwrite its contents.',
        replaceLabel: 'Replace',
      },
    });
    expect(v.fake.argsOf('export_transcript')).toEqual([
      {
        path: '/out/Talk.SRT',
        content:
          '1\n00:00:00,000 --> 00:00:02,000\n[Speaker 1] Hello world.\n\n' +
          '2\n00:01:05,000 --> 00:01:10,000\n[Speaker 1] Third -> edited\n',
      },
    ]);
    expect(v.s.toasts.list.map((t) => [t.msg, t.kind])).toEqual([['Transcript exported to /out/Talk.SRT', 'success']]);
    expect(button('export-button').disabled).toBe(false);
  });

  it('leaves speakers out while they are hidden and shows a refused write', async () => {
    await show({}, 'false');
    v.fake.on('plugin:dialog|save', '/out/t.txt');
    v.fake.on('export_transcript', () => Promise.reject('write /out/t.txt: Permission denied (os error 13)'));
    button('export-button').click();
    await flush(30);
    expect(v.fake.argsOf('export_transcript')[0].content).toBe('Hello world.\n\nSecond part.\n\nThird one.');
    expect(v.s.toasts.list.map((t) => [t.msg, t.kind])).toEqual([
      ['write /out/t.txt: Permission denied (os error 13)', 'error'],
    ]);
  });

  it('downloads each format in a browser, with the text the window would write', async () => {
    await show({}, undefined, 'service');
    const made: { name: string; blob: Blob }[] = [];
    const urls = new Map<string, Blob>();
    // jsdom has no object URLs: each blob is kept under a name of its own.
    Object.assign(URL, {
      createObjectURL: (blob: Blob) => {
        const url = `blob:test/${urls.size}`;
        urls.set(url, blob);
        return url;
      },
      revokeObjectURL: () => {},
    });
    const click = vi.spyOn(HTMLAnchorElement.prototype, 'click').mockImplementation(function (this: HTMLAnchorElement) {
      made.push({ name: this.download, blob: urls.get(this.href)! });
    });
    const formats = await import('../../export');
    for (const format of formats.EXPORT_FORMATS) {
      button('export-button').click();
      v.svelte.flushSync();
      v.target.querySelector<HTMLButtonElement>(`.export-format[data-format="${format}"]`)!.click();
      v.svelte.flushSync();
    }
    click.mockRestore();
    expect(made.map((m) => m.name)).toEqual(
      formats.EXPORT_FORMATS.map((format) => `talk.final.${formats.exportDescriptor(format).extension}`),
    );
    const shown = segments.map((x) => ({ ...x }));
    for (const m of made) {
      expect(m.blob.type).toBe(formats.exportMediaType(formats.formatForPath(m.name)));
      expect(await m.blob.text()).toBe(formats.composeExport(m.name, 'talk.final', shown));
    }
    expect(v.fake.argsOf('plugin:dialog|save')).toEqual([]);
    expect(v.fake.argsOf('export_transcript')).toEqual([]);
  });

  it('sends a pending edit with a request that outlives the page when it is hidden', async () => {
    await show({}, undefined, 'service');
    const fetchMock = vi.fn(async () => new Response(JSON.stringify({ ok: true, value: null })));
    vi.stubGlobal('fetch', fetchMock);
    const box = boxes()[1];
    box.textContent = 'Second edit.';
    box.dispatchEvent(new Event('input', { bubbles: true }));
    window.dispatchEvent(new Event('pagehide'));
    const calls = fetchMock.mock.calls as unknown as [string, RequestInit][];
    expect(calls).toHaveLength(1);
    expect(calls[0][1].keepalive).toBe(true);
    expect(JSON.parse(calls[0][1].body as string)).toEqual({
      cmd: 'update_segment_text',
      args: { fileId: 'f1', segmentIndex: 1, text: 'Second edit.', origin: expect.stringMatching(/^p/) },
    });
    // Answered, so nothing is left to send.
    await flush(30);
    window.dispatchEvent(new Event('pagehide'));
    expect(calls).toHaveLength(1);

    // A save sent the ordinary way and not answered yet would be cancelled with the page: sent again.
    v.fake.on('update_segment_text', () => new Promise(() => {}));
    box.dispatchEvent(new FocusEvent('blur'));
    await flush(30);
    window.dispatchEvent(new Event('pagehide'));
    expect(calls.map((c) => c[1].keepalive)).toEqual([true, true]);
    expect(JSON.parse(calls[1][1].body as string).args.text).toBe('Second edit.');
  });

  it('writes nothing when the dialog is cancelled, and is off while a take runs', async () => {
    await show();
    v.fake.on('plugin:dialog|save', null);
    button('export-button').click();
    await flush(30);
    expect(v.fake.argsOf('export_transcript')).toEqual([]);
    expect(v.s.toasts.list).toEqual([]);
    v.s.recorder.isRecording = true;
    v.svelte.flushSync();
    expect(button('export-button').disabled).toBe(true);
  });
});

describe('live view', () => {
  it('replaces whatever is selected while a take runs and shows its segments read only', async () => {
    await show();
    await v.s.recorder.listenLiveSegments();
    await v.s.recorder.toggleRecording();
    v.svelte.flushSync();
    const bar = () => v.target.querySelector('.live-bar')!.textContent!.trim();
    expect(bar()).toBe('Live transcription');
    expect(v.target.querySelector('.live-waiting')!.textContent).toContain('Listening…');
    expect(boxes()).toHaveLength(0);
    expect(v.target.querySelector('.speakers-toggle')).not.toBeNull();

    v.fake.emit('transcribe-live-segment', { startS: 0.4, endS: 2, text: 'First <b>words</b>' });
    v.svelte.flushSync();
    v.fake.emit('transcribe-live-segment', { startS: 75.9, endS: 78, text: 'then more' });
    v.s.library.selectedFileId = null;
    v.svelte.flushSync();
    const items = Array.from(v.target.querySelectorAll<HTMLElement>('.live-view .timeline-item'));
    expect(
      items.map((i) => [i.querySelector('.timeline-time')!.textContent, i.querySelector('.live-text')!.innerHTML]),
    ).toEqual([
      ['0:00', 'First &lt;b&gt;words&lt;/b&gt;'],
      ['1:15', 'then more'],
    ]);
    expect(items.map((i) => i.classList.contains('completed'))).toEqual([true, false]);
    expect(
      v.target.querySelector('.live-view [contenteditable], .live-view button, .live-view [data-start-s]'),
    ).toBeNull();
    items[1].querySelector<HTMLElement>('.timeline-time')!.click();
    expect(v.s.playback.currentTimeS).toBe(0);

    v.fake.on('end_take', () => new Promise(() => {}));
    void v.s.recorder.toggleRecording();
    await flush();
    v.svelte.flushSync();
    expect(bar()).toBe('Finishing the live transcription…');
  });

  it('says when the live text is given up and keeps what it showed', async () => {
    await show();
    await v.s.recorder.listenLiveSegments();
    await v.s.recorder.listenLiveGivenUp();
    await v.s.recorder.toggleRecording();
    v.fake.emit('transcribe-live-given-up', { reason: 'behind' });
    v.svelte.flushSync();
    const note = () => v.target.querySelector('.live-given-up')?.textContent?.trim();
    expect(note()).toBe(
      'The live transcription fell too far behind and has stopped. The whole recording will be transcribed when it ends.',
    );
    expect(v.target.querySelector('.live-waiting')).toBeNull();

    // The next take starts with live text, and keeps what it showed when that is given up.
    v.fake.on('end_take', { path: '/rec/t.wav', liveSegments: null });
    v.fake.on('import_files', () => v.s.library.files);
    await v.s.recorder.toggleRecording();
    await v.s.recorder.toggleRecording();
    v.svelte.flushSync();
    expect(note()).toBeUndefined();
    expect(v.target.querySelector('.live-waiting')).not.toBeNull();
    v.fake.emit('transcribe-live-segment', { startS: 0, endS: 1, text: 'before' });
    v.fake.emit('transcribe-live-given-up', { reason: 'behind' });
    v.svelte.flushSync();
    expect(note()).toBeDefined();
    expect(v.target.querySelector('.live-view .live-text')!.textContent).toBe('before');
  });

  it('gives the body back to the selected entry when the take ends', async () => {
    await show();
    await v.s.recorder.toggleRecording();
    v.svelte.flushSync();
    expect(v.target.querySelector('.live-view')).not.toBeNull();
    v.fake.on('end_take', { path: '/rec/t.wav', liveSegments: null });
    v.fake.on('import_files', () => v.s.library.files);
    await v.s.recorder.toggleRecording();
    v.svelte.flushSync();
    expect(v.target.querySelector('.live-view')).toBeNull();
    expect(boxes().map((b) => b.textContent)).toEqual(segments.map((seg) => seg.text));
  });
});
