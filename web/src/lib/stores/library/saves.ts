import { backend, type LoadFailures } from '../../backend';
import { translate } from '../../i18n';
import { createRateLimiter } from '../rateLimit';
import { toasts } from '../toasts.svelte';
import { createOnce } from './once';

/** The library's project files as the user hears of them: saves that failed or went through later, and start-up load failures. */
export class LibrarySaves {
  #projectSaveToast = createRateLimiter(60_000);
  /** The failure toast shown for each file whose save failed, until a save of it goes through. */
  #saveFailureToasts = new Map<string, number>();
  #once = createOnce();

  listenProjectSaveFailed(): Promise<void> {
    return this.#once('projectSave', () =>
      backend.onProjectSaveFailed((p) => {
        if (!this.#projectSaveToast(`${p.fileId}\u0000${p.error}`)) return;
        const shown = toasts.show(translate('main.projectSaveFailed', { name: p.name, error: p.error }), 'error', 8000);
        this.#saveFailureToasts.set(p.fileId, shown);
      }),
    );
  }

  /** Saves that failed and went through later: one toast says so in place of their failures'. */
  listenProjectSaved(): Promise<void> {
    return this.#once('projectSaved', () =>
      backend.onProjectSaved((p) => {
        if (p.files.length === 0) return;
        const ids = new Set(p.files.map((f) => f.fileId));
        for (const id of ids) {
          const shown = this.#saveFailureToasts.get(id);
          if (shown !== undefined) toasts.dismiss(shown);
          this.#saveFailureToasts.delete(id);
        }
        // A later failure of these files is told again at once.
        this.#projectSaveToast.forget((key) => ids.has(key.slice(0, key.indexOf('\u0000'))));
        const message =
          p.files.length === 1
            ? translate('main.projectSavedOne', { name: p.files[0].name })
            : translate('main.projectSaved', { count: p.files.length });
        toasts.show(message, 'success', 8000);
      }),
    );
  }

  /** What the program could not load at its start, asked by every page as it starts: told as toasts. */
  async reportLoadFailures(): Promise<void> {
    let r: LoadFailures | null;
    try {
      r = await backend.loadFailures();
    } catch (e) {
      console.warn('load_failures failed', e);
      return;
    }
    if (r && r.count > 0) {
      const key = r.count === 1 ? 'main.projectLoadFailedOne' : 'main.projectLoadFailed';
      toasts.show(translate(key, { count: r.count }), 'error', 8000);
    }
    const j = r?.journal;
    if (j) {
      const key =
        j.keptAs === ''
          ? 'main.journalDamagedRemoved'
          : j.records === 0
            ? 'main.journalUnreadable'
            : 'main.journalDamaged';
      toasts.show(translate(key, { restored: j.restored, records: j.records, name: j.keptAs }), 'error', 12000);
    }
    const q = r?.queue;
    if (q) {
      const key =
        q.keptAs === '' ? 'main.queueDamagedRemoved' : q.restored === 0 ? 'main.queueUnreadable' : 'main.queueDamaged';
      toasts.show(translate(key, { restored: q.restored, name: q.keptAs }), 'error', 12000);
    }
  }
}
