import { authState, isDesktop, refreshAuth, serviceLogin, showMainWindow } from '../backend';
import { initLocale } from '../i18n';
import { initTheme } from '../themes';
import {
  listenPlaybackReady,
  listenProgress,
  listenProjectSaveFailed,
  listenSegments,
  refreshFiles,
} from './library.svelte';
import { listenLiveSegments, listenRecInterrupted, listenStreamErrors } from './recording.svelte';
import { loadSettingsIntoStores } from './settings.svelte';
import { startupState } from './state.svelte';
import { checkUpdate } from './update.svelte';

const subscriptions: [string, () => Promise<void>][] = [
  ['transcribe-progress', listenProgress],
  ['transcribe-segment', listenSegments],
  ['transcribe-live-segment', listenLiveSegments],
  ['file-playback-ready', listenPlaybackReady],
  ['stream-error', listenStreamErrors],
  ['rec-interrupted', listenRecInterrupted],
  ['project-save-failed', listenProjectSaveFailed],
];

let started: Promise<void> | null = null;

async function startup(): Promise<void> {
  initTheme();
  initLocale();
  if (isDesktop()) {
    try {
      await showMainWindow();
    } catch (e) {
      console.warn('show_main_window failed', e);
    }
  }
  startupState.progress = 20;
  await loadSettingsIntoStores();
  startupState.progress = 40;
  // Subscribed before the library loads so that no event raised meanwhile is lost.
  for (const [event, subscribe] of subscriptions) {
    try {
      await subscribe();
    } catch (e) {
      console.warn(`subscribing to ${event} failed`, e);
    }
  }
  startupState.progress = 60;
  try {
    await refreshFiles();
  } catch (e) {
    console.warn('loading the library failed', e);
  }
  startupState.progress = 80;
  await checkUpdate(false);
  if (!isDesktop()) void refreshAuth();
  startupState.ready = true;
}

/** The start-up sequence of the root; runs once however often it is called. */
export function runStartup(): Promise<void> {
  started ??= startup();
  return started;
}

/** Logs in; a page that was not logged in loads its settings and library afterwards. */
export async function loginAndReload(password: string): Promise<string> {
  const wasAuthed = authState.authed;
  const error = await serviceLogin(password);
  if (error === '' && !wasAuthed && authState.authed) {
    await loadSettingsIntoStores();
    try {
      await refreshFiles();
    } catch (e) {
      console.warn('loading the library failed', e);
    }
  }
  return error;
}
