// Browser pages used by several people and on a phone, in real Chromium against lexaro-server: each
// browser keeps its own language and theme (the settings file keeps the window's), the phone's Back
// returns from the editor to the list, Tab crosses a list of 18 entries in one stop, and axe-core
// finds no serious or critical fault in the list, editor, configuration and login views at desktop
// and phone sizes.
//   node tests/e2e/access_browser.mjs --server BIN --out DIR
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium } from "playwright-core";
import { check, chromiumArgs, collectProblems, LexaroServer, parseArgs, short, until } from "./lib.mjs";

const opts = parseArgs("access_browser", ["server", "out"]);
const axePath = createRequire(import.meta.url).resolve("axe-core/axe.min.js");
const work = mkdtempSync(join(tmpdir(), "lexaro-access-"));
const config = join(work, "config");
const projects = join(config, "Projects");
const media = join(work, "media");
const settingsFile = join(config, "settings.json");
// Generous: only a broken build waits this long; every wait ends on a condition.
const patience = 120_000;
const ENTRIES = 18;
const DESKTOP = { width: 1280, height: 800 };
const PHONE = { width: 390, height: 844 };
// What the window saved before the server started.
const WINDOW_SETTINGS = { theme: "alaro", mode: "light", language: "en" };
const PASSWORD = "Herbst-Nebel4";
let server;
let browser;

function step(text) {
  console.log(`access_browser: ${text}`);
}

// One second of 16 kHz mono silence.
function silentWav(path) {
  const data = 32000;
  const b = Buffer.alloc(44 + data);
  b.write("RIFF", 0);
  b.writeUInt32LE(36 + data, 4);
  b.write("WAVEfmt ", 8);
  b.writeUInt32LE(16, 16);
  b.writeUInt16LE(1, 20);
  b.writeUInt16LE(1, 22);
  b.writeUInt32LE(16000, 24);
  b.writeUInt32LE(32000, 28);
  b.writeUInt16LE(2, 32);
  b.writeUInt16LE(16, 34);
  b.write("data", 36);
  b.writeUInt32LE(data, 40);
  writeFileSync(path, b);
}

// Eighteen transcribed entries, each with two segments, and the window's settings.
function prepare() {
  mkdirSync(projects, { recursive: true });
  mkdirSync(media, { recursive: true });
  for (let i = 1; i <= ENTRIES; i++) {
    const id = `talk${String(i).padStart(2, "0")}`;
    const path = join(media, `${id}.wav`);
    silentWav(path);
    const segments = [
      { startS: 0, endS: 0.5, text: `First words of ${id}.`, speaker: null },
      { startS: 0.5, endS: 1, text: `Last words of ${id}.`, speaker: null },
    ];
    writeFileSync(join(projects, `${id}.json`), JSON.stringify({ id, name: `${id}.wav`, path, status: "done", segments, updatedAt: null }));
  }
  writeFileSync(settingsFile, JSON.stringify(WINDOW_SETTINGS, null, 2));
}

async function newPage(problems, { viewport = DESKTOP, headers = {} } = {}) {
  const context = await browser.newContext({ viewport, extraHTTPHeaders: headers });
  context.setDefaultTimeout(patience);
  const page = await context.newPage();
  problems.pages.push(collectProblems(page));
  return page;
}

const row = (page, id) => page.locator(`.file-row[data-id="${id}"]`);

async function openMain(page, url) {
  await page.goto(url);
  await page.locator('[data-testid="shell"]').waitFor();
  await until("the list of 18", async () => (await page.locator(".file-row").count()) === ENTRIES);
}

// The language, theme and mode a page shows.
const appearance = (page) =>
  page.evaluate(() => {
    const root = document.documentElement;
    return { language: root.lang, theme: root.getAttribute("data-theme"), mode: root.getAttribute("data-mode") };
  });

const same = (a, b) => a.language === b.language && a.theme === b.theme && a.mode === b.mode;

async function choose(page, menu, value) {
  await page.locator(`[data-testid="${menu}"]`).click();
  await page.locator(`[data-testid="${menu}-popup"] [data-value="${value}"]`).click();
}

async function ownAppearance(url, problems) {
  step("two browsers start from the window's appearance, then each keeps its own");
  const a = await newPage(problems);
  const b = await newPage(problems);
  await openMain(a, url);
  await openMain(b, url);
  for (const [name, page] of [["first", a], ["second", b]]) {
    const shown = await appearance(page);
    check(same(shown, WINDOW_SETTINGS), `the ${name} browser starts with ${short(shown)}, not the window's ${short(WINDOW_SETTINGS)}`);
  }
  const fileBefore = readFileSync(settingsFile, "utf8");

  await choose(a, "language-menu", "de");
  await choose(a, "theme-menu", "deia");
  await a.locator('[data-testid="mode-toggle"]').click();
  const pickedAt = Date.now();
  const chosen = { language: "de", theme: "deia", mode: "dark" };
  await until("the first browser's choice", async () => same(await appearance(a), chosen));
  check((await a.locator('[data-testid="language-menu"]').getAttribute("aria-label")) === "Sprache: Deutsch", "the language button is not named for German");

  check(same(await appearance(b), WINDOW_SETTINGS), `the second browser changed with the first: ${short(await appearance(b))}`);
  await b.reload();
  await b.locator('[data-testid="shell"]').waitFor();
  check(same(await appearance(b), WINDOW_SETTINGS), `the second browser took the first's choice after a reload: ${short(await appearance(b))}`);
  await a.reload();
  await a.locator('[data-testid="shell"]').waitFor();
  await until("the first browser's choice after a reload", async () => same(await appearance(a), chosen));
  check((await a.locator(".file-list h2").textContent()).trim() !== "Files", "the first browser's list is not in German after its reload");

  step("the settings file keeps the window's appearance while a page saves the rest");
  // Past the moment a save of the choice would have been written (400 ms after it).
  await new Promise((r) => setTimeout(r, Math.max(0, pickedAt + 1500 - Date.now())));
  check(readFileSync(settingsFile, "utf8") === fileBefore, "the page's choice changed the settings file");
  await a.locator('[data-testid="main-menu"]').click();
  await a.locator('[data-testid="main-menu-popup"] [data-value="configuration"]').click();
  await a.locator('.config-tab[data-tab="system"]').click();
  await a.locator(".cpu-select").selectOption("2");
  const saved = await until("the thread count in the settings file", () => {
    const doc = JSON.parse(readFileSync(settingsFile, "utf8"));
    return doc.cpuThreads === 2 ? doc : null;
  });
  const kept = { theme: saved.theme, mode: saved.mode, language: saved.language };
  check(same(kept, WINDOW_SETTINGS), `the settings file took a page's appearance: ${short(saved)}`);
  await b.reload();
  await b.locator('[data-testid="shell"]').waitFor();
  check(same(await appearance(b), WINDOW_SETTINGS), `the second browser changed after the first saved its settings: ${short(await appearance(b))}`);
  await a.context().close();
  return b;
}

async function tabStops(page) {
  step("Tab goes from the list of 18 to the transcript in a few stops; the arrows move within the list");
  const order = await page.locator(".file-row").evaluateAll((els) => els.map((el) => el.getAttribute("data-id")));
  const [top, last, nextToLast] = [order[0], order.at(-1), order.at(-2)];
  await row(page, top).locator(".file-open").click();
  await page.locator(".editor-file-name").filter({ hasText: `${top}.wav` }).waitFor();
  const inBox = () => page.evaluate(() => document.activeElement?.hasAttribute("data-segment-box") === true);
  const tabsToTranscript = async () => {
    for (let n = 1; n <= 40; n++) {
      await page.keyboard.press("Tab");
      if (await inBox()) return n;
    }
    return null;
  };
  const fromFirst = await tabsToTranscript();
  check(fromFirst !== null && fromFirst <= 8, `the first transcript box is Tab stop ${fromFirst} from the list`);
  const box = await page.evaluate(() => document.activeElement.textContent.trim());
  check(box === `First words of ${top}.`, `Tab reached the box "${box}"`);

  // Back into the list lands on the row it left, whose neighbours the arrows reach.
  let back = 0;
  while (!(await page.evaluate(() => document.activeElement?.classList.contains("file-open"))) && back < 40) {
    await page.keyboard.press("Shift+Tab");
    back++;
  }
  const focusedRow = () => page.evaluate(() => document.activeElement?.closest(".file-row")?.getAttribute("data-id") ?? null);
  check((await focusedRow()) === top && back === fromFirst, `Shift+Tab came back to ${await focusedRow()} in ${back} stops`);
  await page.keyboard.press("End");
  check((await focusedRow()) === last, `End went to ${await focusedRow()}, not ${last}`);
  await page.keyboard.press("ArrowUp");
  check((await focusedRow()) === nextToLast, `ArrowUp went to ${await focusedRow()}, not ${nextToLast}`);
  await page.keyboard.press("Enter");
  await page.locator(".editor-file-name").filter({ hasText: `${nextToLast}.wav` }).waitFor();
  const fromThere = await tabsToTranscript();
  check(fromThere === fromFirst, `from the 17th row the transcript is Tab stop ${fromThere}, from the first ${fromFirst}`);
  console.log(`access_browser: the first transcript box is Tab stop ${fromFirst} from the list of ${ENTRIES}`);
}

async function phoneBack(url, problems) {
  step("on a phone, Back from the editor returns to the list");
  const page = await newPage(problems, { viewport: PHONE });
  await openMain(page, url);
  const screen = () => page.locator('[data-testid="shell"]').getAttribute("data-screen");
  const shows = async (want, what) => {
    await until(`the ${want} ${what}`, async () => (await screen()) === want);
    check(new URL(page.url()).href === new URL(url).href, `${what}: the page left the site for ${page.url()}`);
    check(await page.locator(want === "list" ? ".file-list" : ".transcript-editor").isVisible(), `${what}: the ${want} is not visible`);
  };
  const open = async (id) => {
    await row(page, id).locator(".file-open").click();
    await shows("editor", `opening ${id}`);
  };

  await open("talk03");
  await page.goBack();
  await shows("list", "Back");
  await page.goForward();
  await shows("editor", "Forward");
  check((await page.locator(".editor-file-name").textContent()).includes("talk03.wav"), "Forward shows another file");

  // The editor's own back button uses the same entry, so the next Back leaves no editor behind.
  await page.locator(".editor-back").click();
  await shows("list", "the editor's back button");
  await open("talk04");
  await page.goBack();
  await shows("list", "Back after the back button");

  // A reload on the editor's entry starts on the list, and the next opening still goes back.
  await open("talk05");
  await page.reload();
  await page.locator('[data-testid="shell"]').waitFor();
  await shows("list", "the reload");
  await open("talk06");
  await page.goBack();
  await shows("list", "Back after the reload");
  await page.screenshot({ path: join(opts.out, "access-phone-list.png") });
  return page;
}

// Runs axe-core over the page; answers its serious and critical findings as text.
async function axeFindings(page, view) {
  if (!(await page.evaluate(() => typeof window.axe === "object"))) {
    // The page's policy allows only its own origin's scripts: axe-core comes as one of them.
    await page.route("**/__axe-core.js", (route) => route.fulfill({ path: axePath, contentType: "text/javascript" }));
    await page.addScriptTag({ url: "/__axe-core.js" });
  }
  // Colours read mid-transition (a drawer fading in, a mode change) are neither theme's.
  await page.waitForFunction(() =>
    document.getAnimations().every((a) => a.playState !== "running" || a.effect?.getTiming().iterations === Infinity),
  );
  const found = await page.evaluate(async () => {
    const result = await window.axe.run(document, { resultTypes: ["violations"] });
    return result.violations
      .filter((v) => v.impact === "serious" || v.impact === "critical")
      .map((v) => ({ id: v.id, impact: v.impact, help: v.help, nodes: v.nodes.slice(0, 5).map((n) => `${n.target.join(" ")}: ${n.failureSummary}`) }));
  });
  return found.map((v) => `${view}: ${v.impact} ${v.id} (${v.help}): ${v.nodes.join(" / ")}`);
}

async function configView(page) {
  await page.locator('[data-testid="main-menu"]').click();
  await page.locator('[data-testid="main-menu-popup"] [data-value="configuration"]').click();
  await page.locator('[data-testid="config-drawer"]').waitFor();
}

// The look a browser has by default: the theme illetes, dark.
async function defaultLook(page) {
  await choose(page, "theme-menu", "illetes");
  if ((await appearance(page)).mode !== "dark") await page.locator('[data-testid="mode-toggle"]').click();
  await until("the default look", async () => {
    const shown = await appearance(page);
    return shown.theme === "illetes" && shown.mode === "dark";
  });
}

async function axeViews(url, desktop, phone, problems) {
  step("axe-core over the list, editor, configuration and login views at desktop and phone sizes");
  const findings = [];
  // The desktop shows the list beside the editor of the selected file, in the default look.
  await desktop.keyboard.press("Escape");
  await defaultLook(desktop);
  await defaultLook(phone);
  findings.push(...(await axeFindings(desktop, "desktop list and editor")));
  await configView(desktop);
  for (const tab of ["model", "ai", "system"]) {
    await desktop.locator(`.config-tab[data-tab="${tab}"]`).click();
    findings.push(...(await axeFindings(desktop, `desktop configuration (${tab})`)));
  }
  await desktop.keyboard.press("Escape");

  findings.push(...(await axeFindings(phone, "phone list")));
  await row(phone, "talk02").locator(".file-open").click();
  await phone.locator('.transcript-editor [data-segment-box]').first().waitFor();
  findings.push(...(await axeFindings(phone, "phone editor")));
  await phone.screenshot({ path: join(opts.out, "access-phone-editor.png") });
  await configView(phone);
  findings.push(...(await axeFindings(phone, "phone configuration")));
  await phone.keyboard.press("Escape");

  // Another machine (behind a forwarding proxy) meets the login view once a password is set.
  const set = await desktop.evaluate(async (password) => {
    const res = await fetch("/api/password", { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ password }) });
    return res.status;
  }, PASSWORD);
  check(set === 200, `setting the password answered ${set}`);
  for (const [name, viewport] of [["desktop", DESKTOP], ["phone", PHONE]]) {
    const remote = await newPage(problems, { viewport, headers: { "X-Forwarded-For": "192.0.2.7" } });
    await remote.goto(url);
    await remote.locator("#login-password").waitFor();
    findings.push(...(await axeFindings(remote, `${name} login`)));
    await remote.screenshot({ path: join(opts.out, `access-${name}-login.png`) });
    await remote.context().close();
  }
  check(findings.length === 0, `axe-core found serious or critical faults:\n${findings.join("\n")}`);
}

async function main() {
  prepare();
  server = await LexaroServer.start(opts.server, { LEXARO_CONFIG_DIR: config, LEXARO_PROJECTS_DIR: projects, HOME: work });
  const url = server.url;
  browser = await chromium.launch({ executablePath: "/usr/bin/chromium", headless: true, args: chromiumArgs });
  const problems = { pages: [] };
  const desktop = await ownAppearance(url, problems);
  await tabStops(desktop);
  const phone = await phoneBack(url, problems);
  await axeViews(url, desktop, phone, problems);
  // The login view's refused calls are expected; nothing else.
  const unexpected = problems.pages.flat().filter((p) => !/401|403|Unauthorized|login required|WebSocket|Failed to load resource/i.test(p));
  check(unexpected.length === 0, `the pages reported errors: ${unexpected.join(" | ").slice(0, 1500)}`);
  step(`ok; screenshots access-*.png in ${opts.out}`);
}

let code = 0;
try {
  await main();
} catch (e) {
  console.error(`access_browser: ${e.stack ?? e.message}`);
  if (server?.stderr) console.error(`lexaro-server said: ${server.stderr.slice(-1500)}`);
  code = 1;
} finally {
  if (browser) await browser.close().catch(() => {});
  const failed = server ? await server.stop().catch((e) => e.message) : null;
  if (failed && code === 0) {
    console.error(`access_browser: ${failed}`);
    code = 1;
  }
  rmSync(work, { recursive: true, force: true });
}
process.exit(code);
