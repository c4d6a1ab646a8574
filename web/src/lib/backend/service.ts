import { translate } from '../i18n';
import { authState, refreshAuth, sessionEnded } from './auth.svelte';
import { commandOps, eventOps, type Backend } from './commands';
import type { Unsubscribe } from './types';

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

/** What the page hears of its event socket: opened (again) and closed. */
export interface ConnectionWatch {
  opened(again: boolean): void;
  closed(): void;
}

const reopenHandlers = new Set<() => void>();
const retryNow = new Set<() => void>();

/** Opens closed event sockets now, without waiting for their back-off (after a login). */
export function reconnectServiceEvents(): void {
  for (const retry of retryNow) retry();
}

/** Runs `handler` each time the event socket opens again after a close; answers the unsubscribe. */
export function onServiceReconnect(handler: () => void): Unsubscribe {
  reopenHandlers.add(handler);
  return () => reopenHandlers.delete(handler);
}

// The socket tells first that the server went: the page says so until it opens again.
const pageWatch: ConnectionWatch = {
  opened(again) {
    authState.eventsOpen = true;
    authState.reachable = true;
    if (!again) return;
    for (const handler of [...reopenHandlers]) {
      try {
        handler();
      } catch (e) {
        console.error('reconnect handler failed', e);
      }
    }
  },
  closed() {
    authState.eventsOpen = false;
    // A server that still answers closed it for an ended session: that shows the login view.
    void refreshAuth();
  },
};

/**
 * POST one command to the service and unwrap its `{ok, value | error}` answer. A refused session
 * brings back the login view; a server that cannot be reached is said so in the page's language.
 * `keepalive` lets the request outlive the page (a reload or a closed tab).
 */
export async function serviceInvoke(
  cmd: string,
  args: Record<string, unknown> = {},
  { keepalive = false }: { keepalive?: boolean } = {},
): Promise<unknown> {
  let res: Response;
  try {
    res = await fetch('/api/invoke', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ cmd, args }),
      keepalive,
    });
  } catch (e) {
    console.warn(`${cmd} could not reach the server`, e);
    authState.reachable = false;
    throw new Error(translate('main.serverUnreachable'), { cause: e });
  }
  // The server answered: a sign left by an earlier failed request goes.
  authState.reachable = true;
  if (res.status === 401) {
    sessionEnded();
    throw new Error(translate('login.sessionEnded'));
  }
  if (res.status < 200 || res.status > 299) throw new Error(`${cmd}: HTTP ${res.status}`);
  const body = (await res.json()) as { ok?: unknown; value?: unknown; error?: unknown };
  if (body.ok !== true) {
    throw new Error(typeof body.error === 'string' ? body.error : `${cmd} failed`);
  }
  return body.value;
}

/** The event table with its one WebSocket, reconnecting with back-off for the page's life. */
export function createServiceEvents(watch: ConnectionWatch = pageWatch): ServiceEvents {
  const table = new Map<string, Set<Handler>>();
  let socket: WebSocket | null = null;
  let delay = FIRST_DELAY_MS;
  let closedBefore = false;
  let retry: ReturnType<typeof setTimeout> | null = null;

  // A message is one event, {event, payload}, or several that waited together: an array of them.
  function dispatch(data: unknown) {
    let msg: unknown;
    try {
      msg = JSON.parse(String(data));
    } catch {
      return;
    }
    if (Array.isArray(msg)) {
      for (const one of msg) dispatchOne(one);
    } else {
      dispatchOne(msg);
    }
  }

  function dispatchOne(msg: unknown) {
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
    if (retry !== null) {
      clearTimeout(retry);
      retry = null;
    }
    const scheme = location.protocol === 'https:' ? 'wss' : 'ws';
    const ws = new WebSocket(`${scheme}://${location.host}/api/events`);
    socket = ws;
    ws.onopen = () => {
      delay = FIRST_DELAY_MS;
      watch.opened(closedBefore);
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
      closedBefore = true;
      watch.closed();
      const wait = delay;
      delay = Math.min(delay * 2, MAX_DELAY_MS);
      retry = setTimeout(() => {
        retry = null;
        connectEvents();
      }, wait);
    };
  }

  // After a login the socket is tried at once instead of after its back-off.
  retryNow.add(() => {
    if (table.size === 0 || socket) return;
    delay = FIRST_DELAY_MS;
    connectEvents();
  });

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
  return {
    ...commandOps(serviceInvoke),
    ...eventOps((name, handler) => Promise.resolve(events.subscribeEvent(name, handler as Handler))),
    openUrl: async (url) => {
      window.open(url, '_blank', 'noopener,noreferrer');
    },
    convertFileSrc: (path) => `/api/asset?path=${encodeURIComponent(path)}`,
  };
}
