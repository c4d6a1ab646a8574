import {
  backend,
  errorText,
  isDesktop,
  isStaleEdit,
  openFileDialog,
  type FileEntry,
  type ImportAnswer,
} from '../../backend';
import { translate } from '../../i18n';
import { createChain } from '../chain';
import { playback } from '../playback.svelte';
import { toasts } from '../toasts.svelte';
import { createOnce } from './once';
import { PAGE_ID, type SharedPages } from './pages.svelte';
import type { TranscriptionQueue } from './queue.svelte';
import { MEDIA_EXTENSIONS as IMPORT_EXTENSIONS } from '../../../generated/formats';

// The open dialog's "All supported formats": the extensions the back end reads.
export { IMPORT_EXTENSIONS };

export function mediaUrl(path: string): string | null {
  try {
    return backend.convertFileSrc(path);
  } catch {
    return null;
  }
}

// "f9" before "f10", as the back end orders its entries.
function idNumber(id: string): number {
  const n = Number.parseInt(id.replace(/^f\+?/, ''), 10);
  return Number.isFinite(n) && /^f/.test(id) ? n : 0;
}

/** The library's entries as this page shows them, and the selected one. */
export class EntryList {
  files: FileEntry[] = $state([]);
  selectedFileId: string | null = $state(null);
  /** The names of entries removed by other pages, for texts about edits that then failed. */
  #removedNames = new Map<string, string>();

  /** Whether the library is lexaro-server's, shared with other pages. */
  get shared(): boolean {
    return !isDesktop();
  }

  find(id: string): FileEntry | undefined {
    return this.files.find((e) => e.id === id);
  }

  has(id: string): boolean {
    return this.files.some((e) => e.id === id);
  }

  /** An entry's name, also once another page removed it; its id when it never had one here. */
  nameOf(id: string): string {
    return this.find(id)?.name || this.#removedNames.get(id) || id;
  }

  replace(id: string, change: (entry: FileEntry) => FileEntry): void {
    this.files = this.files.map((e) => (e.id === id ? change(e) : e));
  }

  put(entry: FileEntry): void {
    this.replace(entry.id, () => entry);
  }

  /** An entry this page did not know yet, put in the back end's order. */
  insert(entry: FileEntry): void {
    const at = this.files.findIndex((e) => idNumber(e.id) > idNumber(entry.id));
    const files = [...this.files];
    files.splice(at < 0 ? files.length : at, 0, entry);
    this.files = files;
  }

  drop(id: string): void {
    this.files = this.files.filter((e) => e.id !== id);
  }

  /** Another page removed the entry: its name is kept for later texts. Answers whether it was here. */
  removedElsewhere(id: string): boolean {
    const gone = this.find(id);
    if (!gone) return false;
    this.#removedNames.set(id, gone.name);
    if (this.selectedFileId === id) this.select(null);
    this.drop(id);
    return true;
  }

  selected(): FileEntry | null {
    const id = this.selectedFileId;
    return id === null ? null : (this.find(id) ?? null);
  }

  select(id: string | null): void {
    // The open file keeps its audio element, which would not announce its duration again.
    if (this.selectedFileId === id) return;
    this.selectedFileId = id;
    playback.reset();
  }
}

/** What the user does with entries: load, import, rename, remove, and edit a summary or a speaker. */
export class Entries {
  #list: EntryList;
  #queue: TranscriptionQueue;
  #pages: SharedPages;
  #runImport = createChain();
  #once = createOnce();

  constructor(list: EntryList, queue: TranscriptionQueue, pages: SharedPages) {
    this.#list = list;
    this.#queue = queue;
    this.#pages = pages;
  }

  /** Adds an entry the back end made (a recorded take), replacing one with its id, and selects it. */
  addEntry(entry: FileEntry): void {
    const list = this.#list;
    list.files = [...list.files.filter((e) => e.id !== entry.id), entry];
    list.select(entry.id);
  }

  async openFile(id: string | null): Promise<void> {
    this.#list.select(id);
  }

  /** Loads the library and imports saved takes that it lacks (without transcribing them). */
  async refresh(): Promise<void> {
    const list = this.#list;
    list.files = this.#take(await backend.listFiles());
    const saved = await backend.listSavedRecordings();
    const known = new Set(list.files.map((e) => e.path));
    const lacking = saved.filter((p) => !known.has(p));
    if (lacking.length > 0) list.files = this.#take(await backend.importFiles(lacking));
    if (list.selectedFileId === null && list.files.length > 0) {
      const first = list.files.find((e) => e.missing !== true) ?? list.files[0];
      list.selectedFileId = first.id;
    }
    await this.#queue.followRunningJobs();
  }

  // A whole listing in place of the entries: none older than this page knows it, the running job's segments kept.
  #take(listing: FileEntry[]): FileEntry[] {
    return this.#list.shared ? this.#pages.takeListing(listing) : this.#queue.keepShownSegments(listing);
  }

  async rename(id: string, newName: string): Promise<void> {
    try {
      const answer = await backend.renameFile(id, newName, this.#pages.editOrigin(id));
      if (this.#list.shared) this.#pages.show(answer);
      else this.#list.put(answer);
    } catch (e) {
      if (!this.#list.shared || !isStaleEdit(e)) throw e;
      this.#pages.askStale(id, () => backend.renameFile(id, newName, { origin: PAGE_ID }));
    }
  }

  async remove(id: string): Promise<void> {
    const list = this.#list;
    if (list.selectedFileId === id) list.select(null);
    try {
      await backend.deleteFile(id, this.#pages.editOrigin(id));
    } catch (e) {
      // Another page changed the entry since this page last heard of it: the user chooses.
      if (!list.shared || !isStaleEdit(e)) throw e;
      if (!(await this.#pages.askStaleDelete(id))) return;
      await backend.deleteFile(id, { origin: PAGE_ID });
    }
    list.drop(id);
    this.#queue.forgetFailure(id);
  }

  /** Shows and stores an entry's summary; null clears it. */
  async setSummary(fileId: string, summary: string | null): Promise<void> {
    this.#list.replace(fileId, (e) => ({ ...e, summary }));
    try {
      await backend.setFileSummary(fileId, summary ?? '', this.#pages.editOrigin(fileId));
    } catch (e) {
      if (!this.#list.shared || !isStaleEdit(e)) throw e;
      this.#pages.askStale(fileId, () => backend.setFileSummary(fileId, summary ?? '', { origin: PAGE_ID }));
    }
  }

  async setSpeaker(fileId: string, segmentIndex: number, speaker: string | null, renameAll = false): Promise<void> {
    const pages = this.#pages;
    try {
      const answer = await backend.setSegmentSpeaker(
        fileId,
        segmentIndex,
        speaker,
        renameAll,
        pages.editOrigin(fileId),
      );
      if (this.#list.shared) pages.show(answer);
      else this.#list.put(answer);
    } catch (e) {
      if (this.#list.shared && isStaleEdit(e)) {
        pages.askStale(fileId, () =>
          backend.setSegmentSpeaker(fileId, segmentIndex, speaker, renameAll, { origin: PAGE_ID }),
        );
        return;
      }
      console.warn('set_segment_speaker failed', e);
      toasts.show(errorText(e), 'error');
    }
  }

  /** Imports on the import chain and selects the first new entry; answers the new entries. */
  async importPaths(paths: string[]): Promise<FileEntry[]> {
    return (await this.#importFound(paths)).added;
  }

  /**
   * Imports the paths, saying how many were in the library already; answers the new entries and,
   * in the order given, those that were there before.
   */
  #importFound(paths: string[]): Promise<{ added: FileEntry[]; present: FileEntry[] }> {
    let present: FileEntry[] = [];
    const added = this.importWith(async () => {
      const before = new Map(this.#list.files.map((e) => [e.path, e.id]));
      const list = await backend.importFiles(paths);
      const byId = new Map(list.map((e) => [e.id, e]));
      const seen = new Set<string>();
      present = [];
      for (const path of paths) {
        const id = before.get(path);
        const entry = id === undefined || seen.has(id) ? undefined : byId.get(id);
        if (!entry) continue;
        seen.add(entry.id);
        present.push(entry);
      }
      return list;
    }, paths);
    return added.then((entries) => {
      if (present.length > 0) {
        if (entries.length === 0) this.#list.select(present[0].id);
        const text =
          present.length === 1
            ? translate('main.alreadyInLibraryOne')
            : translate('main.alreadyInLibrary', { count: present.length });
        toasts.show(text, 'info');
      }
      return { added: entries, present };
    });
  }

  /**
   * Runs one import on the import chain: `run` answers the whole library, as `importFiles` does,
   * or with the ids it added (an upload), which are then this page's and no other client's.
   */
  importWith(run: () => Promise<FileEntry[] | ImportAnswer>, paths: string[] = []): Promise<FileEntry[]> {
    return this.#runImport(async () => {
      const before = new Set(this.#list.files.map((e) => e.id));
      const answer = await run();
      const list = Array.isArray(answer) ? answer : answer.entries;
      const ownIds = Array.isArray(answer) || answer.added === null ? null : new Set(answer.added);
      this.#list.files = this.#take(list);
      const added = list.filter((e) => (ownIds ? ownIds.has(e.id) : !before.has(e.id)));
      if (added.length > 0) {
        this.#list.select(added[0].id);
      } else if (paths.length > 0) {
        const existing = list.find((e) => e.path === paths[0]);
        if (existing) this.#list.select(existing.id);
      }
      return added;
    });
  }

  /**
   * Imports the paths and queues every new entry for transcription at once, in order, then the
   * entries that were in the library already and are not done (nor running or waiting).
   */
  async importAndTranscribe(paths: string[]): Promise<FileEntry[]> {
    const queue = this.#queue;
    const { added, present } = await this.#importFound(paths);
    const again = present.filter(
      (e) => e.status !== 'done' && e.status !== 'transcribing' && e.id !== queue.progress.fileId,
    );
    if (this.#list.shared) {
      await queue.transcribeAll([...added, ...again].map((e) => e.id));
      return added;
    }
    await Promise.all([...added, ...again].map((e) => queue.transcribeInQueue(e.id)));
    return added;
  }

  async pickAndImport(): Promise<void> {
    if (!isDesktop()) {
      console.warn('Native file picker is only available in desktop shell');
      return;
    }
    const chosen = await openFileDialog({
      title: translate('main.importDialogTitle'),
      multiple: true,
      filters: [
        { name: translate('main.importFilterSupported'), extensions: IMPORT_EXTENSIONS },
        { name: translate('main.importFilterAll'), extensions: ['*'] },
      ],
      acceptLabel: translate('main.import'),
      cancelLabel: translate('common.cancel'),
      missingPath: translate('main.importPathMissing'),
    });
    if (chosen === null) return;
    const paths = Array.isArray(chosen) ? chosen : [chosen];
    if (paths.length === 0) return;
    await this.importAndTranscribe(paths);
  }

  listenPlaybackReady(): Promise<void> {
    return this.#once('playback', () =>
      backend.onFilePlaybackReady((p) => {
        this.#list.replace(p.fileId, (e) => ({ ...e, playbackPath: p.playbackPath }));
      }),
    );
  }
}
