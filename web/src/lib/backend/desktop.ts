import { commandOps, desktopOps, eventOps, type Backend } from './commands';
import { desktopBridge, type DesktopBridge } from './transport';
import type { Invoke, Unsubscribe } from './types';

function bridge(): DesktopBridge {
  const b = desktopBridge();
  if (!b) throw new Error('desktop bridge is not available');
  return b;
}

async function subscribe(event: string, handler: (payload: never) => void): Promise<Unsubscribe> {
  let active = true;
  const id = await bridge().listen(event, (payload) => {
    if (!active) return;
    try {
      handler(payload as never);
    } catch (e) {
      console.error(`handler for ${event} failed`, e);
    }
  });
  return () => {
    if (!active) return;
    active = false;
    bridge()
      .unlisten(event, id)
      .catch((e) => console.warn(`unlisten ${event} failed`, e));
  };
}

/** The facade inside the program's own window: commands and events through the script bridge. */
export function createDesktopBackend(): Backend {
  const invoke: Invoke = (cmd, args) => bridge().invoke(cmd, args);
  return {
    ...commandOps(invoke),
    ...desktopOps(invoke),
    ...eventOps(subscribe),
    convertFileSrc: (path) => bridge().convertFileSrc(path),
  };
}
