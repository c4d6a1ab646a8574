// Several pages on one lexaro-server library, in real Chromium with the real front end: what one
// page does shows in another within 2 s, the transcription queue lives on the server (a reload or a
// server restart loses nothing and never runs two jobs at once), a reload mid-job shows every
// segment found so far, and a failed request stops counting once one succeeds.
//   node tests/e2e/shared_browser.mjs --server BIN --fixtures DIR --model FILE --out DIR
import { spawn, spawnSync } from "node:child_process";
import { copyFileSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium } from "playwright-core";
import { check, chromiumArgs, invoke, parseArgs, short, until } from "./lib.mjs";

const opts = parseArgs("shared_browser", ["server", "fixtures", "model", "out"]);
const work = mkdtempSync(join(tmpdir(), "lexaro-shared-"));
const config = join(work, "config");
const projects = join(config, "Projects");
const media = join(work, "media");
// Generous: only a broken build waits this long; every wait ends on a condition.
const patience = 240_000;
// What another page shows of a change within this time.
const SEEN_WITHIN = 2_000;
let server = null;
let port = 0;
let browser;

function step(text) {
  console.log(`shared_browser: ${text}`);
}

function startServer() {
  return new Promise((resolvePromise, reject) => {
    const p = spawn(opts.server, ["--listen", `127.0.0.1:${port}`], {
      env: { ...process.env, LEXARO_CONFIG_DIR: config, LEXARO_PROJECTS_DIR: projects, HOME: work },
      stdio: ["ignore", "pipe", "pipe"],
    });
    server = p;
    let out = "";
    let err = "";
    p.stdout.on("data", (d) => {
      out += d;
      const m = out.match(/http:\/\/127\.0\.0\.1:(\d+)/);
      if (m) {
        port = Number(m[1]);
        resolvePromise(`http://127.0.0.1:${port}/`);
      }
    });
    p.stderr.on("data", (d) => (err = (err + d).slice(-8192)));
    p.on("exit", (code, signal) => reject(new Error(`lexaro-server exited with ${code ?? signal}: ${err}`)));
  });
}

async function stopServer() {
  const p = server;
  server = null;
  if (!p || p.exitCode !== null || p.signalCode !== null) return null;
  p.removeAllListeners("exit");
  const ended = new Promise((r) => p.once("exit", (c, s) => r([c, s])));
  p.kill("SIGTERM");
  const [status, signal] = await ended;
  return status === 0 ? null : `lexaro-server ended with ${status ?? signal}`;
}

function run(cmd, args) {
  return spawnSync(cmd, args, { encoding: "utf8", timeout: 120_000 });
}

function projectFile(id) {
  try {
    return JSON.parse(readFileSync(join(projects, `${id}.json`), "utf8"));
  } catch {
    return null;
  }
}

const row = (page, id) => page.locator(`.file-row[data-id="${id}"]`);
const statusOf = (page, id) => row(page, id).locator(".status-text").textContent();
const rowIds = (page) => page.locator(".file-row").evaluateAll((rows) => rows.map((r) => r.dataset.id));
const boxes = (page) => page.locator(".transcript-editor [data-segment-box]");
const runningSegments = (page) => page.locator(".transcript-editor .segment-readonly");

async function newPage(problems, url, viewport = { width: 1280, height: 800 }, extraHTTPHeaders = {}) {
  const context = await browser.newContext({ viewport, extraHTTPHeaders });
  context.setDefaultTimeout(patience);
  const page = await context.newPage();
  // A page that tries to reconnect while the server restarts is refused until it is back.
  const allowed = /Failed to load resource|WebSocket connection to .* failed: .*ERR_CONNECTION_REFUSED/;
  page.on("console", (m) => m.type() === "error" && !allowed.test(m.text()) && problems.push(m.text()));
  page.on("pageerror", (e) => problems.push(e.message));
  await page.goto(url);
  if (!extraHTTPHeaders["X-Forwarded-For"]) await page.locator(".file-list").waitFor();
  return page;
}

// Types `text` over the first segment of the open entry.
async function typeFirstSegment(page, text) {
  await boxes(page).first().click();
  await page.keyboard.press("Control+A");
  await page.keyboard.type(text);
}

// Chooses files through the Import button, as a user does.
async function choose(page, files) {
  const [chooser] = await Promise.all([page.waitForEvent("filechooser"), page.locator(".file-list .import-button").click()]);
  await chooser.setFiles(files);
}

// Waits until page B shows what `probe` looks for, and says how long it took.
async function seenWithin(what, probe) {
  const start = Date.now();
  await until(what, probe, { timeout: SEEN_WITHIN });
  return Date.now() - start;
}

// Polls the jobs from the server side and keeps the most that ever ran at once.
function watchJobs(page) {
  const watch = { most: 0, stop: false, seen: [] };
  watch.done = (async () => {
    while (!watch.stop) {
      try {
        const jobs = await invoke(page, "list_jobs", {});
        const running = (jobs.body.value ?? []).filter((j) => j.queued !== true).map((j) => j.fileId);
        watch.most = Math.max(watch.most, running.length);
        if (running.length > 0 && watch.seen.at(-1) !== running.join()) watch.seen.push(running.join());
      } catch {
        // A reload or a restart between two polls.
      }
      await new Promise((r) => setTimeout(r, 100));
    }
  })();
  return watch;
}

async function main() {
  mkdirSync(join(config, "models"), { recursive: true });
  copyFileSync(opts.model, join(config, "models", "ggml-test-small.bin"));
  mkdirSync(media);
  const speech = join(media, "speech.mp3");
  copyFileSync(join(opts.fixtures, "speech.mp3"), speech);
  const imported = join(media, "imported.wav");
  copyFileSync(join(opts.fixtures, "speech-16k.wav"), imported);
  // Long enough to be caught running, with a segment per repeat.
  const longs = [];
  for (const n of [1, 2, 3, 4, 5, 6]) {
    const long = join(media, `long${n}.wav`);
    const sox = run("sox", [join(opts.fixtures, "speech.wav"), "-r", "16000", long, "repeat", String(8 + n)]);
    check(sox.status === 0, `sox failed: ${sox.stderr}`);
    longs.push(long);
  }

  const url = await startServer();
  browser = await chromium.launch({ executablePath: "/usr/bin/chromium", headless: true, args: chromiumArgs });
  const problems = [];
  const a = await newPage(problems, url);
  const b = await newPage(problems, url);

  step("what page A does, page B shows within 2 s");
  const timings = {};
  // Each row: the action in page A, then what page B must show.
  const rows = [
    {
      name: "upload",
      act: async () => {
        await choose(a, [speech]);
        return until("the upload's entry in page A", async () => (await rowIds(a))[0]);
      },
      shows: (id) => async () => (await row(b, id).count()) === 1,
    },
    {
      name: "import",
      act: async () => {
        const answer = await invoke(a, "import_files", { paths: [imported] });
        return answer.body.value.find((e) => e.path === imported).id;
      },
      shows: (id) => async () => (await row(b, id).count()) === 1 && (await statusOf(b, id)) === "Queued",
    },
    {
      name: "transcribed",
      act: async () => {
        const [first] = await rowIds(a);
        await until("the upload to be done in page A", async () => (await statusOf(a, first)) === "Done");
        return first;
      },
      shows: (id) => async () => (await statusOf(b, id)) === "Done",
    },
    {
      name: "rename",
      act: async () => {
        const [first] = await rowIds(a);
        await row(a, first).locator(".row-rename").click();
        await a.locator("input.rename-field").fill("renamed talk");
        await a.keyboard.press("Enter");
        await until("the new name in page A", async () => (await row(a, first).locator(".file-name").textContent()).includes("renamed talk.mp3"));
        return first;
      },
      shows: (id) => async () => (await row(b, id).locator(".file-name").textContent()).includes("renamed talk.mp3"),
    },
    {
      name: "edit",
      act: async () => {
        const [first] = await rowIds(a);
        await row(a, first).locator(".file-open").click();
        await row(b, first).locator(".file-open").click();
        await boxes(a).first().click();
        await a.keyboard.press("Control+A");
        await a.keyboard.type("Edited in page A.");
        await until("the edit on disk", () => projectFile(first)?.segments[0].text === "Edited in page A.", { timeout: 15_000 });
        return first;
      },
      shows: () => async () => ((await boxes(b).first().textContent()) ?? "").trim() === "Edited in page A.",
    },
    {
      name: "delete",
      act: async () => {
        const [, second] = await rowIds(a);
        await row(a, second).locator(".row-delete").click();
        await a.locator('[data-testid="confirm-dialog"] .confirm-ok').click();
        await until("the row to leave page A", async () => (await row(a, second).count()) === 0);
        return second;
      },
      shows: (id) => async () => (await row(b, id).count()) === 0,
    },
  ];
  for (const r of rows) {
    const id = await r.act();
    timings[r.name] = await seenWithin(`page B to show the ${r.name} of ${id}`, r.shows(id));
  }
  console.log(`shared_browser: page B saw each change after (ms) ${short(timings)}`);
  await b.screenshot({ path: join(opts.out, "shared-page-b.png") });

  // --skip-queue leaves the two queue rows out, for a quicker run while working on the rest.
  step("the queue outlives a reload: three files, all done without a click, one job at a time");
  if (!opts["skip-queue"]) {
    const watch = watchJobs(b);
    await choose(a, longs.slice(0, 3));
    const names = ["long1.wav", "long2.wav", "long3.wav"];
    const idsOf = async (page) =>
      page.locator(".file-row").evaluateAll((rows, names) => rows.filter((r) => names.some((n) => r.textContent.includes(n))).map((r) => r.dataset.id), names);
    const ids = await until("the three uploads", async () => {
      const found = await idsOf(a);
      return found.length === 3 ? found : null;
    });
    await until("the first to run", async () => /^Transcribing/.test(await statusOf(a, ids[0])));
    await a.reload();
    await a.locator(".file-list").waitFor();
    for (const id of ids)
      await until(`${id} to be done after the reload`, async () => (await statusOf(a, id)) === "Done", { timeout: patience });
    watch.stop = true;
    await watch.done;
    check(watch.most === 1, `jobs ran at once: ${watch.most} (${short(watch.seen)})`);
    check(short(watch.seen) === short(ids), `the jobs ran in the order ${short(watch.seen)}, not ${short(ids)}`);
  }

  step("the queue outlives a server restart");
  if (!opts["skip-queue"]) {
    await choose(a, longs.slice(3));
    const names = ["long4.wav", "long5.wav", "long6.wav"];
    const ids = await until("the three uploads", async () => {
      const found = await a.locator(".file-row").evaluateAll((rows, names) => rows.filter((r) => names.some((n) => r.textContent.includes(n))).map((r) => r.dataset.id), names);
      return found.length === 3 ? found : null;
    });
    await until("the first to run", async () => /^Transcribing/.test(await statusOf(a, ids[0])));
    // The page hands each upload to the queue after the one before: all three are in it first.
    await until("the three in the server's queue", async () => {
      const jobs = (await invoke(a, "list_jobs", {})).body.value;
      return ids.every((id) => jobs.some((j) => j.fileId === id) || projectFile(id)?.status === "done");
    });
    const stopped = await stopServer();
    check(stopped === null, stopped ?? "");
    await startServer();
    const watch = watchJobs(b);
    for (const id of ids)
      await until(`${id} to be done after the restart`, async () => (await statusOf(a, id)) === "Done", { timeout: patience });
    watch.stop = true;
    await watch.done;
    check(watch.most <= 1, `jobs ran at once after the restart: ${watch.most} (${short(watch.seen)})`);
    for (const id of ids) check(projectFile(id)?.status === "done", `${id} is ${projectFile(id)?.status} on disk`);
    check(readFileSync(join(config, "transcribe-queue.json"), "utf8").includes('"items": []'), "the queue file still holds entries");
  }

  step("a reload mid-job shows every segment found so far");
  {
    // Five recogniser windows: segments come window by window while the job runs on.
    const longest = join(media, "longest.wav");
    const sox = run("sox", [join(opts.fixtures, "speech.wav"), "-r", "16000", longest, "repeat", "40"]);
    check(sox.status === 0, `sox failed: ${sox.stderr}`);
    await choose(a, [longest]);
    const id = await until("the upload of longest.wav", async () =>
      (await a.locator(".file-row").evaluateAll((rows) => rows.filter((r) => r.textContent.includes("longest.wav")).map((r) => r.dataset.id)))[0],
    );
    await row(a, id).locator(".file-open").click();
    let last = null;
    await until("segments of the running job", async () => {
      const jobs = await invoke(a, "list_jobs", {});
      last = jobs.body.value;
      return (jobs.body.value.find((j) => j.fileId === id)?.segments.length ?? 0) >= 1;
    }, { timeout: patience, explain: async () => short({ jobs: last, status: await statusOf(a, id) }) });
    await a.reload();
    await a.locator(".file-list").waitFor();
    await row(a, id).locator(".file-open").click();
    const jobs = await invoke(a, "list_jobs", {});
    const found = jobs.body.value.find((j) => j.fileId === id);
    check(found !== undefined, `the job of ${id} ended before the reload was shown: make the file longer`);
    const want = found.segments.length;
    const shown = await until(`the editor to show the ${want} segments found before the reload`, async () => {
      const n = await runningSegments(a).count();
      return n >= want ? n : (await statusOf(a, id)) === "Done" ? -1 : 0;
    }, { timeout: 5_000 });
    check(shown >= want, `the job ended before the page showed its ${want} segments`);
    await a.screenshot({ path: join(opts.out, "shared-reload-segments.png") });
    console.log(`shared_browser: ${shown} segments shown after the reload, ${want} found before it`);
    await until(`${id} to be done`, async () => (await statusOf(a, id)) === "Done", { timeout: patience });
  }

  step("two pages edit one segment: the later one is asked, nothing is lost without a word");
  {
    const done = await a.locator(".file-row").evaluateAll((rows) =>
      rows.filter((r) => r.querySelector(".status-text")?.textContent === "Done").map((r) => r.dataset.id),
    );
    const id = done.at(-1);
    // Each row: page B's choice, the text then on disk, and the page that must show it.
    const cases = [
      { choice: ".confirm-cancel", label: "Keep theirs", mine: "First from page B.", theirs: "First from page A.", kept: "First from page A." },
      { choice: ".confirm-ok", label: "Overwrite with mine", mine: "Then from page B.", theirs: "Then from page A.", kept: "Then from page B." },
    ];
    for (const c of cases) {
      await row(a, id).locator(".file-open").click();
      await row(b, id).locator(".file-open").click();
      await until("both editors", async () => (await boxes(a).count()) > 0 && (await boxes(b).count()) > 0);
      // Page B's save waits in the network until page A's edit has landed.
      let release;
      const released = new Promise((r) => (release = r));
      await b.route("**/api/invoke", async (route) => {
        if (route.request().postDataJSON()?.cmd === "update_segment_text") await released;
        // A request still held when the route goes is sent by Playwright itself.
        await route.continue().catch(() => {});
      });
      await typeFirstSegment(b, c.mine);
      await typeFirstSegment(a, c.theirs);
      await until("page A's edit on disk", () => projectFile(id)?.segments[0].text === c.theirs, { timeout: 15_000 });
      const question = b.locator('[data-testid="confirm-dialog"]');
      await question.waitFor({ timeout: SEEN_WITHIN });
      const asked = (await question.locator(".confirm-message").textContent()).trim();
      check(asked.startsWith("This transcript was changed in another window"), `page B was asked: ${asked}`);
      check((await question.locator(c.choice).textContent()).trim() === c.label, `the ${c.choice} button says ${await question.locator(c.choice).textContent()}`);
      release();
      await b.unroute("**/api/invoke", { behavior: "wait" }).catch(() => b.unroute("**/api/invoke"));
      if (c.choice === ".confirm-ok") await b.screenshot({ path: join(opts.out, "shared-edit-conflict.png") });
      await question.locator(c.choice).click();
      await until(`"${c.kept}" on disk after "${c.label}"`, () => projectFile(id)?.segments[0].text === c.kept, { timeout: 15_000 });
      // Both pages end on the text that was kept.
      for (const [name, p] of [["A", a], ["B", b]])
        await until(`page ${name} to show "${c.kept}" after "${c.label}"`, async () => ((await boxes(p).first().textContent()) ?? "").trim() === c.kept, { timeout: 5_000 });
    }
  }

  step("two pages rename one entry: the later one is asked as for a segment edit");
  {
    const done = await a.locator(".file-row").evaluateAll((rows) =>
      rows.filter((r) => r.querySelector(".status-text")?.textContent === "Done").map((r) => r.dataset.id),
    );
    const id = done.at(-1);
    const cases = [
      { choice: ".confirm-cancel", label: "Keep theirs", mine: "named by page B", theirs: "named by page A", kept: "named by page A" },
      { choice: ".confirm-ok", label: "Overwrite with mine", mine: "renamed by page B", theirs: "renamed by page A", kept: "renamed by page B" },
    ];
    for (const c of cases) {
      // Page B's rename waits in the network until page A's has landed.
      let release;
      const released = new Promise((r) => (release = r));
      await b.route("**/api/invoke", async (route) => {
        if (route.request().postDataJSON()?.cmd === "rename_file") await released;
        await route.continue().catch(() => {});
      });
      await row(b, id).locator(".row-rename").click();
      await b.locator("input.rename-field").fill(c.mine);
      await b.keyboard.press("Enter");
      await row(a, id).locator(".row-rename").click();
      await a.locator("input.rename-field").fill(c.theirs);
      await a.keyboard.press("Enter");
      await until("page A's rename on disk", () => projectFile(id)?.name?.startsWith(c.theirs), { timeout: 15_000 });
      const question = b.locator('[data-testid="confirm-dialog"]');
      release();
      await question.waitFor({ timeout: SEEN_WITHIN });
      const asked = (await question.locator(".confirm-message").textContent()).trim();
      check(asked.startsWith("This transcript was changed in another window"), `page B was asked: ${asked}`);
      await b.unroute("**/api/invoke", { behavior: "wait" }).catch(() => b.unroute("**/api/invoke"));
      await question.locator(c.choice).click();
      await until(`"${c.kept}" on disk after "${c.label}"`, () => projectFile(id)?.name?.startsWith(c.kept), { timeout: 15_000 });
      for (const [name, p] of [["A", a], ["B", b]])
        await until(`page ${name} to show "${c.kept}" after "${c.label}"`, async () => ((await row(p, id).locator(".file-name").textContent()) ?? "").includes(c.kept), { timeout: 5_000 });
    }
  }

  step("a delete from a page that has not seen another page's rename is asked; keeping it keeps the entry");
  {
    const done = await a.locator(".file-row").evaluateAll((rows) =>
      rows.filter((r) => r.querySelector(".status-text")?.textContent === "Done").map((r) => r.dataset.id),
    );
    check(done.length >= 2, `two done entries to work on: ${done}`);
    const id = done[0];
    const question = b.locator('[data-testid="confirm-dialog"]');
    for (const keep of [true, false]) {
      // Page B's delete waits in the network until page A's rename has landed.
      let release;
      const released = new Promise((r) => (release = r));
      await b.route("**/api/invoke", async (route) => {
        if (route.request().postDataJSON()?.cmd === "delete_file") await released;
        await route.continue().catch(() => {});
      });
      await row(b, id).locator(".row-delete").click();
      await question.locator(".confirm-ok").click();
      const name = keep ? "kept by page A" : "deleted after all";
      await row(a, id).locator(".row-rename").click();
      await a.locator("input.rename-field").fill(name);
      await a.keyboard.press("Enter");
      await until("page A's rename on disk", () => projectFile(id)?.name?.startsWith(name), { timeout: 15_000 });
      release();
      await until("page B to be asked about its delete", async () =>
        ((await question.locator(".confirm-message").textContent().catch(() => "")) ?? "").includes("Delete it all the same?"),
      { timeout: SEEN_WITHIN });
      await b.unroute("**/api/invoke", { behavior: "wait" }).catch(() => b.unroute("**/api/invoke"));
      await question.locator(keep ? ".confirm-cancel" : ".confirm-ok").click();
      if (keep) {
        await until("page B to show the kept entry with page A's name", async () =>
          ((await row(b, id).locator(".file-name").textContent().catch(() => "")) ?? "").includes(name), { timeout: 5_000 });
        check(projectFile(id)?.name?.startsWith(name), "the kept entry is still on disk");
      } else {
        await until("the entry to leave the disk", () => projectFile(id) === null, { timeout: 15_000 });
        for (const [label, p] of [["A", a], ["B", b]])
          await until(`the deleted row to leave page ${label}`, async () => (await row(p, id).count()) === 0, { timeout: 5_000 });
      }
    }
  }

  step("right after both pages load, 10 same-moment edits of one segment and 3 renames: each saved or its page asks");
  {
    const done = await a.locator(".file-row").evaluateAll((rows) =>
      rows.filter((r) => r.querySelector(".status-text")?.textContent === "Done").map((r) => r.dataset.id),
    );
    const id = done.at(-1);
    const question = (p) => p.locator('[data-testid="confirm-dialog"]');
    const fresh = async () => {
      await Promise.all([a.reload(), b.reload()]);
      await Promise.all([row(a, id).waitFor(), row(b, id).waitFor()]);
    };
    // The text on disk is one page's; the other page, whose text is gone, was asked.
    const settle = async (what, onDisk, shown) => {
      let loser = null;
      await until(`${what}: saved or asked`, async () => {
        const disk = onDisk();
        const [ta, tb] = [await shown(a), await shown(b)];
        if (disk === null || (disk !== ta.mine && disk !== tb.mine)) return false;
        loser = disk === ta.mine ? b : a;
        return (await question(loser).count()) === 1;
      }, { timeout: 20_000, explain: async () => short([onDisk(), await shown(a), await shown(b)]) });
      await question(loser).locator(".confirm-cancel").click();
    };
    for (let round = 1; round <= 10; round++) {
      await fresh();
      await Promise.all([row(a, id).locator(".file-open").click(), row(b, id).locator(".file-open").click()]);
      await until("both editors", async () => (await boxes(a).count()) > 0 && (await boxes(b).count()) > 0);
      const mine = { a: `Round ${round} from page A.`, b: `Round ${round} from page B.` };
      await Promise.all([typeFirstSegment(a, mine.a), typeFirstSegment(b, mine.b)]);
      await settle(`segment edit ${round}`, () => projectFile(id)?.segments[0].text ?? null, async (p) => ({
        mine: p === a ? mine.a : mine.b,
      }));
      const kept = projectFile(id).segments[0].text;
      for (const [name, p] of [["A", a], ["B", b]])
        await until(`page ${name} to show "${kept}" after round ${round}`, async () => ((await boxes(p).first().textContent()) ?? "").trim() === kept, { timeout: 5_000 });
    }
    for (let round = 1; round <= 3; round++) {
      await fresh();
      const mine = { a: `fresh ${round} by page A`, b: `fresh ${round} by page B` };
      for (const [p, text] of [[a, mine.a], [b, mine.b]]) {
        await row(p, id).locator(".row-rename").click();
        await p.locator("input.rename-field").fill(text);
      }
      await Promise.all([a.keyboard.press("Enter"), b.keyboard.press("Enter")]);
      const stem = () => (projectFile(id)?.name ?? "").replace(/\.[^.]*$/, "") || null;
      await settle(`rename ${round}`, stem, async (p) => ({ mine: p === a ? mine.a : mine.b }));
      const kept = stem();
      for (const [name, p] of [["A", a], ["B", b]])
        await until(`page ${name} to show "${kept}" after rename ${round}`, async () => ((await row(p, id).locator(".file-name").textContent()) ?? "").includes(kept), { timeout: 5_000 });
    }
  }

  step("a remote page: the password card names the server's machine, Record says whose input it takes");
  {
    const set = await a.evaluate(async () => (await fetch("/api/password", { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ password: "Shared pass 1" }) })).status);
    check(set === 200, `setting the password answered ${set}`);
    // Behind a forwarding proxy a browser counts as another machine.
    const remoteProblems = [];
    const remote = await newPage(remoteProblems, url, undefined, { "X-Forwarded-For": "192.0.2.7" });
    await remote.locator("#login-password").fill("Shared pass 1");
    await remote.locator(".login-card button[type=submit]").click();
    await remote.locator(".file-list").waitFor();
    const note = (await remote.locator(".remote-record-note").textContent()).trim();
    check(note === "Records from the server's input", `the record note says ${note}`);
    check((await a.locator(".remote-record-note").count()) === 0, "this machine's page says it records the server's input");
    await remote.locator('[data-testid="main-menu"]').click();
    await remote.locator('[data-testid="main-menu-popup"] [data-value="configuration"]').click();
    await remote.locator('.config-tab[data-tab="system"]').click();
    const card = remote.locator('[data-testid="password-card"]');
    await card.waitFor();
    const said = (await card.locator(".password-remote-note").textContent()).trim();
    check(said.startsWith("The password is set on the server's machine"), `the remote password card says ${said}`);
    check((await card.locator("input").count()) === 0, "the remote password card shows fields");
    await card.screenshot({ path: join(opts.out, "shared-remote-password.png") });
    await remote.context().close();
    const expected = remoteProblems.filter((p) => !/401|Unauthorized|login required|WebSocket/i.test(p));
    check(expected.length === 0, `the remote page reported problems: ${short(expected)}`);
    // This machine's page removes the password again, after its question.
    await a.locator('[data-testid="main-menu"]').click();
    await a.locator('[data-testid="main-menu-popup"] [data-value="configuration"]').click();
    await a.locator('.config-tab[data-tab="system"]').click();
    await a.locator(".password-remove").click();
    const question = a.locator('[data-testid="confirm-dialog"]');
    check((await question.locator(".confirm-message").textContent()).startsWith("Remove the password?"), "Remove password did not ask first");
    await question.locator(".confirm-ok").click();
    await until("the password to go", async () => (await a.locator(".password-badge").textContent()).trim() === "Not set");
    await a.keyboard.press("Escape");
  }

  step("phone and tablet sizes: the list and the editor fit the screen");
  {
    // Each row: the size, and whether the list and the editor take turns.
    const sizes = [
      { name: "phone", width: 390, height: 844, turns: true },
      { name: "tablet", width: 768, height: 1024, turns: false },
    ];
    for (const size of sizes) {
      const page = await newPage(problems, url, { width: size.width, height: size.height });
      const first = await until(`${size.name}: the list`, async () => (await rowIds(page))[0]);
      const scrollsSideways = () => page.evaluate(() => document.documentElement.scrollWidth > window.innerWidth);
      await page.screenshot({ path: join(opts.out, `shared-${size.name}-list.png`) });
      check(!(await scrollsSideways()), `${size.name}: the list is wider than the screen`);
      await row(page, first).locator(".file-open").click();
      const editor = page.locator(".transcript-editor");
      await editor.waitFor();
      const box = await editor.boundingBox();
      check(box && box.width >= Math.min(size.width, 360) * (size.turns ? 0.9 : 0.4), `${size.name}: the editor is ${box?.width} px wide`);
      const exportButton = page.locator(".transcript-editor header button").last();
      const exportBox = await exportButton.boundingBox();
      check(exportBox && exportBox.x >= 0 && exportBox.x + exportBox.width <= size.width, `${size.name}: the editor's last header button lies outside the screen: ${short(exportBox)}`);
      check(!(await scrollsSideways()), `${size.name}: the editor is wider than the screen`);
      const bar = await page.locator("header.topbar").boundingBox();
      check(bar && bar.width <= size.width, `${size.name}: the top bar is wider than the screen`);
      await page.screenshot({ path: join(opts.out, `shared-${size.name}-editor.png`) });
      const listShown = await page.locator(".file-list").isVisible();
      check(listShown === !size.turns, `${size.name}: the list is ${listShown ? "shown" : "hidden"} beside the editor`);
      if (size.turns) {
        await page.locator(".editor-back").click();
        await page.locator(".file-list").waitFor();
        check(!(await editor.isVisible()), `${size.name}: the editor stays after Back`);
      }
      await page.context().close();
    }
  }

  step("a failed request, then a successful one, clears the offline sign");
  {
    const offline = a.locator('[data-testid="offline"]');
    check((await offline.count()) === 0, "the page is offline before anything failed");
    // The next command fails in the network while the event socket stays open.
    await a.route("**/api/invoke", (route) => route.abort("connectionreset"), { times: 1 });
    const [first] = await rowIds(a);
    await row(a, first).locator(".row-rename").click();
    await a.locator("input.rename-field").fill("lost rename");
    await a.keyboard.press("Enter");
    await offline.waitFor({ timeout: 5_000 });
    await row(a, first).locator(".row-rename").click();
    await a.locator("input.rename-field").fill("second rename");
    await a.keyboard.press("Enter");
    await until("the second rename", async () => (await row(a, first).locator(".file-name").textContent()).includes("second rename"));
    await offline.waitFor({ state: "detached", timeout: 5_000 });
  }

  check(problems.length === 0, `the pages reported problems: ${short(problems)}`);
  step("ok");
}

let failed = false;
try {
  await main();
} catch (e) {
  failed = true;
  console.error(`shared_browser: FAILED: ${e.stack ?? e}`);
} finally {
  await browser?.close().catch(() => {});
  const stopped = await stopServer();
  if (stopped) {
    failed = true;
    console.error(`shared_browser: ${stopped}`);
  }
  rmSync(work, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
