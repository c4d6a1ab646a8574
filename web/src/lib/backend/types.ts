export type FileStatus = 'queued' | 'transcribing' | 'done' | 'error';

export interface SegmentDto {
  startS: number;
  endS: number;
  text: string;
  speaker: string | null;
}

export interface FileEntry {
  id: string;
  name: string;
  path: string;
  status: FileStatus;
  error: string | null;
  segments: SegmentDto[];
  playbackPath: string | null;
  isVideo: boolean | null;
  summary: string | null;
  updatedAt: string | null;
  missing?: boolean;
  appRecording: boolean;
}

export interface ModelCatalogEntry {
  id: string;
  name: string;
  fileName: string;
  sizeBytes: number;
  description: string;
  installed: boolean;
  path: string | null;
  downloadUrl: string;
}

export interface ModelFile {
  name: string;
  path: string;
  sizeBytes: number;
}

export interface InputDevice {
  id: string;
  name: string;
}

export interface EndTakeResult {
  path: string;
  liveSegments: SegmentDto[] | null;
}

export interface StopRecordingResult {
  channels: number;
  sampleRate: number;
  finishedTakePath: string | null;
  liveSegments: SegmentDto[] | null;
}

export interface OllamaStatus {
  reachable: boolean;
  baseUrl: string;
  model: string;
  models: string[];
  error: string | null;
  modelAvailable: boolean;
}

export interface UpdateInfo {
  available: boolean;
  current: string;
  latest: string;
  url: string;
  sha256: string;
}

export interface FeedbackAttachment {
  name: string;
  mime: string;
  data: number[];
}

export interface FeedbackPayload {
  displayName: string;
  fromEmail: string;
  subject: string;
  htmlBody: string;
  attachments: FeedbackAttachment[];
}

export type Settings = Record<string, unknown>;

export interface TranscribeProgress {
  fileId: string;
  percent: number;
  stage: string | null;
}

export interface TranscribeSegment {
  fileId: string;
  startS: number;
  endS: number;
  text: string;
  speaker: string | null;
}

export interface TranscribeLiveSegment {
  startS: number;
  endS: number;
  text: string;
}

export interface PlaybackReady {
  fileId: string;
  playbackPath: string;
}

export interface ProjectSaveFailed {
  fileId: string;
  name: string;
  error: string;
}

export interface ProjectLoadFailed {
  count: number;
}

export interface RecInterrupted {
  reason: string;
  detail: string | null;
}

export interface RecChunk {
  samples: (number | null)[];
  channels: number;
  sampleRate: number;
}

export interface StreamError {
  url: string;
  kind: string;
}

export interface ModelDownloadProgress {
  modelId: string;
  percent: number;
  bytesDownloaded: number;
  totalBytes: number;
}

export type Unsubscribe = () => void;
export type Subscribe<P> = (handler: (payload: P) => void) => Promise<Unsubscribe>;

/** One operation per back-end command, one subscription per event. */
export interface Backend {
  appVersion(): Promise<string>;
  /** Desktop only. */
  showMainWindow?(): Promise<void>;
  probeUrl(url: string): Promise<boolean>;
  probeStream(url: string): Promise<string>;
  openUrl(url: string): Promise<void>;
  sendFeedback(payload: FeedbackPayload): Promise<void>;
  /** Desktop only. */
  checkForUpdate?(): Promise<UpdateInfo>;
  /** Desktop only. */
  downloadAndInstall?(url: string, sha256: string): Promise<void>;
  loadSettings(): Promise<Settings>;
  saveSettings(settings: Settings): Promise<void>;
  listAudioInputDevices(): Promise<InputDevice[]>;
  startRecording(deviceId?: string | null): Promise<void>;
  stopRecording(): Promise<StopRecordingResult>;
  beginTake(modelPath?: string | null, language?: string | null, initialPrompt?: string | null): Promise<void>;
  pauseTake(): Promise<void>;
  resumeTake(): Promise<void>;
  endTake(): Promise<EndTakeResult>;
  importFiles(paths: string[]): Promise<FileEntry[]>;
  importRecordedTake(path: string, segments: SegmentDto[]): Promise<FileEntry>;
  listFiles(): Promise<FileEntry[]>;
  listSavedRecordings(): Promise<string[]>;
  deleteFile(id: string): Promise<void>;
  transcribeFile(
    id: string,
    language?: string | null,
    modelPath?: string | null,
    initialPrompt?: string | null,
  ): Promise<FileEntry>;
  cancelJob(fileId: string): Promise<boolean>;
  /** The running transcriptions with their last progress. */
  listJobs(): Promise<TranscribeProgress[]>;
  getWaveformPeaks(fileId: string, numBuckets?: number): Promise<(number | null)[]>;
  setSegmentSpeaker(
    fileId: string,
    segmentIndex: number,
    speaker: string | null,
    renameAll?: boolean,
  ): Promise<FileEntry>;
  updateSegmentText(fileId: string, segmentIndex: number, text: string): Promise<FileEntry>;
  setFileSummary(fileId: string, summary: string): Promise<FileEntry>;
  renameFile(id: string, newName: string): Promise<FileEntry>;
  exportTranscript(path: string, content: string): Promise<void>;
  listAvailableModels(): Promise<ModelFile[]>;
  listModelsCatalog(): Promise<ModelCatalogEntry[]>;
  downloadModel(id: string): Promise<string>;
  cancelModelDownload(id: string): Promise<boolean>;
  deleteModel(id: string): Promise<void>;
  defaultModelPath(): Promise<string | null>;
  modelsDirPath(): Promise<string>;
  ollamaStatus(): Promise<OllamaStatus>;
  ollamaSetConfig(host: string, model: string): Promise<OllamaStatus>;
  summarizeTranscript(text: string, locale: string): Promise<string>;
  convertFileSrc(path: string): string;

  onTranscribeProgress: Subscribe<TranscribeProgress>;
  onTranscribeSegment: Subscribe<TranscribeSegment>;
  onTranscribeLiveSegment: Subscribe<TranscribeLiveSegment>;
  onFilePlaybackReady: Subscribe<PlaybackReady>;
  onProjectSaveFailed: Subscribe<ProjectSaveFailed>;
  onProjectLoadFailed: Subscribe<ProjectLoadFailed>;
  onRecInterrupted: Subscribe<RecInterrupted>;
  onRecChunk: Subscribe<RecChunk>;
  onStreamError: Subscribe<StreamError>;
  onModelDownloadProgress: Subscribe<ModelDownloadProgress>;
}

export type Invoke = (cmd: string, args: Record<string, unknown>) => Promise<unknown>;
