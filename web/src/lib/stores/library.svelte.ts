import {
  backend,
  errorText,
  isDesktop,
  isTranscriptionCancelled,
  openFileDialog,
  type FileEntry,
  type LoadFailures,
  type TranscribeProgress,
  updateSegmentTextLasting,
} from '../backend';
import { translate } from '../i18n';
import { createChain } from './chain';
import { playback } from './playback.svelte';
import { createRateLimiter } from './rateLimit';
import { toasts } from './toasts.svelte';
import { transcribeSettings } from './transcribe.svelte';

export const IMPORT_EXTENSIONS = [
  'mp3',
  'mp2',
  'aac',
  'm4a',
  'mp4',
  'wav',
  'flac',
  'ogg',
  'mkv',
  'dct',
  'avi',
  'mov',
  'wmv',
  'webm',
  'flv',
  'ts',
  'm2ts',
  'm4v',
  '3gp',
  'mpg',
  'mpeg',
  'vob',
  'ogv',
  // Read as well: Opus and Ogg audio, AIFF (through LibVLC), Matroska audio.
  'opus',
  'oga',
  'aiff',
  'aif',
  'mka',
];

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
    this.#replaceEntry(fileId, (e) => ({
      ...e,
      segments: e.segments.map((s, i) => (i === index ? { ...s, text } : s)),
    }));
  }

  /** Stores a segment's text; `lasting` sends it so that it outlives the page (a reload, a closed tab). */
  saveSegmentText(fileId: string, index: number, text: string, lasting = false): Promise<unknown> {
    return lasting ? updateSegmentTextLasting(fileId, index, text) : backend.updateSegmentText(fileId, index, text);
  }

  /** Shows and stores an entry's summary; null clears it. */
  async setSummary(fileId: string, summary: string | null): Promise<void> {
    this.#replaceEntry(fileId, (e) => ({ ...e, summary }));
    await backend.setFileSummary(fileId, summary ?? '');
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
    this.files = await backend.listFiles();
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
    this.#putEntry(await backend.renameFile(id, newName));
  }

  async remove(id: string): Promise<void> {
    if (this.selectedFileId === id) this.selectFile(null);
    await backend.deleteFile(id);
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

  /** Runs one import on the import chain: `run` answers the whole library, as `importFiles` does. */
  importWith(run: () => Promise<FileEntry[]>, paths: string[] = []): Promise<FileEntry[]> {
    return this.#runImport(async () => {
      const before = new Set(this.files.map((e) => e.id));
      const list = await run();
      this.files = list;
      const added = list.filter((e) => !before.has(e.id));
      if (added.length > 0) {
        this.selectFile(added[0].id);
      } else if (paths.length > 0) {
        const existing = list.find((e) => e.path === paths[0]);
        if (existing) this.selectFile(existing.id);
      }
      return added;
    });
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
    await Promise.all([...added, ...again].map((e) => this.transcribeInQueue(e.id)));
    return added;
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
    toasts.show(translate('main.transcriptionCancelled'), 'info');
  }

  async setSpeaker(fileId: string, segmentIndex: number, speaker: string | null, renameAll = false): Promise<void> {
    try {
      this.#putEntry(await backend.setSegmentSpeaker(fileId, segmentIndex, speaker, renameAll));
    } catch (e) {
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

  listenProgress(): Promise<void> {
    return this.#once('progress', () =>
      backend.onTranscribeProgress((p) => {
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
