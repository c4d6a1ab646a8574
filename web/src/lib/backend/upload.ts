import { isDesktop } from './transport';
import type { ImportAnswer } from './types';

/** Why an upload did not reach the library. */
export type UploadFailure = 'tooLarge' | 'noSpace' | 'login' | 'cancelled' | 'network' | 'failed';

export class UploadError extends Error {
  constructor(
    readonly kind: UploadFailure,
    message: string,
    /** The server's limit, when it refused the file as too large. */
    readonly maxBytes: number | null = null,
  ) {
    super(message);
    this.name = 'UploadError';
  }
}

export interface Upload {
  /** The whole library after the upload's import and the ids of the entries the upload added. */
  done: Promise<ImportAnswer>;
  cancel(): void;
}

// 413 -> too large, 507 -> no space, 401 -> login; the server's `error` text travels along.
function failure(status: number, body: unknown): UploadError {
  const answer = body && typeof body === 'object' ? (body as { error?: unknown; maxBytes?: unknown }) : {};
  const text = typeof answer.error === 'string' ? answer.error : `upload: HTTP ${status}`;
  if (status === 413)
    return new UploadError('tooLarge', text, typeof answer.maxBytes === 'number' ? answer.maxBytes : null);
  if (status === 507) return new UploadError('noSpace', text);
  if (status === 401) return new UploadError('login', text);
  return new UploadError('failed', text);
}

function parse(text: string): unknown {
  try {
    return JSON.parse(text);
  } catch {
    return null;
  }
}

/**
 * Sends one file to the service's uploads folder, which imports it as `import_files` would; the
 * browser only (the window imports paths). `onProgress` receives the bytes sent and the total.
 */
export function uploadFile(file: File, onProgress: (sent: number, total: number) => void = () => {}): Upload {
  if (isDesktop()) {
    return {
      done: Promise.reject(new Error('uploadFile is only available in the browser')),
      cancel: () => {},
    };
  }
  const xhr = new XMLHttpRequest();
  const done = new Promise<ImportAnswer>((resolve, reject) => {
    xhr.open('POST', `/api/upload?name=${encodeURIComponent(file.name)}`);
    xhr.setRequestHeader('Content-Type', 'application/octet-stream');
    xhr.upload.onprogress = (e) => onProgress(e.loaded, e.lengthComputable ? e.total : file.size);
    xhr.onload = () => {
      const body = parse(xhr.responseText);
      if (xhr.status < 200 || xhr.status > 299) return reject(failure(xhr.status, body));
      const answer = body as { ok?: unknown; value?: unknown; error?: unknown } | null;
      const value = answer?.value as { entries?: unknown; added?: unknown } | null | undefined;
      if (answer?.ok !== true || !value || !Array.isArray(value.entries) || !Array.isArray(value.added)) {
        return reject(new UploadError('failed', typeof answer?.error === 'string' ? answer.error : 'upload failed'));
      }
      resolve({ entries: value.entries as ImportAnswer['entries'], added: value.added as string[] });
    };
    xhr.onerror = () => reject(new UploadError('network', 'the server cannot be reached'));
    xhr.onabort = () => reject(new UploadError('cancelled', 'upload cancelled'));
    xhr.send(file);
  });
  return { done, cancel: () => xhr.abort() };
}
