import { backend, errorText, type Settings } from '../backend';
import { translate, setLocale, localeState } from '../i18n';
import { setTheme, setMode, themeState } from '../themes';
import { ai } from './ai.svelte';
import { createChain } from './chain';
import { createRateLimiter } from './rateLimit';
import { recorder } from './recording.svelte';
import { toasts } from './toasts.svelte';
import { transcribeSettings } from './transcribe.svelte';

const APPEARANCE_DELAY_MS = 400;

const isText = (v: unknown): v is string => typeof v === 'string';

/** The settings document last loaded or patched, and its saving. */
export class SettingsStore {
  /** Its keys are replaced, the object stays. */
  cache: Settings = $state({});

  #loaded = false;
  #runSave = createChain();
  #saveFailureToast = createRateLimiter(60_000);
  #appearanceTimer: ReturnType<typeof setTimeout> | null = null;

  /** True once a settings document has been loaded; before that nothing is saved. */
  get loaded(): boolean {
    return this.#loaded;
  }

  replace(settings: Settings): void {
    for (const key of Object.keys(this.cache)) delete this.cache[key];
    Object.assign(this.cache, settings);
  }

  snapshot(): Settings {
    return $state.snapshot(this.cache) as Settings;
  }

  /** Merges the keys into the cache at once and saves the whole cache in the background. */
  patch(keys: Settings): Promise<void> {
    Object.assign(this.cache, keys);
    // A save before the document was loaded would overwrite it with a partial one.
    if (!this.#loaded) return Promise.resolve();
    return this.#runSave(async () => {
      try {
        await backend.saveSettings(this.snapshot());
      } catch (e) {
        const error = errorText(e);
        console.warn('saving settings failed', e);
        if (this.#saveFailureToast()) {
          toasts.show(translate('main.settingsSaveFailed', { error }), 'error', 8000);
        }
      }
    });
  }

  /** Saves theme, mode and language 400 ms after the last change. */
  scheduleAppearanceSave(): void {
    if (this.#appearanceTimer !== null) clearTimeout(this.#appearanceTimer);
    this.#appearanceTimer = setTimeout(() => {
      this.#appearanceTimer = null;
      void this.patch({ theme: themeState.id, mode: themeState.mode, language: localeState.id });
    }, APPEARANCE_DELAY_MS);
  }

  /** Loads the settings document into the stores; a failed load changes nothing. */
  async load(): Promise<void> {
    try {
      const answer = await backend.loadSettings();
      const doc: Settings = answer && typeof answer === 'object' && !Array.isArray(answer) ? answer : {};
      this.replace(doc);
      this.#loaded = true;
      this.#apply(doc);
    } catch (e) {
      console.warn('loading settings failed', e);
    }
    await transcribeSettings.ensureModelPath();
  }

  #apply(s: Settings): void {
    if (isText(s.theme)) setTheme(s.theme);
    if (s.mode === 'light' || s.mode === 'dark') setMode(s.mode);
    if (isText(s.language)) setLocale(s.language);
    if (isText(s.modelPath) && s.modelPath !== '') transcribeSettings.modelPath = s.modelPath;
    if (isText(s.customVocabulary)) transcribeSettings.customVocabulary = s.customVocabulary;
    if (typeof s.cpuThreads === 'number' && Number.isFinite(s.cpuThreads)) {
      transcribeSettings.cpuThreads = s.cpuThreads;
    }
    if (isText(s.audioInputDeviceId)) {
      recorder.selectedDeviceId = s.audioInputDeviceId;
      recorder.selectedDeviceName = isText(s.audioInputDeviceName) ? s.audioInputDeviceName : s.audioInputDeviceId;
    }
    if (s.inputMode === 'soundcard' || s.inputMode === 'stream') {
      recorder.inputMode = s.inputMode;
    }
    if (isText(s.streamUrl)) recorder.streamUrl = s.streamUrl;
    const ollama = s.ollama;
    if (ollama && typeof ollama === 'object' && !Array.isArray(ollama)) {
      const { host, model } = ollama as Record<string, unknown>;
      if (isText(host)) ai.host = host;
      if (isText(model) && model.trim() !== '') ai.model = model;
    }
  }
}

export const settings = new SettingsStore();
