import { backend, type ModelFile } from '../backend';
import { isText, settings } from './settings.svelte';

const prefs = settings.define({ modelPath: null as string | null, customVocabulary: '', cpuThreads: 0 }, (s) => {
  if (isText(s.modelPath) && s.modelPath !== '') transcribeSettings.modelPath = s.modelPath;
  if (isText(s.customVocabulary)) transcribeSettings.customVocabulary = s.customVocabulary;
  if (typeof s.cpuThreads === 'number' && Number.isFinite(s.cpuThreads)) transcribeSettings.cpuThreads = s.cpuThreads;
});

/** The options a new transcription or take starts with, and the models to choose from. */
export class TranscribeSettings {
  language = $state('de');
  modelPath: string | null = $state(prefs.defaults.modelPath);
  customVocabulary = $state(prefs.defaults.customVocabulary);
  cpuThreads = $state(prefs.defaults.cpuThreads);
  models: ModelFile[] = $state([]);

  /** "auto" asks the recogniser to detect the language. */
  get languageOrNull(): string | null {
    return this.language === 'auto' ? null : this.language;
  }

  get promptOrNull(): string | null {
    return this.customVocabulary.trim() || null;
  }

  /** Saves options that are settings (model, vocabulary, threads) with the rest of the document. */
  save(values: Partial<typeof prefs.defaults>): Promise<void> {
    return prefs.save(values);
  }

  /** Falls back to the back end's default model when none is chosen. */
  async ensureModelPath(): Promise<void> {
    if (this.modelPath) return;
    try {
      this.modelPath = (await backend.defaultModelPath()) ?? null;
    } catch (e) {
      console.warn('default_model_path failed', e);
    }
  }

  async loadModelFiles(): Promise<void> {
    this.models = await backend.listAvailableModels();
  }
}

export const transcribeSettings = new TranscribeSettings();

/** The installed model files, as the transcription settings hold them. */
export const installedModels = {
  get list(): ModelFile[] {
    return transcribeSettings.models;
  },
};
// Store only: the views save with patchSettings themselves.
export const setTranscribeLanguage = (code: string): void => {
  transcribeSettings.language = code;
};
export const setCustomVocabulary = (text: string): void => {
  transcribeSettings.customVocabulary = text;
};
export const setCpuThreads = (threads: number): void => {
  transcribeSettings.cpuThreads = threads;
};
export const setModelPath = (path: string | null): void => {
  transcribeSettings.modelPath = path;
};
