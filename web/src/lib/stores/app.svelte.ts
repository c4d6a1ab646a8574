import { errorText, exitApp, onCloseRequested, setCloseGuard } from '../backend';
import { translate } from '../i18n';
import { askConfirmation, type Question } from './confirm.svelte';
import { library } from './library.svelte';
import { recorder } from './recording.svelte';
import { toasts } from './toasts.svelte';

/** Leaving the program: Ctrl+Q and the window's close button ask first while a take or a transcription runs. */
export class AppExit {
  #asking = false;
  #guarded: boolean | null = null;
  #beforeExit = new Set<() => Promise<void>>();
  #unsavedEditors = $state(0);
  #failedEdits = $state(0);

  /** What would be lost by leaving now: a running take, running or waiting transcriptions, unsaved edits. */
  get busy(): boolean {
    return recorder.isRecording || library.transcribing || this.#unsavedEditors > 0;
  }

  /** An editor's edits wait for their save (or no longer): the window's close then asks the page, which saves them. */
  editsUnsaved(waiting: boolean): void {
    this.#unsavedEditors = Math.max(0, this.#unsavedEditors + (waiting ? 1 : -1));
  }

  /** A segment's save failed and is kept to go again (true), or went at last or was dropped (false). */
  editFailed(kept: boolean): void {
    this.#failedEdits = Math.max(0, this.#failedEdits + (kept ? 1 : -1));
  }

  /** How many segments hold an edit whose save failed. */
  get failedEdits(): number {
    return this.#failedEdits;
  }

  async #agrees(question: Question): Promise<boolean> {
    this.#asking = true;
    try {
      return await askConfirmation(question);
    } finally {
      this.#asking = false;
    }
  }

  /** Work the exit waits for (edits still in their pause); answers the function that takes it back. */
  beforeExit(settle: () => Promise<void>): () => void {
    this.#beforeExit.add(settle);
    return () => {
      this.#beforeExit.delete(settle);
    };
  }

  /** Ends the program through the window's normal exit, which keeps a running take in the library. */
  async quit(): Promise<void> {
    if (this.#asking) return;
    if (recorder.isRecording) {
      const agreed = await this.#agrees({
        message: translate('main.confirmCloseDuringTake'),
        confirmLabel: translate('main.closeAnyway'),
        danger: true,
      });
      if (!agreed) return;
    }
    if (library.transcribing) {
      const count = library.waitingCount;
      const agreed = await this.#agrees({
        message:
          count === 0
            ? translate('main.confirmCloseDuringTranscriptionNone')
            : count === 1
              ? translate('main.confirmCloseDuringTranscriptionOne')
              : translate('main.confirmCloseDuringTranscription', { count }),
        confirmLabel: translate('main.quitAnyway'),
        danger: true,
      });
      if (!agreed) return;
    }
    try {
      await Promise.all([...this.#beforeExit].map((settle) => settle()));
      // The failed saves went once more: those still failing are lost by leaving.
      const count = this.#failedEdits;
      if (count > 0) {
        const agreed = await this.#agrees({
          message:
            count === 1
              ? translate('main.confirmCloseUnsavedEditsOne')
              : translate('main.confirmCloseUnsavedEdits', { count }),
          confirmLabel: translate('main.quitAnyway'),
          danger: true,
        });
        if (!agreed) return;
      }
      await exitApp();
    } catch (e) {
      console.warn('exit failed', e);
      toasts.show(errorText(e), 'error');
    }
  }

  /** The window holds its close requests for the page exactly while leaving would lose work (`busy`). */
  async guardWhileRecording(guarded: boolean): Promise<void> {
    if (this.#guarded === guarded) return;
    this.#guarded = guarded;
    try {
      await setCloseGuard(guarded);
    } catch (e) {
      this.#guarded = null;
      console.warn('close guard failed', e);
    }
  }

  /** The window's close button while busy; taking a request up tells the window the page answers. */
  listenCloseRequests(): Promise<() => void> {
    return onCloseRequested(() => {
      setCloseGuard(this.busy).catch((e) => console.warn('close guard failed', e));
      void this.quit();
    });
  }
}

export const appExit = new AppExit();
