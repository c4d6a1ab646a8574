/** The text of a failure, whether the transport rejected with a plain text or an Error. */
export function errorText(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e instanceof Error) return e.message;
  if (e && typeof e === 'object' && typeof (e as { message?: unknown }).message === 'string') {
    return (e as { message: string }).message;
  }
  return String(e);
}

/** The back end's answer to a transcription whose job was cancelled, and only to that. */
export const TRANSCRIPTION_CANCELLED = 'transcription cancelled';

// isTranscriptionCancelled("transcription cancelled") -> true; a text that merely names the word is a failure.
export function isTranscriptionCancelled(e: unknown): boolean {
  return errorText(e) === TRANSCRIPTION_CANCELLED;
}

/** lexaro-server's refusal of an edit made on an entry that changed since (another page's edit). */
export function isStaleEdit(e: unknown): boolean {
  return errorText(e).startsWith('changed in another window: ');
}

/** The back end's answer to a model download that was cancelled, and only to that. */
export const DOWNLOAD_CANCELLED = 'download cancelled';

// isDownloadCancelled("download cancelled") -> true; "create part file: /home/cancelled/..." is a failure.
export function isDownloadCancelled(e: unknown): boolean {
  return errorText(e) === DOWNLOAD_CANCELLED;
}
