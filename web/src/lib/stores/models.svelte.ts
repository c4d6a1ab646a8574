import {
  backend,
  errorText,
  isDownloadCancelled,
  type ModelCatalogEntry,
  type ModelDownloadProgress,
  type Unsubscribe,
} from '../backend';
import { translate } from '../i18n';
import { toasts } from './toasts.svelte';
import { transcribeSettings } from './transcribe.svelte';

/** The model catalogue and the downloads that run. */
export class ModelsState {
  catalog: ModelCatalogEntry[] = $state([]);
  loading = $state(false);
  activeDownloads: Record<string, ModelDownloadProgress> = $state({});
  unlistenProgress: Unsubscribe | null = null;

  #subscribing: Promise<void> | null = null;
  // Downloads of this page that have ended: a progress event still on its way must not revive the bar.
  #ended = new Set<string>();

  async init(): Promise<void> {
    await this.refreshCatalog();
    this.#subscribing ??= this.#subscribe();
    await this.#subscribing;
  }

  async #subscribe(): Promise<void> {
    try {
      this.unlistenProgress = await backend.onModelDownloadProgress((p) => this.#onProgress(p));
    } catch (e) {
      console.warn('onModelDownloadProgress listener failed', e);
      // A later opening tries again.
      this.#subscribing = null;
    }
  }

  #onProgress(p: ModelDownloadProgress): void {
    if (typeof p?.modelId !== 'string' || this.#ended.has(p.modelId)) return;
    if (p.percent >= 100) {
      delete this.activeDownloads[p.modelId];
      void this.refreshCatalog();
      return;
    }
    this.activeDownloads[p.modelId] = p;
  }

  async refreshCatalog(): Promise<void> {
    this.loading = true;
    try {
      this.catalog = await backend.listModelsCatalog();
    } catch (e) {
      console.warn('refreshCatalog failed', e);
    } finally {
      this.loading = false;
    }
  }

  isDownloading(id: string): boolean {
    return Object.hasOwn(this.activeDownloads, id);
  }

  getProgress(id: string): number {
    return this.activeDownloads[id]?.percent ?? 0;
  }

  displayName(id: string): string {
    return this.catalog.find((m) => m.id === id)?.name ?? id;
  }

  #finish(id: string): void {
    this.#ended.add(id);
    delete this.activeDownloads[id];
  }

  async startDownload(id: string): Promise<void> {
    if (this.isDownloading(id)) return;
    this.#ended.delete(id);
    this.activeDownloads[id] = { modelId: id, percent: 0, bytesDownloaded: 0, totalBytes: 0 };
    try {
      await backend.downloadModel(id);
      this.#finish(id);
      await this.refreshCatalog();
      await this.#reloadModelFiles();
      toasts.show(translate('main.modelDownloaded', { name: this.displayName(id) }), 'success');
    } catch (e) {
      this.#finish(id);
      if (isDownloadCancelled(e)) {
        toasts.show(translate('main.modelDownloadCancelled'), 'info');
      } else {
        toasts.show(translate('main.modelDownloadFailed', { error: errorText(e) }), 'error');
      }
    }
  }

  async cancelDownload(id: string): Promise<void> {
    try {
      await backend.cancelModelDownload(id);
      this.#finish(id);
    } catch (e) {
      console.warn('cancelDownload failed', e);
      // The download goes on, and its bar with it.
      toasts.show(translate('main.modelDownloadCancelFailed', { error: errorText(e) }), 'error');
    }
  }

  async removeModel(id: string): Promise<void> {
    const removedPath = this.catalog.find((m) => m.id === id)?.path ?? null;
    const name = this.displayName(id);
    try {
      await backend.deleteModel(id);
    } catch (e) {
      toasts.show(translate('main.modelDeleteFailed', { error: errorText(e) }), 'error');
      return;
    }
    if (removedPath !== null && removedPath === transcribeSettings.modelPath) {
      transcribeSettings.modelPath = null;
      await transcribeSettings.ensureModelPath();
      void transcribeSettings.save({ modelPath: transcribeSettings.modelPath });
    }
    await this.refreshCatalog();
    await this.#reloadModelFiles();
    toasts.show(translate('main.modelDeleted', { name }), 'info');
  }

  async #reloadModelFiles(): Promise<void> {
    try {
      await transcribeSettings.loadModelFiles();
    } catch (e) {
      console.warn('loading available models failed', e);
    }
  }
}

export const modelsState = new ModelsState();
