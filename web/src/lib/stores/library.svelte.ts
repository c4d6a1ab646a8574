import {
  cancelJob,
  convertFileSrc,
  defaultModelPath,
  deleteFile,
  errorText,
  importFiles,
  isDesktop,
  listAvailableModels,
  listFiles,
  listSavedRecordings,
  onFilePlaybackReady,
  onProjectSaveFailed,
  onTranscribeProgress,
  onTranscribeSegment,
  openFileDialog,
  renameFile,
  setSegmentSpeaker,
  transcribeFile,
  type FileEntry,
} from '../backend';
import { translate } from '../i18n';
import { createChain } from './chain';
import { createRateLimiter } from './rateLimit';
import {
  filesState,
  installedModels,
  playbackState,
  progressState,
  transcribeSettings,
} from './state.svelte';
import { showToast } from './toasts.svelte';

export const IMPORT_EXTENSIONS = [
  'mp3', 'mp2', 'aac', 'm4a', 'mp4', 'wav', 'flac', 'ogg', 'mkv', 'dct', 'avi', 'mov',
  'wmv', 'webm', 'flv', 'ts', 'm2ts', 'm4v', '3gp', 'mpg', 'mpeg', 'vob', 'ogv',
];

const runImport = createChain();
const runTranscription = createChain();
/** Ids queued on the transcription chain whose turn has not come yet. */
const waiting = new Map<string, Promise<void>>();
const projectSaveToast = createRateLimiter(60_000);

function replaceEntry(id: string, change: (entry: FileEntry) => FileEntry): void {
  filesState.files = filesState.files.map((e) => (e.id === id ? change(e) : e));
}

function putEntry(entry: FileEntry): void {
  replaceEntry(entry.id, () => entry);
}

function resetProgress(): void {
  progressState.fileId = null;
  progressState.percent = 0;
  progressState.stage = null;
}

export function selectedFile(): FileEntry | null {
  const id = filesState.selectedFileId;
  return id === null ? null : (filesState.files.find((e) => e.id === id) ?? null);
}

export function selectFile(id: string | null): void {
  // The open file keeps its audio element, which would not announce its duration again.
  if (filesState.selectedFileId === id) return;
  filesState.selectedFileId = id;
  playbackState.currentTimeS = 0;
  playbackState.durationS = 0;
  playbackState.isPlaying = false;
}

export async function openFile(id: string | null): Promise<void> {
  selectFile(id);
}

/** Loads the library and imports saved takes that it lacks (without transcribing them). */
export async function refreshFiles(): Promise<void> {
  filesState.files = await listFiles();
  const saved = await listSavedRecordings();
  const known = new Set(filesState.files.map((e) => e.path));
  const lacking = saved.filter((p) => !known.has(p));
  if (lacking.length > 0) filesState.files = await importFiles(lacking);
  if (filesState.selectedFileId === null && filesState.files.length > 0) {
    const first = filesState.files.find((e) => e.missing !== true) ?? filesState.files[0];
    filesState.selectedFileId = first.id;
  }
}

export async function renameFileEntry(id: string, newName: string): Promise<void> {
  putEntry(await renameFile(id, newName));
}

export async function removeFile(id: string): Promise<void> {
  if (filesState.selectedFileId === id) selectFile(null);
  await deleteFile(id);
  filesState.files = filesState.files.filter((e) => e.id !== id);
}

/** Imports on the import chain and selects the first new entry; answers the new entries. */
export function importPaths(paths: string[]): Promise<FileEntry[]> {
  return runImport(async () => {
    const before = new Set(filesState.files.map((e) => e.id));
    const list = await importFiles(paths);
    filesState.files = list;
    const added = list.filter((e) => !before.has(e.id));
    if (added.length > 0) {
      selectFile(added[0].id);
    } else if (paths.length > 0) {
      const existing = list.find((e) => e.path === paths[0]);
      if (existing) selectFile(existing.id);
    }
    return added;
  });
}

/** Imports the paths and queues every new entry for transcription at once, in order. */
export async function importAndTranscribe(paths: string[]): Promise<FileEntry[]> {
  const added = await importPaths(paths);
  await Promise.all(added.map((e) => transcribeInQueue(e.id)));
  return added;
}

async function transcribeNow(id: string): Promise<void> {
  const before = filesState.files.find((e) => e.id === id);
  // Removed from the library while it waited.
  if (!before) return;
  const previousSegments = before.segments;
  progressState.fileId = id;
  progressState.percent = 2;
  progressState.stage = 'extracting';
  replaceEntry(id, (e) => ({ ...e, status: 'transcribing', segments: [] }));
  try {
    const language = transcribeSettings.language === 'auto' ? null : transcribeSettings.language;
    const prompt = transcribeSettings.customVocabulary.trim() || null;
    putEntry(await transcribeFile(id, language, transcribeSettings.modelPath, prompt));
  } catch (e) {
    const text = errorText(e);
    if (text.toLowerCase().includes('cancelled')) {
      replaceEntry(id, (entry) => ({ ...entry, status: 'queued', segments: previousSegments }));
    } else {
      replaceEntry(id, (entry) => ({ ...entry, status: 'error', error: text }));
      const name = filesState.files.find((entry) => entry.id === id)?.name || id;
      showToast(translate('main.transcribeFailedToast', { name }), 'error');
    }
  } finally {
    if (progressState.fileId === id) resetProgress();
  }
}

/** Queues one transcription; an id that is already waiting is not queued twice. */
export function transcribeInQueue(id: string): Promise<void> {
  const pending = waiting.get(id);
  if (pending) return pending;
  const task = runTranscription(async () => {
    waiting.delete(id);
    await transcribeNow(id);
  });
  waiting.set(id, task);
  return task;
}

export async function cancelTranscription(id: string): Promise<void> {
  try {
    await cancelJob(id);
  } catch (e) {
    console.warn('cancel_job failed', e);
    return;
  }
  // A job that had already finished keeps its answer.
  replaceEntry(id, (e) => (e.status === 'transcribing' ? { ...e, status: 'queued' } : e));
  if (progressState.fileId === id) resetProgress();
  showToast(translate('main.transcriptionCancelled'), 'info');
}

export async function setSpeaker(
  fileId: string,
  segmentIndex: number,
  speaker: string | null,
  renameAll = false,
): Promise<void> {
  try {
    putEntry(await setSegmentSpeaker(fileId, segmentIndex, speaker, renameAll));
  } catch (e) {
    console.warn('set_segment_speaker failed', e);
    showToast(errorText(e), 'error');
  }
}

export function mediaUrl(path: string): string | null {
  try {
    return convertFileSrc(path);
  } catch {
    return null;
  }
}

export async function pickAndImport(): Promise<void> {
  if (!isDesktop()) {
    console.warn('Native file picker is only available in desktop shell');
    return;
  }
  const chosen = await openFileDialog({
    title: translate('main.importDialogTitle'),
    multiple: true,
    filters: [{ name: translate('main.mediaFilterName'), extensions: IMPORT_EXTENSIONS }],
  });
  if (chosen === null) return;
  const paths = Array.isArray(chosen) ? chosen : [chosen];
  if (paths.length === 0) return;
  await importAndTranscribe(paths);
}

export function setTranscribeLanguage(language: string): void {
  transcribeSettings.language = language;
}

export function setCustomVocabulary(text: string): void {
  transcribeSettings.customVocabulary = text;
}

export function setCpuThreads(threads: number): void {
  transcribeSettings.cpuThreads = threads;
}

export function setModelPath(path: string | null): void {
  transcribeSettings.modelPath = path;
}

/** Falls back to the back end's default model when none is chosen. */
export async function ensureModelPath(): Promise<void> {
  if (transcribeSettings.modelPath) return;
  try {
    transcribeSettings.modelPath = (await defaultModelPath()) ?? null;
  } catch (e) {
    console.warn('default_model_path failed', e);
  }
}

export async function loadModelFiles(): Promise<void> {
  installedModels.list = await listAvailableModels();
}

let seekHandler: ((seconds: number) => void) | null = null;

export function setSeekHandler(handler: ((seconds: number) => void) | null): void {
  seekHandler = handler;
}

export function seekTo(seconds: number): void {
  playbackState.currentTimeS = seconds;
  if (Number.isFinite(seconds) && seekHandler) seekHandler(seconds);
}

const subscribed = new Set<string>();

async function once(name: string, subscribe: () => Promise<unknown>): Promise<void> {
  if (subscribed.has(name)) return;
  await subscribe();
  subscribed.add(name);
}

export function listenProgress(): Promise<void> {
  return once('progress', () =>
    onTranscribeProgress((p) => {
      if (p.fileId !== progressState.fileId) return;
      progressState.percent = p.percent;
      progressState.stage = p.stage ?? null;
    }),
  );
}

export function listenSegments(): Promise<void> {
  return once('segments', () =>
    onTranscribeSegment((p) => {
      if (p.fileId !== progressState.fileId) return;
      const segment = { startS: p.startS, endS: p.endS, text: p.text, speaker: p.speaker ?? null };
      replaceEntry(p.fileId, (e) => ({ ...e, segments: [...e.segments, segment] }));
    }),
  );
}

export function listenPlaybackReady(): Promise<void> {
  return once('playback', () =>
    onFilePlaybackReady((p) => {
      replaceEntry(p.fileId, (e) => ({ ...e, playbackPath: p.playbackPath }));
    }),
  );
}

export function listenProjectSaveFailed(): Promise<void> {
  return once('projectSave', () =>
    onProjectSaveFailed((p) => {
      if (!projectSaveToast(`${p.fileId}\u0000${p.error}`)) return;
      showToast(translate('main.projectSaveFailed', { name: p.name, error: p.error }), 'error', 8000);
    }),
  );
}
