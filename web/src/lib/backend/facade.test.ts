import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import type { DesktopBridge, DragDropEvent } from './transport';

type Listener = (payload: unknown) => void;

function fakeBridge() {
  const calls: [string, Record<string, unknown>][] = [];
  const listeners = new Map<number, { event: string; handler: Listener }>();
  let nextId = 1;
  const bridge = {
    invoke: vi.fn(async (cmd: string, args: Record<string, unknown>) => {
      calls.push([cmd, args]);
      if (cmd === 'fail') throw 'plain failure text';
      return null;
    }),
    listen: vi.fn(async (event: string, handler: Listener) => {
      const id = nextId++;
      listeners.set(id, { event, handler });
      return id;
    }),
    unlisten: vi.fn(async (_event: string, id: number) => {
      // The real plugin may deliver an event already in flight; keep the listener to prove it is muted.
      void id;
    }),
    convertFileSrc: vi.fn((path: string) => `asset://localhost/${encodeURIComponent(path)}`),
    onDragDrop: vi.fn(async (_handler: (e: DragDropEvent) => void) => () => {}),
  } satisfies DesktopBridge;
  const emit = (event: string, payload: unknown) => {
    for (const l of listeners.values()) if (l.event === event) l.handler(payload);
  };
  return { bridge, calls, emit };
}

async function loadFacade(opts: { bridge?: DesktopBridge; shell?: string }) {
  vi.resetModules();
  if (opts.bridge) window.__LEXARO_BRIDGE__ = opts.bridge;
  if (opts.shell !== undefined) window.__LEXARO_SHELL__ = opts.shell;
  return import('./index');
}

beforeAll(async () => {
  await import('./index');
}, 60_000);

// Every test loads the facade's modules afresh, which takes seconds on a loaded machine.
describe('transport choice', { timeout: 60_000 }, () => {
  let fetchMock: ReturnType<typeof vi.fn>;
  beforeEach(() => {
    fetchMock = vi.fn(async () => new Response(JSON.stringify({ ok: true, value: '1.0' })));
    vi.stubGlobal('fetch', fetchMock);
  });
  afterEach(() => {
    delete window.__LEXARO_BRIDGE__;
    delete window.__LEXARO_SHELL__;
    vi.unstubAllGlobals();
  });

  it('uses the service facade when the shell global says "service", even with the bridge', async () => {
    const { bridge, calls } = fakeBridge();
    const api = await loadFacade({ bridge, shell: 'service' });
    expect(api.isDesktop()).toBe(false);
    await api.showMainWindow();
    await expect(api.backend.appVersion()).resolves.toBe('1.0');
    expect(calls).toEqual([]);
    expect(fetchMock).toHaveBeenCalledTimes(1);
  });

  it('uses the service facade in a plain browser and refuses the desktop-only commands', async () => {
    const api = await loadFacade({});
    expect(api.isDesktop()).toBe(false);
    await expect(api.checkForUpdate()).rejects.toThrow('checkForUpdate is only available in the desktop app');
    await expect(api.downloadAndInstall('https://x', 'ab')).rejects.toThrow(
      'downloadAndInstall is only available in the desktop app',
    );
    await expect(api.openFileDialog({ multiple: true })).rejects.toThrow();
    expect(fetchMock).not.toHaveBeenCalled();
  });

  it('sends desktop commands through the bridge with nulls and defaults filled in', async () => {
    const { bridge, calls } = fakeBridge();
    const api = await loadFacade({ bridge });
    expect(api.isDesktop()).toBe(true);
    await api.showMainWindow();
    await api.backend.startRecording();
    await api.backend.beginTake('/m.bin');
    await api.backend.getWaveformPeaks('f1');
    await api.backend.setSegmentSpeaker('f1', 2, null);
    await api.backend.sendFeedback({ displayName: 'a', fromEmail: 'b', subject: 'c', htmlBody: 'd', attachments: [] });
    await api.openFileDialog({ multiple: true, filters: [{ name: 'Audio/Video', extensions: ['mp3'] }] });
    expect(calls).toEqual([
      ['show_main_window', {}],
      ['start_recording', { deviceId: null }],
      ['begin_take', { modelPath: '/m.bin', language: null, initialPrompt: null }],
      ['get_waveform_peaks', { fileId: 'f1', numBuckets: 400 }],
      ['set_segment_speaker', { fileId: 'f1', segmentIndex: 2, speaker: null, renameAll: false }],
      [
        'send_feedback',
        { payload: { displayName: 'a', fromEmail: 'b', subject: 'c', htmlBody: 'd', attachments: [] } },
      ],
      ['plugin:dialog|open', { options: { multiple: true, filters: [{ name: 'Audio/Video', extensions: ['mp3'] }] } }],
    ]);
    expect(fetchMock).not.toHaveBeenCalled();
    expect(api.backend.convertFileSrc('/a b')).toBe('asset://localhost/%2Fa%20b');
  });

  it('passes the desktop error text through unchanged', async () => {
    const { bridge } = fakeBridge();
    const api = await loadFacade({ bridge });
    bridge.invoke.mockRejectedValueOnce('file not found: f3');
    const e = await api.backend.deleteFile('f3').catch((err: unknown) => err);
    expect(e).toBe('file not found: f3');
    expect(api.errorText(e)).toBe('file not found: f3');
  });

  it('mutes a desktop listener on unsubscribe and keeps it alive after a throw', async () => {
    const { bridge, emit } = fakeBridge();
    const api = await loadFacade({ bridge });
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    const seen: unknown[] = [];
    const off = await api.backend.onStreamError((p) => {
      seen.push(p);
      if (seen.length === 1) throw new Error('first one throws');
    });
    emit('stream-error', { url: 'a', kind: 'noAudio' });
    emit('stream-error', { url: 'b', kind: 'noAudio' });
    off();
    emit('stream-error', { url: 'c', kind: 'noAudio' });
    expect(seen).toEqual([
      { url: 'a', kind: 'noAudio' },
      { url: 'b', kind: 'noAudio' },
    ]);
    expect(bridge.listen).toHaveBeenCalledWith('stream-error', expect.any(Function));
    expect(bridge.unlisten).toHaveBeenCalledWith('stream-error', 1);
    error.mockRestore();
  });
});
