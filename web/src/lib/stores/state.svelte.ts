import type {
  FileEntry,
  InputDevice,
  ModelFile,
  OllamaStatus,
  Settings,
} from '../backend';

export type InputMode = 'soundcard' | 'stream';
export type UpdateStateName =
  | 'idle'
  | 'checking'
  | 'current'
  | 'available'
  | 'downloading'
  | 'error';
export type ToastKind = 'info' | 'success' | 'error';

export interface LiveSegment {
  startS: number;
  endS: number;
  text: string;
}

export interface Toast {
  id: number;
  msg: string;
  kind: ToastKind;
}

export const transcribeLanguages = ['auto', 'en', 'de', 'es', 'fr', 'it', 'nl', 'pt'] as const;

export const DEFAULT_AI_MODEL = 'qwen2.5:1.5b';

/** The settings document last loaded or patched; its keys are replaced, the object stays. */
export const settingsCache: Settings = $state({});

export const filesState: { files: FileEntry[]; selectedFileId: string | null } = $state({
  files: [],
  selectedFileId: null,
});

export const transcribeSettings: {
  language: string;
  modelPath: string | null;
  customVocabulary: string;
  cpuThreads: number;
} = $state({ language: 'de', modelPath: null, customVocabulary: '', cpuThreads: 0 });

export const installedModels: { list: ModelFile[] } = $state({ list: [] });

export const progressState: { fileId: string | null; percent: number; stage: string | null } =
  $state({ fileId: null, percent: 0, stage: null });

export const playbackState: { currentTimeS: number; durationS: number; isPlaying: boolean } =
  $state({ currentTimeS: 0, durationS: 0, isPlaying: false });

export const recordingState: {
  deviceOpen: boolean;
  isRecording: boolean;
  isPaused: boolean;
  isFinishing: boolean;
  devices: InputDevice[];
  devicesListed: boolean;
  selectedDeviceId: string | null;
  selectedDeviceName: string | null;
  inputMode: InputMode;
  streamUrl: string;
} = $state({
  deviceOpen: false,
  isRecording: false,
  isPaused: false,
  isFinishing: false,
  devices: [],
  devicesListed: false,
  selectedDeviceId: null,
  selectedDeviceName: null,
  inputMode: 'soundcard',
  streamUrl: '',
});

export const liveState: { segments: LiveSegment[] } = $state({ segments: [] });

export const aiServerConfig: { host: string; model: string } = $state({
  host: '',
  model: DEFAULT_AI_MODEL,
});

export const aiServerStatus: { status: OllamaStatus | null; probing: boolean } = $state({
  status: null,
  probing: false,
});

export const summaryState: { fileId: string | null; busy: boolean } = $state({
  fileId: null,
  busy: false,
});

export const updateState: {
  state: UpdateStateName;
  current: string;
  latest: string;
  url: string;
  sha256: string;
} = $state({ state: 'idle', current: '', latest: '', url: '', sha256: '' });

export const toasts: Toast[] = $state([]);

export const aboutDialog = $state({ open: false });
export const creditsDialog = $state({ open: false });
export const eulaDialog = $state({ open: false });
export const newsDialog = $state({ open: false });
export const manualDialog = $state({ open: false });
export const feedbackDialog = $state({ open: false });
export const configDialog = $state({ open: false });

/** Progress of the start-up sequence, read by the root and its splash screen. */
export const startupState = $state({ progress: 0, ready: false });
