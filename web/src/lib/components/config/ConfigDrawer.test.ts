import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import type { ModelCatalogEntry, OllamaStatus } from '../../backend';
import { click, FakeBackend, flush, loadLayout, stubAnimations, texts, until, type Layout } from '../../test-util';

let fake: FakeBackend;
let l: Layout;
let view: HTMLElement;

const q = <T extends Element = HTMLElement>(sel: string) => document.querySelector<T>(sel);
const drawer = () => q('[data-testid="config-drawer"]');
const optionTexts = (sel: string) => texts(q(sel)!, 'option');
const saved = () => fake.argsOf('save_settings').map((a) => a.settings as Record<string, unknown>);

const catalogEntry = (id: string, installed: boolean, sizeBytes = 77774451): ModelCatalogEntry => ({
  id,
  name: id[0].toUpperCase() + id.slice(1),
  fileName: `ggml-${id}.bin`,
  sizeBytes,
  description: `${id} model`,
  installed,
  path: installed ? `/models/ggml-${id}.bin` : null,
  downloadUrl: `http://models.test/ggml-${id}.bin`,
});

const status = (extra: Partial<OllamaStatus> = {}): OllamaStatus => ({
  reachable: true,
  baseUrl: 'http://10.0.0.5:11434',
  model: 'qwen2.5:1.5b',
  models: ['llama3:8b', 'mistral:7b'],
  error: null,
  modelAvailable: false,
  ...extra,
});

function backend(): FakeBackend {
  return new FakeBackend()
    .on('load_settings', {})
    .on('default_model_path', null)
    .on('list_audio_input_devices', [
      { id: 'alsa:1', name: 'Built-in' },
      { id: 'alsa:2', name: 'Headset' },
    ])
    .on('list_available_models', [{ name: 'ggml-tiny.bin', path: '/models/ggml-tiny.bin', sizeBytes: 77774451 }])
    .on('list_models_catalog', [
      catalogEntry('tiny', true),
      catalogEntry('base', true, 147951465),
      catalogEntry('medium', false, 1533555487),
    ])
    .on('models_dir_path', '/home/u/.config/lexaro/models')
    .on('ollama_status', status({ reachable: false, models: [], baseUrl: '' }));
}

/** Mounts the drawer bound to the dialog flag, as the root does. */
async function mountDrawer() {
  const ConfigDrawer = (await import('./ConfigDrawer.svelte')).default;
  const { dialogs, closeConfig } = l.stores;
  view = l.render(ConfigDrawer, {
    get open() {
      return dialogs.isOpen('config');
    },
    onclose: closeConfig,
  } as never);
}

async function openDrawer(tab?: 'system' | 'model' | 'ai') {
  l.stores.openConfig();
  l.flushSync();
  if (tab) {
    click(q(`.config-tab[data-tab="${tab}"]`));
    l.flushSync();
  }
  await until(() => expect(fake.log).toContain('ollama_status'));
  await flush();
  l.flushSync();
}

beforeAll(async () => {
  stubAnimations();
  await import('./ConfigDrawer.svelte');
}, 60_000);

beforeEach(async () => {
  fake = backend();
  l = await loadLayout({ fake });
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  await l.stores.settings.load();
});

afterEach(() => l.cleanup());

describe('frame', () => {
  it('renders nothing while closed, loads its lists on every opening, closes on Escape and keeps the tab', async () => {
    await mountDrawer();
    expect(drawer()).toBeNull();
    expect(view.textContent).toBe('');
    await openDrawer('model');
    expect(drawer()!.getAttribute('aria-label')).toBe('Configuration');
    for (const cmd of ['list_audio_input_devices', 'list_available_models', 'list_models_catalog', 'models_dir_path']) {
      expect(fake.log).toContain(cmd);
    }
    // The desktop window has no password to set.
    expect(fake.log).not.toContain('plugin:dialog|open');

    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
    l.flushSync();
    await until(() => expect(drawer()).toBeNull());
    expect(l.stores.dialogs.current).toBeNull();

    const before = fake.log.filter((c) => c === 'list_models_catalog').length;
    await openDrawer();
    expect(q('.config-tab.active')!.dataset.tab).toBe('model');
    expect(q('[data-testid="catalog-card"]')).not.toBeNull();
    expect(fake.log.filter((c) => c === 'list_models_catalog').length).toBe(before + 1);
    click(q('.config-backdrop'));
    l.flushSync();
    expect(l.stores.dialogs.current).toBeNull();
  });
});

describe('system tab', () => {
  it('lists a saved device that is not connected right after the default, selected, until another is picked', async () => {
    l.stores.recorder.selectedDeviceId = 'usb:7';
    l.stores.recorder.selectedDeviceName = 'Podcast Mic';
    await mountDrawer();
    await openDrawer('system');
    expect(optionTexts('.device-select')).toEqual([
      'System default',
      'Podcast Mic (not connected)',
      'Built-in',
      'Headset',
    ]);
    expect(q<HTMLSelectElement>('.device-select')!.value).toBe('usb:7');
    expect(q('[data-testid="password-card"]')).toBeNull();

    const select = q<HTMLSelectElement>('.device-select')!;
    select.value = 'alsa:2';
    select.dispatchEvent(new Event('change', { bubbles: true }));
    await until(() =>
      expect(saved().at(-1)).toMatchObject({ audioInputDeviceId: 'alsa:2', audioInputDeviceName: 'Headset' }),
    );
    l.flushSync();
    expect(optionTexts('.device-select')).toEqual(['System default', 'Built-in', 'Headset']);
  });

  it('locks the source while recording and says why', async () => {
    l.stores.recorder.isRecording = true;
    await mountDrawer();
    await openDrawer('system');
    const disabled = Array.from(
      document.querySelectorAll<HTMLButtonElement>('.source-button, .device-select'),
      (b) => b.disabled,
    );
    expect(disabled).toEqual([true, true, true]);
    expect(q('.device-locked')!.textContent).toBe('The input device can’t be changed while recording.');

    l.stores.recorder.isRecording = false;
    l.flushSync();
    click(q('.source-button[data-mode="stream"]'));
    await until(() => expect(q('.stream-url')).not.toBeNull());
    expect(q('.source-button[data-mode="stream"]')!.getAttribute('aria-pressed')).toBe('true');
    const field = q<HTMLInputElement>('.stream-url')!;
    const check = q<HTMLButtonElement>('.stream-check')!;
    field.value = '    ';
    field.dispatchEvent(new Event('input', { bubbles: true }));
    l.flushSync();
    expect(check.disabled).toBe(true);
    field.value = 'rtsp://cam/1';
    field.dispatchEvent(new Event('input', { bubbles: true }));
    l.flushSync();
    expect(check.disabled).toBe(false);
    l.stores.recorder.isRecording = true;
    l.flushSync();
    expect([field.disabled, check.disabled]).toEqual([true, true]);
    // The address is saved once typing pauses; waited for so that no save outlives the test.
    await until(() => expect(saved().at(-1)).toMatchObject({ inputMode: 'stream', streamUrl: 'rtsp://cam/1' }));
  });

  it('shows the thread choices in order and locks them during a transcription', async () => {
    l.stores.transcribeSettings.cpuThreads = 4;
    await mountDrawer();
    await openDrawer('system');
    const select = q<HTMLSelectElement>('.cpu-select')!;
    expect(Array.from(select.options, (o) => o.value)).toEqual(['0', '2', '1', '4', '6', '8']);
    expect(select.value).toBe('4');
    l.stores.library.progress.fileId = 'f1';
    l.flushSync();
    expect(select.disabled).toBe(true);
  });
});

describe('model tab', () => {
  it('offers a chosen model from elsewhere by its file name and marks no catalogue item without a model', async () => {
    l.stores.transcribeSettings.modelPath = '/data/my-whisper.bin';
    await mountDrawer();
    await openDrawer('model');
    expect(optionTexts('.model-select')).toEqual(['ggml-tiny.bin (74 MB)', 'my-whisper.bin', 'Browse…']);
    expect(q<HTMLSelectElement>('.model-select')!.value).toBe('/data/my-whisper.bin');
    expect(q('.models-hint')!.textContent).toContain('/home/u/.config/lexaro/models');
    expect(document.querySelectorAll('.catalog-item.active')).toHaveLength(0);
    expect(texts(view, '.catalog-item strong')).toEqual(['Tiny', 'Base', 'Medium']);
    expect(texts(view, '.catalog-item[data-id="medium"] span')[0]).toBe('(1.4 GB)');
  });

  it('keeps the active model during a transcription while others can still be deleted or used', async () => {
    l.stores.transcribeSettings.modelPath = '/models/ggml-tiny.bin';
    l.stores.library.progress.fileId = 'f1';
    await mountDrawer();
    await openDrawer('model');
    const item = (id: string) => q(`.catalog-item[data-id="${id}"]`)!;
    expect(item('tiny').classList.contains('active')).toBe(true);
    expect(item('tiny').querySelector('.active-label')!.textContent).toBe('✓ Active');
    expect(item('tiny').querySelector<HTMLButtonElement>('.delete-model')!.disabled).toBe(true);
    expect(item('base').querySelector<HTMLButtonElement>('.delete-model')!.disabled).toBe(false);
    expect(item('medium').querySelector('.download-model')).not.toBeNull();
    expect(q<HTMLSelectElement>('.model-select')!.disabled).toBe(true);
    expect(q('.model-locked')).not.toBeNull();

    click(item('base').querySelector('.use-model'));
    await until(() => expect(saved().at(-1)).toMatchObject({ modelPath: '/models/ggml-base.bin' }));
    l.flushSync();
    expect(item('base').classList.contains('active')).toBe(true);
  });

  it('asks before it deletes a downloaded model, naming its size, with Cancel focused', async () => {
    await mountDrawer();
    l.render((await import('../layout/ConfirmDialog.svelte')).default);
    await openDrawer('model');
    const question = () => q('[data-testid="confirm-dialog"]');
    const remove = () => click(q('.catalog-item[data-id="tiny"] .delete-model'));

    remove();
    await flush();
    l.flushSync();
    expect(question()!.textContent).toContain(
      'Delete the model "Tiny" (74 MB)? To use it again, it has to be downloaded again.',
    );
    expect(document.activeElement).toBe(q('.confirm-cancel'));
    click(q('.confirm-cancel'));
    await flush();
    l.flushSync();
    expect(question()).toBeNull();
    expect(fake.log).not.toContain('delete_model');
    expect(drawer()).not.toBeNull();

    remove();
    await flush();
    l.flushSync();
    click(q('.confirm-ok'));
    await until(() => expect(fake.argsOf('delete_model')).toEqual([{ id: 'tiny' }]));
  });

  it('draws a running download with its percent and a cancel link', async () => {
    fake.on('download_model', () => new Promise(() => {}));
    await mountDrawer();
    await openDrawer('model');
    click(q('.catalog-item[data-id="medium"] .download-model'));
    l.flushSync();
    fake.emit('model-download-progress', { modelId: 'medium', percent: 37, bytesDownloaded: 5, totalBytes: 9 });
    l.flushSync();
    const item = q('.catalog-item[data-id="medium"]')!;
    expect(item.querySelector('.download-percent')!.textContent).toBe('37%');
    expect(item.querySelector<HTMLElement>('.download-bar')!.style.width).toBe('37%');
    expect(item.querySelector('.download-cancel')!.textContent!.trim()).toBe('Cancel');
  });

  it('leaves the select on the model when Browse is cancelled', async () => {
    l.stores.transcribeSettings.modelPath = '/models/ggml-tiny.bin';
    fake.on('plugin:dialog|open', null);
    await mountDrawer();
    await openDrawer('model');
    const select = q<HTMLSelectElement>('.model-select')!;
    select.value = '__browse__';
    select.dispatchEvent(new Event('change', { bubbles: true }));
    await until(() => expect(fake.log).toContain('plugin:dialog|open'));
    await until(() => expect(select.value).toBe('/models/ggml-tiny.bin'));
    expect(saved()).toEqual([]);
  });
});

describe('AI tab', () => {
  it('offers the server models and the configured one it lacks, with a warning', async () => {
    fake.on('ollama_status', status());
    await mountDrawer();
    await openDrawer('ai');
    expect(optionTexts('select.ai-model')).toEqual(['llama3:8b', 'mistral:7b', 'qwen2.5:1.5b']);
    expect(q<HTMLSelectElement>('select.ai-model')!.value).toBe('qwen2.5:1.5b');
    expect(q('.ai-base-url')!.textContent).toBe('http://10.0.0.5:11434');
    expect(q('.ai-state')!.textContent).toBe('● Reachable');
    expect(q('.ai-warning')!.textContent).toBe(
      'The server does not have the model "qwen2.5:1.5b" — pull it there, or pick one from the list.',
    );
  });

  it('types the model without a list and shows an unset server as not reachable', async () => {
    await mountDrawer();
    await openDrawer('ai');
    expect(q('input.ai-model')).not.toBeNull();
    expect(q('.ai-base-url')!.textContent).toBe('No server configured');
    expect(q('.ai-state')!.textContent).toBe('○ Not reachable');
    expect(q('.ai-warning')).toBeNull();
  });
});

describe('password card (service transport)', () => {
  let me: Record<string, boolean>;
  let passwordAnswer: { status: number; body: unknown };
  let posted: unknown[];

  beforeEach(async () => {
    l.cleanup();
    fake = backend();
    l = await loadLayout({ service: true });
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    me = { loginRequired: false, authed: true, local: true, needsPassword: true };
    passwordAnswer = { status: 200, body: { ok: true } };
    posted = [];
    const json = (status: number, body: unknown) => new Response(JSON.stringify(body), { status });
    vi.stubGlobal('fetch', async (url: string, init: RequestInit = {}) => {
      const body = init.body ? JSON.parse(String(init.body)) : null;
      if (url === '/api/me') return json(200, me);
      if (url === '/api/password') {
        posted.push(body);
        if (passwordAnswer.status === 200)
          me = { ...me, loginRequired: body.password !== '', needsPassword: body.password === '' };
        return json(passwordAnswer.status, passwordAnswer.body);
      }
      const value = await fake.bridge.invoke(body.cmd, body.args);
      return json(200, { ok: true, value });
    });
  });

  const field = (cls: string) => q<HTMLInputElement>(`.${cls}`)!;
  function type(cls: string, value: string) {
    field(cls).value = value;
    field(cls).dispatchEvent(new Event('input', { bubbles: true }));
    l.flushSync();
  }

  it('keeps the rule as an error and the button off for a password without a capital', async () => {
    await mountDrawer();
    await openDrawer('system');
    await until(() => expect(q('[data-testid="password-card"]')).not.toBeNull());
    expect(q('.password-badge')!.textContent!.trim()).toBe('Not set');
    const submit = q<HTMLButtonElement>('.password-submit')!;
    expect(submit.textContent!.trim()).toBe('Set password');
    expect(q('.password-rule')!.classList.contains('password-error')).toBe(false);

    type('new-password', 'abcdefgh');
    type('repeat-password', 'abcdefgh');
    expect(q('.password-rule.password-error')).not.toBeNull();
    expect(submit.disabled).toBe(true);

    type('new-password', 'Abcdefgh');
    type('repeat-password', 'Abcdefgx');
    expect(q('.password-error')!.textContent).toBe('The two entries do not match.');
    expect(submit.disabled).toBe(true);
    expect(posted).toEqual([]);
  });

  it('sets a password, then offers change and removal; a refusal keeps the fields', async () => {
    await mountDrawer();
    await openDrawer('system');
    await until(() => expect(q('[data-testid="password-card"]')).not.toBeNull());
    type('new-password', 'Geheim-Wort1');
    type('repeat-password', 'Geheim-Wort1');
    click(q('.password-submit'));
    await until(() => expect(q('.password-badge')!.textContent!.trim()).toBe('Set'));
    expect(posted).toEqual([{ password: 'Geheim-Wort1' }]);
    expect([field('new-password').value, field('repeat-password').value]).toEqual(['', '']);
    expect(l.stores.toasts.list.map((t) => t.msg)).toEqual(['Password set — remote access now requires a login']);
    expect(q('.password-submit')!.textContent!.trim()).toBe('Change password');
    expect(q('code')!.textContent).toBe('ui_password.dat');

    passwordAnswer = { status: 403, body: { error: 'The password can only be changed on this machine.' } };
    type('new-password', 'Anderes-Wort2');
    type('repeat-password', 'Anderes-Wort2');
    click(q('.password-submit'));
    await until(() => expect(l.stores.toasts.list).toHaveLength(2));
    expect(l.stores.toasts.list[1]).toMatchObject({
      kind: 'error',
      msg: 'The password can only be changed on this machine.',
    });
    expect(field('new-password').value).toBe('Anderes-Wort2');

    passwordAnswer = { status: 200, body: { ok: true } };
    // Removing it locks remote users out: asked first, as Delete is.
    click(q('.password-remove'));
    await until(() => expect(l.stores.confirmations.current?.message).toMatch(/^Remove the password\?/));
    expect(posted.at(-1)).not.toEqual({ password: '' });
    l.stores.confirmations.answer(true);
    await until(() => expect(q('.password-badge')!.textContent!.trim()).toBe('Not set'));
    expect(posted.at(-1)).toEqual({ password: '' });
    expect(l.stores.toasts.list.at(-1)!.msg).toBe(
      'Password removed — this interface can no longer be opened over the network',
    );
  });
});
