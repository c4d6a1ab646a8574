/**
 * Which half a browser on a narrow screen (below 640 px, a phone) shows: the file list or the
 * editor of the file opened from it. Wider screens and the window show both side by side.
 */
export const narrowScreen: { shown: 'list' | 'editor' } = $state({ shown: 'list' });

/** The width below which a browser shows the list and the editor one at a time. */
export const NARROW_MAX_PX = 640;
