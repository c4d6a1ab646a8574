import { checkForUpdate, downloadAndInstall } from '../backend';
import { translate } from '../i18n';
import { updateState } from './state.svelte';
import { showToast } from './toasts.svelte';

/** Checks for an update; an interactive check installs one at once or reports none. */
export async function checkUpdate(interactive = false): Promise<void> {
  if (updateState.state === 'checking' || updateState.state === 'downloading') return;
  updateState.state = 'checking';
  try {
    const info = await checkForUpdate();
    updateState.current = info.current;
    updateState.latest = info.latest;
    updateState.url = info.url;
    updateState.sha256 = info.sha256;
    updateState.state = info.available ? 'available' : 'current';
  } catch (e) {
    console.warn('update check failed', e);
    updateState.state = 'error';
    return;
  }
  if (!interactive) return;
  if (updateState.state === 'available') await installUpdate();
  else showToast(translate('update.upToDate'), 'success');
}

export async function installUpdate(): Promise<void> {
  if (updateState.state !== 'available' || updateState.url === '') return;
  updateState.state = 'downloading';
  showToast(translate('update.downloadingToast'), 'info', 8000);
  try {
    await downloadAndInstall(updateState.url, updateState.sha256);
  } catch (e) {
    console.warn('update download failed', e);
    updateState.state = 'available';
    showToast(translate('update.downloadFailedToast'), 'error', 6000);
  }
}
