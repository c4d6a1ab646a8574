import { translate } from '../../i18n';
import { configState } from '../config.svelte';
import { openConfig } from '../dialogs.svelte';

// The back end's texts for a run that found no model to use; they go on with a path.
const MISSING_MODEL_PREFIXES = ['no Whisper model installed', 'Whisper model not found:'];

/** Whether a transcription failed because no Whisper model is installed or the chosen one is gone. */
export function isMissingModel(error: string | null | undefined): boolean {
  return !!error && MISSING_MODEL_PREFIXES.some((p) => error.startsWith(p));
}

/** A failure's reason as the user reads it: a missing model in the program's language, any other as given. */
export function failureReason(error: string): string {
  return isMissingModel(error) ? translate('main.noModelInstalled') : error;
}

/** Opens Configuration at its Transcription Model section. */
export function openModelSettings(): void {
  configState.tab = 'model';
  openConfig();
}
