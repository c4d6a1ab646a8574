import { backend, type ModelFile } from '../backend';

/** The options a new transcription or take starts with, and the models to choose from. */
export class TranscribeSettings {
  language = $state('de');
  modelPath: string | null = $state(null);
  customVocabulary = $state('');
  cpuThreads = $state(0);
  models: ModelFile[] = $state([]);

  /** "auto" asks the recogniser to detect the language. */
  get languageOrNull(): string | null {
    return this.language === 'auto' ? null : this.language;
  }

  get promptOrNull(): string | null {
    return this.customVocabulary.trim() || null;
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

  async loadModels(): Promise<void> {
    this.models = await backend.listAvailableModels();
  }
}

export const transcribeSettings = new TranscribeSettings();
