import { backend, errorText, type OllamaStatus } from '../backend';
import { library } from './library.svelte';
import { settings } from './settings.svelte';
import { DEFAULT_AI_MODEL } from './types';
import { toasts } from './toasts.svelte';

/** The AI server's address and model, its last status, and the summary being written. */
export class AiStore {
  host = $state('');
  model = $state(DEFAULT_AI_MODEL);
  status: OllamaStatus | null = $state(null);
  probing = $state(false);
  summaryFileId: string | null = $state(null);
  summaryBusy = $state(false);

  async applyServerConfig(host: string, model: string): Promise<void> {
    this.host = host.trim();
    this.model = model.trim() || DEFAULT_AI_MODEL;
    if (settings.loaded) void settings.patch({ ollama: { host: this.host, model: this.model } });
    this.probing = true;
    try {
      this.status = await backend.ollamaSetConfig(this.host, this.model);
    } catch (e) {
      console.warn('ollama_set_config failed', e);
      this.status = null;
    } finally {
      this.probing = false;
    }
  }

  async probeServer(): Promise<void> {
    this.probing = true;
    try {
      this.status = await backend.ollamaStatus();
    } catch (e) {
      console.warn('ollama_status failed', e);
      this.status = null;
    } finally {
      this.probing = false;
    }
  }

  /** Stores the answer only while the summary still names the file. */
  async summarizeFile(fileId: string, text: string, locale: string): Promise<void> {
    this.summaryFileId = fileId;
    this.summaryBusy = true;
    try {
      const summary = (await backend.summarizeTranscript(text, locale)).trim();
      if (this.summaryFileId === fileId && summary !== '') {
        library.replaceEntry(fileId, (e) => ({ ...e, summary }));
        await backend.setFileSummary(fileId, summary);
      }
    } catch (e) {
      console.warn('summarize failed', e);
      toasts.show(errorText(e), 'error');
    } finally {
      // A view may have dropped this summary; a newer one keeps its state.
      if (this.summaryFileId === fileId || this.summaryFileId === null) {
        this.summaryFileId = null;
        this.summaryBusy = false;
      }
    }
  }
}

export const ai = new AiStore();
