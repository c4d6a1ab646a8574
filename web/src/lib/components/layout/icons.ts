export type IconName =
  'moon' | 'sun' | 'globe' | 'dots' | 'info' | 'newspaper' | 'book' | 'message' | 'gear' | 'logout';
