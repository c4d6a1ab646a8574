import {
  backend,
  errorText,
  isDesktop,
  openFileDialog,
  refreshAuth,
  setServicePassword,
  type ModelFile,
} from '../backend';
import { translate, type MessageKey } from '../i18n';
import { ai } from './ai.svelte';
import { library } from './library.svelte';
import { modelsState } from './models.svelte';
import { recorder } from './recording.svelte';
import { toasts } from './toasts.svelte';
import { transcribeSettings } from './transcribe.svelte';
import type { InputMode } from './types';

export type ConfigTab = 'system' | 'model' | 'ai';

export const CONFIG_TABS: readonly ConfigTab[] = ['system', 'model', 'ai'];

/** The thread counts offered, in menu order. */
export const CPU_THREAD_CHOICES: readonly { value: number; key: MessageKey }[] = [
  { value: 0, key: 'main.cpuThreadsAuto' },
  { value: 2, key: 'main.cpuThreadsEco' },
  { value: 1, key: 'main.cpuThreadsSingle' },
  { value: 4, key: 'main.cpuThreadsTurbo' },
  { value: 6, key: 'main.cpuThreadsSix' },
  { value: 8, key: 'main.cpuThreadsEight' },
];

/** The model select's last option, which opens the file dialog. */
export const BROWSE_MODEL = '__browse__';

const SAVE_DELAY_MS = 400;

// "C:\\m\\ggml-x.bin" and "/m/ggml-x.bin" -> "ggml-x.bin".
function lastComponent(path: string): string {
  const parts = path.split(/[\\/]/);
  return parts[parts.length - 1] ?? path;
}

/** The installed models, plus the chosen one when it lies elsewhere (listed by its file name, no size). */
export function modelChoices(models: readonly ModelFile[], modelPath: string | null): ModelFile[] {
  const list = [...models];
  if (modelPath && !models.some((m) => m.path === modelPath)) {
    list.push({ name: lastComponent(modelPath), path: modelPath, sizeBytes: 0 });
  }
  return list;
}

/** At least 8 characters (code points) with one upper-case letter of any script. */
export function passwordRuleMet(password: string): boolean {
  return [...password].length >= 8 && /\p{Lu}/u.test(password);
}

/** The configuration dialog's own state and actions; kept while the window lives. */
export class ConfigState {
  tab: ConfigTab = $state('system');
  sourceBusy = $state(false);
  modelBusy = $state(false);
  modelsDir = $state('');
  hostInput = $state('');
  modelInput = $state('');
  streamProbing = $state(false);
  password = $state('');
  passwordRepeat = $state('');
  passwordBusy = $state(false);

  #streamSaveTimer: ReturnType<typeof setTimeout> | null = null;
  #vocabularySaveTimer: ReturnType<typeof setTimeout> | null = null;

  get passwordMismatch(): boolean {
    return this.password !== '' && this.passwordRepeat !== '' && this.password !== this.passwordRepeat;
  }

  get passwordRuleMet(): boolean {
    return passwordRuleMet(this.password);
  }

  get passwordSubmittable(): boolean {
    return this.passwordRuleMet && this.password === this.passwordRepeat && !this.passwordBusy;
  }

  get transcribing(): boolean {
    return library.progress.fileId !== null;
  }

  /** Refreshes what the dialog shows; started together, failures only logged. */
  opened(): Promise<unknown> {
    const logged = (what: string, work: () => Promise<unknown>) => work().catch((e: unknown) => console.warn(what, e));
    this.hostInput = ai.host;
    this.modelInput = ai.model;
    const work = [
      logged('loading input devices failed', () => recorder.loadDevices()),
      logged('loading available models failed', () => transcribeSettings.loadModelFiles()),
      logged('modelsState.init failed', () => modelsState.init()),
      logged('models_dir_path failed', async () => {
        this.modelsDir = await backend.modelsDirPath();
      }),
      logged('ollama_status failed', () => ai.probeAiServer()),
    ];
    if (!isDesktop()) work.push(logged('refreshing the login state failed', () => refreshAuth()));
    return Promise.all(work);
  }

  async chooseInputMode(mode: InputMode): Promise<void> {
    if (recorder.isRecording || this.sourceBusy) return;
    this.sourceBusy = true;
    try {
      await recorder.setInputMode(mode);
      void recorder.save({ inputMode: mode });
    } catch (e) {
      console.warn('switching input mode failed', e);
      toasts.show(errorText(e), 'error');
    } finally {
      this.sourceBusy = false;
    }
  }

  /** The select's value: empty for the system default. */
  async chooseDevice(value: string): Promise<void> {
    const id = value === '' ? null : value;
    if (recorder.isRecording || this.sourceBusy || id === recorder.selectedDeviceId) return;
    this.sourceBusy = true;
    try {
      await recorder.selectDevice(id);
      void recorder.save({ audioInputDeviceId: id, audioInputDeviceName: recorder.selectedDeviceName });
    } catch (e) {
      console.warn('switching input device failed', e);
      toasts.show(errorText(e), 'error');
    } finally {
      this.sourceBusy = false;
    }
  }

  typeStreamUrl(text: string): void {
    recorder.setStreamUrl(text).catch((e: unknown) => console.warn('closing the input failed', e));
    if (this.#streamSaveTimer !== null) clearTimeout(this.#streamSaveTimer);
    this.#streamSaveTimer = setTimeout(() => {
      this.#streamSaveTimer = null;
      void recorder.save({ streamUrl: text });
    }, SAVE_DELAY_MS);
  }

  async checkStream(): Promise<void> {
    const url = recorder.streamUrl.trim();
    if (url === '' || this.streamProbing) return;
    this.streamProbing = true;
    try {
      const answer = await backend.probeStream(url);
      toasts.show(`${translate('main.streamProbeSuccess')} (${answer})`, 'info');
    } catch (e) {
      toasts.show(`${translate('main.streamError')}: ${errorText(e)}`, 'error');
    } finally {
      this.streamProbing = false;
    }
  }

  chooseCpuThreads(value: string): void {
    const n = Number.parseInt(value, 10);
    transcribeSettings.cpuThreads = Number.isNaN(n) ? 0 : n;
    void transcribeSettings.save({ cpuThreads: transcribeSettings.cpuThreads });
  }

  async chooseModel(value: string): Promise<void> {
    if (value === (transcribeSettings.modelPath ?? '') || this.modelBusy) return;
    this.modelBusy = true;
    try {
      let path: string | null = value;
      if (value === BROWSE_MODEL) {
        // Only the window has a file dialog that yields a path the back end can read.
        if (!isDesktop()) return;
        const picked = await openFileDialog({
          multiple: false,
          filters: [{ name: 'Whisper model', extensions: ['bin'] }],
        });
        path = Array.isArray(picked) ? (picked[0] ?? null) : picked;
      }
      if (path) {
        transcribeSettings.modelPath = path;
        void transcribeSettings.save({ modelPath: path });
      }
    } catch (e) {
      console.warn('switching transcription model failed', e);
      toasts.show(errorText(e), 'error');
    } finally {
      this.modelBusy = false;
    }
  }

  async useModel(path: string): Promise<void> {
    transcribeSettings.modelPath = path;
    void transcribeSettings.save({ modelPath: path });
    try {
      await transcribeSettings.loadModelFiles();
    } catch (e) {
      console.warn('loading available models failed', e);
    }
  }

  typeVocabulary(text: string): void {
    transcribeSettings.customVocabulary = text;
    if (this.#vocabularySaveTimer !== null) clearTimeout(this.#vocabularySaveTimer);
    this.#vocabularySaveTimer = setTimeout(() => {
      this.#vocabularySaveTimer = null;
      void transcribeSettings.save({ customVocabulary: transcribeSettings.customVocabulary });
    }, SAVE_DELAY_MS);
  }

  async #sendPassword(password: string, doneKey: MessageKey): Promise<void> {
    this.passwordBusy = true;
    let answer: string;
    try {
      answer = await setServicePassword(password);
    } finally {
      this.passwordBusy = false;
    }
    if (answer !== '') {
      toasts.show(answer, 'error');
      return;
    }
    this.password = '';
    this.passwordRepeat = '';
    toasts.show(translate(doneKey), 'success');
  }

  async submitPassword(): Promise<void> {
    if (!this.passwordSubmittable) return;
    await this.#sendPassword(this.password, 'config.passwordSetToast');
  }

  async removePassword(): Promise<void> {
    if (this.passwordBusy) return;
    await this.#sendPassword('', 'config.passwordRemovedToast');
  }

  /** Saves and tests the typed server, then shows the values as stored (trimmed, defaulted). */
  async applyAi(): Promise<void> {
    await ai.applyAiServerConfig(this.hostInput, this.modelInput);
    this.hostInput = ai.host;
    this.modelInput = ai.model;
  }
}

export const configState = new ConfigState();
