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
  /** The number of the entry's last change, as its `library-entry` event's `seq`; in listings and answers. */
  revision?: number;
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
  /** The segments the running job found so far. */
  segments?: SegmentDto[];
  /** lexaro-server: the entry waits in the pages' shared queue. */
  queued?: boolean;
}

/** lexaro-server: an entry added or changed (`entry`) or removed (`removedId`) by any client. */
export interface LibraryEntryEvent {
  seq: number;
  entry?: FileEntry;
  removedId?: string;
  /** The page that made the change, when it named itself. */
  origin: string | null;
}

/** lexaro-server: the pages' shared transcription queue after a change. */
export interface TranscribeQueueEvent {
  running: string | null;
  waiting: string[];
  /** The entry that just ended, with the failure it does not carry itself. */
  ended?: { fileId: string; error: string | null };
}

/** lexaro-server: the page an edit comes from and the revision of the entry it was made on. */
export interface EditOrigin {
  origin: string;
  revision?: number;
}

/** An import's answer: the whole library, and the ids of the entries it added when told. */
export interface ImportAnswer {
  entries: FileEntry[];
  added: string[] | null;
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

/** The live transcriber fell too far behind: the take's live text is given up, the take is transcribed whole. */
export interface TranscribeLiveGivenUp {
  reason: string;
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

/** Files whose saves failed and went through later. */
export interface ProjectSaved {
  files: { fileId: string; name: string }[];
}

/** What the program's start could not load: unreadable project files and a damaged edit journal. */
export interface LoadFailures {
  count: number;
  journal: { keptAs: string; records: number; restored: number } | null;
  /** lexaro-server's transcription queue file, when it was kept aside. */
  queue?: { keptAs: string; restored: number } | null;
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

export type Invoke = (cmd: string, args: Record<string, unknown>) => Promise<unknown>;
