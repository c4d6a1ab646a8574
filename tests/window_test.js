// Put before each page driver of the window tests (tests/window_test.h): what every driver uses to
// report to the test and to wait for the page.
const page = (() => {
  const reports = (window.__lexaroE2e = window.__lexaroE2e || []);
  // Drained by lexaro-e2e into the test's report file.
  const report = (event, data = {}) => reports.push({ event, ms: Math.round(performance.now()), ...data });
  // Where an element is, in CSS pixels: the test clicks at its centre.
  const rect = (el) => {
    const r = el.getBoundingClientRect();
    return { x: r.left, y: r.top, width: r.width, height: r.height };
  };
  // The probe's first truthy value, looked for every `every` ms; gives up after `ms` with "waited in
  // vain for {what}".
  const until = (probe, what = 'the page', ms = Infinity, every = 50) =>
    new Promise((resolve, reject) => {
      const end = performance.now() + ms;
      const look = () => {
        const value = probe();
        if (value) resolve(value);
        else if (performance.now() > end) reject(new Error(`waited in vain for ${what}`));
        else setTimeout(look, every);
      };
      look();
    });
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const text = (sel) => document.querySelector(sel)?.textContent.replace(/\s+/g, ' ').trim() ?? null;
  return { report, rect, until, sleep, text };
})();
