export type SendText = (fileId: string, index: number, text: string) => Promise<unknown>;
export type SaveFailed = (fileId: string, index: number, error: unknown) => void;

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
 * waits for its save or its answer.
 */
export function createSegmentSaver(
  send: SendText,
  failed: SaveFailed,
  delayMs = 500,
  unsaved: (waiting: boolean) => void = () => {},
) {
  const pending = new Map<string, Edit & { timer: ReturnType<typeof setTimeout> }>();

  // Saves sent but not yet answered: a page that goes away would cancel them.
  const inflight = new Map<string, Edit & { answered: Promise<void> }>();

  // The newest text of a segment whose save is unanswered, sent once the answer came.
  const queued = new Map<string, Edit>();

  const keyOf = (fileId: string, index: number) => `${fileId}\u0000${index}`;

  let waiting = false;
  function told(): void {
    const now = pending.size + inflight.size + queued.size > 0;
    if (now !== waiting) unsaved((waiting = now));
  }

  function fire(key: string, edit: Edit, via: SendText = send): void {
    const { fileId, index, text } = edit;
    const sent = { fileId, index, text, answered: Promise.resolve() };
    inflight.set(key, sent);
    told();
    sent.answered = via(fileId, index, text)
      .then(
        () => {},
        (e) => {
          console.warn('save segment text failed', e);
          failed(fileId, index, e);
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
    if (inflight.has(key)) queued.set(key, edit);
    else fire(key, edit);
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
    for (const key of new Set([...pending.keys(), ...queued.keys(), ...inflight.keys()])) {
      const newest = pending.get(key) ?? queued.get(key) ?? inflight.get(key);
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
    /** Sends every pending save and resolves once each save has its answer, for the program's exit. */
    async settle(): Promise<void> {
      flush();
      while (inflight.size > 0) await Promise.all([...inflight.values()].map((s) => s.answered));
    },
  };
}
