import type { FileEntry, ImportAnswer, LibraryEntryEvent } from '../backend';
import { EntryList, Entries } from './library/entries.svelte';
import { SharedPages } from './library/pages.svelte';
import { TranscriptionQueue, type Progress } from './library/queue.svelte';
import { LibrarySaves } from './library/saves';

export { IMPORT_EXTENSIONS, mediaUrl } from './library/entries.svelte';
export { PAGE_ID } from './library/pages.svelte';
export { FOLLOW_POLL_MS, type Progress } from './library/queue.svelte';

/**
 * The library as the views and the other stores use it, made of its rooms: the entries (`list`
 * and `entries`), the transcription queue (`queue`), what lexaro-server's pages share (`pages`)
 * and the project files' saves (`saves`).
 */
export class Library {
  readonly list = new EntryList();
  readonly queue = new TranscriptionQueue(this.list);
  readonly pages = new SharedPages(this.list, this.queue);
  readonly entries = new Entries(this.list, this.queue, this.pages);
  readonly saves = new LibrarySaves();

  // The entries and the selection.
  get files(): FileEntry[] {
    return this.list.files;
  }
  set files(files: FileEntry[]) {
    this.list.files = files;
  }
  get selectedFileId(): string | null {
    return this.list.selectedFileId;
  }
  set selectedFileId(id: string | null) {
    this.list.selectedFileId = id;
  }
  /** Whether the library is lexaro-server's, shared with other pages. */
  get shared(): boolean {
    return this.list.shared;
  }
  nameOf(id: string): string {
    return this.list.nameOf(id);
  }
  selectedFile(): FileEntry | null {
    return this.list.selected();
  }
  selectFile(id: string | null): void {
    this.list.select(id);
  }
  openFile(id: string | null): Promise<void> {
    return this.entries.openFile(id);
  }
  addEntry(entry: FileEntry): void {
    this.entries.addEntry(entry);
  }
  refresh(): Promise<void> {
    return this.entries.refresh();
  }
  importPaths(paths: string[]): Promise<FileEntry[]> {
    return this.entries.importPaths(paths);
  }
  importWith(run: () => Promise<FileEntry[] | ImportAnswer>, paths: string[] = []): Promise<FileEntry[]> {
    return this.entries.importWith(run, paths);
  }
  importAndTranscribe(paths: string[]): Promise<FileEntry[]> {
    return this.entries.importAndTranscribe(paths);
  }
  pickAndImport(): Promise<void> {
    return this.entries.pickAndImport();
  }
  rename(id: string, newName: string): Promise<void> {
    return this.entries.rename(id, newName);
  }
  remove(id: string): Promise<void> {
    return this.entries.remove(id);
  }
  setSummary(fileId: string, summary: string | null): Promise<void> {
    return this.entries.setSummary(fileId, summary);
  }
  setSpeaker(fileId: string, segmentIndex: number, speaker: string | null, renameAll = false): Promise<void> {
    return this.entries.setSpeaker(fileId, segmentIndex, speaker, renameAll);
  }
  listenPlaybackReady(): Promise<void> {
    return this.entries.listenPlaybackReady();
  }

  // The transcription queue.
  get progress(): Progress {
    return this.queue.progress;
  }
  get waitingCount(): number {
    return this.queue.waitingCount;
  }
  get serverWaiting(): string[] {
    return this.queue.serverWaiting;
  }
  /** A transcription runs or waits for its turn. */
  get transcribing(): boolean {
    return this.queue.transcribing;
  }
  failureOf(id: string): string | null {
    return this.queue.failureOf(id);
  }
  transcribeInQueue(id: string): Promise<void> {
    return this.queue.transcribeInQueue(id);
  }
  cancelTranscription(id: string): Promise<void> {
    return this.queue.cancelTranscription(id);
  }
  followRunningJobs(): Promise<void> {
    return this.queue.followRunningJobs();
  }
  listenProgress(): Promise<void> {
    return this.queue.listenProgress();
  }
  listenSegments(): Promise<void> {
    return this.queue.listenSegments();
  }

  // The shared pages and the segment texts.
  get conflict(): { fileId: string; name: string } | null {
    return this.pages.conflict;
  }
  isUpload(entry: FileEntry): Promise<boolean> {
    return this.pages.isUpload(entry);
  }
  setSegmentText(fileId: string, index: number, text: string): void {
    this.pages.setSegmentText(fileId, index, text);
  }
  saveSegmentText(fileId: string, index: number, text: string, lasting = false): Promise<unknown> {
    return this.pages.saveSegmentText(fileId, index, text, lasting);
  }
  hasUnsaved(fileId: string, index: number): boolean {
    return this.pages.hasUnsaved(fileId, index);
  }
  applyLibraryEvent(ev: LibraryEntryEvent): void {
    this.pages.applyLibraryEvent(ev);
  }
  listenShared(): Promise<void> {
    return this.pages.listenShared();
  }

  // The project files' saves.
  listenProjectSaveFailed(): Promise<void> {
    return this.saves.listenProjectSaveFailed();
  }
  listenProjectSaved(): Promise<void> {
    return this.saves.listenProjectSaved();
  }
  reportLoadFailures(): Promise<void> {
    return this.saves.reportLoadFailures();
  }
}

export const library = new Library();

/** The file list and the selection, as the library holds them. */
export const filesState = {
  get files(): FileEntry[] {
    return library.files;
  },
  get selectedFileId(): string | null {
    return library.selectedFileId;
  },
};
/** The running transcription's progress, as the library holds it. */
export const progressState = {
  get fileId(): string | null {
    return library.progress.fileId;
  },
  get percent(): number {
    return library.progress.percent;
  },
  get stage(): Progress['stage'] {
    return library.progress.stage;
  },
};
export const refreshFiles = (): Promise<void> => library.refresh();
export const renameFileEntry = (id: string, newName: string): Promise<void> => library.rename(id, newName);
export const removeFile = (id: string): Promise<void> => library.remove(id);
