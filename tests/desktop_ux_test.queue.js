// Runs in lexaro-e2e's page for the close-during-a-transcription test: reports where Import is,
// then the question that Ctrl+Q and the window manager's close bring while the imported files are
// transcribed, and the rows after each answer.
(() => {
  const { report, rect, sleep, text } = page;
  const until = (probe, what, ms = 120000) => page.until(probe, what, ms);
  const question = () =>
    document.querySelector('[data-testid="confirm-dialog"]');
  const rows = () =>
    [...document.querySelectorAll(".file-list .file-row .status-text")].map(
      (r) => r.textContent.trim(),
    );

  (async () => {
    report("ready", {
      viewport: [window.innerWidth, window.innerHeight],
      ratio: window.devicePixelRatio,
    });
    const importButton = await until(() => {
      const b = document.querySelector(".file-list .import-button");
      return b && !b.disabled && document.querySelector(".files-empty")
        ? b
        : null;
    }, "Import");
    report("import", { rect: rect(importButton) });

    await until(
      () =>
        rows().length === 4 && rows().some((r) => r.startsWith("Transcribing")),
      "the queue",
    );
    report("running", {
      rows: rows(),
      body: rect(document.querySelector(".editor-body")),
    });

    await until(question, "the Ctrl+Q question");
    report("asked", {
      text: text('[data-testid="confirm-dialog"] .confirm-message'),
      focused: document.activeElement?.textContent.trim() ?? null,
    });
    await until(() => !question(), "Return to answer");
    await sleep(500);
    report("stayed", { rows: rows() });

    const again = await until(question, "the close question");
    report("asked2", {
      text: text('[data-testid="confirm-dialog"] .confirm-message'),
      ok: rect(again.querySelector(".confirm-ok")),
    });
  })().catch((e) =>
    report("failed", { why: String(e && e.message ? e.message : e) }),
  );
})();
