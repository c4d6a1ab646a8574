import { toasts, type ToastKind } from './state.svelte';

let counter = 0;

/** Appends a toast and removes it after its duration; the message is plain text. */
export function showToast(message: string, kind: ToastKind = 'info', duration = 3500): number {
  counter += 1;
  const id = counter;
  toasts.push({ id, msg: String(message), kind });
  setTimeout(() => {
    const index = toasts.findIndex((t) => t.id === id);
    if (index >= 0) toasts.splice(index, 1);
  }, duration);
  return id;
}
