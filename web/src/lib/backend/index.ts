import { createDesktopBackend } from './desktop';
import { createServiceBackend, serviceInvoke } from './service';
import { desktopBridge, isDesktop, type DialogFilter, type DragDropEvent } from './transport';
import type { Backend, FeedbackPayload, SegmentDto, Settings } from './types';

export * from './types';
export {
  DOWNLOAD_CANCELLED,
  errorText,
  isDownloadCancelled,
  isTranscriptionCancelled,
  TRANSCRIPTION_CANCELLED,
} from './errors';
export { isDesktop, isServiceShell, hasDesktopBridge } from './transport';
export type { DesktopBridge, DialogFilter, DragDropEvent } from './transport';
export {
  serviceInvoke,
  createServiceBackend,
  createServiceEvents,
  onServiceReconnect,
  reconnectServiceEvents,
} from './service';
export { createDesktopBackend } from './desktop';
export { uploadFile, UploadError, type Upload, type UploadFailure } from './upload';
export {
  authState,
  fetchWithTimeout,
  loginPending,
  refreshAuth,
  serviceLogin,
  sessionEnded,
  serviceLogout,
  setServicePassword,
} from './auth.svelte';

/** Chosen once, when the script loads. */
export const backend: Backend = isDesktop() ? createDesktopBackend() : createServiceBackend();

export const appVersion = () => backend.appVersion();
export const probeUrl = (url: string) => backend.probeUrl(url);
export const probeStream = (url: string) => backend.probeStream(url);
export const openUrl = (url: string) => backend.openUrl(url);
export const sendFeedback = (payload: FeedbackPayload) => backend.sendFeedback(payload);
export const loadSettings = () => backend.loadSettings();
export const saveSettings = (settings: Settings) => backend.saveSettings(settings);
export const listAudioInputDevices = () => backend.listAudioInputDevices();
export const startRecording = (deviceId?: string | null) => backend.startRecording(deviceId);
export const stopRecording = () => backend.stopRecording();
export const beginTake = (modelPath?: string | null, language?: string | null, initialPrompt?: string | null) =>
  backend.beginTake(modelPath, language, initialPrompt);
export const pauseTake = () => backend.pauseTake();
export const resumeTake = () => backend.resumeTake();
export const endTake = () => backend.endTake();
export const importFiles = (paths: string[]) => backend.importFiles(paths);
export const importRecordedTake = (path: string, segments: SegmentDto[]) => backend.importRecordedTake(path, segments);
export const listFiles = () => backend.listFiles();
export const listSavedRecordings = () => backend.listSavedRecordings();
export const deleteFile = (id: string) => backend.deleteFile(id);
export const transcribeFile = (
  id: string,
  language?: string | null,
  modelPath?: string | null,
  initialPrompt?: string | null,
) => backend.transcribeFile(id, language, modelPath, initialPrompt);
export const cancelJob = (fileId: string) => backend.cancelJob(fileId);
export const listJobs = () => backend.listJobs();
export const getWaveformPeaks = (fileId: string, numBuckets?: number) => backend.getWaveformPeaks(fileId, numBuckets);
export const setSegmentSpeaker = (fileId: string, segmentIndex: number, speaker: string | null, renameAll?: boolean) =>
  backend.setSegmentSpeaker(fileId, segmentIndex, speaker, renameAll);
export const updateSegmentText = (fileId: string, segmentIndex: number, text: string) =>
  backend.updateSegmentText(fileId, segmentIndex, text);
/** The same save sent so that it outlives the page: for edits still pending when it goes away. */
export const updateSegmentTextLasting = (fileId: string, segmentIndex: number, text: string) =>
  isDesktop()
    ? backend.updateSegmentText(fileId, segmentIndex, text)
    : serviceInvoke('update_segment_text', { fileId, segmentIndex, text }, { keepalive: true });
export const setFileSummary = (fileId: string, summary: string) => backend.setFileSummary(fileId, summary);
export const renameFile = (id: string, newName: string) => backend.renameFile(id, newName);
export const exportTranscript = (path: string, content: string) => backend.exportTranscript(path, content);
export const listAvailableModels = () => backend.listAvailableModels();
export const listModelsCatalog = () => backend.listModelsCatalog();
export const downloadModel = (id: string) => backend.downloadModel(id);
export const cancelModelDownload = (id: string) => backend.cancelModelDownload(id);
export const deleteModel = (id: string) => backend.deleteModel(id);
export const defaultModelPath = () => backend.defaultModelPath();
export const modelsDirPath = () => backend.modelsDirPath();
export const ollamaStatus = () => backend.ollamaStatus();
export const ollamaSetConfig = (host: string, model: string) => backend.ollamaSetConfig(host, model);
export const summarizeTranscript = (text: string, locale: string) => backend.summarizeTranscript(text, locale);
export const convertFileSrc = (path: string) => backend.convertFileSrc(path);

export const onTranscribeProgress: Backend['onTranscribeProgress'] = (h) => backend.onTranscribeProgress(h);
export const onTranscribeSegment: Backend['onTranscribeSegment'] = (h) => backend.onTranscribeSegment(h);
export const onTranscribeLiveSegment: Backend['onTranscribeLiveSegment'] = (h) => backend.onTranscribeLiveSegment(h);
export const onFilePlaybackReady: Backend['onFilePlaybackReady'] = (h) => backend.onFilePlaybackReady(h);
export const onProjectSaveFailed: Backend['onProjectSaveFailed'] = (h) => backend.onProjectSaveFailed(h);
export const onProjectLoadFailed: Backend['onProjectLoadFailed'] = (h) => backend.onProjectLoadFailed(h);
export const onRecInterrupted: Backend['onRecInterrupted'] = (h) => backend.onRecInterrupted(h);
export const onRecChunk: Backend['onRecChunk'] = (h) => backend.onRecChunk(h);
export const onStreamError: Backend['onStreamError'] = (h) => backend.onStreamError(h);
export const onModelDownloadProgress: Backend['onModelDownloadProgress'] = (h) => backend.onModelDownloadProgress(h);

export async function showMainWindow(): Promise<void> {
  if (!isDesktop() || !backend.showMainWindow) return;
  await backend.showMainWindow();
}

export async function checkForUpdate() {
  if (!isDesktop() || !backend.checkForUpdate) {
    throw new Error('checkForUpdate is only available in the desktop app');
  }
  return backend.checkForUpdate();
}

export async function downloadAndInstall(url: string, sha256: string): Promise<void> {
  if (!isDesktop() || !backend.downloadAndInstall) {
    throw new Error('downloadAndInstall is only available in the desktop app');
  }
  await backend.downloadAndInstall(url, sha256);
}

export interface OpenDialogOptions {
  multiple?: boolean;
  directory?: boolean;
  filters?: DialogFilter[];
  defaultPath?: string;
  title?: string;
  /** Button labels in the interface language; the system's otherwise. */
  acceptLabel?: string;
  cancelLabel?: string;
}

export interface SaveDialogOptions {
  filters?: DialogFilter[];
  defaultPath?: string;
  title?: string;
  acceptLabel?: string;
  cancelLabel?: string;
  /** The overwrite question; the dialog fills in "{name}" and "{folder}". */
  replaceQuestion?: string;
  replaceDetail?: string;
  replaceLabel?: string;
}

function requireBridge(what: string) {
  const bridge = desktopBridge();
  if (!isDesktop() || !bridge) throw new Error(`${what} is only available in the desktop app`);
  return bridge;
}

/** The native open dialog: a path, a list of paths when `multiple`, or null when cancelled. */
export async function openFileDialog(options: OpenDialogOptions = {}): Promise<string | string[] | null> {
  const bridge = requireBridge('openFileDialog');
  const answer = await bridge.invoke('plugin:dialog|open', { options });
  return (answer ?? null) as string | string[] | null;
}

/** The native save dialog: the chosen path, or null when cancelled. */
export async function saveFileDialog(options: SaveDialogOptions = {}): Promise<string | null> {
  const bridge = requireBridge('saveFileDialog');
  const answer = await bridge.invoke('plugin:dialog|save', { options });
  return (answer ?? null) as string | null;
}

/** The window's native drag-and-drop events; outside the desktop there are none. */
export async function onDragDrop(handler: (event: DragDropEvent) => void): Promise<() => void> {
  const bridge = desktopBridge();
  if (!isDesktop() || !bridge) return () => {};
  return bridge.onDragDrop(handler);
}

/** Ends the program the way a closed window does; only the desktop window has it. */
export async function exitApp(): Promise<void> {
  const bridge = requireBridge('exitApp');
  await bridge.invoke('plugin:window|close', {});
}

/**
 * While on, closing the window asks the page first: the window stays and the page hears of the
 * request through `onCloseRequested`. Nothing happens outside the desktop window.
 */
export async function setCloseGuard(guard: boolean): Promise<void> {
  const bridge = desktopBridge();
  if (!isDesktop() || !bridge) return;
  await bridge.invoke('plugin:window|guard_close', { guard });
}

/** The window's close requests while the guard is on; outside the desktop there are none. */
export async function onCloseRequested(handler: () => void): Promise<() => void> {
  const bridge = desktopBridge();
  if (!isDesktop() || !bridge) return () => {};
  const id = await bridge.listen(CLOSE_REQUESTED, () => handler());
  return () => {
    bridge.unlisten(CLOSE_REQUESTED, id).catch((e) => console.warn('unlisten close request failed', e));
  };
}

const CLOSE_REQUESTED = 'window:close-requested';
