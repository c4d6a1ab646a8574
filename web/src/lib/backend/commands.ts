import type {
  EditOrigin,
  EndTakeResult,
  FeedbackPayload,
  FileEntry,
  InputDevice,
  Invoke,
  LoadFailures,
  LibraryEntryEvent,
  ModelCatalogEntry,
  ModelDownloadProgress,
  ModelFile,
  OllamaStatus,
  PlaybackReady,
  ProjectSaved,
  ProjectSaveFailed,
  RecChunk,
  RecInterrupted,
  SegmentDto,
  Settings,
  StopRecordingResult,
  StreamError,
  Subscribe,
  TranscribeLiveGivenUp,
  TranscribeLiveSegment,
  TranscribeProgress,
  TranscribeQueueEvent,
  TranscribeSegment,
  Unsubscribe,
  UpdateInfo,
} from './types';

// Arguments the caller leaves out travel as JSON null.
const opt = <T>(v: T | undefined): T | null => (v === undefined ? null : v);

const caller =
  (invoke: Invoke) =>
  <T>(cmd: string, args: Record<string, unknown> = {}) =>
    invoke(cmd, args) as Promise<T>;

/** The back end's commands, each with its name, its arguments and its answer's type. */
export function commandOps(invoke: Invoke) {
  const call = caller(invoke);
  return {
    appVersion: () => call<string>('app_version'),
    probeUrl: (url: string) => call<boolean>('probe_url', { url }),
    probeStream: (url: string) => call<string>('probe_stream', { url }),
    openUrl: (url: string) => call<void>('open_url', { url }),
    sendFeedback: (payload: FeedbackPayload) => call<void>('send_feedback', { payload }),
    loadSettings: () => call<Settings>('load_settings'),
    saveSettings: (settings: Settings) => call<void>('save_settings', { settings }),
    listAudioInputDevices: () => call<InputDevice[]>('list_audio_input_devices'),
    startRecording: (deviceId?: string | null) => call<void>('start_recording', { deviceId: opt(deviceId) }),
    stopRecording: () => call<StopRecordingResult>('stop_recording'),
    beginTake: (modelPath?: string | null, language?: string | null, initialPrompt?: string | null) =>
      call<void>('begin_take', {
        modelPath: opt(modelPath),
        language: opt(language),
        initialPrompt: opt(initialPrompt),
      }),
    pauseTake: () => call<void>('pause_take'),
    resumeTake: () => call<void>('resume_take'),
    endTake: () => call<EndTakeResult>('end_take'),
    importFiles: (paths: string[]) => call<FileEntry[]>('import_files', { paths }),
    importRecordedTake: (path: string, segments: SegmentDto[]) =>
      call<FileEntry>('import_recorded_take', { path, segments }),
    listFiles: () => call<FileEntry[]>('list_files'),
    loadFailures: () => call<LoadFailures>('load_failures'),
    listSavedRecordings: () => call<string[]>('list_saved_recordings'),
    deleteFile: (id: string, from?: EditOrigin) => call<void>('delete_file', { id, ...from }),
    transcribeFile: (id: string, language?: string | null, modelPath?: string | null, initialPrompt?: string | null) =>
      call<FileEntry>('transcribe_file', {
        id,
        language: opt(language),
        modelPath: opt(modelPath),
        initialPrompt: opt(initialPrompt),
      }),
    cancelJob: (fileId: string) => call<boolean>('cancel_job', { fileId }),
    /** lexaro-server: hands entries to the pages' shared queue, which transcribes them one at a time. */
    queueTranscriptions: (
      ids: string[],
      language?: string | null,
      modelPath?: string | null,
      initialPrompt?: string | null,
    ) =>
      call<void>('queue_transcriptions', {
        ids,
        language: opt(language),
        modelPath: opt(modelPath),
        initialPrompt: opt(initialPrompt),
      }),
    /** The running transcriptions with their last progress. */
    listJobs: () => call<TranscribeProgress[]>('list_jobs'),
    getWaveformPeaks: (fileId: string, numBuckets = 400) =>
      call<(number | null)[]>('get_waveform_peaks', { fileId, numBuckets }),
    setSegmentSpeaker: (
      fileId: string,
      segmentIndex: number,
      speaker: string | null,
      renameAll = false,
      from?: EditOrigin,
    ) => call<FileEntry>('set_segment_speaker', { fileId, segmentIndex, speaker, renameAll, ...from }),
    updateSegmentText: (fileId: string, segmentIndex: number, text: string, from?: EditOrigin) =>
      call<FileEntry>('update_segment_text', { fileId, segmentIndex, text, ...from }),
    setFileSummary: (fileId: string, summary: string, from?: EditOrigin) =>
      call<FileEntry>('set_file_summary', { fileId, summary, ...from }),
    renameFile: (id: string, newName: string, from?: EditOrigin) =>
      call<FileEntry>('rename_file', { id, newName, ...from }),
    exportTranscript: (path: string, content: string) => call<void>('export_transcript', { path, content }),
    listAvailableModels: () => call<ModelFile[]>('list_available_models'),
    listModelsCatalog: () => call<ModelCatalogEntry[]>('list_models_catalog'),
    downloadModel: (id: string) => call<string>('download_model', { id }),
    cancelModelDownload: (id: string) => call<boolean>('cancel_model_download', { id }),
    deleteModel: (id: string) => call<void>('delete_model', { id }),
    defaultModelPath: () => call<string | null>('default_model_path'),
    modelsDirPath: () => call<string>('models_dir_path'),
    ollamaStatus: () => call<OllamaStatus>('ollama_status'),
    ollamaSetConfig: (host: string, model: string) => call<OllamaStatus>('ollama_set_config', { host, model }),
    summarizeTranscript: (text: string, locale: string) => call<string>('summarize_transcript', { text, locale }),
  };
}

/** The commands only the program's own window has. */
export function desktopOps(invoke: Invoke) {
  const call = caller(invoke);
  return {
    showMainWindow: () => call<void>('show_main_window'),
    checkForUpdate: () => call<UpdateInfo>('check_update'),
    downloadAndInstall: (url: string, sha256: string) => call<void>('run_update', { url, sha256 }),
  };
}

/** The back end's events, each with its name and its payload's type. */
export function eventOps(subscribe: (event: string, handler: (payload: never) => void) => Promise<Unsubscribe>) {
  const on =
    <P>(event: string): Subscribe<P> =>
    (handler) =>
      subscribe(event, handler as (payload: never) => void);
  return {
    onTranscribeProgress: on<TranscribeProgress>('transcribe-progress'),
    onTranscribeSegment: on<TranscribeSegment>('transcribe-segment'),
    onTranscribeLiveSegment: on<TranscribeLiveSegment>('transcribe-live-segment'),
    onTranscribeLiveGivenUp: on<TranscribeLiveGivenUp>('transcribe-live-given-up'),
    onFilePlaybackReady: on<PlaybackReady>('file-playback-ready'),
    onProjectSaveFailed: on<ProjectSaveFailed>('project-save-failed'),
    onProjectSaved: on<ProjectSaved>('project-saved'),
    onRecInterrupted: on<RecInterrupted>('rec-interrupted'),
    onRecChunk: on<RecChunk>('rec-chunk'),
    onStreamError: on<StreamError>('stream-error'),
    onModelDownloadProgress: on<ModelDownloadProgress>('model-download-progress'),
    onLibraryEntry: on<LibraryEntryEvent>('library-entry'),
    onTranscribeQueue: on<TranscribeQueueEvent>('transcribe-queue'),
  };
}

export type CommandOps = ReturnType<typeof commandOps>;
export type DesktopOps = ReturnType<typeof desktopOps>;
export type EventOps = ReturnType<typeof eventOps>;

/** One operation per back-end command, one subscription per event; the window adds its own commands. */
export type Backend = CommandOps &
  Partial<DesktopOps> &
  EventOps & {
    convertFileSrc(path: string): string;
  };
