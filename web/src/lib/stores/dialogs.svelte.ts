import {
  aboutDialog,
  configDialog,
  creditsDialog,
  eulaDialog,
  feedbackDialog,
  manualDialog,
  newsDialog,
} from './state.svelte';

const all = [aboutDialog, creditsDialog, eulaDialog, newsDialog, manualDialog, feedbackDialog, configDialog];

export function closeAllDialogs(): void {
  for (const d of all) d.open = false;
}

function opener(dialog: { open: boolean }) {
  return () => {
    closeAllDialogs();
    dialog.open = true;
  };
}

export const openAbout = opener(aboutDialog);
export const openCredits = opener(creditsDialog);
export const openEula = opener(eulaDialog);
export const openNews = opener(newsDialog);
export const openManual = opener(manualDialog);
export const openFeedback = opener(feedbackDialog);
export const openConfig = opener(configDialog);

export const closeAbout = () => void (aboutDialog.open = false);
export const closeNews = () => void (newsDialog.open = false);
export const closeManual = () => void (manualDialog.open = false);
export const closeFeedback = () => void (feedbackDialog.open = false);
export const closeConfig = () => void (configDialog.open = false);

// Credits and the terms are opened from About and return to it.
export function closeCredits(): void {
  creditsDialog.open = false;
  aboutDialog.open = true;
}

export function closeEula(): void {
  eulaDialog.open = false;
  aboutDialog.open = true;
}
