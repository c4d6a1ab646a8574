// Runs in lexaro-e2e's page for the typing rounds (tests/typing_rounds.h), after a line that sets
// `typingRounds`: reports where Import is, the open transcript's boxes once the queue runs, and,
// after the rounds' last click elsewhere, the boxes' texts with every input event (its box, its
// text, the box's length after it, its time since the epoch in ms, and whether a row was transcribing then).
(() => {
  const { report, rect, sleep } = page;
  const until = (probe, what, ms = 180000) => page.until(probe, what, ms);
  const boxes = () => [...document.querySelectorAll('.transcript-editor [data-segment-box]')];
  const rows = () => [...document.querySelectorAll('.file-list .file-row .status-text')].map((r) => r.textContent.trim());
  const transcribing = () => rows().some((r) => r.startsWith('Transcribing'));
  const inputs = [];
  document.addEventListener(
    'input',
    (e) => {
      const box = e.target instanceof Element ? e.target.closest('[data-segment-box]') : null;
      inputs.push({
        box: box ? Number(box.dataset.index) : -1,
        data: e.data ?? null,
        length: box ? box.textContent.length : -1,
        at: performance.timeOrigin + performance.now(),
        running: transcribing(),
      });
    },
    true,
  );

  (async () => {
    report('ready', { ratio: window.devicePixelRatio });
    const importButton = await until(() => {
      const b = document.querySelector('.file-list .import-button');
      return b && !b.disabled && rows().length === 1 ? b : null;
    }, 'Import');
    report('import', { rect: rect(importButton) });

    await until(() => rows().length === 5 && transcribing(), 'the queue');
    const open = document.querySelector('.file-row[data-id="typed"] .file-open');
    report('running', { open: rect(open), rows: rows() });

    await until(() => boxes().length > 0 && document.querySelector('.editor-header h2'), 'the transcript');
    await sleep(500);
    const elsewhere = document.querySelector('.editor-header h2');
    let clicks = 0;
    const lastClick = new Promise((resolve) =>
      elsewhere.addEventListener('mousedown', () => ++clicks === typingRounds && resolve()),
    );
    report('editor', {
      boxes: boxes().map(rect),
      texts: boxes().map((b) => b.textContent),
      elsewhere: rect(elsewhere),
    });

    await lastClick;
    await sleep(500);
    report('typed', {
      texts: boxes().map((b) => b.textContent),
      inputs,
      running: transcribing(),
      rows: rows(),
      focused: document.activeElement?.tagName ?? null,
    });
  })().catch((e) => report('failed', { why: String(e && e.message ? e.message : e) }));
})();
