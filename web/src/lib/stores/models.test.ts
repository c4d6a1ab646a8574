import { beforeAll, beforeEach, describe, expect, it } from 'vitest';
import type { ModelCatalogEntry } from '../backend';
import { deferred, FakeBackend, flush, loadSettled, SLOW_HOOK_MS, warmUp, type Stores } from '../test-util';

let fake: FakeBackend;
let s: Stores;

const PROGRESS = 'model-download-progress';

function model(id: string, installed: boolean): ModelCatalogEntry {
  return {
    id,
    name: id[0].toUpperCase() + id.slice(1),
    fileName: `ggml-${id}.bin`,
    sizeBytes: 1000,
    description: `${id} model`,
    installed,
    path: installed ? `/models/ggml-${id}.bin` : null,
    downloadUrl: `http://models.test/ggml-${id}.bin`,
  };
}

const toastTexts = () => s.toasts.list.map((t) => [t.kind, t.msg]);
const progress = (modelId: string, percent: number) => ({
  modelId,
  percent,
  bytesDownloaded: percent * 10,
  totalBytes: 1000,
});

beforeAll(() => warmUp(), SLOW_HOOK_MS);

beforeEach(async () => {
  fake = new FakeBackend()
    .on('list_models_catalog', [model('tiny', false), model('base', true)])
    .on('list_available_models', []);
  s = await loadSettled(fake);
}, SLOW_HOOK_MS);

describe('catalogue and progress subscription', () => {
  it('subscribes once however often it is opened, and keeps the old catalogue when a refresh fails', async () => {
    await Promise.all([s.modelsState.init(), s.modelsState.init()]);
    await s.modelsState.init();
    expect(fake.log.filter((l) => l === `listen ${PROGRESS}`)).toHaveLength(1);
    expect(s.modelsState.catalog.map((m) => m.id)).toEqual(['tiny', 'base']);
    expect(s.modelsState.unlistenProgress).toBeTypeOf('function');

    fake.on('list_models_catalog', () => Promise.reject('catalogue unreadable'));
    await s.modelsState.refreshCatalog();
    expect(s.modelsState.catalog.map((m) => m.id)).toEqual(['tiny', 'base']);
    expect(s.modelsState.loading).toBe(false);
  });

  it('retries the subscription on a later opening after it failed', async () => {
    fake.failListen.add(PROGRESS);
    await s.modelsState.init();
    expect(console.warn).toHaveBeenCalledWith('onModelDownloadProgress listener failed', expect.anything());
    fake.failListen.clear();
    await s.modelsState.init();
    expect(fake.listeners.get(PROGRESS)).toHaveLength(1);
  });

  it('follows progress events, and a finished one drops the bar and refreshes the catalogue', async () => {
    await s.modelsState.init();
    fake.emit(PROGRESS, progress('tiny', 42));
    expect(s.modelsState.isDownloading('tiny')).toBe(true);
    expect(s.modelsState.getProgress('tiny')).toBe(42);
    expect(s.modelsState.getProgress('base')).toBe(0);

    fake.on('list_models_catalog', [model('tiny', true), model('base', true)]);
    fake.emit(PROGRESS, progress('tiny', 100));
    expect(s.modelsState.isDownloading('tiny')).toBe(false);
    await flush();
    expect(s.modelsState.catalog[0].installed).toBe(true);
  });

  it.each([
    ['the catalogue name', 'base', 'Base'],
    ['the id for an unknown model', 'huge', 'huge'],
  ])('names a model by %s', async (_n, id, name) => {
    await s.modelsState.refreshCatalog();
    expect(s.modelsState.displayName(id)).toBe(name);
  });
});

describe('downloads', () => {
  it('shows a bar at once, refuses a second start, and on success refreshes both lists', async () => {
    await s.modelsState.init();
    const answer = deferred<string>();
    fake.on('download_model', () => answer.promise);
    const first = s.modelsState.startDownload('tiny');
    expect(s.modelsState.activeDownloads.tiny).toEqual({
      modelId: 'tiny',
      percent: 0,
      bytesDownloaded: 0,
      totalBytes: 0,
    });
    await s.modelsState.startDownload('tiny');
    expect(fake.argsOf('download_model')).toEqual([{ id: 'tiny' }]);

    fake.on('list_models_catalog', [model('tiny', true), model('base', true)]);
    fake.on('list_available_models', [{ name: 'ggml-tiny.bin', path: '/models/ggml-tiny.bin', sizeBytes: 1000 }]);
    answer.resolve('/models/ggml-tiny.bin');
    await first;
    expect(s.modelsState.isDownloading('tiny')).toBe(false);
    expect(s.modelsState.catalog[0].installed).toBe(true);
    expect(s.transcribeSettings.models.map((m) => m.name)).toEqual(['ggml-tiny.bin']);
    expect(toastTexts()).toEqual([['success', 'Model "Tiny" downloaded.']]);
  });

  it.each([
    ["the back end's cancel answer", 'download cancelled', ['info', 'Download cancelled.']],
    ['any other failure', 'http status: 404', ['error', 'Download failed: http status: 404']],
    // Only the back end's own answer is a cancel: a failure that names the word stays a failure.
    [
      'a path that names the word',
      'create part file: /home/ann/cancelled/ggml-tiny.bin.part',
      ['error', 'Download failed: create part file: /home/ann/cancelled/ggml-tiny.bin.part'],
    ],
    ['the word in another case', 'Download CANCELLED', ['error', 'Download failed: Download CANCELLED']],
  ])('reports %s', async (_n, error, toast) => {
    fake.on('download_model', () => Promise.reject(error));
    await s.modelsState.startDownload('tiny');
    expect(s.modelsState.isDownloading('tiny')).toBe(false);
    expect(toastTexts()).toEqual([toast]);
  });

  it('cancels: the bar goes at once and a late progress event does not bring it back', async () => {
    await s.modelsState.init();
    const answer = deferred<string>();
    fake.on('download_model', () => answer.promise);
    fake.on('cancel_model_download', () => {
      answer.reject('download cancelled');
      return true;
    });
    const download = s.modelsState.startDownload('tiny');
    fake.emit(PROGRESS, progress('tiny', 10));
    await s.modelsState.cancelDownload('tiny');
    expect(fake.argsOf('cancel_model_download')).toEqual([{ id: 'tiny' }]);
    expect(s.modelsState.isDownloading('tiny')).toBe(false);
    await download;
    fake.emit(PROGRESS, progress('tiny', 12));
    expect(s.modelsState.isDownloading('tiny')).toBe(false);
    expect(toastTexts()).toEqual([['info', 'Download cancelled.']]);

    // A new download of the same model shows its progress again.
    fake.on('download_model', () => new Promise(() => {}));
    void s.modelsState.startDownload('tiny');
    fake.emit(PROGRESS, progress('tiny', 5));
    expect(s.modelsState.getProgress('tiny')).toBe(5);
  });

  it('tells the user when a cancel fails and keeps the download shown', async () => {
    fake.on('download_model', () => new Promise(() => {}));
    fake.on('cancel_model_download', () => Promise.reject('no such download'));
    void s.modelsState.startDownload('tiny');
    await expect(s.modelsState.cancelDownload('tiny')).resolves.toBeUndefined();
    expect(console.warn).toHaveBeenCalledWith('cancelDownload failed', 'no such download');
    expect(s.modelsState.isDownloading('tiny')).toBe(true);
    expect(toastTexts()).toEqual([['error', 'The download could not be cancelled: no such download']]);
  });
});

describe('removeModel', () => {
  it.each([
    ['falls back to the default model', '/models/ggml-small.bin'],
    ['leaves no model when there is no default', null],
  ])('deleting the active model %s and saves it', async (_n, fallback) => {
    await s.modelsState.refreshCatalog();
    s.transcribeSettings.modelPath = '/models/ggml-base.bin';
    fake.on('default_model_path', fallback);
    fake.on('list_models_catalog', [model('tiny', false), model('base', false)]);
    await s.modelsState.removeModel('base');
    expect(fake.argsOf('delete_model')).toEqual([{ id: 'base' }]);
    expect(s.transcribeSettings.modelPath).toBe(fallback);
    await flush();
    expect(fake.argsOf('save_settings').at(-1)?.settings).toMatchObject({ modelPath: fallback });
    expect(s.modelsState.catalog[1].installed).toBe(false);
    expect(fake.log).toContain('list_available_models');
    expect(toastTexts()).toEqual([['info', 'Model "Base" deleted.']]);
  });

  it('keeps the model path when another model is deleted', async () => {
    await s.modelsState.refreshCatalog();
    s.transcribeSettings.modelPath = '/elsewhere/mine.bin';
    await s.modelsState.removeModel('base');
    expect(s.transcribeSettings.modelPath).toBe('/elsewhere/mine.bin');
    expect(fake.log).not.toContain('save_settings');
  });

  it('stops at a failed delete with its text', async () => {
    await s.modelsState.refreshCatalog();
    s.transcribeSettings.modelPath = '/models/ggml-base.bin';
    fake.on('delete_model', () => Promise.reject('delete /models/ggml-base.bin: Permission denied (os error 13)'));
    const before = fake.log.length;
    await s.modelsState.removeModel('base');
    expect(s.transcribeSettings.modelPath).toBe('/models/ggml-base.bin');
    expect(fake.log.slice(before)).toEqual(['delete_model']);
    expect(toastTexts()).toEqual([
      ['error', 'Could not delete the model: delete /models/ggml-base.bin: Permission denied (os error 13)'],
    ]);
  });
});
