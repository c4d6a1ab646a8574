// Runs in lexaro-e2e's page for the load-failure test: reports the toasts the start showed and the
// files listed once both toasts are there.
(() => {
  const { report, until } = page;
  const toasts = () => [...document.querySelectorAll('.toaster .toast-msg')].map((t) => t.textContent.trim());
  (async () => {
    try {
      await until(() => toasts().length >= 2 && document.querySelector('.file-row'), 'the toasts and the list', 60000);
      report('told', { toasts: toasts(), rows: document.querySelectorAll('.file-row').length });
    } catch (e) {
      report('told', { error: String(e), toasts: toasts() });
    }
  })();
})();
