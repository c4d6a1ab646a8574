import { beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import type { FileEntry } from '../../backend';
import { entry, FakeBackend, flush, SLOW_HOOK_MS, viewTest, warmUp } from '../../test-util';
import { MEDIA_EXTENSIONS } from '../../../generated/formats';
import { isMediaFile, UPLOAD_ACCEPT, uploadPercent } from './upload';

/** An XMLHttpRequest that the test answers by hand. */
class FakeXhr {
  static all: FakeXhr[] = [];
  url = '';
  headers: Record<string, string> = {};
  body: unknown = null;
  sent = false;
  aborted = false;
  status = 0;
  responseText = '';
  upload: { onprogress: ((e: { loaded: number; total: number; lengthComputable: boolean }) => void) | null } = {
    onprogress: null,
  };
  onload: (() => void) | null = null;
  onerror: (() => void) | null = null;
  onabort: (() => void) | null = null;

  constructor() {
    FakeXhr.all.push(this);
  }
  open(_method: string, url: string) {
    this.url = url;
  }
  setRequestHeader(name: string, value: string) {
    this.headers[name] = value;
  }
  send(body: unknown) {
    this.body = body;
    this.sent = true;
  }
  abort() {
    this.aborted = true;
    this.onabort?.();
  }
  progress(loaded: number, total: number) {
    this.upload.onprogress?.({ loaded, total, lengthComputable: true });
  }
  answer(status: number, body: unknown) {
    this.status = status;
    this.responseText = JSON.stringify(body);
    this.onload?.();
  }
}

const v = viewTest();

async function show(files: FileEntry[] = []) {
  const { default: FileList } = await import('./FileList.svelte');
  v.s.library.files = files;
  v.mount(FileList);
  await flush();
}

const media = (name: string, bytes = 1000, type = '') => new File([new Uint8Array(bytes)], name, { type });

function choose(files: File[]) {
  const chooser = v.target.querySelector<HTMLInputElement>('input.upload-input')!;
  Object.defineProperty(chooser, 'files', { configurable: true, value: files });
  chooser.dispatchEvent(new Event('change', { bubbles: true }));
}

async function settle() {
  await flush(30);
  v.svelte.flushSync();
}

const rows = () =>
  Array.from(v.target.querySelectorAll<HTMLElement>('.upload-row')).map((r) => ({
    name: r.dataset.name,
    text: r.querySelector('.upload-percent')?.textContent?.trim(),
    value: r.querySelector('[role="progressbar"]')?.getAttribute('aria-valuenow'),
  }));

const toastTexts = () => v.s.toasts.list.map((t) => [t.msg, t.kind]);

describe('upload in a browser', () => {
  beforeAll(async () => {
    await warmUp();
    await import('./FileList.svelte');
  }, SLOW_HOOK_MS);

  beforeEach(async () => {
    v.fake = new FakeBackend();
    await v.load();
    window.__LEXARO_SHELL__ = 'service';
    FakeXhr.all = [];
    vi.stubGlobal('XMLHttpRequest', FakeXhr);
  }, SLOW_HOOK_MS);

  it('sends chosen files one at a time with a progress bar each, then transcribes what they added', async () => {
    await show([entry('f1', { status: 'done' })]);
    v.fake.on('queue_transcriptions', () => null);
    choose([media('talk.mp3', 400), media('clip.mp4', 800)]);
    await settle();
    expect(FakeXhr.all).toHaveLength(1);
    const [first] = FakeXhr.all;
    expect(first.url).toBe('/api/upload?name=talk.mp3');
    expect(first.headers['Content-Type']).toBe('application/octet-stream');
    expect((first.body as File).name).toBe('talk.mp3');
    first.progress(100, 400);
    await settle();
    expect(rows()).toEqual([
      { name: 'talk.mp3', text: '25%', value: '25' },
      { name: 'clip.mp4', text: 'Waiting…', value: '0' },
    ]);

    const talk = entry('f2', { name: 'talk.mp3' });
    first.answer(200, { ok: true, value: { entries: [entry('f1', { status: 'done' }), talk], added: ['f2'] } });
    await settle();
    expect(v.s.library.files.map((e) => e.id)).toEqual(['f1', 'f2']);
    expect(v.s.library.selectedFileId).toBe('f2');
    expect(FakeXhr.all).toHaveLength(2);
    expect(FakeXhr.all[1].url).toBe('/api/upload?name=clip.mp4');
    // f4 came from another client meanwhile: the upload's answer says it is not this page's.
    const other = entry('f4', { name: 'clip.mp4' });
    FakeXhr.all[1].answer(200, {
      ok: true,
      value: { entries: [entry('f1'), talk, entry('f3', { name: 'clip.mp4' }), other], added: ['f3'] },
    });
    await settle();
    await settle();
    expect(rows()).toEqual([]);
    expect(v.s.library.selectedFileId).toBe('f3');
    expect(v.fake.argsOf('queue_transcriptions').map((a) => a.ids)).toEqual([['f2'], ['f3']]);
    expect(v.fake.argsOf('transcribe_file')).toEqual([]);
    expect(v.fake.argsOf('import_files')).toEqual([]);
  });

  it.each([
    [
      413,
      { ok: false, error: 'too large', maxBytes: 4 * 1024 ** 3 },
      'is too large: the server accepts files of at most 4.0 GB.',
    ],
    [507, { ok: false, error: 'not enough space' }, 'Not enough space on the server for "a.wav".'],
    [401, { ok: false, error: 'login required' }, '"a.wav" was not uploaded: log in first.'],
    [
      500,
      { ok: false, error: 'upload: Input/output error (os error 5)' },
      'failed: upload: Input/output error (os error 5)',
    ],
  ])('shows a refusal with status %d in the page language', async (status, body, text) => {
    await show();
    const me = vi.fn(async (_url: string) => new Response('{}', { status: 200 }));
    vi.stubGlobal('fetch', me);
    choose([media('a.wav')]);
    await settle();
    FakeXhr.all[0].answer(status, body);
    await settle();
    expect(toastTexts()).toEqual([[expect.stringContaining(text), 'error']]);
    expect(rows()).toEqual([]);
    expect(v.s.library.files).toEqual([]);
    // A refused session sends the page back to its login check.
    expect(me.mock.calls.map((c) => c[0])).toEqual(status === 401 ? ['/api/me'] : []);
  });

  it('hands the files to the queue in their order, each call after the one before is answered', async () => {
    await show();
    let release = () => {};
    v.fake.on('queue_transcriptions', (args) =>
      (args.ids as string[])[0] === 'f1' ? new Promise((done) => (release = () => done(null))) : null,
    );
    choose([media('one.wav'), media('two.wav')]);
    await settle();
    FakeXhr.all[0].answer(200, { ok: true, value: { entries: [entry('f1', { name: 'one.wav' })], added: ['f1'] } });
    await settle();
    FakeXhr.all[1].answer(200, {
      ok: true,
      value: { entries: [entry('f1', { name: 'one.wav' }), entry('f2', { name: 'two.wav' })], added: ['f2'] },
    });
    await settle();
    expect(v.fake.argsOf('queue_transcriptions').map((a) => a.ids)).toEqual([['f1']]);
    release();
    await settle();
    expect(v.fake.argsOf('queue_transcriptions').map((a) => a.ids)).toEqual([['f1'], ['f2']]);
  });

  it('says so in German too', async () => {
    v.s.i18n.setLocale('de');
    await show();
    choose([media('a.wav'), media('notes.txt')]);
    await settle();
    FakeXhr.all[0].answer(413, { ok: false, error: 'too large', maxBytes: 2 * 1024 ** 2 });
    await settle();
    expect(toastTexts()).toEqual([
      ['„notes.txt" ist keine Mediendatei.', 'error'],
      ['„a.wav" ist zu groß: Der Server nimmt Dateien bis höchstens 2 MB an.', 'error'],
    ]);
  });

  it('cancels a file being sent and one still waiting; the next one still goes', async () => {
    await show();
    choose([media('a.wav'), media('b.wav'), media('c.wav')]);
    await settle();
    const cancels = () => Array.from(v.target.querySelectorAll<HTMLButtonElement>('.upload-cancel'));
    expect(cancels().map((b) => b.title)).toEqual(['Cancel upload', 'Cancel upload', 'Cancel upload']);
    cancels()[1].click(); // b: waiting
    cancels()[0].click(); // a: being sent
    await settle();
    expect(FakeXhr.all[0].aborted).toBe(true);
    expect(FakeXhr.all.map((x) => x.url)).toEqual(['/api/upload?name=a.wav', '/api/upload?name=c.wav']);
    expect(rows().map((r) => r.name)).toEqual(['c.wav']);
    expect(toastTexts()).toEqual([
      ['Upload of "b.wav" cancelled.', 'info'],
      ['Upload of "a.wav" cancelled.', 'info'],
    ]);
  });

  it('uploads the files of a drop on the page, skipping folders and files that are not media', async () => {
    await show();
    const folder = { kind: 'file', getAsFile: () => null, webkitGetAsEntry: () => ({ isDirectory: true }) };
    const item = (f: File) => ({ kind: 'file', getAsFile: () => f, webkitGetAsEntry: () => ({ isDirectory: false }) });
    const data = {
      types: ['Files'],
      items: [item(media('x.FLAC')), folder, item(media('notes.txt')), item(media('voice', 10, 'audio/aiff'))],
      files: [],
    };
    const drop = new Event('drop', { bubbles: true, cancelable: true });
    Object.defineProperty(drop, 'dataTransfer', { value: data });
    document.body.dispatchEvent(drop);
    await settle();
    expect(drop.defaultPrevented).toBe(true);
    expect(toastTexts()).toEqual([['"notes.txt" is not a media file.', 'error']]);
    expect(rows().map((r) => r.name)).toEqual(['x.FLAC', 'voice']);
  });
});

describe('upload helpers', () => {
  it.each([
    [{ name: 'a.MP3', type: '' }, true],
    [{ name: 'b.aiff', type: '' }, true],
    [{ name: 'c', type: 'video/quicktime' }, true],
    [{ name: 'notes.txt', type: 'text/plain' }, false],
    [{ name: 'notes.txt', type: 'application/octet-stream' }, false],
    [{ name: 'voc', type: 'application/octet-stream' }, false],
    [{ name: 'a.', type: '' }, false],
    [{ name: '.mp3', type: '' }, false],
  ])('%j is media: %s', (file, media) => {
    expect(isMediaFile(file)).toBe(media);
  });

  // Browsers type these "" or application/octet-stream: only the extension tells.
  it.each(MEDIA_EXTENSIONS)('offers and uploads .%s in any case, however the browser types it', (ext) => {
    expect(UPLOAD_ACCEPT.split(',')).toContain(`.${ext}`);
    for (const name of [`talk.${ext}`, `Talk.${ext.toUpperCase()}`, `a.b.${ext[0].toUpperCase()}${ext.slice(1)}`])
      for (const type of ['', 'application/octet-stream'])
        expect(isMediaFile({ name, type }), `${name} typed "${type}"`).toBe(true);
  });

  it.each([
    [0, 0, 0],
    [1, 3, 33],
    [5, 4, 100],
  ])('%d of %d sent is %d percent', (sent, total, percent) => {
    expect(uploadPercent(sent, total)).toBe(percent);
  });
});
