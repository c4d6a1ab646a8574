import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createServiceBackend, createServiceEvents, onServiceReconnect, serviceInvoke } from './service';

function jsonResponse(body: unknown, status = 200): Response {
  return new Response(JSON.stringify(body), {
    status,
    headers: { 'Content-Type': 'application/json' },
  });
}

describe('serviceInvoke', () => {
  afterEach(() => vi.unstubAllGlobals());

  it.each([
    ['list_files', () => new Response('', { status: 502 }), 'list_files: HTTP 502'],
    ['delete_file', () => jsonResponse({ ok: false }), 'delete_file failed'],
    ['rename_file', () => jsonResponse({ ok: false, error: 'file not found: f9' }), 'file not found: f9'],
  ])('%s fails with the right text', async (cmd, answer, text) => {
    vi.stubGlobal(
      'fetch',
      vi.fn(async () => answer()),
    );
    await expect(serviceInvoke(cmd, {})).rejects.toThrow(new Error(text));
  });

  it('brings back the login view when refused, and says when the server cannot be reached', async () => {
    const { authState } = await import('./auth.svelte');
    Object.assign(authState, { authed: true, local: false, checked: true, reachable: true });
    const me = vi.fn(async () => jsonResponse({ loginRequired: true, authed: false, local: false }));
    vi.stubGlobal(
      'fetch',
      vi.fn(async (url: string) => (url === '/api/me' ? me() : new Response('nope', { status: 401 }))),
    );
    await expect(serviceInvoke('rename_file', {})).rejects.toThrow(
      new Error('Your session has ended — please log in again.'),
    );
    // At once, before the status call answers: the toasts behind the login view are dropped.
    expect(authState.authed).toBe(false);
    await vi.waitFor(() => expect(authState.loginRequired).toBe(true), { timeout: 10_000, interval: 10 });

    vi.stubGlobal(
      'fetch',
      vi.fn(async () => {
        throw new TypeError('Failed to fetch');
      }),
    );
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    await expect(serviceInvoke('list_files', {})).rejects.toThrow(
      new Error('The server cannot be reached — check that it is running.'),
    );
    expect(authState.reachable).toBe(false);
  });

  it('posts the command and its arguments and completes with the value', async () => {
    const fetchMock = vi.fn(async () => jsonResponse({ ok: true, value: [{ id: 'f1' }] }));
    vi.stubGlobal('fetch', fetchMock);
    const backend = createServiceBackend(createServiceEvents());

    await expect(backend.listFiles()).resolves.toEqual([{ id: 'f1' }]);
    await backend.transcribeFile('f2');
    await backend.sendFeedback({
      displayName: 'A',
      fromEmail: 'a@b.c',
      subject: 'General',
      htmlBody: '<p>x</p>',
      attachments: [],
    });

    const calls = fetchMock.mock.calls as unknown as [string, RequestInit][];
    expect(calls.map(([url, init]) => [url, init.method])).toEqual([
      ['/api/invoke', 'POST'],
      ['/api/invoke', 'POST'],
      ['/api/invoke', 'POST'],
    ]);
    expect((calls[0][1].headers as Record<string, string>)['Content-Type']).toBe('application/json');
    expect(calls.map(([, init]) => JSON.parse(init.body as string))).toEqual([
      { cmd: 'list_files', args: {} },
      {
        cmd: 'transcribe_file',
        args: { id: 'f2', language: null, modelPath: null, initialPrompt: null },
      },
      // Feedback travels under `payload`, as in the window.
      {
        cmd: 'send_feedback',
        args: {
          payload: { displayName: 'A', fromEmail: 'a@b.c', subject: 'General', htmlBody: '<p>x</p>', attachments: [] },
        },
      },
    ]);
  });

  it('percent-encodes asset paths as one component', () => {
    const backend = createServiceBackend(createServiceEvents());
    expect(backend.convertFileSrc('C:\\Media\\a b.wav')).toBe('/api/asset?path=C%3A%5CMedia%5Ca%20b.wav');
    expect(backend.convertFileSrc('/home/u/x&y=#1.mp3')).toBe('/api/asset?path=%2Fhome%2Fu%2Fx%26y%3D%231.mp3');
  });
});

class FakeSocket {
  static all: FakeSocket[] = [];
  onopen: (() => void) | null = null;
  onclose: ((ev: { code: number; reason: string; wasClean: boolean }) => void) | null = null;
  onerror: (() => void) | null = null;
  onmessage: ((ev: { data: string }) => void) | null = null;
  closed = false;
  constructor(public url: string) {
    FakeSocket.all.push(this);
  }
  /** Closed by the page, or by the server with its code and reason. */
  close(code = 1005, reason = '') {
    if (this.closed) return;
    this.closed = true;
    this.onclose?.({ code, reason, wasClean: true });
  }
  open() {
    this.onopen?.();
  }
  send(message: unknown) {
    this.onmessage?.({ data: typeof message === 'string' ? message : JSON.stringify(message) });
  }
  static last() {
    return FakeSocket.all[FakeSocket.all.length - 1];
  }
}

describe('service events', () => {
  beforeEach(() => {
    FakeSocket.all = [];
    vi.useFakeTimers();
    vi.stubGlobal('WebSocket', FakeSocket);
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.unstubAllGlobals();
  });

  it('reconnects after 500, 1000, 2000, 4000, 5000, 5000 ms and resets after an open', () => {
    const events = createServiceEvents();
    events.subscribeEvent('transcribe-progress', () => {});
    expect(FakeSocket.all).toHaveLength(1);
    expect(FakeSocket.last().url).toBe(`ws://${location.host}/api/events`);

    const waits: number[] = [];
    for (let i = 0; i < 6; i++) {
      const count = FakeSocket.all.length;
      FakeSocket.last().close();
      let waited = 0;
      while (FakeSocket.all.length === count) {
        vi.advanceTimersByTime(100);
        waited += 100;
        if (waited > 10_000) throw new Error('no reconnection');
      }
      waits.push(waited);
    }
    expect(waits).toEqual([500, 1000, 2000, 4000, 5000, 5000]);

    FakeSocket.last().open();
    expect(events.reconnectDelay()).toBe(500);
    const count = FakeSocket.all.length;
    FakeSocket.last().close();
    vi.advanceTimersByTime(499);
    expect(FakeSocket.all).toHaveLength(count);
    vi.advanceTimersByTime(1);
    expect(FakeSocket.all).toHaveLength(count + 1);
  });

  it('tells its watcher of every close and of each open, and whether it opened again', () => {
    const seen: string[] = [];
    const events = createServiceEvents({
      opened: (again) => seen.push(`open ${again}`),
      closed: () => seen.push('close'),
    });
    events.subscribeEvent('x', () => {});
    FakeSocket.last().open();
    FakeSocket.last().close();
    vi.advanceTimersByTime(500);
    FakeSocket.last().close();
    vi.advanceTimersByTime(1000);
    FakeSocket.last().open();
    expect(seen).toEqual(['open false', 'close', 'close', 'open true']);
  });

  it('after the server closes a socket that fell behind, opens again and reads the listing again', () => {
    vi.stubGlobal(
      'fetch',
      vi.fn(async () => jsonResponse({ loginRequired: false, authed: true, local: true })),
    );
    const reloads = vi.fn();
    const off = onServiceReconnect(reloads);
    try {
      const events = createServiceEvents();
      const seen: unknown[] = [];
      events.subscribeEvent('library-entry', (p) => seen.push(p));
      FakeSocket.last().open();
      expect(reloads).not.toHaveBeenCalled();

      // 1008 (policy) with the server's reason.
      FakeSocket.last().close(1008, 'too far behind');
      vi.advanceTimersByTime(500);
      expect(FakeSocket.all).toHaveLength(2);
      FakeSocket.last().open();
      expect(reloads).toHaveBeenCalledTimes(1);
      FakeSocket.last().send({ event: 'library-entry', payload: { seq: 2 } });
      expect(seen).toEqual([{ seq: 2 }]);
    } finally {
      off();
    }
  });

  it('closes on an error and schedules one reconnection', () => {
    const events = createServiceEvents();
    events.subscribeEvent('x', () => {});
    FakeSocket.last().onerror?.();
    expect(FakeSocket.all[0].closed).toBe(true);
    vi.advanceTimersByTime(500);
    expect(FakeSocket.all).toHaveLength(2);
    // A second subscription while connecting opens no further socket.
    events.subscribeEvent('y', () => {});
    expect(FakeSocket.all).toHaveLength(2);
  });

  it('dispatches in order, survives a throwing handler and drops malformed messages', () => {
    const events = createServiceEvents();
    const seen: string[] = [];
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    events.subscribeEvent('stream-error', (p) => seen.push(`a:${(p as { url: string }).url}`));
    events.subscribeEvent('stream-error', () => {
      throw new Error('boom');
    });
    events.subscribeEvent('stream-error', (p) => seen.push(`c:${(p as { url: string }).url}`));
    const socket = FakeSocket.last();
    socket.open();

    socket.send('not json');
    socket.send({ event: 5, payload: {} });
    socket.send('null');
    socket.send({ event: 'other', payload: {} });
    socket.send({ event: 'stream-error', payload: { url: 'u1', kind: 'noAudio' } });
    socket.send({ event: 'stream-error', payload: { url: 'u2', kind: 'noAudio' } });

    // Events that waited together come as one array, in order; its bad members are dropped alone.
    socket.send([
      { event: 'stream-error', payload: { url: 'u3', kind: 'noAudio' } },
      'junk',
      { event: 'other', payload: {} },
      { event: 'stream-error', payload: { url: 'u4', kind: 'noAudio' } },
    ]);

    expect(seen).toEqual(['a:u1', 'c:u1', 'a:u2', 'c:u2', 'a:u3', 'c:u3', 'a:u4', 'c:u4']);
    expect(error).toHaveBeenCalledTimes(4);
    error.mockRestore();
  });

  it('drops an event from the table when its last handler unsubscribes', async () => {
    const backend = createServiceBackend(createServiceEvents());
    const a = vi.fn();
    const b = vi.fn();
    const offA = await backend.onFilePlaybackReady(a);
    const offB = await backend.onFilePlaybackReady(b);
    const socket = FakeSocket.last();
    socket.open();
    const msg = { event: 'file-playback-ready', payload: { fileId: 'f1', playbackPath: '/p' } };

    offA();
    socket.send(msg);
    expect(a).not.toHaveBeenCalled();
    expect(b).toHaveBeenCalledWith({ fileId: 'f1', playbackPath: '/p' });

    offB();
    offB();
    socket.send(msg);
    expect(b).toHaveBeenCalledTimes(1);
  });

  it('keeps the table per facade and forgets only emptied names', () => {
    const events = createServiceEvents();
    const off1 = events.subscribeEvent('a', () => {});
    events.subscribeEvent('b', () => {});
    expect(events.eventNames().sort()).toEqual(['a', 'b']);
    off1();
    expect(events.eventNames()).toEqual(['b']);
  });
});
