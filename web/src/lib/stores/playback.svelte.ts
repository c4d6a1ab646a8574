/** The open file's playback position as the transport bar reports it. */
export class Playback {
  currentTimeS = $state(0);
  durationS = $state(0);
  isPlaying = $state(false);
  #seekHandler: ((seconds: number) => void) | null = null;
  #toggleHandler: (() => void) | null = null;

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

  /** The transport bar's play/pause button, which the keyboard presses too. */
  setToggleHandler(handler: (() => void) | null): void {
    this.#toggleHandler = handler;
  }

  /** Plays or pauses; false when there is nothing to play. */
  toggle(): boolean {
    if (!this.#toggleHandler) return false;
    this.#toggleHandler();
    return true;
  }

  /** Moves by `deltaS` within the media (seekBy(5) at 58 of 60 s -> 60); false without a duration. */
  seekBy(deltaS: number): boolean {
    if (!(this.durationS > 0)) return false;
    const from = Number.isFinite(this.currentTimeS) ? this.currentTimeS : 0;
    this.seekTo(Math.min(this.durationS, Math.max(0, from + deltaS)));
    return true;
  }

  seekToEdge(edge: 'start' | 'end'): boolean {
    if (!(this.durationS > 0)) return false;
    this.seekTo(edge === 'start' ? 0 : this.durationS);
    return true;
  }
}

export const playback = new Playback();

export const playbackState = playback;
