import {
  errorText,
  ollamaSetConfig,
  ollamaStatus,
  setFileSummary,
  summarizeTranscript,
} from '../backend';
import { patchSettings, settingsLoaded } from './settings.svelte';
import {
  aiServerConfig,
  aiServerStatus,
  DEFAULT_AI_MODEL,
  filesState,
  summaryState,
} from './state.svelte';
import { showToast } from './toasts.svelte';

export async function applyAiServerConfig(host: string, model: string): Promise<void> {
  aiServerConfig.host = host.trim();
  aiServerConfig.model = model.trim() || DEFAULT_AI_MODEL;
  if (settingsLoaded()) {
    patchSettings({ ollama: { host: aiServerConfig.host, model: aiServerConfig.model } });
  }
  aiServerStatus.probing = true;
  try {
    aiServerStatus.status = await ollamaSetConfig(aiServerConfig.host, aiServerConfig.model);
  } catch (e) {
    console.warn('ollama_set_config failed', e);
    aiServerStatus.status = null;
  } finally {
    aiServerStatus.probing = false;
  }
}

export async function probeAiServer(): Promise<void> {
  aiServerStatus.probing = true;
  try {
    aiServerStatus.status = await ollamaStatus();
  } catch (e) {
    console.warn('ollama_status failed', e);
    aiServerStatus.status = null;
  } finally {
    aiServerStatus.probing = false;
  }
}

/** Stores the answer only while `summaryState` still names the file. */
export async function summarizeFile(fileId: string, text: string, locale: string): Promise<void> {
  summaryState.fileId = fileId;
  summaryState.busy = true;
  try {
    const summary = (await summarizeTranscript(text, locale)).trim();
    if (summaryState.fileId === fileId && summary !== '') {
      filesState.files = filesState.files.map((e) => (e.id === fileId ? { ...e, summary } : e));
      await setFileSummary(fileId, summary);
    }
  } catch (e) {
    console.warn('summarize failed', e);
    showToast(errorText(e), 'error');
  } finally {
    // A view may have dropped this summary; a newer one keeps its state.
    if (summaryState.fileId === fileId || summaryState.fileId === null) {
      summaryState.fileId = null;
      summaryState.busy = false;
    }
  }
}
