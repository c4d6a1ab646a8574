import { backend, errorText, type InputDevice, type RecInterrupted, type SegmentDto } from '../backend';
import { translate } from '../i18n';
import { library } from './library.svelte';
import { isText, settings } from './settings.svelte';
import type { InputMode, LiveSegment } from './types';
import { toasts } from './toasts.svelte';
import { transcribeSettings } from './transcribe.svelte';

const prefs = settings.define(
  {
    audioInputDeviceId: null as string | null,
    audioInputDeviceName: null as string | null,
    inputMode: 'soundcard' as InputMode,
    streamUrl: '',
  },
  (s) => {
    if (isText(s.audioInputDeviceId)) {
      recorder.selectedDeviceId = s.audioInputDeviceId;
      recorder.selectedDeviceName = isText(s.audioInputDeviceName) ? s.audioInputDeviceName : s.audioInputDeviceId;
    }
    if (s.inputMode === 'soundcard' || s.inputMode === 'stream') recorder.inputMode = s.inputMode;
    if (isText(s.streamUrl)) recorder.streamUrl = s.streamUrl;
  },
);

/** The capture input, the running take and its live transcript. */
export class Recorder {
  deviceOpen = $state(false);
  isRecording = $state(false);
  isPaused = $state(false);
  isFinishing = $state(false);
  devices: InputDevice[] = $state([]);
  devicesListed = $state(false);
  selectedDeviceId: string | null = $state(prefs.defaults.audioInputDeviceId);
  selectedDeviceName: string | null = $state(prefs.defaults.audioInputDeviceName);
  inputMode: InputMode = $state(prefs.defaults.inputMode);
  streamUrl = $state(prefs.defaults.streamUrl);
  liveSegments: LiveSegment[] = $state([]);
  /** The running take's live text was given up (the transcriber fell too far behind); the take is transcribed whole. */
  liveGivenUp = $state(false);

  // The running toggleRecording, settled either way.
  #toggling: Promise<void> | null = null;
  // The take's clock: its start, the time spent paused, and the start of a pause that lasts.
  #takeStartMs = 0;
  #pausedMs = 0;
  #pausedAtMs: number | null = null;
  #subscribed = new Set<string>();

  /** Lists the inputs and re-identifies the saved device by id, else by a unique name. */
  async loadDevices(): Promise<void> {
    const answer = await backend.listAudioInputDevices();
    const devices = Array.isArray(answer) ? answer : [];
    this.devices = devices;
    this.devicesListed = true;
    const selected = this.selectedDeviceId;
    if (selected === null) return;
    let match = devices.find((d) => d.id === selected);
    if (!match) {
      const byName = devices.filter((d) => d.name === selected);
      if (byName.length === 1) match = byName[0];
    }
    if (match && (match.id !== selected || match.name !== this.selectedDeviceName)) {
      this.selectedDeviceId = match.id;
      this.selectedDeviceName = match.name;
      void this.save({ audioInputDeviceId: match.id, audioInputDeviceName: match.name });
    }
  }

  /** Saves input settings (device, input mode, stream address) with the rest of the document. */
  save(values: Partial<typeof prefs.defaults>): Promise<void> {
    return prefs.save(values);
  }

  /** The saved device when the listed devices lack it. */
  missingDevice(): { id: string; name: string } | null {
    const id = this.selectedDeviceId;
    if (id === null || !this.devicesListed) return null;
    if (this.devices.some((d) => d.id === id)) return null;
    return { id, name: this.selectedDeviceName ?? id };
  }

  // The values are set before the input closes so that quick successive changes keep the last one.
  async selectDevice(id: string | null): Promise<void> {
    this.selectedDeviceId = id;
    this.selectedDeviceName = id === null ? null : (this.devices.find((d) => d.id === id)?.name ?? null);
    await this.closeDevice();
  }

  async setInputMode(mode: InputMode): Promise<void> {
    if (this.inputMode === mode) return;
    this.inputMode = mode;
    await this.closeDevice();
  }

  async setStreamUrl(url: string): Promise<void> {
    if (this.streamUrl === url) return;
    this.streamUrl = url;
    await this.closeDevice();
  }

  async openDevice(): Promise<void> {
    if (this.deviceOpen) return;
    const address = this.inputMode === 'stream' ? this.streamUrl.trim() : '';
    if (address === '' && this.selectedDeviceId !== null) {
      try {
        await this.loadDevices();
      } catch (e) {
        console.warn('listing input devices failed', e);
      }
      const missing = this.missingDevice();
      if (missing) {
        throw new Error(translate('main.inputDeviceNotConnectedError', { name: missing.name }));
      }
    }
    try {
      await backend.startRecording(address || this.selectedDeviceId || null);
    } catch (e) {
      if (!errorText(e).includes('Already recording')) throw e;
    }
    this.deviceOpen = true;
  }

  async #beginNewTake(): Promise<void> {
    await this.openDevice();
    this.liveSegments = [];
    this.liveGivenUp = false;
    const s = transcribeSettings;
    await backend.beginTake(s.modelPath, s.languageOrNull, s.promptOrNull);
    this.#takeStartMs = performance.now();
    this.#pausedMs = 0;
    this.#pausedAtMs = null;
    this.isRecording = true;
    this.isPaused = false;
  }

  /** Seconds the running take has recorded: its time since Record, less its pauses; 0 without one. */
  takeElapsedS(nowMs = performance.now()): number {
    if (!this.isRecording) return 0;
    const paused = this.#pausedMs + (this.#pausedAtMs !== null ? nowMs - this.#pausedAtMs : 0);
    return Math.max(0, (nowMs - this.#takeStartMs - paused) / 1000);
  }

  async #endRunningTake(): Promise<void> {
    this.isFinishing = true;
    let result;
    try {
      result = await backend.endTake();
    } finally {
      this.isFinishing = false;
    }
    this.isRecording = false;
    this.isPaused = false;
    await this.importTake(result.path, result.liveSegments);
  }

  /** Begins a take, or ends the running one and imports it; ignored while a call runs. */
  async toggleRecording(): Promise<void> {
    if (this.#toggling) return;
    const run = this.isRecording ? this.#endRunningTake() : this.#beginNewTake();
    this.#toggling = run.then(
      () => {},
      () => {},
    );
    try {
      await run;
    } finally {
      this.#toggling = null;
    }
  }

  async togglePause(): Promise<void> {
    if (!this.isRecording) return;
    if (this.isPaused) {
      await backend.resumeTake();
      if (this.#pausedAtMs !== null) this.#pausedMs += performance.now() - this.#pausedAtMs;
      this.#pausedAtMs = null;
    } else {
      await backend.pauseTake();
      this.#pausedAtMs = performance.now();
    }
    this.isPaused = !this.isPaused;
  }

  /** Stops the capture and imports the take it finished. */
  async closeDevice(): Promise<void> {
    // A take being begun or ended settles first, so that the input it opened is the one closed.
    if (this.#toggling) await this.#toggling;
    if (!this.deviceOpen) return;
    this.deviceOpen = false;
    this.isFinishing = this.isRecording;
    let result;
    try {
      result = await backend.stopRecording();
    } catch (e) {
      console.warn('stopRecording failed', e);
      return;
    } finally {
      this.isFinishing = false;
      this.isRecording = false;
      this.isPaused = false;
    }
    if (result?.finishedTakePath) await this.importTake(result.finishedTakePath, result.liveSegments);
  }

  /** Turns a finished take into a library entry, by its live transcript or by a transcription. */
  async importTake(path: string, liveSegments: SegmentDto[] | null): Promise<void> {
    if (liveSegments && liveSegments.length > 0) {
      try {
        const entry = await backend.importRecordedTake(path, liveSegments);
        library.addEntry(entry);
        return;
      } catch (e) {
        console.warn('importRecordedTake failed, falling back to transcribing the file', e);
      }
    }
    const added = await library.importPaths([path]);
    for (const entry of added) void library.transcribeInQueue(entry.id);
  }

  async handleRecInterrupted(payload: RecInterrupted): Promise<void> {
    const { reason, detail } = payload;
    const key =
      reason === 'limit'
        ? 'main.recLimitReached'
        : reason === 'write'
          ? 'main.recWriteFailed'
          : this.isRecording
            ? 'main.recDeviceFailedDuringTake'
            : 'main.recDeviceFailed';
    const message = translate(key) + (detail ? ` (${detail})` : '');
    toasts.show(message, reason === 'limit' ? 'info' : 'error');
    try {
      if (reason !== 'limit' && reason !== 'write') {
        await this.closeDevice();
      } else if (this.isRecording && !this.isFinishing) {
        await this.toggleRecording();
      }
    } catch (e) {
      console.warn('collecting the interrupted take failed', e);
      toasts.show(errorText(e), 'error');
    }
  }

  async #once(name: string, subscribe: () => Promise<unknown>): Promise<void> {
    if (this.#subscribed.has(name)) return;
    await subscribe();
    this.#subscribed.add(name);
  }

  listenLiveSegments(): Promise<void> {
    return this.#once('live', () =>
      backend.onTranscribeLiveSegment((p) => {
        if (!this.isRecording) return;
        this.liveSegments.push({ startS: p.startS, endS: p.endS, text: p.text });
      }),
    );
  }

  listenLiveGivenUp(): Promise<void> {
    return this.#once('liveGivenUp', () =>
      backend.onTranscribeLiveGivenUp(() => {
        if (this.isRecording) this.liveGivenUp = true;
      }),
    );
  }

  listenStreamErrors(): Promise<void> {
    return this.#once('stream', () =>
      backend.onStreamError((p) => {
        const key = p.kind === 'noAudio' ? 'main.streamNoAudio' : 'main.streamPlaybackError';
        toasts.show(translate(key, { url: p.url }), 'error');
      }),
    );
  }

  listenRecInterrupted(): Promise<void> {
    return this.#once('interrupted', () =>
      backend.onRecInterrupted((p) => {
        void this.handleRecInterrupted(p);
      }),
    );
  }
}

export const recorder = new Recorder();

export const recordingState = recorder;
/** The live transcript of the running take, as the recorder holds it. */
export const liveState = {
  get segments(): LiveSegment[] {
    return recorder.liveSegments;
  },
};
