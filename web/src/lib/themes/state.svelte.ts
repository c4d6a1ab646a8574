import { DEFAULT_MODE, DEFAULT_THEME, type Mode, type ThemeId } from './list';

export const themeState = $state<{ id: ThemeId; mode: Mode }>({ id: DEFAULT_THEME, mode: DEFAULT_MODE });
