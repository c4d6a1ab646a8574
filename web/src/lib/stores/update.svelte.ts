import { checkForUpdate, downloadAndInstall, isDesktop } from '../backend';
import { translate } from '../i18n';
import { askConfirmation } from './confirm.svelte';
import type { UpdateStateName } from './types';
import { toasts } from './toasts.svelte';

/** The update check's outcome and the download it may start. */
export class Updater {
  state: UpdateStateName = $state('idle');
  current = $state('');
  latest = $state('');
  url = $state('');
  sha256 = $state('');

  /**
   * Checks for an update; an interactive check offers one it found, or says that there is none or
   * that the server could not be asked. The back end answers an unreachable server, an error status
   * and an empty version file alike: no update and no latest version.
   */
  async check(interactive = false): Promise<void> {
    if (!isDesktop() || this.state === 'checking' || this.state === 'downloading') return;
    this.state = 'checking';
    try {
      const info = await checkForUpdate();
      this.current = info.current;
      this.latest = info.latest;
      this.url = info.url;
      this.sha256 = info.sha256;
      this.state = info.available ? 'available' : info.latest.trim() === '' ? 'error' : 'current';
    } catch (e) {
      console.warn('update check failed', e);
      this.state = 'error';
    }
    if (!interactive) return;
    if (this.state === 'available') await this.install();
    else if (this.state === 'error') toasts.show(translate('update.checkFailed'), 'error');
    else toasts.show(translate('update.upToDate'), 'success');
  }

  /** Asks first, naming the version and that the program will close; then downloads and installs. */
  async install(): Promise<void> {
    if (this.state !== 'available' || this.url === '') return;
    const agreed = await askConfirmation({
      message: translate('update.confirmInstall', { latest: this.latest, current: this.current }),
      confirmLabel: translate('update.install'),
    });
    if (!agreed || this.state !== 'available') return;
    this.state = 'downloading';
    toasts.show(translate('update.downloadingToast'), 'info', 8000);
    try {
      await downloadAndInstall(this.url, this.sha256);
    } catch (e) {
      console.warn('update download failed', e);
      this.state = 'available';
      toasts.show(translate('update.downloadFailedToast'), 'error', 6000);
    }
  }
}

export const updater = new Updater();

export const updateState = updater;
export const checkUpdate = (interactive = false): Promise<void> => updater.check(interactive);
export const installUpdate = (): Promise<void> => updater.install();
