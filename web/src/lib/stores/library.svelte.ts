import {
  backend,
  errorText,
  isDesktop,
  isStaleEdit,
  isTranscriptionCancelled,
  openFileDialog,
  type EditOrigin,
  type FileEntry,
  type LoadFailures,
  type ImportAnswer,
  type LibraryEntryEvent,
  type SegmentDto,
  type TranscribeProgress,
  type TranscribeQueueEvent,
  updateSegmentTextLasting,
} from '../backend';
import { translate } from '../i18n';
import { createChain } from './chain';
import { askConfirmation } from './confirm.svelte';
import { playback } from './playback.svelte';
import { createRateLimiter } from './rateLimit';
import { toasts } from './toasts.svelte';
import { transcribeSettings } from './transcribe.svelte';

// The open dialog's "All supported formats": the extensions the back end reads.
import { MEDIA_EXTENSIONS as IMPORT_EXTENSIONS } from '../../generated/formats';

export { IMPORT_EXTENSIONS };

export interface Progress {
  fileId: string | null;
  percent: number;
  stage: string | null;
}

/** How often a job that runs without this page is asked about, and how its stored result is waited for. */
export const FOLLOW_POLL_MS = 1000;
const RESULT_POLL_MS = 100;
const RESULT_TRIES = 50;

const sleep = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));

/** This page's name in lexaro-server's library events: its own changes come back with it. */
export const PAGE_ID = `p${Math.random().toString(36).slice(2, 10)}${Date.now().toString(36)}`;

// "f9" before "f10", as the back end orders its entries.
function idNumber(id: string): number {
  const n = Number.parseInt(id.replace(/^f\+?/, ''), 10);
  return Number.isFinite(n) && /^f/.test(id) ? n : 0;
}

// The segments found so far and those that arrived meanwhile as events, each once.
function mergeSegments(found: SegmentDto[], arrived: SegmentDto[]): SegmentDto[] {
  const last = found.at(-1);
  if (!last) return arrived;
  return [...found, ...arrived.filter((s) => s.startS > last.startS)];
}

export function mediaUrl(path: string): string | null {
  try {
    return backend.convertFileSrc(path);
  } catch {
    return null;
  }
}

/** The library's entries, the selected one, and the transcription queue with its progress. */
export class Library {
  files: FileEntry[] = $state([]);
  selectedFileId: string | null = $state(null);
  progress: Progress = $state({ fileId: null, percent: 0, stage: null });
  // The last failed run of each entry, kept when a later listing answers it as still queued (a
  // missing model fails before the back end touches the entry).
  failures: Record<string, string> = $state({});

  #runImport = createChain();
  #runTranscription = createChain();
  /** Ids queued on the transcription chain whose turn has not come yet. */
  #waiting = new Map<string, Promise<void>>();
  /** How many of them there are, for the views. */
  waitingCount = $state(0);
  #projectSaveToast = createRateLimiter(60_000);
  /** The failure toast shown for each file whose save failed, until a save of it goes through. */
  #saveFailureToasts = new Map<string, number>();
  #subscribed = new Set<string>();
  /** Ids of jobs this page did not start (a reload, another page) that it shows until they end. */
  #following = new Set<string>();

  // lexaro-server only: the pages share the library and one transcription queue.
  /** The ids waiting in the server's queue, in order. */
  serverWaiting: string[] = $state([]);
  /** The entry the server's queue runs now. */
  serverRunning: string | null = $state(null);
  /** A look at the server's jobs is on its way. */
  #lookingUp = false;
  /** The revision of each entry as the last library event gave it. */
  #revisions = new Map<string, number>();
  /** Entries this page handed to the server's queue: their failures are its to tell. */
  #queuedHere = new Set<string>();
  /** Segment texts edited here and not yet answered by the server, per entry and index. */
  #unsaved = new Map<string, Map<number, string>>();
  /** The server's text of each segment edited here, as it was when the edit began. */
  #base = new Map<string, Map<number, string>>();
  /** An entry whose edits here met a newer change from another page: the user chooses. */
  conflict: { fileId: string; name: string } | null = $state(null);
  /** Speaker, summary and rename edits refused as stale, sent again if the user overwrites. */
  #staleResends = new Map<string, (() => Promise<FileEntry>)[]>();
  /** The newest revision of an entry held back while its conflict is open; Keep theirs takes it. */
  #heldRevisions = new Map<string, number>();

  /** The names of entries removed by other pages, for texts about edits that then failed. */
  #removedNames = new Map<string, string>();
  /** lexaro-server's uploads folder, beside its models folder; null until known. */
  #uploadsDir: string | null = null;

  /** An entry's name, also once another page removed it; its id when it never had one here. */
  nameOf(id: string): string {
    return this.files.find((e) => e.id === id)?.name || this.#removedNames.get(id) || id;
  }

  /** lexaro-server: whether the entry's file is the server's copy of an upload. */
  async isUpload(entry: FileEntry): Promise<boolean> {
    if (!this.shared) return false;
    if (this.#uploadsDir === null) {
      // The server keeps uploads in "uploads" beside "models", both in its configuration folder.
      const models = await backend.modelsDirPath().catch(() => null);
      if (models && /\/models\/?$/.test(models)) this.#uploadsDir = models.replace(/\/models\/?$/, '/uploads');
    }
    return this.#uploadsDir !== null && entry.path.startsWith(`${this.#uploadsDir}/`);
  }

  /** Whether the library is lexaro-server's, shared with other pages. */
  get shared(): boolean {
    return !isDesktop();
  }

  /** lexaro-server: what an edit of the entry sends along; nothing in the window. */
  editOrigin(id: string): EditOrigin | undefined {
    if (!this.shared) return undefined;
    const revision = this.#revisions.get(id);
    return revision === undefined ? { origin: PAGE_ID } : { origin: PAGE_ID, revision };
  }

  #replaceEntry(id: string, change: (entry: FileEntry) => FileEntry): void {
    this.files = this.files.map((e) => (e.id === id ? change(e) : e));
  }

  #putEntry(entry: FileEntry): void {
    this.#replaceEntry(entry.id, () => entry);
  }

  /** Adds an entry the back end made (a recorded take), replacing one with its id, and selects it. */
  addEntry(entry: FileEntry): void {
    this.files = [...this.files.filter((e) => e.id !== entry.id), entry];
    this.selectFile(entry.id);
  }

  /** Shows a segment's edited text at once; `saveSegmentText` stores it. */
  setSegmentText(fileId: string, index: number, text: string): void {
    if (this.shared) {
      const edits = this.#unsaved.get(fileId) ?? new Map<number, string>();
      const base = this.#base.get(fileId) ?? new Map<number, string>();
      if (!edits.has(index)) base.set(index, this.files.find((e) => e.id === fileId)?.segments[index]?.text ?? '');
      edits.set(index, text);
      this.#unsaved.set(fileId, edits);
      this.#base.set(fileId, base);
    }
    this.#replaceEntry(fileId, (e) => ({
      ...e,
      segments: e.segments.map((s, i) => (i === index ? { ...s, text } : s)),
    }));
  }

  /** Stores a segment's text; `lasting` sends it so that it outlives the page (a reload, a closed tab). */
  saveSegmentText(fileId: string, index: number, text: string, lasting = false): Promise<unknown> {
    if (!this.shared)
      return lasting ? updateSegmentTextLasting(fileId, index, text) : backend.updateSegmentText(fileId, index, text);
    // Held while the user chooses: the choice decides whether it goes.
    if (this.conflict?.fileId === fileId) return Promise.resolve(null);
    const from = this.editOrigin(fileId);
    const sent = lasting
      ? updateSegmentTextLasting(fileId, index, text, from)
      : backend.updateSegmentText(fileId, index, text, from);
    return sent.then(
      (answer) => {
        this.#saved(fileId, index, text, answer as FileEntry);
        return answer;
      },
      (e) => {
        // Another page changed the entry since this page last heard of it; an edit the user
        // already settled asks nothing more.
        if (!isStaleEdit(e)) throw e;
        if (this.#unsaved.get(fileId)?.get(index) === text) this.#openConflict(fileId);
        return null;
      },
    );
  }

  // A save answered: the edit is the server's now, unless the user typed on meanwhile.
  #saved(fileId: string, index: number, text: string, answer: FileEntry | null): void {
    const edits = this.#unsaved.get(fileId);
    if (edits?.get(index) === text) {
      edits.delete(index);
      this.#base.get(fileId)?.delete(index);
    }
    if (edits && edits.size === 0) {
      this.#unsaved.delete(fileId);
      this.#base.delete(fileId);
    }
    if (answer && typeof answer === 'object') this.#applyShared(answer);
  }

  // Asks the user which text stays; Cancel (and Escape) keeps the other page's.
  /** lexaro-server: whether a text typed here in the segment still waits for the server. */
  hasUnsaved(fileId: string, index: number): boolean {
    return this.#unsaved.get(fileId)?.has(index) ?? false;
  }

  // A speaker, summary or rename edit refused as stale: the same question as a segment's.
  #askStale(fileId: string, resend: () => Promise<FileEntry>): void {
    this.#staleResends.set(fileId, [...(this.#staleResends.get(fileId) ?? []), resend]);
    this.#openConflict(fileId);
  }

  #openConflict(fileId: string): void {
    if (this.conflict?.fileId === fileId) return;
    const name = this.files.find((e) => e.id === fileId)?.name || fileId;
    this.conflict = { fileId, name };
    void askConfirmation({
      message: translate('main.editConflict', { name }),
      confirmLabel: translate('main.editConflictOverwrite'),
      cancelLabel: translate('main.editConflictKeepTheirs'),
    }).then((overwrite) => this.resolveConflict(!overwrite));
  }

  // Whether another page's state of the entry changed a segment this page is editing.
  #meetsEdits(entry: FileEntry): boolean {
    const edits = this.#unsaved.get(entry.id);
    const base = this.#base.get(entry.id);
    if (!edits || !base) return false;
    for (const [i, text] of edits) {
      const theirs = entry.segments[i]?.text;
      if (theirs !== undefined && theirs !== base.get(i) && theirs !== text) return true;
    }
    return false;
  }

  /**
   * Settles a conflict: `theirs` drops this page's unsaved texts of the entry and shows the
   * server's; otherwise this page's texts are saved over the other change.
   */
  async resolveConflict(theirs: boolean): Promise<void> {
    const open = this.conflict;
    if (!open) return;
    const id = open.fileId;
    const edits = [...(this.#unsaved.get(id) ?? new Map<number, string>())];
    const resends = this.#staleResends.get(id) ?? [];
    this.#unsaved.delete(id);
    this.#base.delete(id);
    this.#staleResends.delete(id);
    const held = this.#heldRevisions.get(id);
    this.#heldRevisions.delete(id);
    this.conflict = null;
    try {
      if (theirs) {
        // The other change is taken: this page's next edit is made on it.
        if (held !== undefined && held > (this.#revisions.get(id) ?? 0)) this.#revisions.set(id, held);
        const entry = (await backend.listFiles()).find((e) => e.id === id);
        if (entry) this.#applyShared(entry);
        else this.#removeShared(id);
        return;
      }
      // Named as this page's but without a revision: written over whatever came meanwhile.
      for (const [index, text] of edits) {
        const answer = await backend.updateSegmentText(id, index, text, { origin: PAGE_ID });
        this.#applyShared(answer);
      }
      for (const resend of resends) this.#applyShared(await resend());
    } catch (e) {
      console.warn('settling the edit conflict failed', e);
      toasts.show(translate('main.segmentSaveFailed', { name: open.name, error: errorText(e) }), 'error', 8000);
    }
  }

  /** Shows and stores an entry's summary; null clears it. */
  async setSummary(fileId: string, summary: string | null): Promise<void> {
    this.#replaceEntry(fileId, (e) => ({ ...e, summary }));
    try {
      await backend.setFileSummary(fileId, summary ?? '', this.editOrigin(fileId));
    } catch (e) {
      if (!this.shared || !isStaleEdit(e)) throw e;
      this.#askStale(fileId, () => backend.setFileSummary(fileId, summary ?? '', { origin: PAGE_ID }));
    }
  }

  // Another client's state of an entry (or this page's answer): shown, with the texts still being
  // saved from here kept, and the running job's segments kept while it runs.
  #applyShared(entry: FileEntry): void {
    const edits = this.#unsaved.get(entry.id);
    let next = entry;
    if (edits && edits.size > 0)
      next = { ...next, segments: next.segments.map((s, i) => (edits.has(i) ? { ...s, text: edits.get(i)! } : s)) };
    const current = this.files.find((e) => e.id === entry.id);
    if (!current) {
      const at = this.files.findIndex((e) => idNumber(e.id) > idNumber(entry.id));
      const files = [...this.files];
      files.splice(at < 0 ? files.length : at, 0, { ...next, missing: false });
      this.files = files;
      return;
    }
    if (this.progress.fileId === entry.id && next.status === 'transcribing')
      next = { ...next, segments: current.segments };
    this.#putEntry({ ...next, missing: current.missing });
    // A job followed here ended without this page's queue telling it.
    if (this.progress.fileId === entry.id && next.status !== 'transcribing' && this.serverRunning !== entry.id)
      this.#resetProgress();
  }

  #removeShared(id: string): void {
    const gone = this.files.find((e) => e.id === id);
    if (!gone) return;
    this.#removedNames.set(id, gone.name);
    if (this.selectedFileId === id) this.selectFile(null);
    this.files = this.files.filter((e) => e.id !== id);
    this.#unsaved.delete(id);
    this.#base.delete(id);
    this.#revisions.delete(id);
    this.#staleResends.delete(id);
    this.#heldRevisions.delete(id);
    if (this.conflict?.fileId === id) this.conflict = null;
    this.#forgetFailure(id);
    this.serverWaiting = this.serverWaiting.filter((w) => w !== id);
    if (this.progress.fileId === id) this.#resetProgress();
  }

  /** lexaro-server: applies a library event; an older one than the entry's last is ignored. */
  applyLibraryEvent(ev: LibraryEntryEvent): void {
    const id = ev.entry?.id ?? ev.removedId;
    if (!id) return;
    const known = this.#revisions.get(id);
    if (known !== undefined && ev.seq <= known) return;
    if (ev.removedId !== undefined) {
      this.#removeShared(id);
      return;
    }
    // This page's own change: shown already (its text may have moved on since).
    if (ev.origin === PAGE_ID) {
      this.#revisions.set(id, ev.seq);
      return;
    }
    if (!ev.entry) return;
    // The revision stays the one this page's edits were made on: their saves are refused, and
    // the user chooses.
    if (this.#meetsEdits(ev.entry)) {
      this.#heldRevisions.set(id, Math.max(ev.seq, this.#heldRevisions.get(id) ?? 0));
      this.#openConflict(id);
      return;
    }
    this.#revisions.set(id, ev.seq);
    this.#applyShared(ev.entry);
  }

  /** lexaro-server: the shared queue as the server tells it. */
  applyQueue(q: TranscribeQueueEvent): void {
    this.serverWaiting = q.waiting.filter((id) => this.files.some((e) => e.id === id));
    const before = this.serverRunning;
    this.serverRunning = q.running;
    if (q.running !== null && q.running !== before) this.#startShown(q.running, 2, 'extracting', []);
    if (before !== null && before !== q.running && this.progress.fileId === before) this.#resetProgress();
    const ended = q.ended;
    if (ended && ended.error !== null && !isTranscriptionCancelled(ended.error)) {
      this.failures = { ...this.failures, [ended.fileId]: ended.error };
      if (this.#queuedHere.has(ended.fileId)) {
        const name = this.files.find((e) => e.id === ended.fileId)?.name || ended.fileId;
        toasts.show(translate('main.transcribeFailedToast', { name }), 'error');
      }
    }
    if (ended) this.#queuedHere.delete(ended.fileId);
  }

  // Shows a job of the server's as running here, with the segments found so far.
  #startShown(id: string, percent: number, stage: string | null, found: SegmentDto[]): void {
    if (!this.files.some((e) => e.id === id)) return;
    const again = this.progress.fileId === id;
    this.progress.fileId = id;
    if (!again || percent > this.progress.percent) {
      this.progress.percent = percent;
      this.progress.stage = stage;
    }
    this.#forgetFailure(id);
    this.#replaceEntry(id, (e) => ({
      ...e,
      status: 'transcribing',
      segments: again ? mergeSegments(found, e.segments) : found,
    }));
  }

  #resetProgress(): void {
    this.progress.fileId = null;
    this.progress.percent = 0;
    this.progress.stage = null;
  }

  selectedFile(): FileEntry | null {
    const id = this.selectedFileId;
    return id === null ? null : (this.files.find((e) => e.id === id) ?? null);
  }

  selectFile(id: string | null): void {
    // The open file keeps its audio element, which would not announce its duration again.
    if (this.selectedFileId === id) return;
    this.selectedFileId = id;
    playback.reset();
  }

  async openFile(id: string | null): Promise<void> {
    this.selectFile(id);
  }

  /** Loads the library and imports saved takes that it lacks (without transcribing them). */
  async refresh(): Promise<void> {
    this.files = this.#withLocalState(await backend.listFiles());
    const saved = await backend.listSavedRecordings();
    const known = new Set(this.files.map((e) => e.path));
    const lacking = saved.filter((p) => !known.has(p));
    if (lacking.length > 0) this.files = await backend.importFiles(lacking);
    if (this.selectedFileId === null && this.files.length > 0) {
      const first = this.files.find((e) => e.missing !== true) ?? this.files[0];
      this.selectedFileId = first.id;
    }
    await this.followRunningJobs();
  }

  /** Shows the jobs that run without this page, with their progress, until they end. */
  async followRunningJobs(): Promise<void> {
    let jobs: TranscribeProgress[];
    try {
      jobs = (await backend.listJobs()) ?? [];
    } catch (e) {
      console.warn('list_jobs failed', e);
      return;
    }
    if (this.shared) {
      // The server's queue and its library events tell the rest.
      this.serverWaiting = jobs.filter((j) => j.queued === true).map((j) => j.fileId);
      const running = jobs.filter((j) => j.queued !== true);
      this.serverRunning = running[0]?.fileId ?? null;
      if (this.progress.fileId !== null && !running.some((j) => j.fileId === this.progress.fileId))
        this.#resetProgress();
      for (const job of running.slice(0, 1))
        this.#startShown(job.fileId, job.percent, job.stage ?? null, job.segments ?? []);
      return;
    }
    for (const job of jobs) {
      const id = job.fileId;
      if (this.progress.fileId === id || this.#waiting.has(id) || this.#following.has(id)) continue;
      if (!this.files.some((e) => e.id === id)) continue;
      this.#following.add(id);
      // Marked at once, so the list shows the job's progress before the chain reaches it.
      this.#replaceEntry(id, (e) => ({ ...e, status: 'transcribing' }));
      void this.#runTranscription(() => this.#follow(job)).finally(() => this.#following.delete(id));
    }
  }

  async #follow(job: TranscribeProgress): Promise<void> {
    const id = job.fileId;
    if (!this.files.some((e) => e.id === id)) return;
    this.progress.fileId = id;
    this.progress.percent = job.percent;
    this.progress.stage = job.stage ?? null;
    // The segments found so far went with the page that started the job; the rest arrive as events.
    this.#replaceEntry(id, (e) => ({ ...e, status: 'transcribing', segments: [] }));
    try {
      for (;;) {
        await sleep(FOLLOW_POLL_MS);
        if (this.progress.fileId !== id) return;
        const running = ((await backend.listJobs()) ?? []).find((j) => j.fileId === id);
        if (!running) break;
        if (running.percent > this.progress.percent) {
          this.progress.percent = running.percent;
          this.progress.stage = running.stage ?? null;
        }
      }
      // The job leaves the list just before its result is stored.
      for (let i = 0; i < RESULT_TRIES; i++) {
        const entry = (await backend.listFiles()).find((e) => e.id === id);
        if (!entry) {
          this.files = this.files.filter((e) => e.id !== id);
          return;
        }
        if (entry.status !== 'transcribing') {
          this.#putEntry(entry);
          if (entry.status === 'error')
            toasts.show(translate('main.transcribeFailedToast', { name: entry.name }), 'error');
          return;
        }
        await sleep(RESULT_POLL_MS);
      }
    } catch (e) {
      console.warn(`following the transcription of ${id} failed`, e);
    } finally {
      if (this.progress.fileId === id) this.#resetProgress();
    }
  }

  async rename(id: string, newName: string): Promise<void> {
    try {
      this.#putEntry(await backend.renameFile(id, newName, this.editOrigin(id)));
    } catch (e) {
      if (!this.shared || !isStaleEdit(e)) throw e;
      this.#askStale(id, () => backend.renameFile(id, newName, { origin: PAGE_ID }));
    }
  }

  async remove(id: string): Promise<void> {
    if (this.selectedFileId === id) this.selectFile(null);
    await backend.deleteFile(id, this.shared ? { origin: PAGE_ID } : undefined);
    this.files = this.files.filter((e) => e.id !== id);
    this.#forgetFailure(id);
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
      const before = new Map(this.files.map((e) => [e.path, e.id]));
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
        if (entries.length === 0) this.selectFile(present[0].id);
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
      const before = new Set(this.files.map((e) => e.id));
      const answer = await run();
      const list = Array.isArray(answer) ? answer : answer.entries;
      const ownIds = Array.isArray(answer) || answer.added === null ? null : new Set(answer.added);
      this.files = this.#withLocalState(list);
      const added = list.filter((e) => (ownIds ? ownIds.has(e.id) : !before.has(e.id)));
      if (added.length > 0) {
        this.selectFile(added[0].id);
      } else if (paths.length > 0) {
        const existing = list.find((e) => e.path === paths[0]);
        if (existing) this.selectFile(existing.id);
      }
      return added;
    });
  }

  // A whole listing in place of the entries: a job shown here keeps its segments so far.
  #withLocalState(list: FileEntry[]): FileEntry[] {
    const id = this.progress.fileId;
    if (!this.shared || id === null) return list;
    const current = this.files.find((e) => e.id === id);
    if (!current) return list;
    return list.map((e) => (e.id === id && e.status === 'transcribing' ? { ...e, segments: current.segments } : e));
  }

  /**
   * Imports the paths and queues every new entry for transcription at once, in order, then the
   * entries that were in the library already and are not done (nor running or waiting).
   */
  async importAndTranscribe(paths: string[]): Promise<FileEntry[]> {
    const { added, present } = await this.#importFound(paths);
    const again = present.filter(
      (e) => e.status !== 'done' && e.status !== 'transcribing' && e.id !== this.progress.fileId,
    );
    if (this.shared) {
      await this.transcribeAll([...added, ...again].map((e) => e.id));
      return added;
    }
    await Promise.all([...added, ...again].map((e) => this.transcribeInQueue(e.id)));
    return added;
  }

  /** lexaro-server: hands the entries to the server's queue in one call, with this page's options. */
  async transcribeAll(ids: string[]): Promise<void> {
    if (ids.length === 0) return;
    if (!this.shared) {
      await Promise.all(ids.map((id) => this.transcribeInQueue(id)));
      return;
    }
    const s = transcribeSettings;
    for (const id of ids) this.#queuedHere.add(id);
    try {
      await backend.queueTranscriptions(ids, s.languageOrNull, s.modelPath, s.promptOrNull);
    } catch (e) {
      for (const id of ids) this.#queuedHere.delete(id);
      console.warn('queue_transcriptions failed', e);
      const name = this.files.find((entry) => entry.id === ids[0])?.name || ids[0];
      toasts.show(translate('main.transcribeFailedToast', { name }), 'error');
      return;
    }
    for (const id of ids) {
      this.#forgetFailure(id);
      if (id !== this.serverRunning && !this.serverWaiting.includes(id))
        this.serverWaiting = [...this.serverWaiting, id];
      this.#replaceEntry(id, (e) => (e.status === 'transcribing' ? e : { ...e, status: 'queued' }));
    }
  }

  async #transcribeNow(id: string): Promise<void> {
    const before = this.files.find((e) => e.id === id);
    // Removed from the library while it waited.
    if (!before) return;
    const previousSegments = before.segments;
    this.#forgetFailure(id);
    // A file deleted meanwhile is gone from the list by the time its job answers.
    const nameBefore = before.name;
    this.progress.fileId = id;
    this.progress.percent = 2;
    this.progress.stage = 'extracting';
    this.#replaceEntry(id, (e) => ({ ...e, status: 'transcribing', segments: [] }));
    try {
      const s = transcribeSettings;
      this.#putEntry(await backend.transcribeFile(id, s.languageOrNull, s.modelPath, s.promptOrNull));
    } catch (e) {
      const text = errorText(e);
      if (isTranscriptionCancelled(e)) {
        this.#replaceEntry(id, (entry) => ({ ...entry, status: 'queued', segments: previousSegments }));
      } else {
        this.#replaceEntry(id, (entry) => ({ ...entry, status: 'error', error: text }));
        this.failures = { ...this.failures, [id]: text };
        const name = this.files.find((entry) => entry.id === id)?.name || nameBefore || id;
        toasts.show(translate('main.transcribeFailedToast', { name }), 'error');
      }
    } finally {
      if (this.progress.fileId === id) this.#resetProgress();
    }
  }

  /** Why an entry's last run here failed, or null. */
  failureOf(id: string): string | null {
    return Object.hasOwn(this.failures, id) ? this.failures[id] : null;
  }

  #forgetFailure(id: string): void {
    if (!Object.hasOwn(this.failures, id)) return;
    const rest = { ...this.failures };
    delete rest[id];
    this.failures = rest;
  }

  /** Queues one transcription; an id that is already waiting is not queued twice. */
  transcribeInQueue(id: string): Promise<void> {
    if (this.shared) return this.transcribeAll([id]);
    const pending = this.#waiting.get(id);
    if (pending) return pending;
    const task = this.#runTranscription(async () => {
      this.#waiting.delete(id);
      this.waitingCount = this.#waiting.size;
      await this.#transcribeNow(id);
    });
    this.#waiting.set(id, task);
    this.waitingCount = this.#waiting.size;
    return task;
  }

  /** A transcription runs or waits for its turn. */
  get transcribing(): boolean {
    return this.progress.fileId !== null || this.waitingCount > 0;
  }

  async cancelTranscription(id: string): Promise<void> {
    try {
      await backend.cancelJob(id);
    } catch (e) {
      console.warn('cancel_job failed', e);
      toasts.show(translate('main.cancelFailed', { error: errorText(e) }), 'error');
      return;
    }
    // A job that had already finished keeps its answer.
    this.#replaceEntry(id, (e) => (e.status === 'transcribing' ? { ...e, status: 'queued' } : e));
    if (this.progress.fileId === id) this.#resetProgress();
    if (this.shared) {
      this.serverWaiting = this.serverWaiting.filter((w) => w !== id);
      toasts.show(translate('main.transcriptionCancelledNamed', { name: this.nameOf(id) }), 'info');
    } else {
      toasts.show(translate('main.transcriptionCancelled'), 'info');
    }
  }

  async setSpeaker(fileId: string, segmentIndex: number, speaker: string | null, renameAll = false): Promise<void> {
    try {
      const answer = await backend.setSegmentSpeaker(fileId, segmentIndex, speaker, renameAll, this.editOrigin(fileId));
      if (this.shared) this.#applyShared(answer);
      else this.#putEntry(answer);
    } catch (e) {
      if (this.shared && isStaleEdit(e)) {
        this.#askStale(fileId, () =>
          backend.setSegmentSpeaker(fileId, segmentIndex, speaker, renameAll, { origin: PAGE_ID }),
        );
        return;
      }
      console.warn('set_segment_speaker failed', e);
      toasts.show(errorText(e), 'error');
    }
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

  async #once(name: string, subscribe: () => Promise<unknown>): Promise<void> {
    if (this.#subscribed.has(name)) return;
    await subscribe();
    this.#subscribed.add(name);
  }

  /** lexaro-server: other clients' changes of the library and of the shared queue. */
  listenShared(): Promise<void> {
    if (!this.shared) return Promise.resolve();
    return this.#once('shared', async () => {
      await backend.onLibraryEntry((ev) => this.applyLibraryEvent(ev));
      await backend.onTranscribeQueue((q) => this.applyQueue(q));
    });
  }

  listenProgress(): Promise<void> {
    return this.#once('progress', () =>
      backend.onTranscribeProgress((p) => {
        // lexaro-server: a job whose start this page missed (its socket was still opening) is
        // looked up once, with the segments it found so far.
        if (
          this.shared &&
          this.progress.fileId === null &&
          !this.#lookingUp &&
          this.files.some((e) => e.id === p.fileId)
        ) {
          this.#lookingUp = true;
          void this.followRunningJobs().finally(() => (this.#lookingUp = false));
          return;
        }
        if (p.fileId !== this.progress.fileId) return;
        this.progress.percent = p.percent;
        this.progress.stage = p.stage ?? null;
      }),
    );
  }

  listenSegments(): Promise<void> {
    return this.#once('segments', () =>
      backend.onTranscribeSegment((p) => {
        if (p.fileId !== this.progress.fileId) return;
        const segment = { startS: p.startS, endS: p.endS, text: p.text, speaker: p.speaker ?? null };
        this.#replaceEntry(p.fileId, (e) => ({ ...e, segments: [...e.segments, segment] }));
      }),
    );
  }

  listenPlaybackReady(): Promise<void> {
    return this.#once('playback', () =>
      backend.onFilePlaybackReady((p) => {
        this.#replaceEntry(p.fileId, (e) => ({ ...e, playbackPath: p.playbackPath }));
      }),
    );
  }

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
