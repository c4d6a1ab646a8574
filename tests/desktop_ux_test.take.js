// Runs in lexaro-e2e's page for the recording-state test: reports what the transport bar, the editor
// and the meters show while a take runs and while it is paused, and the question a close request
// brings; the test presses the buttons with real X clicks and closes the window as a window manager does.
(() => {
  const { report, rect, sleep, text } = page;
  const until = (probe, what, ms = 60000) => page.until(probe, what, ms);
  const states = () => ({
    transport: text('[data-testid="take-status"]'),
    editor: text('[data-testid="editor-take"]'),
    meters: text('.meter-elapsed-row'),
    meterElapsed: text('.meter-elapsed'),
  });
  const question = () => document.querySelector('[data-testid="confirm-dialog"]');

  (async () => {
    report('ready', { viewport: [window.innerWidth, window.innerHeight], ratio: window.devicePixelRatio });
    const record = await until(() => {
      const b = document.querySelector('.record-button');
      return b && !b.disabled && document.querySelector('.file-row.selected') ? b : null;
    }, 'Record and the selected entry');
    report('record', { rect: rect(record), selected: text('.editor-file-name') });

    await until(() => document.querySelector('[data-testid="take-status"]'), 'the take');
    await until(() => text('.meter-elapsed') >= '00:00:02', 'two seconds of the take');
    report('take', { ...states(), pause: rect(document.querySelector('.pause-button')) });

    await until(() => document.querySelector('[data-testid="take-status"][data-paused]'), 'Pause');
    await sleep(300);
    const before = states();
    await sleep(2500);
    report('paused', { before, after: states() });

    const asked = await until(question, 'the close question');
    report('asked', {
      text: text('[data-testid="confirm-dialog"] .confirm-message'),
      focused: document.activeElement?.textContent.trim() ?? null,
    });
    await until(() => !question(), 'Return to answer');
    await sleep(1000);
    report('stayed', { ...states(), recording: !!document.querySelector('[data-testid="take-status"]') });

    const again = await until(question, 'the second close question');
    report('asked2', { ok: rect(again.querySelector('.confirm-ok')) });
    void asked;
  })().catch((e) => report('failed', { why: String(e && e.message ? e.message : e) }));
})();
