import { commandOps, eventOps } from './commands';
import type { Backend, Unsubscribe } from './types';

const FIRST_DELAY_MS = 500;
const MAX_DELAY_MS = 5000;

type Handler = (payload: unknown) => void;

export interface ServiceEvents {
  subscribeEvent(name: string, handler: Handler): Unsubscribe;
  connectEvents(): void;
  /** Names that have at least one handler. */
  eventNames(): string[];
  reconnectDelay(): number;
}

/** POST one command to the service and unwrap its `{ok, value | error}` answer. */
export async function serviceInvoke(cmd: string, args: Record<string, unknown> = {}): Promise<unknown> {
  const res = await fetch('/api/invoke', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ cmd, args }),
  });
  if (res.status < 200 || res.status > 299) throw new Error(`${cmd}: HTTP ${res.status}`);
  const body = (await res.json()) as { ok?: unknown; value?: unknown; error?: unknown };
  if (body.ok !== true) {
    throw new Error(typeof body.error === 'string' ? body.error : `${cmd} failed`);
  }
  return body.value;
}

/** The event table with its one WebSocket, reconnecting with back-off for the page's life. */
export function createServiceEvents(): ServiceEvents {
  const table = new Map<string, Set<Handler>>();
  let socket: WebSocket | null = null;
  let delay = FIRST_DELAY_MS;

  function dispatch(data: unknown) {
    let msg: unknown;
    try {
      msg = JSON.parse(String(data));
    } catch {
      return;
    }
    if (!msg || typeof msg !== 'object') return;
    const { event, payload } = msg as { event?: unknown; payload?: unknown };
    if (typeof event !== 'string') return;
    const handlers = table.get(event);
    if (!handlers) return;
    for (const handler of [...handlers]) {
      try {
        handler(payload);
      } catch (e) {
        console.error(`handler for ${event} failed`, e);
      }
    }
  }

  function connectEvents() {
    if (socket) return;
    const scheme = location.protocol === 'https:' ? 'wss' : 'ws';
    const ws = new WebSocket(`${scheme}://${location.host}/api/events`);
    socket = ws;
    ws.onopen = () => {
      delay = FIRST_DELAY_MS;
    };
    ws.onmessage = (ev: MessageEvent) => {
      if (socket === ws) dispatch(ev.data);
    };
    ws.onerror = () => {
      ws.close();
    };
    ws.onclose = () => {
      if (socket !== ws) return;
      socket = null;
      const wait = delay;
      delay = Math.min(delay * 2, MAX_DELAY_MS);
      setTimeout(connectEvents, wait);
    };
  }

  function subscribeEvent(name: string, handler: Handler): Unsubscribe {
    connectEvents();
    let set = table.get(name);
    if (!set) {
      set = new Set();
      table.set(name, set);
    }
    // Wrapped so that the same function subscribed twice gets two entries.
    const entry: Handler = (p) => handler(p);
    set.add(entry);
    return () => {
      const current = table.get(name);
      if (!current) return;
      current.delete(entry);
      if (current.size === 0) table.delete(name);
    };
  }

  return {
    subscribeEvent,
    connectEvents,
    eventNames: () => [...table.keys()],
    reconnectDelay: () => delay,
  };
}

/** The facade of a browser served by the separate server program. */
export function createServiceBackend(events: ServiceEvents = createServiceEvents()): Backend {
  const ops = commandOps(serviceInvoke);
  const backend: Backend = {
    ...ops,
    ...eventOps((name, handler) => Promise.resolve(events.subscribeEvent(name, handler as Handler))),
    openUrl: async (url) => {
      window.open(url, '_blank', 'noopener,noreferrer');
    },
    sendFeedback: (payload) => serviceInvoke('send_feedback', { payload }) as Promise<void>,
    convertFileSrc: (path) => `/api/asset?path=${encodeURIComponent(path)}`,
  };
  delete backend.showMainWindow;
  delete backend.checkForUpdate;
  delete backend.downloadAndInstall;
  return backend;
}
