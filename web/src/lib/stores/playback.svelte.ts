/** The open file's playback position as the transport bar reports it. */
export class Playback {
  currentTimeS = $state(0);
  durationS = $state(0);
  isPlaying = $state(false);
  #seekHandler: ((seconds: number) => void) | null = null;

  reset(): void {
    this.currentTimeS = 0;
    this.durationS = 0;
    this.isPlaying = false;
  }

  /** The transport bar's audio element, which moves when a view seeks. */
  setSeekHandler(handler: ((seconds: number) => void) | null): void {
    this.#seekHandler = handler;
  }

  seekTo(seconds: number): void {
    this.currentTimeS = seconds;
    if (Number.isFinite(seconds) && this.#seekHandler) this.#seekHandler(seconds);
  }
}

export const playback = new Playback();
