import { dialogs, type DialogName } from '../../stores';
import type { MessageKey } from '../../i18n';
import type { IconName } from '../icon/icons';

/** Main-menu entries that open a dialog; the root passes those whose dialogs it places. */
export type MenuEntry = 'about' | 'news' | 'userManual' | 'feedback' | 'configuration';

export interface MenuItem {
  id: MenuEntry | 'logout';
  key: MessageKey;
  icon: IconName;
  /** A separator is drawn before the item. */
  separated: boolean;
}

const ENTRIES: { id: MenuEntry; icon: IconName; dialog: DialogName; group: number }[] = [
  { id: 'about', icon: 'info', dialog: 'about', group: 0 },
  { id: 'news', icon: 'newspaper', dialog: 'news', group: 0 },
  { id: 'userManual', icon: 'book', dialog: 'manual', group: 0 },
  { id: 'feedback', icon: 'message', dialog: 'feedback', group: 0 },
  { id: 'configuration', icon: 'gear', dialog: 'config', group: 1 },
];

export function menuAction(id: MenuEntry): () => void {
  const dialog = ENTRIES.find((e) => e.id === id)!.dialog;
  return () => dialogs.open(dialog);
}

/** The menu in its fixed order, with separators only between groups that are both present. */
export function menuItems(available: readonly MenuEntry[], withLogout: boolean): MenuItem[] {
  const items: MenuItem[] = [];
  if (withLogout) items.push({ id: 'logout', key: 'topbar.logout', icon: 'logout', separated: false });
  let group = withLogout ? -1 : null;
  for (const entry of ENTRIES) {
    if (!available.includes(entry.id)) continue;
    items.push({
      id: entry.id,
      key: `topbar.${entry.id}` as const,
      icon: entry.icon,
      separated: group !== null && group !== entry.group,
    });
    group = entry.group;
  }
  return items;
}
