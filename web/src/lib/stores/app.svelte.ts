import { errorText, exitApp, onCloseRequested, setCloseGuard } from '../backend';
import { translate } from '../i18n';
import { askConfirmation } from './confirm.svelte';
import { recorder } from './recording.svelte';
import { toasts } from './toasts.svelte';

/** Leaving the program: Ctrl+Q and the window's close button ask first while a take runs. */
export class AppExit {
  #asking = false;
  #guarded: boolean | null = null;

  /** Ends the program through the window's normal exit, which keeps a running take in the library. */
  async quit(): Promise<void> {
    if (this.#asking) return;
    if (recorder.isRecording) {
      this.#asking = true;
      let agreed: boolean;
      try {
        agreed = await askConfirmation({
          message: translate('main.confirmCloseDuringTake'),
          confirmLabel: translate('main.closeAnyway'),
          danger: true,
        });
      } finally {
        this.#asking = false;
      }
      if (!agreed) return;
    }
    try {
      await exitApp();
    } catch (e) {
      console.warn('exit failed', e);
      toasts.show(errorText(e), 'error');
    }
  }

  /** The window holds its close requests for the page exactly while a take runs. */
  async guardWhileRecording(recording: boolean): Promise<void> {
    if (this.#guarded === recording) return;
    this.#guarded = recording;
    try {
      await setCloseGuard(recording);
    } catch (e) {
      this.#guarded = null;
      console.warn('close guard failed', e);
    }
  }

  /** The window's close button during a take; taking a request up tells the window the page answers. */
  listenCloseRequests(): Promise<() => void> {
    return onCloseRequested(() => {
      setCloseGuard(recorder.isRecording).catch((e) => console.warn('close guard failed', e));
      void this.quit();
    });
  }
}

export const appExit = new AppExit();
