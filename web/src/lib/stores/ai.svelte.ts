import { backend, errorText, type OllamaStatus } from '../backend';
import { library } from './library.svelte';
import { isText, settings } from './settings.svelte';
import { DEFAULT_AI_MODEL } from './types';
import { toasts } from './toasts.svelte';

const prefs = settings.define({ ollama: { host: '', model: DEFAULT_AI_MODEL } }, (s) => {
  const ollama = s.ollama;
  if (!ollama || typeof ollama !== 'object' || Array.isArray(ollama)) return;
  const { host, model } = ollama as Record<string, unknown>;
  if (isText(host)) ai.host = host;
  if (isText(model) && model.trim() !== '') ai.model = model;
});

/** The AI server's address and model, its last status, and the summary being written. */
export class AiStore {
  host = $state(prefs.defaults.ollama.host);
  model = $state(prefs.defaults.ollama.model);
  status: OllamaStatus | null = $state(null);
  probing = $state(false);
  summaryFileId: string | null = $state(null);
  summaryBusy = $state(false);

  async applyAiServerConfig(host: string, model: string): Promise<void> {
    this.host = host.trim();
    this.model = model.trim() || DEFAULT_AI_MODEL;
    if (settings.loaded) void prefs.save({ ollama: { host: this.host, model: this.model } });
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

  async probeAiServer(): Promise<void> {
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

  /** Abandons a running summary of the file: its answer is dropped. */
  dropSummary(fileId: string): void {
    if (this.summaryFileId === fileId) this.summaryFileId = null;
  }

  /** Stores the answer only while the summary still names the file. */
  async summarizeFile(fileId: string, text: string, locale: string): Promise<void> {
    this.summaryFileId = fileId;
    this.summaryBusy = true;
    try {
      const summary = (await backend.summarizeTranscript(text, locale)).trim();
      if (this.summaryFileId === fileId && summary !== '') {
        await library.setSummary(fileId, summary);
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

/** The AI server's address and model, as the AI store holds them. */
export const aiServerConfig = {
  get host(): string {
    return ai.host;
  },
  get model(): string {
    return ai.model;
  },
};
/** The summary being written, as the AI store holds it. */
export const summaryState = {
  get fileId(): string | null {
    return ai.summaryFileId;
  },
  get busy(): boolean {
    return ai.summaryBusy;
  },
};
