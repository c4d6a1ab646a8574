/** What a key press asks of the window as a whole. */
export type Shortcut =
  'playPause' | 'seekBack' | 'seekForward' | 'seekStart' | 'seekEnd' | 'import' | 'quit' | 'manual';

export interface KeyPress {
  key: string;
  ctrlKey: boolean;
  metaKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
  target: EventTarget | null;
  defaultPrevented: boolean;
}

/** Seconds that Left and Right move playback. */
export const SEEK_STEP_S = 5;

/** Text fields keep every plain key: inputs, text areas, selects and editable text. */
export function inTextField(target: EventTarget | null): boolean {
  if (!(target instanceof Element)) return false;
  return target.closest('input, textarea, select, [contenteditable]:not([contenteditable="false"])') !== null;
}

// Dialogs, menus, lists and tabs use Space and the arrows for themselves.
const OWN_KEYS =
  '[aria-modal="true"], [role="dialog"], [role="alertdialog"], [role="menu"], [role="listbox"], [role="tablist"]';

const PLAIN: Record<string, Shortcut> = {
  ' ': 'playPause',
  Spacebar: 'playPause',
  ArrowLeft: 'seekBack',
  ArrowRight: 'seekForward',
  Home: 'seekStart',
  End: 'seekEnd',
};

/**
 * The window's shortcut for a key press, or null: Ctrl+O, Ctrl+Q and F1 anywhere; Space, Left,
 * Right, Home and End only outside text fields and widgets that use them, and only when the
 * focused element has not handled the key itself.
 */
export function shortcutFor(e: KeyPress): Shortcut | null {
  if (e.defaultPrevented) return null;
  const ctrl = e.ctrlKey || e.metaKey;
  if (ctrl) {
    if (e.altKey || e.shiftKey) return null;
    const key = e.key.toLowerCase();
    return key === 'o' ? 'import' : key === 'q' ? 'quit' : null;
  }
  if (e.altKey) return null;
  if (e.key === 'F1') return e.shiftKey ? null : 'manual';
  if (e.shiftKey || !Object.hasOwn(PLAIN, e.key)) return null;
  if (inTextField(e.target)) return null;
  if (e.target instanceof Element && e.target.closest(OWN_KEYS)) return null;
  return PLAIN[e.key];
}
