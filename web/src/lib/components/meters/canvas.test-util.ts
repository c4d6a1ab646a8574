/** A canvas whose 2-D context records every call and assignment as text, e.g. "fillRect(0,0,1,1)". */
export function fakeCanvas() {
  const calls: string[] = [];
  const ctx = new Proxy(
    {},
    {
      get: (_t, name) =>
        typeof name === 'string' && name !== 'then'
          ? (...args: unknown[]) =>
              calls.push(`${name}(${args.map((a) => (typeof a === 'object' ? 'canvas' : a)).join(',')})`)
          : undefined,
      set: (_t, name, value) => {
        calls.push(`${String(name)}=${value}`);
        return true;
      },
    },
  );
  const canvas = { width: 0, height: 0, getContext: () => ctx } as unknown as HTMLCanvasElement;
  return { canvas, calls };
}

/** A factory of fake layers that keeps each one's calls. */
export function fakeLayers() {
  const made: ReturnType<typeof fakeCanvas>[] = [];
  return {
    made,
    make: () => {
      const layer = fakeCanvas();
      made.push(layer);
      return layer.canvas;
    },
  };
}
