import { loadSettings, saveSettings, errorText, type Settings } from '../backend';
import { translate, setLocale, localeState } from '../i18n';
import { setTheme, setMode, themeState } from '../themes';
import { createChain } from './chain';
import { createRateLimiter } from './rateLimit';
import { aiServerConfig, recordingState, settingsCache, transcribeSettings } from './state.svelte';
import { showToast } from './toasts.svelte';
import { ensureModelPath } from './library.svelte';

const runSave = createChain();
const saveFailureToast = createRateLimiter(60_000);
const APPEARANCE_DELAY_MS = 400;
let appearanceTimer: ReturnType<typeof setTimeout> | null = null;
let loaded = false;

/** True once a settings document has been loaded; before that nothing is saved. */
export function settingsLoaded(): boolean {
  return loaded;
}

export function setSettingsCache(settings: Settings): void {
  for (const key of Object.keys(settingsCache)) delete settingsCache[key];
  Object.assign(settingsCache, settings);
}

export function getSettingsCache(): Settings {
  return $state.snapshot(settingsCache) as Settings;
}

/** Merges the keys into the cache at once and saves the whole cache in the background. */
export function patchSettings(keys: Settings): Promise<void> {
  Object.assign(settingsCache, keys);
  // A save before the document was loaded would overwrite it with a partial one.
  if (!loaded) return Promise.resolve();
  return runSave(async () => {
    try {
      await saveSettings(getSettingsCache());
    } catch (e) {
      const error = errorText(e);
      console.warn('saving settings failed', e);
      if (saveFailureToast()) {
        showToast(translate('main.settingsSaveFailed', { error }), 'error', 8000);
      }
    }
  });
}

/** Saves theme, mode and language 400 ms after the last change. */
export function scheduleAppearanceSave(): void {
  if (appearanceTimer !== null) clearTimeout(appearanceTimer);
  appearanceTimer = setTimeout(() => {
    appearanceTimer = null;
    patchSettings({ theme: themeState.id, mode: themeState.mode, language: localeState.id });
  }, APPEARANCE_DELAY_MS);
}

const isText = (v: unknown): v is string => typeof v === 'string';

function applySettings(s: Settings): void {
  if (isText(s.theme)) setTheme(s.theme);
  if (s.mode === 'light' || s.mode === 'dark') setMode(s.mode);
  if (isText(s.language)) setLocale(s.language);
  if (isText(s.modelPath) && s.modelPath !== '') transcribeSettings.modelPath = s.modelPath;
  if (isText(s.customVocabulary)) transcribeSettings.customVocabulary = s.customVocabulary;
  if (typeof s.cpuThreads === 'number' && Number.isFinite(s.cpuThreads)) {
    transcribeSettings.cpuThreads = s.cpuThreads;
  }
  if (isText(s.audioInputDeviceId)) {
    recordingState.selectedDeviceId = s.audioInputDeviceId;
    recordingState.selectedDeviceName = isText(s.audioInputDeviceName)
      ? s.audioInputDeviceName
      : s.audioInputDeviceId;
  }
  if (s.inputMode === 'soundcard' || s.inputMode === 'stream') {
    recordingState.inputMode = s.inputMode;
  }
  if (isText(s.streamUrl)) recordingState.streamUrl = s.streamUrl;
  const ollama = s.ollama;
  if (ollama && typeof ollama === 'object' && !Array.isArray(ollama)) {
    const { host, model } = ollama as Record<string, unknown>;
    if (isText(host)) aiServerConfig.host = host;
    if (isText(model) && model.trim() !== '') aiServerConfig.model = model;
  }
}

/** Loads the settings document into the stores; a failed load changes nothing. */
export async function loadSettingsIntoStores(): Promise<void> {
  try {
    const answer = await loadSettings();
    const doc: Settings =
      answer && typeof answer === 'object' && !Array.isArray(answer) ? answer : {};
    setSettingsCache(doc);
    loaded = true;
    applySettings(doc);
  } catch (e) {
    console.warn('loading settings failed', e);
  }
  await ensureModelPath();
}
