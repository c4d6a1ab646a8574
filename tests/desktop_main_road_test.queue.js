// Runs in lexaro-e2e's page: drops each round of files (window.__lexaroQueueRounds, set by the test
// before this script) on the window, waits until every row of the list has settled, and reports the
// rows with the bridge's thread figures.
(() => {
  const { report } = page;
  const until = (probe) => page.until(probe, 'the page', Infinity, 100);
  const bridge = window.__LEXARO_BRIDGE__;
  const rows = () =>
    [...document.querySelectorAll('.file-list .file-row')].map((r) => ({
      id: r.dataset.id,
      status: (r.querySelector('.status-text')?.textContent ?? '').trim(),
    }));

  (async () => {
    await until(() => {
      const b = document.querySelector('.file-list .import-button');
      return b && !b.disabled && document.querySelector('.files-empty');
    });
    report('ready');
    const rounds = window.__lexaroQueueRounds;
    let want = 0;
    for (let i = 0; i < rounds.length; i++) {
      want += rounds[i].length;
      await bridge.invoke('plugin:test|drop', { paths: rounds[i] });
      let looked = 0;
      const settled = await until(() => {
        const r = rows();
        // Where the queue stands every ten seconds, for a test that waits in vain.
        if (++looked % 100 === 0) report('waiting', { round: i, rows: r });
        return r.length === want && r.every((x) => x.status === 'Done' || x.status === 'Error') ? r : null;
      });
      const threads = await bridge.invoke('plugin:test|threads');
      report('round', { round: i, rows: settled, threads });
    }
  })().catch((e) => report('failed', { why: String(e) }));
})();
