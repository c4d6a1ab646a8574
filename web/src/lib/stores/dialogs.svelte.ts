export type DialogName = 'about' | 'credits' | 'eula' | 'news' | 'manual' | 'feedback' | 'config';

/** The one dialog shown at a time, if any. */
export class Dialogs {
  current: DialogName | null = $state(null);

  open(name: DialogName): void {
    this.current = name;
  }

  // Credits and the terms are opened from About and return to it.
  close(name: DialogName): void {
    if (this.current !== name) return;
    this.current = name === 'credits' || name === 'eula' ? 'about' : null;
  }

  closeAll(): void {
    this.current = null;
  }

  isOpen(name: DialogName): boolean {
    return this.current === name;
  }
}

export const dialogs = new Dialogs();

/** One dialog's flag, read from the one current dialog. */
export interface DialogFlag {
  readonly open: boolean;
}

const flag = (name: DialogName): DialogFlag => ({
  get open() {
    return dialogs.isOpen(name);
  },
});

export const aboutDialog = flag('about');
export const creditsDialog = flag('credits');
export const eulaDialog = flag('eula');
export const newsDialog = flag('news');
export const manualDialog = flag('manual');
export const feedbackDialog = flag('feedback');
export const configDialog = flag('config');

export const openAbout = (): void => dialogs.open('about');
export const closeAbout = (): void => dialogs.close('about');
export const openCredits = (): void => dialogs.open('credits');
export const closeCredits = (): void => dialogs.close('credits');
export const openEula = (): void => dialogs.open('eula');
export const closeEula = (): void => dialogs.close('eula');
export const openNews = (): void => dialogs.open('news');
export const closeNews = (): void => dialogs.close('news');
export const openManual = (): void => dialogs.open('manual');
export const closeManual = (): void => dialogs.close('manual');
export const openFeedback = (): void => dialogs.open('feedback');
export const closeFeedback = (): void => dialogs.close('feedback');
export const openConfig = (): void => dialogs.open('config');
export const closeConfig = (): void => dialogs.close('config');
export const closeAllDialogs = (): void => dialogs.closeAll();
