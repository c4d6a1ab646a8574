import { createDesktopBackend } from './desktop';
import { createServiceBackend, serviceInvoke } from './service';
import { desktopBridge, isDesktop, type DialogFilter, type DragDropEvent } from './transport';
import { commandOps, type Backend } from './commands';
import type { EditOrigin } from './types';

export * from './types';
export type { Backend, CommandOps, DesktopOps, EventOps } from './commands';
export {
  DOWNLOAD_CANCELLED,
  errorText,
  isDownloadCancelled,
  isStaleEdit,
  isTranscriptionCancelled,
  TRANSCRIPTION_CANCELLED,
} from './errors';
export { isDesktop, isServiceShell, hasDesktopBridge } from './transport';
export type { DesktopBridge, DialogFilter, DragDropEvent } from './transport';
export {
  serviceInvoke,
  createServiceBackend,
  createServiceEvents,
  onServiceReconnect,
  reconnectServiceEvents,
} from './service';
export { createDesktopBackend } from './desktop';
export { uploadFile, UploadError, type Upload, type UploadFailure } from './upload';
export {
  authState,
  fetchWithTimeout,
  loginPending,
  refreshAuth,
  serviceLogin,
  sessionEnded,
  serviceLogout,
  setServicePassword,
} from './auth.svelte';

/** The back end's commands and events, typed in `commands.ts`; chosen once, when the script loads. */
export const backend: Backend = isDesktop() ? createDesktopBackend() : createServiceBackend();

// The service's commands sent so that they outlive the page (a reload, a closed tab).
const lastingOps = commandOps((cmd, args) => serviceInvoke(cmd, args, { keepalive: true }));

/** The same save sent so that it outlives the page: for edits still pending when it goes away. */
export const updateSegmentTextLasting = (fileId: string, segmentIndex: number, text: string, from?: EditOrigin) =>
  isDesktop()
    ? backend.updateSegmentText(fileId, segmentIndex, text)
    : lastingOps.updateSegmentText(fileId, segmentIndex, text, from);

export async function showMainWindow(): Promise<void> {
  if (!isDesktop() || !backend.showMainWindow) return;
  await backend.showMainWindow();
}

export async function checkForUpdate() {
  if (!isDesktop() || !backend.checkForUpdate) {
    throw new Error('checkForUpdate is only available in the desktop app');
  }
  return backend.checkForUpdate();
}

export async function downloadAndInstall(url: string, sha256: string): Promise<void> {
  if (!isDesktop() || !backend.downloadAndInstall) {
    throw new Error('downloadAndInstall is only available in the desktop app');
  }
  await backend.downloadAndInstall(url, sha256);
}

export interface OpenDialogOptions {
  multiple?: boolean;
  directory?: boolean;
  filters?: DialogFilter[];
  defaultPath?: string;
  title?: string;
  /** Button labels in the interface language; the system's otherwise. */
  acceptLabel?: string;
  cancelLabel?: string;
  /** Said of a typed path that does not exist, "{path}" filled in; the dialog then comes back. */
  missingPath?: string;
}

export interface SaveDialogOptions {
  filters?: DialogFilter[];
  defaultPath?: string;
  title?: string;
  acceptLabel?: string;
  cancelLabel?: string;
  /** The overwrite question; the dialog fills in "{name}" and "{folder}". */
  replaceQuestion?: string;
  replaceDetail?: string;
  replaceLabel?: string;
}

function requireBridge(what: string) {
  const bridge = desktopBridge();
  if (!isDesktop() || !bridge) throw new Error(`${what} is only available in the desktop app`);
  return bridge;
}

/** The native open dialog: a path, a list of paths when `multiple`, or null when cancelled. */
export async function openFileDialog(options: OpenDialogOptions = {}): Promise<string | string[] | null> {
  const bridge = requireBridge('openFileDialog');
  const answer = await bridge.invoke('plugin:dialog|open', { options });
  return (answer ?? null) as string | string[] | null;
}

/** The native save dialog: the chosen path, or null when cancelled. */
export async function saveFileDialog(options: SaveDialogOptions = {}): Promise<string | null> {
  const bridge = requireBridge('saveFileDialog');
  const answer = await bridge.invoke('plugin:dialog|save', { options });
  return (answer ?? null) as string | null;
}

/** The window's native drag-and-drop events; outside the desktop there are none. */
export async function onDragDrop(handler: (event: DragDropEvent) => void): Promise<() => void> {
  const bridge = desktopBridge();
  if (!isDesktop() || !bridge) return () => {};
  return bridge.onDragDrop(handler);
}

/** Ends the program the way a closed window does; only the desktop window has it. */
export async function exitApp(): Promise<void> {
  const bridge = requireBridge('exitApp');
  await bridge.invoke('plugin:window|close', {});
}

/**
 * While on, closing the window asks the page first: the window stays and the page hears of the
 * request through `onCloseRequested`. Nothing happens outside the desktop window.
 */
export async function setCloseGuard(guard: boolean): Promise<void> {
  const bridge = desktopBridge();
  if (!isDesktop() || !bridge) return;
  await bridge.invoke('plugin:window|guard_close', { guard });
}

/** The window's close requests while the guard is on; outside the desktop there are none. */
export async function onCloseRequested(handler: () => void): Promise<() => void> {
  const bridge = desktopBridge();
  if (!isDesktop() || !bridge) return () => {};
  const id = await bridge.listen(CLOSE_REQUESTED, () => handler());
  return () => {
    bridge.unlisten(CLOSE_REQUESTED, id).catch((e) => console.warn('unlisten close request failed', e));
  };
}

const CLOSE_REQUESTED = 'window:close-requested';
