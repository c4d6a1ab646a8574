// Runs in lexaro-e2e's page for the keyboard and update test: after each step it waits for what the
// test's real key presses and clicks must bring about, then reports it (and where to click next).
(() => {
  const { report, rect, sleep, text } = page;
  const until = (probe, what, ms = 60000) => page.until(probe, what, ms);
  const audio = () => document.querySelector('.transport-bar audio');
  const at = (seconds) => () => {
    const a = audio();
    return a && Math.abs(a.currentTime - seconds) < 0.05;
  };
  const toasts = () => [...document.querySelectorAll('.toaster .toast')].map((t) => t.textContent.trim());

  (async () => {
    report('ready', { viewport: [window.innerWidth, window.innerHeight], ratio: window.devicePixelRatio });
    await until(() => document.querySelector('.files-empty') && document.querySelector('.update.check'), 'start-up');
    report('start', { body: rect(document.querySelector('.editor-body')) });

    // Ctrl+O: the import, then the transcription that fails for want of a model, says why in its row.
    const reason = await until(() => text('.file-row .file-reason'), 'the reason in the row');
    const a = await until(() => {
      const el = audio();
      return el && el.duration > 20 ? el : null;
    }, 'the player to know the duration');
    report('imported', { reason, status: text('.file-row .status-text'), duration: a.duration });

    await until(at(10), 'Right twice: 10 s');
    report('right');
    await until(at(5), 'Left: 5 s');
    report('left');
    await until(at(a.duration), 'End');
    await sleep(1500);
    report('end', { position: a.currentTime, shown: text('.transport-time') });
    await until(at(0), 'Home');
    report('home', { waveform: rect(document.querySelector('.waveform')) });

    await until(() => document.activeElement?.classList.contains('waveform'), 'the clicked waveform to have the focus');
    const clickedAt = a.currentTime;
    report('focused', { position: clickedAt });
    await until(at(a.duration), 'End on the waveform');
    await sleep(1500);
    report('end2', { position: a.currentTime });

    // Space plays (from the start again); the time until the position first moves is the wait.
    let playedAt = null;
    a.addEventListener('play', () => (playedAt ??= performance.now()));
    const loadingSeen = until(() => document.querySelector('.play-button[data-loading]'), 'loading', 30000).then(
      () => true,
      () => false,
    );
    await until(() => playedAt !== null, 'Space to start playback');
    await until(() => a.currentTime > 0.05 && !a.paused, 'the position to move', 60000);
    const toFirstMove = performance.now() - playedAt;
    await until(() => !document.querySelector('.play-button[data-loading]'), 'the loading state to go');
    report('played', { toFirstMove: Math.round(toFirstMove), loadingSeen: await loadingSeen });

    await until(() => a.paused, 'Space to pause');
    await until(() => document.querySelector('[data-testid="manual-view"]'), 'F1 to open the manual');
    report('manual');
    await until(() => !document.querySelector('[data-testid="manual-view"]'), 'Escape to close the manual');
    report('check', { button: rect(document.querySelector('.update.check')) });

    const failed = await until(() => toasts().find((t) => t.startsWith('Could not check')), 'the failed-check toast');
    report('checkFailed', { toast: failed, all: toasts() });
    await until(() => document.querySelector('.update.check') && !toasts().includes(failed), 'the toast to go', 10000)
      .catch(() => {});
    report('checkAgain', { button: rect(document.querySelector('.update.check')) });

    const question = await until(() => document.querySelector('[data-testid="confirm-dialog"]'), 'the update question');
    report('question', {
      text: text('[data-testid="confirm-dialog"] .confirm-message'),
      focused: document.activeElement?.textContent.trim() ?? null,
      ok: question.querySelector('.confirm-ok').textContent.trim(),
    });
    await until(() => !document.querySelector('[data-testid="confirm-dialog"]'), 'Return to answer');
    await sleep(500);
    report('declined', { cell: text('[data-testid="update-cell"]'), toasts: toasts() });
  })().catch((e) => report('failed', { why: String(e && e.message ? e.message : e) }));
})();
