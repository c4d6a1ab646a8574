import { isDesktop, loginPending } from '../backend';
import type { Toast, ToastKind } from './types';

/** The toasts on screen, oldest first. */
export class Toasts {
  list: Toast[] = $state([]);
  #counter = 0;

  /** Appends a toast and removes it after its duration; the message is plain text. */
  show(message: string, kind: ToastKind = 'info', duration = 3500): number {
    this.#counter += 1;
    const id = this.#counter;
    // Behind the login view the calls fail because the session ended; that view says all there is.
    if (!isDesktop() && loginPending()) return id;
    this.list.push({ id, msg: String(message), kind });
    setTimeout(() => {
      const index = this.list.findIndex((t) => t.id === id);
      if (index >= 0) this.list.splice(index, 1);
    }, duration);
    return id;
  }

  /** Removes the toast before its time; nothing when it is gone already. */
  dismiss(id: number): void {
    const index = this.list.findIndex((t) => t.id === id);
    if (index >= 0) this.list.splice(index, 1);
  }
}

export const toasts = new Toasts();

export const showToast = (message: string, kind: ToastKind = 'info', duration = 3500): number =>
  toasts.show(message, kind, duration);
