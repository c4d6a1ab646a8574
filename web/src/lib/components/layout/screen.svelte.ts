import { isDesktop } from '../../backend';

/**
 * Which half a browser on a narrow screen (below 640 px, a phone) shows: the file list or the
 * editor of the file opened from it. Wider screens and the window show both side by side.
 */
export const narrowScreen: { shown: 'list' | 'editor' } = $state({ shown: 'list' });

/** The width below which a browser shows the list and the editor one at a time. */
export const NARROW_MAX_PX = 640;

// The mark of the history entry that the phone's editor pushed.
const EDITOR_ENTRY = 'lexaroScreen';

function isEditorEntry(state: unknown): boolean {
  return typeof state === 'object' && state !== null && (state as Record<string, unknown>)[EDITOR_ENTRY] === 'editor';
}

function phoneLayout(): boolean {
  return (
    !isDesktop() &&
    typeof window !== 'undefined' &&
    window.matchMedia?.(`(max-width: ${NARROW_MAX_PX}px)`).matches === true
  );
}

/** Shows the opened file's editor; on a phone as a history entry of its own, so that Back returns to the list. */
export function showEditor(): void {
  if (narrowScreen.shown === 'editor') return;
  narrowScreen.shown = 'editor';
  if (phoneLayout() && !isEditorEntry(history.state)) history.pushState({ [EDITOR_ENTRY]: 'editor' }, '');
}

/** Shows the list: through the editor's history entry when it has one, so that Back then leaves the site. */
export function showList(): void {
  if (narrowScreen.shown === 'list') return;
  if (isEditorEntry(history.state)) history.back();
  else narrowScreen.shown = 'list';
}

/**
 * Follows Back and Forward between the list and the editor; answers the stop. A page reloaded on
 * the editor's entry starts on the list, so that entry no longer counts as the editor's.
 */
export function followHistory(): () => void {
  if (isDesktop() || typeof window === 'undefined') return () => {};
  if (isEditorEntry(history.state)) history.replaceState(null, '');
  const onPopState = (event: PopStateEvent) => {
    narrowScreen.shown = isEditorEntry(event.state) ? 'editor' : 'list';
  };
  window.addEventListener('popstate', onPopState);
  return () => window.removeEventListener('popstate', onPopState);
}
