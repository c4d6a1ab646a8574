import { backend } from '../backend';
import { APP_VERSION } from '../version';

/** The program's version as the back end gives it: the built-in text until it answers, or if it cannot. */
export class AppVersion {
  text = $state(APP_VERSION);
  private asked = false;

  /** Asks the back end once a run; every later call, from any view, keeps that one answer. */
  load(): void {
    if (this.asked) return;
    this.asked = true;
    backend.appVersion().then(
      (answer) => {
        if (typeof answer === 'string') this.text = answer;
      },
      (e) => console.warn('app version failed', e),
    );
  }
}

export const appVersion = new AppVersion();
