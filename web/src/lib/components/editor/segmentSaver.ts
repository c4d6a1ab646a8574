export type SendText = (fileId: string, index: number, text: string) => Promise<unknown>;
export type SaveFailed = (fileId: string, index: number, error: unknown) => void;

/**
 * Sends a segment's text 500 ms after its last edit, or at once when its box loses the focus.
 * Each segment has its own timer, and a pending save keeps the file id of its edit; a save that
 * fails is handed to `failed`, since the edit is then not on disk.
 */
export function createSegmentSaver(send: SendText, failed: SaveFailed, delayMs = 500) {
  const pending = new Map<
    string,
    { timer: ReturnType<typeof setTimeout>; fileId: string; index: number; text: string }
  >();

  // Saves sent but not yet answered: a page that goes away would cancel them.
  const inflight = new Map<string, { fileId: string; index: number; text: string }>();

  function fire(fileId: string, index: number, text: string, via: SendText = send): void {
    const key = `${fileId}\u0000${index}`;
    const sent = { fileId, index, text };
    inflight.set(key, sent);
    via(fileId, index, text)
      .catch((e) => {
        console.warn('save segment text failed', e);
        failed(fileId, index, e);
      })
      .finally(() => {
        if (inflight.get(key) === sent) inflight.delete(key);
      });
  }

  function drop(key: string): void {
    const p = pending.get(key);
    if (p) clearTimeout(p.timer);
    pending.delete(key);
  }

  return {
    edit(fileId: string, index: number, text: string): void {
      const key = `${fileId}\u0000${index}`;
      drop(key);
      const timer = setTimeout(() => {
        pending.delete(key);
        fire(fileId, index, text);
      }, delayMs);
      pending.set(key, { timer, fileId, index, text });
    },
    leave(fileId: string, index: number, text: string): void {
      drop(`${fileId}\u0000${index}`);
      fire(fileId, index, text);
    },
    /**
     * Sends every pending save now, for when the editor or the page goes away. `via` replaces the
     * sender with one whose requests outlive the page, and then sends the unanswered saves again.
     */
    flush(via?: SendText): void {
      const unanswered = via ? [...inflight].filter(([key]) => !pending.has(key)) : [];
      for (const [key, p] of [...pending]) {
        drop(key);
        fire(p.fileId, p.index, p.text, via);
      }
      for (const [, p] of unanswered) fire(p.fileId, p.index, p.text, via);
    },
  };
}
