// Runs in lexaro-e2e's page for the segment edit test: opens the entry, then after each real key
// press of the test reports the first segment's text on screen once it has settled, with the input
// events that brought it; a second start reports the text it found and the one key typed then.
(() => {
  const { report, rect, sleep, until } = page;
  const box = () => document.querySelector('.transcript-editor [data-segment-box]');
  const shown = () => box()?.textContent.trim() ?? null;
  const inputs = [];
  document.addEventListener('input', (e) => inputs.push(e.inputType ?? 'input'), true);

  // The text once it has changed from `from` and stayed for a moment (typing comes key by key).
  async function settled(from, what) {
    await until(() => shown() !== from, what, 60000);
    for (let last = shown(); ; last = shown()) {
      await sleep(300);
      if (shown() === last) return last;
    }
  }

  (async () => {
    report('ready', { ratio: window.devicePixelRatio });
    const row = await until(() => document.querySelector('.file-row[data-id="edits1"]'), 'the entry', 60000);
    row.click();
    await until(() => box(), 'the segments', 60000);
    // A second start finds the text the first one left.
    if (shown() !== 'Alpha beta gamma.') {
      const text = shown();
      report('reopened', { text, rect: rect(box()) });
      // At once, so that the test's close comes while the edit waits for its pause.
      await until(() => shown() !== text, 'the key after the start', 60000);
      report('retyped', { text: shown(), inputs: inputs.splice(0) });
      return;
    }
    report('box', { rect: rect(box()), text: shown() });
    for (const step of ['typed', 'undone', 'redone', 'pasted', 'undone again']) {
      const text = await settled(shown(), step);
      report(step, { text, inputs: inputs.splice(0), undo: document.queryCommandEnabled('undo') });
    }
  })().catch((e) => report('failed', { why: String(e && e.message ? e.message : e) }));
})();
