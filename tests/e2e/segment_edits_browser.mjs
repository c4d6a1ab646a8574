// Every way a segment's text changes on screen reaches the server's file: typing, paste, cut, a drop
// of text, undo, redo (Ctrl+Shift+Z and Ctrl+Y) and an input method's composition, each followed
// by the project file's text; then an undo right before a reload, and the reloaded page; then an
// edit whose server is killed 150 ms later: the box is marked unsaved, a reload asks first, and
// the edit reaches the file once the server is back, without a word from the user.
//   node tests/e2e/segment_edits_browser.mjs --server BIN --fixtures DIR --out DIR
import { copyFileSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { check, collectProblems, launchChromium, LexaroServer, parseArgs, short, until } from "./lib.mjs";

const NAME = "segment_edits_browser";
const opts = parseArgs(NAME, ["server", "fixtures", "out"]);
const work = mkdtempSync(join(tmpdir(), "lexaro-edits-"));
const config = join(work, "config");
const projects = join(config, "Projects");
const ID = "edits1";
const FIRST = "Alpha beta gamma.";
let server;
let context;
let page;

function step(text) {
  console.log(`${NAME}: ${text}`);
}

function onDisk() {
  try {
    return JSON.parse(readFileSync(join(projects, `${ID}.json`), "utf8")).segments[0].text;
  } catch {
    return null;
  }
}

const box = () => page.locator(".transcript-editor [data-segment-box]").first();
const shown = async () => (await box().textContent()).trim();

// The caret at the end of the first segment's text.
async function caretAtEnd() {
  await box().focus();
  await box().evaluate((el) => {
    const range = document.createRange();
    range.selectNodeContents(el);
    range.collapse(false);
    getSelection().removeAllRanges();
    getSelection().addRange(range);
  });
}

// Selects the first occurrence of `word` in the first segment.
async function select(word) {
  await box().focus();
  await box().evaluate((el, word) => {
    const node = el.firstChild;
    const at = node.nodeValue.indexOf(word);
    if (at < 0) throw new Error(`"${word}" is not in "${node.nodeValue}"`);
    const range = document.createRange();
    range.setStart(node, at);
    range.setEnd(node, at + word.length);
    getSelection().removeAllRanges();
    getSelection().addRange(range);
  }, word);
}

// Text dragged in from another program, dropped at the end of the first segment.
async function dropText(cdp, text) {
  const rect = await box().boundingBox();
  const [x, y] = [rect.x + rect.width - 2, rect.y + rect.height / 2];
  const data = { items: [{ mimeType: "text/plain", data: text }], dragOperationsMask: 1 };
  for (const type of ["dragEnter", "dragOver", "drop"]) await cdp.send("Input.dispatchDragEvent", { type, x, y, data });
}

// Each action changes the text on screen; `want` is what it then reads.
const actions = (cdp) => [
  { name: "typing", want: `${FIRST} one`, act: async () => (await caretAtEnd(), await page.keyboard.type(" one")) },
  {
    name: "paste from the clipboard",
    want: `${FIRST} one two`,
    act: async () => {
      await page.evaluate(() => navigator.clipboard.writeText(" two"));
      await caretAtEnd();
      await page.keyboard.press("Control+V");
    },
  },
  {
    name: "a paste event",
    want: `${FIRST} one two three`,
    act: async () => {
      await caretAtEnd();
      await box().evaluate((el) => {
        const data = new DataTransfer();
        data.setData("text/plain", " three");
        el.dispatchEvent(new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true }));
      });
    },
  },
  { name: "cut", want: `Alpha  gamma. one two three`, act: async () => (await select("beta"), await page.keyboard.press("Control+X")) },
  { name: "drop", want: `Alpha  gamma. one two threefour`, act: async () => dropText(cdp, "four") },
  { name: "Ctrl+Z", want: `Alpha  gamma. one two three`, act: async () => page.keyboard.press("Control+Z") },
  { name: "Ctrl+Shift+Z", want: `Alpha  gamma. one two threefour`, act: async () => page.keyboard.press("Control+Shift+Z") },
  { name: "Ctrl+Z again", want: `Alpha  gamma. one two three`, act: async () => page.keyboard.press("Control+Z") },
  { name: "Ctrl+Y", want: `Alpha  gamma. one two threefour`, act: async () => page.keyboard.press("Control+Y") },
  {
    name: "an input method's composition",
    want: `Alpha  gamma. one two threefour 日本`,
    act: async () => {
      await caretAtEnd();
      await page.keyboard.type(" ");
      await cdp.send("Input.imeSetComposition", { text: "に", selectionStart: 1, selectionEnd: 1 });
      await cdp.send("Input.imeSetComposition", { text: "にほん", selectionStart: 3, selectionEnd: 3 });
      await cdp.send("Input.insertText", { text: "日本" });
    },
  },
  { name: "a plain Backspace", want: `Alpha  gamma. one two threefour 日`, act: async () => page.keyboard.press("Backspace") },
];

// An edit, the server killed 150 ms later (before the save's pause ends), then back on its port.
async function gone(row) {
  step("an edit whose server goes away 150 ms later");
  const dialogs = [];
  page.on("dialog", (d) => {
    dialogs.push(d.type());
    void d.dismiss();
  });
  await caretAtEnd();
  await page.keyboard.type(" kept");
  const typed = await shown();
  await new Promise((r) => setTimeout(r, 150));
  const port = new URL(server.url).port;
  server.process.removeAllListeners("exit");
  const killed = new Promise((r) => server.process.once("exit", r));
  server.process.kill("SIGKILL");
  await killed;
  const unsaved = page.locator(".transcript-editor [data-segment-box][data-unsaved]");
  await until("the box to be marked unsaved", async () => (await unsaved.count()) === 1, { timeout: 10_000 });
  check((await page.locator('[data-testid="segment-unsaved"]').count()) === 1, "no unsaved sign by the segment");
  check(await page.getByText(/could not be saved/).first().isVisible(), "no toast of the failed save");
  check(onDisk() !== typed, "the file has the edit though the server was gone");

  step("a reload while the edit is unsaved asks first");
  void page.evaluate(() => location.reload()).catch(() => {});
  await until("the browser's question before leaving", () => dialogs.includes("beforeunload"), { timeout: 10_000 });
  check((await shown()) === typed && (await unsaved.count()) === 1, "the page left or lost the edit after staying");

  step("the server is back: the edit goes without a word from the user");
  server = await LexaroServer.start(opts.server, { LEXARO_CONFIG_DIR: config, LEXARO_PROJECTS_DIR: projects, HOME: work }, [], `127.0.0.1:${port}`);
  await until("the edit in the file after the server came back", () => onDisk() === typed, {
    timeout: 30_000,
    explain: async () => `screen ${short(typed)}, file ${short(onDisk())}`,
  });
  await until("the unsaved mark to go", async () => (await unsaved.count()) === 0, { timeout: 10_000 });

  step("a reload with nothing unsaved asks nothing and shows the edit");
  const asked = dialogs.length;
  await page.reload();
  await row.click();
  await until("the reloaded page to show the edit", async () => (await box().count()) === 1 && (await shown()) === typed, {
    timeout: 10_000,
    explain: async () => short(await shown()),
  });
  check(dialogs.length === asked, `the reload asked ${dialogs.slice(asked).join(", ")}`);
}

async function main() {
  mkdirSync(projects, { recursive: true });
  const media = join(work, "speech.wav");
  copyFileSync(join(opts.fixtures, "speech-16k.wav"), media);
  const segments = [
    { startS: 0, endS: 1.5, text: FIRST, speaker: null },
    { startS: 1.5, endS: 3, text: "Delta epsilon.", speaker: null },
  ];
  writeFileSync(
    join(projects, `${ID}.json`),
    JSON.stringify({ id: ID, name: "speech.wav", path: media, status: "done", segments, summary: null, updatedAt: null }),
  );
  server = await LexaroServer.start(opts.server, { LEXARO_CONFIG_DIR: config, LEXARO_PROJECTS_DIR: projects, HOME: work });
  context = await launchChromium(join(work, "profile"));
  await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: new URL(server.url).origin });
  page = context.pages()[0] ?? (await context.newPage());
  const problems = collectProblems(page);
  await page.goto(server.url);
  const row = page.locator(`.file-row[data-id="${ID}"]`);
  await row.click();
  await until("the entry's segments", async () => (await box().count()) === 1 && (await shown()) === FIRST);
  const cdp = await context.newCDPSession(page);

  const failures = [];
  for (const { name, want, act } of actions(cdp)) {
    step(name);
    const before = await shown();
    await act();
    const after = await until(`${name} to change the text`, async () => {
      const t = await shown();
      return t !== before && t;
    }, { timeout: 5_000 }).catch(() => before);
    if (after !== want) {
      failures.push(`${name}: the screen reads ${short(after)}, not ${short(want)}`);
      continue;
    }
    // The saved text follows the screen within the save's pause.
    const saved = await until(`${name} to be saved`, () => onDisk() === after, { timeout: 5_000 }).catch(() => false);
    if (!saved) failures.push(`${name}: the screen reads ${short(after)}, the file ${short(onDisk())}`);
  }
  check(failures.length === 0, failures.join("\n"));

  step("Ctrl+Z right before a reload");
  const kept = await shown();
  await page.keyboard.press("Control+Z");
  const undone = await until("the undo on screen", async () => {
    const t = await shown();
    return t !== kept && t;
  }, { timeout: 5_000 });
  await page.reload();
  await until("the undo in the file after the reload", () => onDisk() === undone, {
    timeout: 10_000,
    explain: async () => `screen ${short(undone)}, file ${short(onDisk())}`,
  });
  await row.click();
  await until("the reloaded page to show the undone text", async () => (await box().count()) === 1 && (await shown()) === undone, {
    timeout: 10_000,
    explain: async () => short(await shown()),
  });
  await gone(row);
  // The page tries to reach the server while it is gone: those refusals are expected.
  const allowed = /Failed to load resource|WebSocket connection to .* failed|ERR_CONNECTION_REFUSED/;
  const real = problems.filter((p) => !allowed.test(p));
  check(real.length === 0, `the page reported errors: ${real.join(" | ").slice(0, 1000)}`);
  console.log(`${NAME}: ok`);
}

let code = 0;
try {
  await main();
} catch (e) {
  console.error(`${NAME}: ${e.message}`);
  if (server?.stderr) console.error(`lexaro-server said: ${server.stderr.slice(-1500)}`);
  await page?.screenshot({ path: join(opts.out, "segment-edits-failure.png") }).catch(() => {});
  code = 1;
} finally {
  if (context) await context.close().catch(() => {});
  const failed = server ? await server.stop() : null;
  if (failed && code === 0) {
    console.error(`${NAME}: ${failed}`);
    code = 1;
  }
  rmSync(work, { recursive: true, force: true });
}
process.exit(code);
