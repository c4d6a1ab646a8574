import {
  backend,
  errorText,
  isStaleEdit,
  type EditOrigin,
  type FileEntry,
  type LibraryEntryEvent,
  updateSegmentTextLasting,
} from '../../backend';
import { translate } from '../../i18n';
import { askConfirmation } from '../confirm.svelte';
import { toasts } from '../toasts.svelte';
import type { EntryList } from './entries.svelte';
import { createOnce } from './once';
import type { TranscriptionQueue } from './queue.svelte';

/** This page's name in lexaro-server's library events: its own changes come back with it. */
export const PAGE_ID = `p${Math.random().toString(36).slice(2, 10)}${Date.now().toString(36)}`;

/**
 * What lexaro-server's pages share: each entry's revision from its library events, the segment
 * texts edited here and not yet saved, the conflicts with other pages' edits, and the uploads
 * folder. In the window, segment texts are only shown and saved.
 */
export class SharedPages {
  /** An entry whose edits here met a newer change from another page: the user chooses. */
  conflict: { fileId: string; name: string } | null = $state(null);

  #list: EntryList;
  #queue: TranscriptionQueue;
  /** The revision of each entry as the last library event, listing or answer gave it. */
  #revisions = new Map<string, number>();
  /** The revision at which an entry was removed: an older listing does not bring it back. */
  #removedAt = new Map<string, number>();
  /** Segment texts edited here and not yet answered by the server, per entry and index. */
  #unsaved = new Map<string, Map<number, string>>();
  /** The server's text of each segment edited here, as it was when the edit began. */
  #base = new Map<string, Map<number, string>>();
  /** Speaker, summary and rename edits refused as stale, sent again if the user overwrites. */
  #staleResends = new Map<string, (() => Promise<FileEntry>)[]>();
  /** The newest revision of an entry held back while its conflict is open; Keep theirs takes it. */
  #heldRevisions = new Map<string, number>();
  /** lexaro-server's uploads folder, beside its models folder; null until known. */
  #uploadsDir: string | null = null;
  #once = createOnce();

  constructor(list: EntryList, queue: TranscriptionQueue) {
    this.#list = list;
    this.#queue = queue;
  }

  /** lexaro-server: whether the entry's file is the server's copy of an upload. */
  async isUpload(entry: FileEntry): Promise<boolean> {
    if (!this.#list.shared) return false;
    if (this.#uploadsDir === null) {
      // The server keeps uploads in "uploads" beside "models", both in its configuration folder.
      const models = await backend.modelsDirPath().catch(() => null);
      if (models && /\/models\/?$/.test(models)) this.#uploadsDir = models.replace(/\/models\/?$/, '/uploads');
    }
    return this.#uploadsDir !== null && entry.path.startsWith(`${this.#uploadsDir}/`);
  }

  /** lexaro-server: what an edit of the entry sends along; nothing in the window. */
  editOrigin(id: string): EditOrigin | undefined {
    if (!this.#list.shared) return undefined;
    const revision = this.#revisions.get(id);
    return revision === undefined ? { origin: PAGE_ID } : { origin: PAGE_ID, revision };
  }

  /** Shows a segment's edited text at once; `saveSegmentText` stores it. */
  setSegmentText(fileId: string, index: number, text: string): void {
    if (this.#list.shared) {
      const edits = this.#unsaved.get(fileId) ?? new Map<number, string>();
      const base = this.#base.get(fileId) ?? new Map<number, string>();
      if (!edits.has(index)) base.set(index, this.#list.find(fileId)?.segments[index]?.text ?? '');
      edits.set(index, text);
      this.#unsaved.set(fileId, edits);
      this.#base.set(fileId, base);
    }
    this.#list.replace(fileId, (e) => ({
      ...e,
      segments: e.segments.map((s, i) => (i === index ? { ...s, text } : s)),
    }));
  }

  /** Stores a segment's text; `lasting` sends it so that it outlives the page (a reload, a closed tab). */
  saveSegmentText(fileId: string, index: number, text: string, lasting = false): Promise<unknown> {
    if (!this.#list.shared)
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
    if (answer && typeof answer === 'object') this.show(answer);
  }

  /** lexaro-server: whether a text typed here in the segment still waits for the server. */
  hasUnsaved(fileId: string, index: number): boolean {
    return this.#unsaved.get(fileId)?.has(index) ?? false;
  }

  /** A speaker, summary or rename edit refused as stale: the same question as a segment's. */
  askStale(fileId: string, resend: () => Promise<FileEntry>): void {
    this.#staleResends.set(fileId, [...(this.#staleResends.get(fileId) ?? []), resend]);
    this.#openConflict(fileId);
  }

  /**
   * A delete refused as stale: whether the user deletes all the same. Keeping it shows the
   * server's entry, on which this page's next change is made.
   */
  async askStaleDelete(fileId: string): Promise<boolean> {
    const name = this.#list.find(fileId)?.name || fileId;
    const sure = await askConfirmation({
      message: translate('main.deleteConflict', { name }),
      confirmLabel: translate('main.deleteConflictDelete'),
      cancelLabel: translate('main.editConflictKeepTheirs'),
    });
    if (sure) return true;
    try {
      const entry = (await backend.listFiles()).find((e) => e.id === fileId);
      if (entry) this.show(entry);
      else this.#removed(fileId);
    } catch (e) {
      console.warn('list_files failed', e);
    }
    return false;
  }

  // Asks the user which text stays; Cancel (and Escape) keeps the other page's.
  #openConflict(fileId: string): void {
    if (this.conflict?.fileId === fileId) return;
    const name = this.#list.find(fileId)?.name || fileId;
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
        if (entry) this.show(entry);
        else this.#removed(id);
        return;
      }
      // Named as this page's but without a revision: written over whatever came meanwhile.
      for (const [index, text] of edits) {
        const answer = await backend.updateSegmentText(id, index, text, { origin: PAGE_ID });
        this.show(answer);
      }
      for (const resend of resends) this.show(await resend());
    } catch (e) {
      console.warn('settling the edit conflict failed', e);
      toasts.show(translate('main.segmentSaveFailed', { name: open.name, error: errorText(e) }), 'error', 8000);
    }
  }

  /**
   * Another client's state of an entry (or this page's answer): shown, with the texts still being
   * saved from here kept, and the running job's segments kept while it runs.
   */
  show(entry: FileEntry): void {
    if (!this.#admit(entry)) return;
    const edits = this.#unsaved.get(entry.id);
    let next = entry;
    if (edits && edits.size > 0)
      next = { ...next, segments: next.segments.map((s, i) => (edits.has(i) ? { ...s, text: edits.get(i)! } : s)) };
    const current = this.#list.find(entry.id);
    if (!current) {
      this.#list.insert({ ...next, missing: false });
      return;
    }
    next = this.#queue.withShownSegments(next, current);
    this.#list.put({ ...next, missing: current.missing });
    this.#queue.endedElsewhere(next);
  }

  /**
   * Whether an entry from a listing or an answer may replace the one shown: never one older than
   * the revision known here; its revision is kept. One that meets this page's unsaved edits asks.
   */
  #admit(entry: FileEntry): boolean {
    const revision = entry.revision;
    if (!this.#list.shared || revision === undefined) return true;
    const known = this.#revisions.get(entry.id);
    if (known !== undefined && revision < known) return false;
    if (known !== undefined && revision > known && this.#meetsEdits(entry)) {
      this.#heldRevisions.set(entry.id, Math.max(revision, this.#heldRevisions.get(entry.id) ?? 0));
      this.#openConflict(entry.id);
      return false;
    }
    this.#revisions.set(entry.id, revision);
    return true;
  }

  /**
   * lexaro-server: a whole listing in place of the entries, each as new as this page knows it:
   * an older entry keeps the one shown, one removed since stays away, one added since stays.
   */
  takeListing(listing: FileEntry[]): FileEntry[] {
    if (!this.#list.shared) return listing;
    const newest = Math.max(0, ...listing.map((e) => e.revision ?? 0));
    const listed = new Set(listing.map((e) => e.id));
    const out: FileEntry[] = [];
    for (const entry of listing) {
      const removed = this.#removedAt.get(entry.id);
      if (removed !== undefined && (entry.revision ?? 0) < removed) continue;
      const current = this.#list.find(entry.id);
      if (!this.#admit(entry)) out.push(current ?? entry);
      else out.push(current ? this.#queue.withShownSegments(entry, current) : entry);
    }
    for (const current of this.#list.files)
      if (!listed.has(current.id) && (this.#revisions.get(current.id) ?? 0) > newest) out.push(current);
    return out;
  }

  #removed(id: string, seq?: number): void {
    if (seq !== undefined) this.#removedAt.set(id, seq);
    if (!this.#list.removedElsewhere(id)) return;
    this.#unsaved.delete(id);
    this.#base.delete(id);
    this.#revisions.delete(id);
    this.#staleResends.delete(id);
    this.#heldRevisions.delete(id);
    if (this.conflict?.fileId === id) this.conflict = null;
    this.#queue.forget(id);
  }

  /** lexaro-server: applies a library event; an older one than the entry's last is ignored. */
  applyLibraryEvent(ev: LibraryEntryEvent): void {
    const id = ev.entry?.id ?? ev.removedId;
    if (!id) return;
    const known = this.#revisions.get(id);
    if (known !== undefined && ev.seq <= known) return;
    if (ev.removedId !== undefined) {
      this.#removed(id, ev.seq);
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
    this.show(ev.entry);
  }

  /** lexaro-server: other clients' changes of the library and of the shared queue. */
  listenShared(): Promise<void> {
    if (!this.#list.shared) return Promise.resolve();
    return this.#once('shared', async () => {
      await backend.onLibraryEntry((ev) => this.applyLibraryEvent(ev));
      await backend.onTranscribeQueue((q) => this.#queue.applyQueue(q));
    });
  }
}
