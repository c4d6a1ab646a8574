import {
  beginTake,
  endTake,
  errorText,
  importRecordedTake,
  listAudioInputDevices,
  onRecInterrupted,
  onStreamError,
  onTranscribeLiveSegment,
  pauseTake,
  resumeTake,
  startRecording,
  stopRecording,
  type RecInterrupted,
  type SegmentDto,
} from '../backend';
import { translate } from '../i18n';
import { filesState, liveState, recordingState, transcribeSettings, type InputMode } from './state.svelte';
import { importPaths, selectFile, transcribeInQueue } from './library.svelte';
import { patchSettings } from './settings.svelte';
import { showToast } from './toasts.svelte';

/** Lists the inputs and re-identifies the saved device by id, else by a unique name. */
export async function loadDevices(): Promise<void> {
  const devices = await listAudioInputDevices();
  recordingState.devices = devices;
  recordingState.devicesListed = true;
  const selected = recordingState.selectedDeviceId;
  if (selected === null) return;
  let match = devices.find((d) => d.id === selected);
  if (!match) {
    const byName = devices.filter((d) => d.name === selected);
    if (byName.length === 1) match = byName[0];
  }
  if (match && (match.id !== selected || match.name !== recordingState.selectedDeviceName)) {
    recordingState.selectedDeviceId = match.id;
    recordingState.selectedDeviceName = match.name;
    patchSettings({ audioInputDeviceId: match.id, audioInputDeviceName: match.name });
  }
}

/** The saved device when the listed devices lack it. */
export function missingDevice(): { id: string; name: string } | null {
  const id = recordingState.selectedDeviceId;
  if (id === null || !recordingState.devicesListed) return null;
  if (recordingState.devices.some((d) => d.id === id)) return null;
  return { id, name: recordingState.selectedDeviceName ?? id };
}

// The values are set before the input closes so that quick successive changes keep the last one.
export async function selectDevice(id: string | null): Promise<void> {
  recordingState.selectedDeviceId = id;
  recordingState.selectedDeviceName =
    id === null ? null : (recordingState.devices.find((d) => d.id === id)?.name ?? null);
  await closeDevice();
}

export async function setInputMode(mode: InputMode): Promise<void> {
  if (recordingState.inputMode === mode) return;
  recordingState.inputMode = mode;
  await closeDevice();
}

export async function setStreamUrl(url: string): Promise<void> {
  if (recordingState.streamUrl === url) return;
  recordingState.streamUrl = url;
  await closeDevice();
}

export async function openDevice(): Promise<void> {
  if (recordingState.deviceOpen) return;
  const address = recordingState.inputMode === 'stream' ? recordingState.streamUrl.trim() : '';
  if (address === '' && recordingState.selectedDeviceId !== null) {
    try {
      await loadDevices();
    } catch (e) {
      console.warn('listing input devices failed', e);
    }
    const missing = missingDevice();
    if (missing) {
      throw new Error(translate('main.inputDeviceNotConnectedError', { name: missing.name }));
    }
  }
  try {
    await startRecording(address || recordingState.selectedDeviceId || null);
  } catch (e) {
    if (!errorText(e).includes('Already recording')) throw e;
  }
  recordingState.deviceOpen = true;
}

async function beginNewTake(): Promise<void> {
  await openDevice();
  liveState.segments = [];
  const language = transcribeSettings.language === 'auto' ? null : transcribeSettings.language;
  await beginTake(
    transcribeSettings.modelPath,
    language,
    transcribeSettings.customVocabulary.trim() || null,
  );
  recordingState.isRecording = true;
  recordingState.isPaused = false;
}

async function endRunningTake(): Promise<void> {
  recordingState.isFinishing = true;
  let result;
  try {
    result = await endTake();
  } finally {
    recordingState.isFinishing = false;
  }
  recordingState.isRecording = false;
  recordingState.isPaused = false;
  await importTake(result.path, result.liveSegments);
}

let toggling = false;

/** Begins a take, or ends the running one and imports it; ignored while a call runs. */
export async function toggleRecording(): Promise<void> {
  if (toggling) return;
  toggling = true;
  try {
    if (recordingState.isRecording) await endRunningTake();
    else await beginNewTake();
  } finally {
    toggling = false;
  }
}

export async function togglePause(): Promise<void> {
  if (!recordingState.isRecording) return;
  if (recordingState.isPaused) await resumeTake();
  else await pauseTake();
  recordingState.isPaused = !recordingState.isPaused;
}

/** Stops the capture and imports the take it finished. */
export async function closeDevice(): Promise<void> {
  if (!recordingState.deviceOpen) return;
  recordingState.deviceOpen = false;
  recordingState.isFinishing = recordingState.isRecording;
  let result;
  try {
    result = await stopRecording();
  } catch (e) {
    console.warn('stopRecording failed', e);
    return;
  } finally {
    recordingState.isFinishing = false;
    recordingState.isRecording = false;
    recordingState.isPaused = false;
  }
  if (result?.finishedTakePath) await importTake(result.finishedTakePath, result.liveSegments);
}

/** Turns a finished take into a library entry, by its live transcript or by a transcription. */
export async function importTake(path: string, liveSegments: SegmentDto[] | null): Promise<void> {
  if (liveSegments && liveSegments.length > 0) {
    try {
      const entry = await importRecordedTake(path, liveSegments);
      filesState.files = [...filesState.files.filter((e) => e.id !== entry.id), entry];
      selectFile(entry.id);
      return;
    } catch (e) {
      console.warn('importRecordedTake failed, falling back to transcribing the file', e);
    }
  }
  const added = await importPaths([path]);
  for (const entry of added) void transcribeInQueue(entry.id);
}

export async function handleRecInterrupted(payload: RecInterrupted): Promise<void> {
  const { reason, detail } = payload;
  const key =
    reason === 'limit'
      ? 'main.recLimitReached'
      : reason === 'write'
        ? 'main.recWriteFailed'
        : recordingState.isRecording
          ? 'main.recDeviceFailedDuringTake'
          : 'main.recDeviceFailed';
  const message = translate(key) + (detail ? ` (${detail})` : '');
  showToast(message, reason === 'limit' ? 'info' : 'error');
  try {
    if (reason !== 'limit' && reason !== 'write') {
      await closeDevice();
    } else if (recordingState.isRecording && !recordingState.isFinishing) {
      await toggleRecording();
    }
  } catch (e) {
    console.warn('collecting the interrupted take failed', e);
    showToast(errorText(e), 'error');
  }
}

const subscribed = new Set<string>();

async function once(name: string, subscribe: () => Promise<unknown>): Promise<void> {
  if (subscribed.has(name)) return;
  await subscribe();
  subscribed.add(name);
}

export function listenLiveSegments(): Promise<void> {
  return once('live', () =>
    onTranscribeLiveSegment((p) => {
      if (!recordingState.isRecording) return;
      liveState.segments.push({ startS: p.startS, endS: p.endS, text: p.text });
    }),
  );
}

export function listenStreamErrors(): Promise<void> {
  return once('stream', () =>
    onStreamError((p) => {
      const key = p.kind === 'noAudio' ? 'main.streamNoAudio' : 'main.streamPlaybackError';
      showToast(translate(key, { url: p.url }), 'error');
    }),
  );
}

export function listenRecInterrupted(): Promise<void> {
  return once('interrupted', () =>
    onRecInterrupted((p) => {
      void handleRecInterrupted(p);
    }),
  );
}
