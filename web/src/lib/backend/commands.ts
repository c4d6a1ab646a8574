import type {
  Backend,
  EndTakeResult,
  FeedbackPayload,
  FileEntry,
  InputDevice,
  Invoke,
  ModelCatalogEntry,
  ModelFile,
  OllamaStatus,
  SegmentDto,
  Settings,
  StopRecordingResult,
  Subscribe,
  TranscribeProgress,
  Unsubscribe,
  UpdateInfo,
} from './types';

export type CommandOps = Omit<Backend, 'convertFileSrc' | keyof EventOps>;

export type EventOps = Pick<
  Backend,
  | 'onTranscribeProgress'
  | 'onTranscribeSegment'
  | 'onTranscribeLiveSegment'
  | 'onFilePlaybackReady'
  | 'onProjectSaveFailed'
  | 'onProjectLoadFailed'
  | 'onRecInterrupted'
  | 'onRecChunk'
  | 'onStreamError'
  | 'onModelDownloadProgress'
>;

// Arguments the caller leaves out travel as JSON null.
const opt = <T>(v: T | undefined): T | null => (v === undefined ? null : v);

/** The command operations shared by both transports, built on one invoke function. */
export function commandOps(invoke: Invoke): Required<CommandOps> {
  const call = <T>(cmd: string, args: Record<string, unknown> = {}) => invoke(cmd, args) as Promise<T>;
  return {
    appVersion: () => call<string>('app_version'),
    showMainWindow: () => call<void>('show_main_window'),
    probeUrl: (url) => call<boolean>('probe_url', { url }),
    probeStream: (url) => call<string>('probe_stream', { url }),
    openUrl: (url) => call<void>('open_url', { url }),
    sendFeedback: (payload: FeedbackPayload) => call<void>('send_feedback', { payload }),
    checkForUpdate: () => call<UpdateInfo>('check_update'),
    downloadAndInstall: (url, sha256) => call<void>('run_update', { url, sha256 }),
    loadSettings: () => call<Settings>('load_settings'),
    saveSettings: (settings) => call<void>('save_settings', { settings }),
    listAudioInputDevices: () => call<InputDevice[]>('list_audio_input_devices'),
    startRecording: (deviceId) => call<void>('start_recording', { deviceId: opt(deviceId) }),
    stopRecording: () => call<StopRecordingResult>('stop_recording'),
    beginTake: (modelPath, language, initialPrompt) =>
      call<void>('begin_take', {
        modelPath: opt(modelPath),
        language: opt(language),
        initialPrompt: opt(initialPrompt),
      }),
    pauseTake: () => call<void>('pause_take'),
    resumeTake: () => call<void>('resume_take'),
    endTake: () => call<EndTakeResult>('end_take'),
    importFiles: (paths) => call<FileEntry[]>('import_files', { paths }),
    importRecordedTake: (path, segments: SegmentDto[]) => call<FileEntry>('import_recorded_take', { path, segments }),
    listFiles: () => call<FileEntry[]>('list_files'),
    listSavedRecordings: () => call<string[]>('list_saved_recordings'),
    deleteFile: (id) => call<void>('delete_file', { id }),
    transcribeFile: (id, language, modelPath, initialPrompt) =>
      call<FileEntry>('transcribe_file', {
        id,
        language: opt(language),
        modelPath: opt(modelPath),
        initialPrompt: opt(initialPrompt),
      }),
    cancelJob: (fileId) => call<boolean>('cancel_job', { fileId }),
    listJobs: () => call<TranscribeProgress[]>('list_jobs'),
    getWaveformPeaks: (fileId, numBuckets = 400) =>
      call<(number | null)[]>('get_waveform_peaks', { fileId, numBuckets }),
    setSegmentSpeaker: (fileId, segmentIndex, speaker, renameAll = false) =>
      call<FileEntry>('set_segment_speaker', { fileId, segmentIndex, speaker, renameAll }),
    updateSegmentText: (fileId, segmentIndex, text) =>
      call<FileEntry>('update_segment_text', { fileId, segmentIndex, text }),
    setFileSummary: (fileId, summary) => call<FileEntry>('set_file_summary', { fileId, summary }),
    renameFile: (id, newName) => call<FileEntry>('rename_file', { id, newName }),
    exportTranscript: (path, content) => call<void>('export_transcript', { path, content }),
    listAvailableModels: () => call<ModelFile[]>('list_available_models'),
    listModelsCatalog: () => call<ModelCatalogEntry[]>('list_models_catalog'),
    downloadModel: (id) => call<string>('download_model', { id }),
    cancelModelDownload: (id) => call<boolean>('cancel_model_download', { id }),
    deleteModel: (id) => call<void>('delete_model', { id }),
    defaultModelPath: () => call<string | null>('default_model_path'),
    modelsDirPath: () => call<string>('models_dir_path'),
    ollamaStatus: () => call<OllamaStatus>('ollama_status'),
    ollamaSetConfig: (host, model) => call<OllamaStatus>('ollama_set_config', { host, model }),
    summarizeTranscript: (text, locale) => call<string>('summarize_transcript', { text, locale }),
  };
}

/** The ten subscriptions, built on one subscribe function. */
export function eventOps(
  subscribe: (event: string, handler: (payload: never) => void) => Promise<Unsubscribe>,
): EventOps {
  const on =
    <P>(event: string): Subscribe<P> =>
    (handler) =>
      subscribe(event, handler as (payload: never) => void);
  return {
    onTranscribeProgress: on('transcribe-progress'),
    onTranscribeSegment: on('transcribe-segment'),
    onTranscribeLiveSegment: on('transcribe-live-segment'),
    onFilePlaybackReady: on('file-playback-ready'),
    onProjectSaveFailed: on('project-save-failed'),
    onProjectLoadFailed: on('project-load-failed'),
    onRecInterrupted: on('rec-interrupted'),
    onRecChunk: on('rec-chunk'),
    onStreamError: on('stream-error'),
    onModelDownloadProgress: on('model-download-progress'),
  };
}
