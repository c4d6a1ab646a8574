import { authState, isDesktop, refreshAuth, serviceLogin, showMainWindow } from '../backend';
import { initLocale } from '../i18n';
import { initTheme } from '../themes';
import { library } from './library.svelte';
import { recorder } from './recording.svelte';
import { settings } from './settings.svelte';
import { updater } from './update.svelte';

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
    await settings.load();
    this.progress = 40;
    const subscriptions: [string, () => Promise<void>][] = [
      ['transcribe-progress', () => library.listenProgress()],
      ['transcribe-segment', () => library.listenSegments()],
      ['transcribe-live-segment', () => recorder.listenLiveSegments()],
      ['file-playback-ready', () => library.listenPlaybackReady()],
      ['stream-error', () => recorder.listenStreamErrors()],
      ['rec-interrupted', () => recorder.listenRecInterrupted()],
      ['project-save-failed', () => library.listenProjectSaveFailed()],
    ];
    // Subscribed before the library loads so that no event raised meanwhile is lost.
    for (const [event, subscribe] of subscriptions) {
      try {
        await subscribe();
      } catch (e) {
        console.warn(`subscribing to ${event} failed`, e);
      }
    }
    this.progress = 60;
    try {
      await library.refresh();
    } catch (e) {
      console.warn('loading the library failed', e);
    }
    this.progress = 80;
    await updater.check(false);
    if (!isDesktop()) void refreshAuth();
    this.ready = true;
  }

  /** Logs in; a page that was not logged in loads its settings and library afterwards. */
  async loginAndReload(password: string): Promise<string> {
    const wasAuthed = authState.authed;
    const error = await serviceLogin(password);
    if (error === '' && !wasAuthed && authState.authed) {
      await settings.load();
      try {
        await library.refresh();
      } catch (e) {
        console.warn('loading the library failed', e);
      }
    }
    return error;
  }
}

export const startup = new Startup();
