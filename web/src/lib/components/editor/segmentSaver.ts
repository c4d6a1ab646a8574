export type SendText = (fileId: string, index: number, text: string) => Promise<unknown>;
export type SaveFailed = (fileId: string, index: number, error: unknown) => void;

export interface SaverOptions {
  /** Whether a failed save is kept to be sent again (not for a refusal such as a removed entry). */
  retryable?: (fileId: string, index: number, error: unknown) => boolean;
  /** Sends the kept saves again this long after a failure; 0 waits for `retry` or the next answered save. */
  retryMs?: number;
  /** Hears a segment's kept failed save start (true) or end (false), for its mark. */
  kept?: (fileId: string, index: number, kept: boolean) => void;
}

interface Edit {
  fileId: string;
  index: number;
  text: string;
}

/**
 * Sends a segment's text 500 ms after its last edit, or at once when its box loses the focus.
 * Each segment has its own timer, and a pending save keeps the file id of its edit; a save that
 * fails is handed to `failed`, since the edit is then not on disk. A segment's saves go one at a
 * time: a text due while the one before is unanswered follows its answer, so that an older text
 * never lands after a newer one (an undo right after a save). `unsaved` hears whether any text
 * waits for its save or its answer. A save that failed stays kept, its segment's newest text only,
 * and is sent again on `retry` (the connection is back), after the next answered save and after
 * `retryMs`; `failed` hears of it once, not of its retries failing again.
 */
export function createSegmentSaver(
  send: SendText,
  failed: SaveFailed,
  delayMs = 500,
  unsaved: (waiting: boolean) => void = () => {},
  { retryable = () => true, retryMs = 0, kept = () => {} }: SaverOptions = {},
) {
  const pending = new Map<string, Edit & { timer: ReturnType<typeof setTimeout> }>();

  // Saves sent but not yet answered: a page that goes away would cancel them.
  const inflight = new Map<string, Edit & { answered: Promise<void> }>();

  // The newest text of a segment whose save is unanswered, sent once the answer came.
  const queued = new Map<string, Edit>();

  // Saves that failed, each segment's newest text, until one of them is answered.
  const failedEdits = new Map<string, Edit>();
  let retryTimer: ReturnType<typeof setTimeout> | null = null;
  // Set once the editor has gone: no timer sends its saves again after that.
  let stopped = false;

  const keyOf = (fileId: string, index: number) => `${fileId}\u0000${index}`;

  let waiting = false;
  function told(): void {
    const now = pending.size + inflight.size + queued.size + failedEdits.size > 0;
    if (now !== waiting) unsaved((waiting = now));
  }

  function unkeep(key: string): void {
    const was = failedEdits.get(key);
    if (!was) return;
    failedEdits.delete(key);
    kept(was.fileId, was.index, false);
  }

  function keep(key: string, edit: Edit, e: unknown): void {
    const again = failedEdits.has(key);
    if (!again) failed(edit.fileId, edit.index, e);
    if (!retryable(edit.fileId, edit.index, e)) {
      unkeep(key);
      return;
    }
    // A newer text waiting behind this one is what its segment still lacks; a pending one takes
    // the place when it goes.
    failedEdits.set(key, queued.get(key) ?? edit);
    if (!again) kept(edit.fileId, edit.index, true);
    if (retryMs > 0 && retryTimer === null && !stopped) {
      retryTimer = setTimeout(() => {
        retryTimer = null;
        retry();
      }, retryMs);
    }
  }

  function fire(key: string, edit: Edit, via: SendText = send): void {
    const { fileId, index, text } = edit;
    const sent = { fileId, index, text, answered: Promise.resolve() };
    inflight.set(key, sent);
    told();
    sent.answered = via(fileId, index, text)
      .then(
        () => {
          if (failedEdits.get(key) === edit) unkeep(key);
          // The back end answers again: the saves that failed before go now.
          if (failedEdits.size > 0) queueMicrotask(retry);
        },
        (e) => {
          console.warn('save segment text failed', e);
          keep(key, edit, e);
        },
      )
      .finally(() => {
        if (inflight.get(key) !== sent) return;
        inflight.delete(key);
        const next = queued.get(key);
        queued.delete(key);
        if (next) fire(key, next);
        told();
      });
  }

  function submit(key: string, edit: Edit): void {
    // A newer text replaces a failed one, which stays marked until that one is answered.
    if (failedEdits.has(key) && failedEdits.get(key) !== edit) {
      failedEdits.set(key, edit);
    }
    if (inflight.has(key)) queued.set(key, edit);
    else fire(key, edit);
  }

  /** Sends each kept failed save again, unless a newer text of its segment is already on its way. */
  function retry(): void {
    for (const [key, edit] of [...failedEdits]) {
      if (inflight.has(key) || queued.has(key) || pending.has(key)) continue;
      fire(key, edit);
    }
  }

  function drop(key: string): void {
    const p = pending.get(key);
    if (p) clearTimeout(p.timer);
    pending.delete(key);
  }

  function flush(via?: SendText): void {
    if (!via) {
      for (const [key, p] of [...pending]) {
        drop(key);
        submit(key, p);
      }
      return;
    }
    // The page goes away: each segment's newest text now, the unanswered ones again.
    for (const key of new Set([...pending.keys(), ...queued.keys(), ...inflight.keys(), ...failedEdits.keys()])) {
      const newest = pending.get(key) ?? queued.get(key) ?? inflight.get(key) ?? failedEdits.get(key);
      drop(key);
      queued.delete(key);
      if (newest) fire(key, newest, via);
    }
  }

  return {
    edit(fileId: string, index: number, text: string): void {
      const key = keyOf(fileId, index);
      drop(key);
      const timer = setTimeout(() => {
        pending.delete(key);
        submit(key, { fileId, index, text });
      }, delayMs);
      pending.set(key, { timer, fileId, index, text });
      told();
    },
    leave(fileId: string, index: number, text: string): void {
      const key = keyOf(fileId, index);
      drop(key);
      submit(key, { fileId, index, text });
    },
    /**
     * Sends every pending save now, for when the editor or the page goes away. `via` replaces the
     * sender with one whose requests outlive the page, and then sends the unanswered saves again.
     */
    flush,
    retry,
    /** Ends the timed sends again, once the editor has gone. */
    stop(): void {
      stopped = true;
      if (retryTimer !== null) clearTimeout(retryTimer);
      retryTimer = null;
    },
    /** How many segments have a failed save that is not yet sent again with success. */
    get failedCount(): number {
      return failedEdits.size;
    },
    /**
     * Sends every pending save, and the failed ones once more, and resolves once each save has its
     * answer, for the program's exit.
     */
    async settle(): Promise<void> {
      retry();
      flush();
      while (inflight.size > 0) await Promise.all([...inflight.values()].map((s) => s.answered));
    },
  };
}
