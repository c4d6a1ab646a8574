// Runs in lexaro-e2e's page for one take: reports where Record is once it can be pressed, what the
// meters and the live view show while the take runs and where Stop is, then the finished entry.
// The test presses the buttons with real X clicks.
(() => {
  const { report, rect } = page;
  const until = (probe) => page.until(probe, 'the page', Infinity, 100);
  // Trace pixels of the goniometer away from its centre: silence leaves only a dot in the middle.
  const tracePixels = (canvas) => {
    const { width, height } = canvas;
    if (width === 0 || height === 0) return 0;
    const data = canvas.getContext('2d').getImageData(0, 0, width, height).data;
    const margin = Math.max(4, width / 30);
    let n = 0;
    for (let i = 0; i < data.length; i += 4) {
      const x = (i / 4) % width;
      const y = Math.floor(i / 4 / width);
      const green = data[i + 1] > 120 && data[i + 1] > data[i] + 60 && data[i + 1] > data[i + 2] + 40;
      if (green && (Math.abs(x - width / 2) > margin || Math.abs(y - height / 2) > margin)) n += 1;
    }
    return n;
  };
  const transcript = () => [...document.querySelectorAll('.transcript-editor [data-segment-box]')];

  (async () => {
    report('ready', { viewport: [window.innerWidth, window.innerHeight], ratio: window.devicePixelRatio });
    const record = await until(() => {
      const b = document.querySelector('.record-button');
      return b && !b.disabled && document.querySelector('.files-empty') ? b : null;
    });
    report('record', { rect: rect(record) });

    await until(() => document.querySelector('[data-testid="sidebar"][data-recording] .live-meters'));
    const trace = await until(() => {
      const c = document.querySelector('.live-meters canvas.goniometer');
      return c ? tracePixels(c) : 0;
    });
    const live = await until(() => {
      const t = [...document.querySelectorAll('.live-view .live-text')].map((e) => e.textContent.trim());
      return t.length > 0 && t.every((s) => s !== '') ? t : null;
    });
    const stop = await until(() => {
      const b = document.querySelector('.record-button.recording');
      return b && !b.disabled ? b : null;
    });
    report('take', {
      rect: rect(stop),
      trace,
      live,
      fileList: document.querySelector('.file-list') !== null,
      stopLabel: stop.getAttribute('aria-label'),
    });

    const texts = await until(() => {
      if (document.querySelector('[data-testid="sidebar"][data-recording]')) return null;
      const t = transcript().map((b) => b.textContent.trim());
      return document.querySelector('.file-row') && t.length > 0 && t.every((s) => s !== '') ? t : null;
    });
    const rows = [...document.querySelectorAll('.file-row')].map((r) => r.dataset.id);
    const selected = document.querySelector('.file-row.selected');
    const audio = await until(() => {
      const a = document.querySelector('.transport-bar audio');
      return a && a.src && (a.readyState >= 1 || a.error) ? a : null;
    });
    report('entry', {
      texts,
      rows,
      selected: selected ? selected.dataset.id : null,
      duration: audio.duration,
      audioError: audio.error ? audio.error.code : null,
      errors: [...document.querySelectorAll('.toaster .toast[data-kind="error"]')].map((t) => t.textContent.trim()),
    });
  })().catch((e) => report('failed', { why: String(e) }));
})();
