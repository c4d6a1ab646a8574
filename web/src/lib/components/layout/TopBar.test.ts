import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  click,
  FakeBackend,
  flush,
  LANGUAGE_NAMES,
  loadLayout,
  press,
  texts,
  until,
  type Layout,
} from '../../test-util';

let fake: FakeBackend;
let l: Layout;
let bar: HTMLElement;

const root = document.documentElement;
const q = <T extends Element = HTMLElement>(sel: string) => bar.querySelector<T>(sel);
const popup = (menu: string) => q(`[data-testid="${menu}-popup"]`);
// The menu's rows, a separator as "—".
const rows = (menu: HTMLElement) =>
  Array.from(menu.children, (c) => (c.getAttribute('role') === 'separator' ? '—' : c.textContent?.trim()));

async function mountBar(entries: string[] = []) {
  const TopBar = (await import('./TopBar.svelte')).default;
  bar = l.render(TopBar, { entries } as never);
}

beforeAll(async () => {
  // Compiles the components once before the first timed test.
  await import('./TopBar.svelte');
}, 60_000);

beforeEach(async () => {
  fake = new FakeBackend().on('save_settings', null);
  l = await loadLayout({ fake });
  l.themes.initTheme();
  l.i18n.initLocale();
});

afterEach(() => l.cleanup());

describe('theme, mode and language controls', () => {
  it('lists the themes in order, marks the current one and applies a choice', async () => {
    await mountBar();
    const trigger = q('[data-testid="theme-menu"]')!;
    expect(trigger.textContent).toContain('Illetes');
    click(trigger);
    l.flushSync();
    const options = Array.from(popup('theme-menu')!.querySelectorAll('[role="option"]'));
    expect(options.map((o) => o.getAttribute('data-value'))).toEqual([...l.themes.THEMES]);
    const selected = options.filter((o) => o.getAttribute('aria-selected') === 'true');
    expect(selected.map((o) => o.textContent?.trim())).toEqual(['Illetes']);

    click(options.find((o) => o.getAttribute('data-value') === 'sineu')!);
    l.flushSync();
    expect(l.themes.themeState.id).toBe('sineu');
    expect(root.getAttribute('data-theme')).toBe('sineu');
    expect(localStorage.getItem('ovl.theme')).toBe('sineu');
    expect(trigger.textContent).toContain('Sineu');
    expect(popup('theme-menu')).toBeNull();
  });

  it('toggles the mode with its icon and closes an open menu', async () => {
    await mountBar();
    const toggle = q('[data-testid="mode-toggle"]')!;
    expect(toggle.getAttribute('aria-label')).toBe('Toggle dark/light mode');
    expect(toggle.querySelector('[data-icon]')!.getAttribute('data-icon')).toBe('moon');
    click(q('[data-testid="language-menu"]'));
    l.flushSync();
    click(toggle);
    l.flushSync();
    expect(root.getAttribute('data-mode')).toBe('light');
    expect(toggle.querySelector('[data-icon]')!.getAttribute('data-icon')).toBe('sun');
    expect(popup('language-menu')).toBeNull();
    click(toggle);
    l.flushSync();
    expect(l.themes.themeState.mode).toBe('dark');
    expect(localStorage.getItem('ovl.mode')).toBe('dark');
  });

  it('lists the languages by their own names and redraws the texts in the chosen one', async () => {
    await mountBar();
    const trigger = q('[data-testid="language-menu"]')!;
    // The name holds what the button shows.
    expect(trigger.getAttribute('aria-label')).toBe('Language: English');
    click(trigger);
    l.flushSync();
    expect(popup('language-menu')!.getAttribute('aria-label')).toBe('Language');
    expect(texts(popup('language-menu')!, '[role="option"]')).toEqual(LANGUAGE_NAMES);
    click(popup('language-menu')!.querySelector('[data-value="fr"]'));
    l.flushSync();
    expect(l.i18n.localeState.id).toBe('fr');
    expect(root.lang).toBe('fr');
    expect(trigger.textContent).toContain('Français');
    expect(trigger.getAttribute('aria-label')).toBe('Langue : Français');
    expect(q('[data-testid="mode-toggle"]')!.title).toBe(l.i18n.translate('topbar.toggleMode'));
    expect(q('[data-testid="mode-toggle"]')!.title).not.toBe('Toggle dark/light mode');
  });

  it('saves theme, mode and language once, 400 ms after the last change of any of them', async () => {
    fake.on('load_settings', {}).on('default_model_path', null);
    await l.stores.settings.load();
    vi.useFakeTimers();
    await mountBar();
    const saves = () => fake.argsOf('save_settings').map((a) => a.settings);
    click(q('[data-testid="theme-menu"]'));
    l.flushSync();
    click(popup('theme-menu')!.querySelector('[data-value="deia"]'));
    await vi.advanceTimersByTimeAsync(400);
    expect(saves()).toEqual([{ theme: 'deia', mode: 'dark', language: 'en' }]);

    click(q('[data-testid="mode-toggle"]'));
    await vi.advanceTimersByTimeAsync(300);
    click(q('[data-testid="language-menu"]'));
    l.flushSync();
    click(popup('language-menu')!.querySelector('[data-value="nl"]'));
    await vi.advanceTimersByTimeAsync(399);
    expect(saves()).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    await flush();
    expect(saves()).toEqual([
      { theme: 'deia', mode: 'dark', language: 'en' },
      { theme: 'deia', mode: 'light', language: 'nl' },
    ]);
  });
});

describe('menu opening and closing', () => {
  it('keeps at most one menu open and closes them on a press outside the bar or Escape', async () => {
    await mountBar(['about']);
    const content = document.body.appendChild(document.createElement('main'));
    try {
      click(q('[data-testid="theme-menu"]'));
      l.flushSync();
      click(q('[data-testid="language-menu"]'));
      l.flushSync();
      expect(popup('theme-menu')).toBeNull();
      expect(popup('language-menu')).not.toBeNull();

      click(q('[data-testid="main-menu"]'));
      l.flushSync();
      expect(popup('language-menu')).toBeNull();
      click(q('[data-testid="main-menu"]'));
      l.flushSync();
      expect(popup('main-menu')).toBeNull();

      click(q('[data-testid="theme-menu"]'));
      l.flushSync();
      press(q('.topbar-title')!);
      l.flushSync();
      expect(popup('theme-menu')).not.toBeNull();
      press(content);
      l.flushSync();
      expect(popup('theme-menu')).toBeNull();

      const trigger = q('[data-testid="language-menu"]')!;
      click(trigger);
      l.flushSync();
      const option = popup('language-menu')!.querySelector<HTMLElement>('[role="option"]')!;
      option.focus();
      option.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
      l.flushSync();
      expect(popup('language-menu')).toBeNull();
      expect(document.activeElement).toBe(trigger);
    } finally {
      content.remove();
    }
  });
});

describe('dropdown keyboard', () => {
  const key = (el: Element, k: string) =>
    el.dispatchEvent(new KeyboardEvent('keydown', { key: k, bubbles: true, cancelable: true }));
  const focused = () => document.activeElement?.getAttribute('data-value');

  it('opens on the selected option and moves with the arrows, Home and End, wrapping around', async () => {
    await mountBar();
    const trigger = q('[data-testid="theme-menu"]')!;
    const themes = l.themes.THEMES;
    trigger.focus();
    expect(key(trigger, 'ArrowDown')).toBe(false);
    l.flushSync();
    expect(popup('theme-menu')).not.toBeNull();
    expect(focused()).toBe('illetes');
    key(document.activeElement!, 'ArrowDown');
    expect(focused()).toBe(themes[themes.indexOf('illetes') + 1]);
    key(document.activeElement!, 'Home');
    expect(focused()).toBe(themes[0]);
    key(document.activeElement!, 'ArrowUp');
    expect(focused()).toBe(themes.at(-1));
    key(document.activeElement!, 'ArrowDown');
    expect(focused()).toBe(themes[0]);
    key(document.activeElement!, 'End');
    expect(focused()).toBe(themes.at(-1));
    // Tab closes the menu and moves on from its trigger.
    expect(key(document.activeElement!, 'Tab')).toBe(true);
    expect(popup('theme-menu')).toBeNull();
    expect(document.activeElement).toBe(trigger);
  });

  it('opens a menu on its last entry with ArrowUp, and Escape gives the focus back', async () => {
    await mountBar(['about', 'news', 'configuration']);
    const trigger = q('[data-testid="main-menu"]')!;
    trigger.focus();
    key(trigger, 'ArrowUp');
    l.flushSync();
    expect(focused()).toBe('configuration');
    key(document.activeElement!, 'ArrowUp');
    expect(focused()).toBe('news');
    key(document.activeElement!, 'Escape');
    l.flushSync();
    expect(popup('main-menu')).toBeNull();
    expect(document.activeElement).toBe(trigger);
    // A click opens it too, on its first entry.
    click(trigger);
    l.flushSync();
    expect(focused()).toBe('about');
  });
});

describe('main menu', () => {
  it('has no trigger when it would have no entries', async () => {
    await mountBar([]);
    expect(q('[data-testid="main-menu"]')).toBeNull();
  });

  it('lists its entries in order, opens the dialog, returns the focus to the trigger and closes', async () => {
    await mountBar(['configuration', 'feedback', 'userManual', 'news', 'about']);
    const trigger = q('[data-testid="main-menu"]')!;
    expect(trigger.getAttribute('aria-label')).toBe('Menu');
    click(trigger);
    l.flushSync();
    const menu = popup('main-menu')!;
    expect(rows(menu)).toEqual(['About', 'News', 'User Manual', 'Feedback', '—', 'Configuration']);
    l.stores.dialogs.open('feedback');
    const about = menu.querySelector<HTMLElement>('[data-value="about"]')!;
    about.focus();
    click(about);
    l.flushSync();
    expect(l.stores.dialogs.current).toBe('about');
    expect(document.activeElement).toBe(trigger);
    expect(popup('main-menu')).toBeNull();
  });

  it('leaves out the separator when only one group is offered', async () => {
    await mountBar(['configuration']);
    click(q('[data-testid="main-menu"]'));
    l.flushSync();
    expect(popup('main-menu')!.querySelector('[role="separator"]')).toBeNull();
    expect(texts(popup('main-menu')!, '[role="menuitem"]')).toEqual(['Configuration']);
  });
});

describe('logout entry', () => {
  it.each([
    ['desktop window', { desktop: true, local: false, authed: true }, false],
    ['service, remote and logged in', { desktop: false, local: false, authed: true }, true],
    ['service, on the service machine', { desktop: false, local: true, authed: true }, false],
    ['service, remote and logged out', { desktop: false, local: false, authed: false }, false],
  ])('%s: shown %s', async (_name, { desktop, local, authed }, shown) => {
    l = await loadLayout(desktop ? { fake } : {});
    Object.assign(l.backend.authState, { local, authed, checked: true });
    await mountBar([]);
    const trigger = q('[data-testid="main-menu"]');
    if (!shown) {
      expect(trigger).toBeNull();
      return;
    }
    click(trigger);
    l.flushSync();
    expect(texts(popup('main-menu')!, '[role="menuitem"]')).toEqual(['Log Out']);
  });

  it('comes first with a separator and logs out through the service', async () => {
    const calls: string[] = [];
    vi.stubGlobal(
      'fetch',
      vi.fn(async (url: string, init?: RequestInit) => {
        calls.push(`${init?.method ?? 'GET'} ${url}`);
        if (url === '/api/me') return Response.json({ loginRequired: true, authed: false, local: false });
        return new Response(null, { status: 204 });
      }),
    );
    l = await loadLayout();
    Object.assign(l.backend.authState, { local: false, authed: true, checked: true });
    await mountBar(['about', 'configuration']);
    click(q('[data-testid="main-menu"]'));
    l.flushSync();
    const menu = popup('main-menu')!;
    expect(rows(menu)).toEqual(['Log Out', '—', 'About', '—', 'Configuration']);
    click(menu.querySelector('[data-value="logout"]'));
    await until(() => expect(l.backend.authState.authed).toBe(false));
    expect(calls).toEqual(['POST /api/logout', 'GET /api/me']);
    l.flushSync();
    expect(q('[data-testid="main-menu"]')).not.toBeNull();
  });
});
