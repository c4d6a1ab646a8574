import { refreshAuth, UploadError, uploadFile, type Upload } from '../../backend';
import { formatModelSize } from '../../format';
import { translate } from '../../i18n';
import { library, toasts } from '../../stores';
import { isMediaFile } from './upload';

export interface UploadItem {
  key: number;
  name: string;
  size: number;
  sent: number;
  /** Waiting for its turn on the import chain, or being sent. */
  sending: boolean;
}

/** A failed upload as the user reads it, in the page's language. */
export function uploadFailureText(name: string, e: unknown): string {
  if (!(e instanceof UploadError)) return translate('main.uploadFailed', { name, error: String(e) });
  switch (e.kind) {
    case 'tooLarge':
      return translate('main.uploadTooLarge', {
        name,
        limit: e.maxBytes === null ? '?' : formatModelSize(e.maxBytes),
      });
    case 'noSpace':
      return translate('main.uploadNoSpace', { name });
    case 'login':
      return translate('main.uploadLoginRequired', { name });
    case 'cancelled':
      return translate('main.uploadCancelled', { name });
    case 'network':
      return translate('main.uploadFailed', { name, error: translate('update.offline') });
    default:
      return translate('main.uploadFailed', { name, error: e.message });
  }
}

/**
 * The browser's imports: each file is uploaded on the library's import chain, one at a time in the
 * order given, and the entries it adds are queued for transcription like imported paths.
 */
export class Uploads {
  items: UploadItem[] = $state([]);
  #next = 1;
  #cancels = new Map<number, () => void>();
  /** The uploads' queue calls, one after another in their order: a later one could overtake. */
  #queueing: Promise<unknown> = Promise.resolve();

  constructor() {
    // Closing or reloading the tab would drop the uploads still running: the browser asks first.
    if (typeof window !== 'undefined')
      window.addEventListener('beforeunload', (event) => {
        if (this.items.length === 0) return;
        event.preventDefault();
        event.returnValue = '';
      });
  }

  /** Queues the files; answers when every one of them has settled. */
  add(files: readonly File[]): Promise<void> {
    const runs: Promise<void>[] = [];
    for (const file of files) {
      if (!isMediaFile(file)) {
        toasts.show(translate('main.uploadNotMedia', { name: file.name }), 'error');
        continue;
      }
      runs.push(this.#run(file));
    }
    return Promise.all(runs).then(() => undefined);
  }

  cancel(key: number): void {
    this.#cancels.get(key)?.();
  }

  #item(key: number): UploadItem | undefined {
    return this.items.find((i) => i.key === key);
  }

  async #run(file: File): Promise<void> {
    const key = this.#next++;
    this.items.push({ key, name: file.name, size: file.size, sent: 0, sending: false });
    const drop = () => {
      this.#cancels.delete(key);
      this.items = this.items.filter((i) => i.key !== key);
    };
    let cancelled = false;
    let upload: Upload | null = null;
    this.#cancels.set(key, () => {
      if (upload) return upload.cancel();
      // Still waiting for its turn: it goes at once and is skipped when its turn comes.
      cancelled = true;
      drop();
      toasts.show(translate('main.uploadCancelled', { name: file.name }), 'info');
    });
    try {
      const added = await library.importWith(async () => {
        if (cancelled) return library.files;
        const item = this.#item(key);
        if (item) item.sending = true;
        upload = uploadFile(file, (sent) => {
          const live = this.#item(key);
          if (live) live.sent = sent;
        });
        return upload.done;
      });
      const ids = added.map((entry) => entry.id);
      this.#queueing = this.#queueing
        .then(() => Promise.all(ids.map((id) => library.transcribeInQueue(id))))
        .catch(() => undefined);
    } catch (e) {
      const kind = e instanceof UploadError ? e.kind : 'failed';
      if (kind !== 'cancelled') console.warn('upload failed', e);
      toasts.show(uploadFailureText(file.name, e), kind === 'cancelled' ? 'info' : 'error');
      // The session ended: the login view comes back.
      if (kind === 'login') void refreshAuth();
    } finally {
      drop();
    }
  }
}

export const uploads = new Uploads();
