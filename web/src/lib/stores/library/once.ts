/** Runs each named subscription once; a failed one is tried again on the next call. */
export function createOnce() {
  const subscribed = new Set<string>();
  return async function once(name: string, subscribe: () => Promise<unknown>): Promise<void> {
    if (subscribed.has(name)) return;
    await subscribe();
    subscribed.add(name);
  };
}
