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

// Configuration dialog.
export const openConfig = (): void => dialogs.open('config');
export const closeConfig = (): void => dialogs.close('config');
