import {
  authState,
  errorText,
  isDesktop,
  loginPending,
  onServiceReconnect,
  reconnectServiceEvents,
  refreshAuth,
  serviceLogin,
  showMainWindow,
} from '../backend';
import { initLocale, translate } from '../i18n';
import { initTheme } from '../themes';
import { library } from './library.svelte';
import { recorder } from './recording.svelte';
import { settings } from './settings.svelte';
import { toasts } from './toasts.svelte';
import { transcribeSettings } from './transcribe.svelte';
import { updater } from './update.svelte';

/** Loads the settings document, then picks the default model when it names none. */
async function loadSettings(): Promise<void> {
  await settings.load();
  await transcribeSettings.ensureModelPath();
}

/** Loads the library; answers the failure, or null. */
async function loadLibrary(): Promise<unknown> {
  try {
    await library.refresh();
    return null;
  } catch (e) {
    console.warn('loading the library failed', e);
    return e;
  }
}

function libraryFailed(e: unknown): void {
  toasts.show(translate('main.libraryLoadFailed', { error: errorText(e) }), 'error', 8000);
}

/** The root's start-up sequence and its progress, read by the splash screen. */
export class Startup {
  progress = $state(0);
  ready = $state(false);
  #started: Promise<void> | null = null;

  /** Runs the sequence once however often it is called. */
  run(): Promise<void> {
    this.#started ??= this.#startup();
    return this.#started;
  }

  async #startup(): Promise<void> {
    initTheme();
    initLocale();
    if (isDesktop()) {
      try {
        await showMainWindow();
      } catch (e) {
        console.warn('show_main_window failed', e);
      }
    }
    this.progress = 20;
    await loadSettings();
    this.progress = 40;
    const subscriptions: [string, () => Promise<void>][] = [
      ['transcribe-progress', () => library.listenProgress()],
      ['transcribe-segment', () => library.listenSegments()],
      ['transcribe-live-segment', () => recorder.listenLiveSegments()],
      ['transcribe-live-given-up', () => recorder.listenLiveGivenUp()],
      ['file-playback-ready', () => library.listenPlaybackReady()],
      ['stream-error', () => recorder.listenStreamErrors()],
      ['rec-interrupted', () => recorder.listenRecInterrupted()],
      ['project-save-failed', () => library.listenProjectSaveFailed()],
      ['project-saved', () => library.listenProjectSaved()],
      ['library-entry', () => library.listenShared()],
    ];
    // Subscribed before the library loads so that no event raised meanwhile is lost.
    for (const [event, subscribe] of subscriptions) {
      try {
        await subscribe();
      } catch (e) {
        console.warn(`subscribing to ${event} failed`, e);
      }
    }
    // Events sent while the socket was closed are lost: the library is read again when it reopens.
    if (!isDesktop()) onServiceReconnect(() => void loadLibrary());
    this.progress = 60;
    const failure = await loadLibrary();
    // Asked by every page as it starts, so that a reload or a second tab is told too.
    if (failure === null) await library.reportLoadFailures();
    this.progress = 80;
    await updater.check(false);
    if (isDesktop()) {
      if (failure !== null) libraryFailed(failure);
    } else {
      // A service that first wants a login refuses the library too: the login view says so.
      void refreshAuth().then(() => {
        if (failure !== null && !loginPending()) libraryFailed(failure);
      });
    }
    this.ready = true;
  }

  /** Logs in; a page that was not logged in loads its settings and library afterwards. */
  async loginAndReload(password: string): Promise<string> {
    const wasAuthed = authState.authed;
    const error = await serviceLogin(password);
    if (error === '' && !wasAuthed && authState.authed) {
      reconnectServiceEvents();
      await loadSettings();
      const failure = await loadLibrary();
      if (failure !== null) libraryFailed(failure);
      else await library.reportLoadFailures();
    }
    return error;
  }
}

export const startup = new Startup();
