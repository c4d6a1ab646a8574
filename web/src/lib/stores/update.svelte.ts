import { checkForUpdate, downloadAndInstall, isDesktop } from '../backend';
import { translate } from '../i18n';
import type { UpdateStateName } from './types';
import { toasts } from './toasts.svelte';

/** The update check's outcome and the download it may start. */
export class Updater {
  state: UpdateStateName = $state('idle');
  current = $state('');
  latest = $state('');
  url = $state('');
  sha256 = $state('');

  /** Checks for an update; an interactive check installs one at once or reports none. */
  async check(interactive = false): Promise<void> {
    if (!isDesktop() || this.state === 'checking' || this.state === 'downloading') return;
    this.state = 'checking';
    try {
      const info = await checkForUpdate();
      this.current = info.current;
      this.latest = info.latest;
      this.url = info.url;
      this.sha256 = info.sha256;
      this.state = info.available ? 'available' : 'current';
    } catch (e) {
      console.warn('update check failed', e);
      this.state = 'error';
      return;
    }
    if (!interactive) return;
    if (this.state === 'available') await this.install();
    else toasts.show(translate('update.upToDate'), 'success');
  }

  async install(): Promise<void> {
    if (this.state !== 'available' || this.url === '') return;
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
