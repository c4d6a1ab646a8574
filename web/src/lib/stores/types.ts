import { LOCALES } from '../i18n/locales';

export type InputMode = 'soundcard' | 'stream';
export type UpdateStateName = 'idle' | 'checking' | 'current' | 'available' | 'downloading' | 'error';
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

// A transcription's language: found by the model, or one of the interface languages.
export const transcribeLanguages = ['auto', ...LOCALES] as const;

export const DEFAULT_AI_MODEL = 'qwen2.5:1.5b';
