// Runs in lexaro-e2e's page for playback_bench: plays the granted file @FILE@ through audio
// elements in the steps @STEPS@ and reports, for each, the times from play() to the pipeline's
// "playing" and to the first position change, with play()'s time on the epoch clock.
(() => {
  const reports = (window.__lexaroE2e = window.__lexaroE2e || []);
  const report = (event, data = {}) => reports.push({ event, ...data });
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const until = async (probe, what, ms = 90000) => {
    const end = performance.now() + ms;
    for (;;) {
      const v = probe();
      if (v) return v;
      if (performance.now() > end) throw new Error(`waited in vain for ${what}`);
      await sleep(5);
    }
  };
  const epoch = () => performance.timeOrigin + performance.now();

  // play() on `a` (already where it should start) until the position moves.
  async function measure(step, a) {
    const t0 = performance.now();
    let playing = null;
    a.addEventListener('playing', () => (playing ??= performance.now() - t0), { once: true });
    const from = a.currentTime;
    const at = epoch();
    // Without an output play() may never settle: 45 s at most, as for the position.
    await Promise.race([a.play(), sleep(45000)]);
    // A position that does not move within 45 s is reported as such (-1), not waited for.
    const moved = await until(() => a.currentTime > from + 0.01, 'the position to move', 45000).then(
      () => true,
      () => false,
    );
    report('measured', {
      step,
      playAt: at / 1000,
      toPlaying: Math.round(playing ?? -1),
      toFirstMove: moved ? Math.round(performance.now() - t0) : -1,
    });
    a.pause();
    await sleep(300);
  }

  async function loaded(url) {
    const a = new Audio(url);
    a.preload = 'auto';
    await until(() => a.readyState >= 4, 'the file to load');
    return a;
  }

  // Web Audio: the same sink, no media element and no media server.
  async function webAudio(step) {
    const ctx = new AudioContext();
    const buffer = ctx.createBuffer(1, ctx.sampleRate * 2, ctx.sampleRate);
    const d = buffer.getChannelData(0);
    for (let i = 0; i < d.length; i++) d[i] = 0.1 * Math.sin(i * 0.06);
    const src = ctx.createBufferSource();
    src.buffer = buffer;
    src.connect(ctx.destination);
    const t0 = performance.now();
    const at = epoch();
    src.start();
    // Without an output the context may never run: 45 s, then reported as not moved (-1).
    const running = await Promise.race([ctx.resume().then(() => true), sleep(45000).then(() => false)]);
    const playing = performance.now() - t0;
    const moved =
      running &&
      (await until(() => ctx.currentTime > 0.01, 'the audio clock to move', 45000).then(
        () => true,
        () => false,
      ));
    report('measured', {
      step,
      playAt: at / 1000,
      toPlaying: running ? Math.round(playing) : -1,
      toFirstMove: moved ? Math.round(performance.now() - t0) : -1,
    });
    void ctx.close();
  }

  (async () => {
    await until(() => window.__LEXARO_BRIDGE__ && document.querySelector('.files-empty, .file-row'), 'start-up');
    const url = window.__LEXARO_BRIDGE__.convertFileSrc('@FILE@');
    let first = null;
    const steps = {
      // The first Play of a file: the element is made and played at once.
      first: async () => {
        first = new Audio(url);
        first.preload = 'auto';
        await measure('first Play of a new element', first);
      },
      // The same element again, from the start.
      again: async () => {
        first.currentTime = 0;
        await sleep(300);
        await measure('second Play of the same element', first);
      },
      // A loaded element that has sat idle: only the pipeline's start is left.
      idle: async () => {
        const a = await loaded(url);
        await sleep(2000);
        await measure('Play of a loaded, idle element', a);
      },
      // What the window test does: seeks to 10 s, 5 s, the end, 0, the end, then Play from 0.
      seeks: async () => {
        const a = await loaded(url);
        for (const t of [10, 5, a.duration, 0, a.duration]) {
          a.currentTime = t;
          await sleep(400);
        }
        await sleep(1500);
        a.currentTime = 0;
        await sleep(300);
        await measure('Play from 0 after seeks to the end', a);
      },
      webaudio: async () => webAudio('Web Audio, not from the media server'),
    };
    for (const s of '@STEPS@'.split(',')) await steps[s]();
    report('done');
  })().catch((e) => report('failed', { why: String((e && e.message) || e) }));
})();
