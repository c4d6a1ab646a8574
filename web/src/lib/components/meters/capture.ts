import { backend, type RecChunk, type Unsubscribe } from '../../backend';
import { MeterState, type MeterSnapshot } from './meterState';

type SubscribeChunks = (handler: (chunk: RecChunk) => void) => Promise<Unsubscribe>;

/** Feeds one `MeterState` from the "rec-chunk" subscription while the meters are shown. */
export class MeterCapture {
  readonly state = new MeterState();
  private generation = 0;
  private unsubscribe: Unsubscribe | null = null;

  constructor(private readonly subscribe: SubscribeChunks) {}

  /** Resets the meters and subscribes; answers its stop. A `stop` while subscribing still unsubscribes. */
  async start(): Promise<() => void> {
    this.stop();
    this.state.reset();
    const generation = ++this.generation;
    const unsubscribe = await this.subscribe((chunk) => {
      if (generation === this.generation) this.state.process(chunk);
    });
    if (generation === this.generation) this.unsubscribe = unsubscribe;
    else unsubscribe();
    // Stops this capture only, not one started after it.
    return () => {
      if (generation === this.generation) this.stop();
    };
  }

  readonly stop = (): void => {
    this.generation++;
    const unsubscribe = this.unsubscribe;
    this.unsubscribe = null;
    unsubscribe?.();
  };

  snapshot(): MeterSnapshot {
    return this.state.snapshot();
  }
}

const capture = new MeterCapture((handler) => backend.onRecChunk(handler));

export const startMeterCapture = (): Promise<() => void> => capture.start();
export const stopMeterCapture = (): void => capture.stop();
export const meterSnapshot = (): MeterSnapshot => capture.snapshot();
export const meterLoudness = (): number => capture.state.momentaryLoudness();
