import {
  backend,
  errorText,
  isTranscriptionCancelled,
  type FileEntry,
  type SegmentDto,
  type TranscribeProgress,
  type TranscribeQueueEvent,
} from '../../backend';
import { translate } from '../../i18n';
import { createChain } from '../chain';
import { toasts } from '../toasts.svelte';
import { transcribeSettings } from '../transcribe.svelte';
import type { EntryList } from './entries.svelte';
import { SvelteSet } from 'svelte/reactivity';
import { createOnce } from './once';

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

// The segments found so far and those that arrived meanwhile as events, each once.
function mergeSegments(found: SegmentDto[], arrived: SegmentDto[]): SegmentDto[] {
  const last = found.at(-1);
  if (!last) return arrived;
  return [...found, ...arrived.filter((s) => s.startS > last.startS)];
}

/**
 * The transcription queue: the window's chain, which runs this page's jobs one at a time, and
 * lexaro-server's queue, shared by its pages; the running job's progress and each entry's failure.
 */
export class TranscriptionQueue {
  progress: Progress = $state({ fileId: null, percent: 0, stage: null });
  // The last failed run of each entry, kept when a later listing answers it as still queued (a
  // missing model fails before the back end touches the entry).
  failures: Record<string, string> = $state({});
  /** How many ids wait on the chain, for the views. */
  waitingCount = $state(0);

  // lexaro-server only: the pages share the library and one transcription queue.
  /** The ids waiting in the server's queue, in order; replaced whole at each change. */
  #serverWaiting: string[] = $state.raw([]);
  /** The same ids, to look one up. */
  #waitingIds = new Set<string>();
  /** The entry the server's queue runs now. */
  serverRunning: string | null = $state(null);

  #list: EntryList;
  #runTranscription = createChain();
  /** Ids queued on the transcription chain whose turn has not come yet. */
  #waiting = new Map<string, Promise<void>>();
  /** Ids of jobs this page did not start (a reload, another page) that it shows until they end. */
  #following = new Set<string>();
  /** A look at the server's jobs is on its way. */
  #lookingUp = false;
  /** Entries this page handed to the server's queue: their failures are its to tell. */
  #queuedHere = new Set<string>();
  /** lexaro-server: entries taken out of the server's queue before their turn, until queued again. */
  #cancelled = new SvelteSet<string>();
  /** lexaro-server: the queue's events heard while each listing of the jobs is on its way. */
  #heardDuring = new Set<TranscribeQueueEvent[]>();
  #once = createOnce();

  constructor(list: EntryList) {
    this.#list = list;
  }

  /** A transcription runs or waits for its turn. */
  get transcribing(): boolean {
    return this.progress.fileId !== null || this.waitingCount > 0;
  }

  /** Why an entry's last run here failed, or null. */
  failureOf(id: string): string | null {
    return Object.hasOwn(this.failures, id) ? this.failures[id] : null;
  }

  /** lexaro-server: the ids waiting in the server's queue, in order. */
  get serverWaiting(): string[] {
    return this.#serverWaiting;
  }

  /** lexaro-server: whether the entry was taken out of the server's queue before its turn. */
  wasCancelled(id: string): boolean {
    return this.#cancelled.has(id) && !this.isWaiting(id) && this.serverRunning !== id;
  }

  /** lexaro-server: whether the entry waits in the server's queue. */
  isWaiting(id: string): boolean {
    // Read first, so that a view asking this follows the line's changes.
    void this.#serverWaiting;
    return this.#waitingIds.has(id);
  }

  // As the server tells it, also ids whose entry this page has yet to hear of: no later change
  // would bring them back.
  #setWaiting(ids: string[]): void {
    this.#waitingIds = new Set(ids);
    this.#serverWaiting = ids;
  }

  // The line after a change: `removed` out, `added` appended, `running` (when not null) gone to run.
  #changeWaiting(removed: readonly string[], added: readonly string[], running: string | null): void {
    const ids = this.#waitingIds;
    let dropped = false;
    for (const id of removed) dropped = ids.delete(id) || dropped;
    if (running !== null) dropped = ids.delete(running) || dropped;
    let line = dropped ? this.#serverWaiting.filter((id) => ids.has(id)) : null;
    for (const id of added) {
      if (ids.has(id) || id === running) continue;
      ids.add(id);
      (line ??= [...this.#serverWaiting]).push(id);
    }
    if (line) this.#serverWaiting = line;
  }

  // What an event changed in the line (the whole line, or its changes), and the running entry.
  #takeLine(q: TranscribeQueueEvent): void {
    if (q.waiting !== undefined) this.#setWaiting(q.waiting);
    else this.#changeWaiting(q.removed ?? [], q.added ?? [], q.running);
    this.serverRunning = q.running;
  }

  forgetFailure(id: string): void {
    if (!Object.hasOwn(this.failures, id)) return;
    const rest = { ...this.failures };
    delete rest[id];
    this.failures = rest;
  }

  resetProgress(): void {
    this.progress.fileId = null;
    this.progress.percent = 0;
    this.progress.stage = null;
  }

  /** lexaro-server: another page removed the entry, so it neither waits, runs here nor failed. */
  forget(id: string): void {
    this.forgetFailure(id);
    this.#changeWaiting([id], [], null);
    if (this.progress.fileId === id) this.resetProgress();
  }

  /** The entry as a listing or an event gives it, with the segments so far of the job shown here. */
  withShownSegments(entry: FileEntry, current: FileEntry | undefined): FileEntry {
    if (!current || entry.id !== this.progress.fileId || entry.status !== 'transcribing') return entry;
    return { ...entry, segments: current.segments };
  }

  // A whole listing in place of the entries: a job shown here keeps its segments so far.
  keepShownSegments(list: FileEntry[]): FileEntry[] {
    const id = this.progress.fileId;
    if (!this.#list.shared || id === null) return list;
    const current = this.#list.find(id);
    if (!current) return list;
    return list.map((e) => this.withShownSegments(e, current));
  }

  /** lexaro-server: a job followed here ended (the entry says so) without the server's queue telling it. */
  endedElsewhere(entry: FileEntry): void {
    if (this.progress.fileId === entry.id && entry.status !== 'transcribing' && this.serverRunning !== entry.id)
      this.resetProgress();
  }

  /** lexaro-server: hands the entries to the server's queue in one call, with this page's options. */
  async transcribeAll(ids: string[]): Promise<void> {
    if (ids.length === 0) return;
    if (!this.#list.shared) {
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
      const name = this.#list.find(ids[0])?.name || ids[0];
      toasts.show(translate('main.transcribeFailedToast', { name }), 'error');
      return;
    }
    // The server's queue and the entries' events tell what became of them, also before this answer.
    for (const id of ids) this.#cancelled.delete(id);
  }

  async #transcribeNow(id: string): Promise<void> {
    const list = this.#list;
    const before = list.find(id);
    // Removed from the library while it waited.
    if (!before) return;
    const previousSegments = before.segments;
    this.forgetFailure(id);
    // A file deleted meanwhile is gone from the list by the time its job answers.
    const nameBefore = before.name;
    this.progress.fileId = id;
    this.progress.percent = 2;
    this.progress.stage = 'extracting';
    list.replace(id, (e) => ({ ...e, status: 'transcribing', segments: [] }));
    try {
      const s = transcribeSettings;
      list.put(await backend.transcribeFile(id, s.languageOrNull, s.modelPath, s.promptOrNull));
    } catch (e) {
      const text = errorText(e);
      if (isTranscriptionCancelled(e)) {
        list.replace(id, (entry) => ({ ...entry, status: 'queued', segments: previousSegments }));
      } else {
        list.replace(id, (entry) => ({ ...entry, status: 'error', error: text }));
        this.failures = { ...this.failures, [id]: text };
        const name = list.find(id)?.name || nameBefore || id;
        toasts.show(translate('main.transcribeFailedToast', { name }), 'error');
      }
    } finally {
      if (this.progress.fileId === id) this.resetProgress();
    }
  }

  /** Queues one transcription; an id that is already waiting is not queued twice. */
  transcribeInQueue(id: string): Promise<void> {
    if (this.#list.shared) return this.transcribeAll([id]);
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

  async cancelTranscription(id: string): Promise<void> {
    try {
      await backend.cancelJob(id);
    } catch (e) {
      console.warn('cancel_job failed', e);
      toasts.show(translate('main.cancelFailed', { error: errorText(e) }), 'error');
      return;
    }
    if (this.progress.fileId === id) this.resetProgress();
    if (this.#list.shared) {
      // The entry's event brings the status it had before the run; one that waited reads as cancelled.
      if (this.isWaiting(id)) this.#cancelled.add(id);
      this.#changeWaiting([id], [], null);
      toasts.show(translate('main.transcriptionCancelledNamed', { name: this.#list.nameOf(id) }), 'info');
    } else {
      // A job that had already finished keeps its answer.
      this.#list.replace(id, (e) => (e.status === 'transcribing' ? { ...e, status: 'queued' } : e));
      toasts.show(translate('main.transcriptionCancelled'), 'info');
    }
  }

  /** lexaro-server: the shared queue as the server tells it: the whole line or its changes. */
  applyQueue(q: TranscribeQueueEvent): void {
    for (const heard of this.#heardDuring) heard.push(q);
    // One that left the waiting line without its turn coming was cancelled (here or elsewhere).
    if (q.waiting !== undefined) {
      const line = new Set(q.waiting);
      for (const id of this.#serverWaiting)
        if (!line.has(id) && q.running !== id && q.ended?.fileId !== id) this.#cancelled.add(id);
      for (const id of q.waiting) this.#cancelled.delete(id);
    } else {
      for (const id of q.removed ?? []) if (this.#waitingIds.has(id)) this.#cancelled.add(id);
      for (const id of q.added ?? []) this.#cancelled.delete(id);
    }
    if (q.running !== null) this.#cancelled.delete(q.running);
    const before = this.serverRunning;
    this.#takeLine(q);
    if (q.running !== null && q.running !== before) this.#startShown(q.running, 2, 'extracting', []);
    if (before !== null && before !== q.running && this.progress.fileId === before) this.resetProgress();
    const ended = q.ended;
    if (ended && ended.error !== null && !isTranscriptionCancelled(ended.error)) {
      this.failures = { ...this.failures, [ended.fileId]: ended.error };
      if (this.#queuedHere.has(ended.fileId)) {
        const name = this.#list.find(ended.fileId)?.name || ended.fileId;
        toasts.show(translate('main.transcribeFailedToast', { name }), 'error');
      }
    }
    if (ended) this.#queuedHere.delete(ended.fileId);
  }

  // Shows a job of the server's as running here, with the segments found so far.
  #startShown(id: string, percent: number, stage: string | null, found: SegmentDto[]): void {
    if (!this.#list.has(id)) return;
    const again = this.progress.fileId === id;
    this.progress.fileId = id;
    if (!again || percent > this.progress.percent) {
      this.progress.percent = percent;
      this.progress.stage = stage;
    }
    this.forgetFailure(id);
    this.#list.replace(id, (e) => ({
      ...e,
      status: 'transcribing',
      segments: again ? mergeSegments(found, e.segments) : found,
    }));
  }

  /** Shows the jobs that run without this page, with their progress, until they end. */
  async followRunningJobs(): Promise<void> {
    // How many segments the job shown here had when the server was asked.
    const shown = this.progress.fileId === null ? 0 : (this.#list.find(this.progress.fileId)?.segments.length ?? 0);
    let jobs: TranscribeProgress[];
    const heard: TranscribeQueueEvent[] = [];
    this.#heardDuring.add(heard);
    try {
      jobs = (await backend.listJobs()) ?? [];
    } catch (e) {
      console.warn('list_jobs failed', e);
      return;
    } finally {
      this.#heardDuring.delete(heard);
    }
    if (this.#list.shared) {
      // The server's queue and its library events tell the rest.
      this.#setWaiting(jobs.filter((j) => j.queued === true).map((j) => j.fileId));
      const running = jobs.filter((j) => j.queued !== true);
      this.serverRunning = running[0]?.fileId ?? null;
      // The answer may be older than the queue's changes heard meanwhile (they come on the event
      // socket): those go over it again, which leaves the line as the newest of them made it.
      for (const q of heard) this.#takeLine(q);
      if (this.progress.fileId !== null && !running.some((j) => j.fileId === this.progress.fileId))
        this.resetProgress();
      const job = running[0];
      if (!job) return;
      // The server's word on the run replaces what was shown (after a restart, the lost run's
      // progress and segments); segments that arrived while it was asked are kept.
      const current = this.progress.fileId === job.fileId ? (this.#list.find(job.fileId)?.segments ?? []) : [];
      const found = job.segments ?? current.slice(0, shown);
      this.resetProgress();
      this.#startShown(job.fileId, job.percent, job.stage ?? null, mergeSegments(found, current.slice(shown)));
      return;
    }
    for (const job of jobs) {
      const id = job.fileId;
      if (this.progress.fileId === id || this.#waiting.has(id) || this.#following.has(id)) continue;
      if (!this.#list.has(id)) continue;
      this.#following.add(id);
      // Marked at once, so the list shows the job's progress before the chain reaches it.
      this.#list.replace(id, (e) => ({ ...e, status: 'transcribing' }));
      void this.#runTranscription(() => this.#follow(job)).finally(() => this.#following.delete(id));
    }
  }

  async #follow(job: TranscribeProgress): Promise<void> {
    const id = job.fileId;
    const list = this.#list;
    if (!list.has(id)) return;
    this.progress.fileId = id;
    this.progress.percent = job.percent;
    this.progress.stage = job.stage ?? null;
    // The segments found so far went with the page that started the job; the rest arrive as events.
    list.replace(id, (e) => ({ ...e, status: 'transcribing', segments: [] }));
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
          list.drop(id);
          return;
        }
        if (entry.status !== 'transcribing') {
          list.put(entry);
          if (entry.status === 'error')
            toasts.show(translate('main.transcribeFailedToast', { name: entry.name }), 'error');
          return;
        }
        await sleep(RESULT_POLL_MS);
      }
    } catch (e) {
      console.warn(`following the transcription of ${id} failed`, e);
    } finally {
      if (this.progress.fileId === id) this.resetProgress();
    }
  }

  listenProgress(): Promise<void> {
    return this.#once('progress', () =>
      backend.onTranscribeProgress((p) => {
        // lexaro-server: a job whose start this page missed (its socket was still opening) is
        // looked up once, with the segments it found so far.
        if (this.#list.shared && this.progress.fileId === null && !this.#lookingUp && this.#list.has(p.fileId)) {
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
        this.#list.replace(p.fileId, (e) => ({ ...e, segments: [...e.segments, segment] }));
      }),
    );
  }
}
