// Runs in lexaro-e2e's page: reports where the buttons are once they can be pressed, and what the
// transcript shows; the test presses them with real X clicks.
(() => {
  const { report, rect } = page;
  const until = (probe) => page.until(probe, 'the page', Infinity, 100);

  (async () => {
    report('ready', { viewport: [window.innerWidth, window.innerHeight], ratio: window.devicePixelRatio });
    const importButton = await until(() => {
      const b = document.querySelector('.file-list .import-button');
      return b && !b.disabled && document.querySelector('.files-empty') ? b : null;
    });
    report('import', { rect: rect(importButton) });

    const texts = await until(() => {
      const boxes = [...document.querySelectorAll('.transcript-editor [data-segment-box]')];
      const t = boxes.map((b) => b.textContent.trim());
      return t.length > 0 && t.every((s) => s === 'Hello world.') ? t : null;
    });
    const speakers = [...document.querySelectorAll('.transcript-editor .speaker-chip')].map((c) => c.textContent.trim());
    const rows = [...document.querySelectorAll('.file-row')].map((r) => r.dataset.id);
    report('transcript', { texts, speakers, rows });

    const exportButton = await until(() => {
      const b = document.querySelector('.transcript-editor .export-button');
      return b && !b.disabled ? b : null;
    });
    report('export', { rect: rect(exportButton) });
    const toast = await until(() => document.querySelector('.toaster .toast'));
    report('toast', { kind: toast.dataset.kind, text: toast.textContent.trim() });
  })().catch((e) => report('failed', { why: String(e) }));
})();
