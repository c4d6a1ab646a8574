import type { Mode, ThemeId } from './list';

export const themeState = $state<{ id: ThemeId; mode: Mode }>({ id: 'illetes', mode: 'dark' });
