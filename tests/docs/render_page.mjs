// render_page.mjs TOOL_DIR PAGE SUMMARIES SCREENSHOT: opens the file PAGE in the machine's
// headless Chromium (driven by playwright-core from TOOL_DIR), waits until every operation
// summary listed in the JSON file SUMMARIES is on the page, and saves a screenshot. Fails when
// one is missing, when the page asks for anything but itself, or when it logs an error (a load
// the page's Content-Security-Policy refused among them). Run it without a network.
import { execFileSync } from "node:child_process";
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";

const [toolDir, pagePath, summariesPath, screenshot] = process.argv.slice(2);
const { chromium } = createRequire(`${toolDir}/package.json`)("playwright-core");
const summaries = JSON.parse(readFileSync(summariesPath, "utf8"));
// The user's own Chromium: CHROMIUM when set, else the one on PATH.
const executablePath =
  process.env.CHROMIUM || execFileSync("sh", ["-c", "command -v chromium"], { encoding: "utf8" }).trim();

const browser = await chromium.launch({
  executablePath,
  args: ["--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
         "--disable-component-update", "--disable-sync"],
});
const problems = [];
try {
  const page = await browser.newPage({ viewport: { width: 1280, height: 1800 } });
  const self = `file://${pagePath}`;
  page.on("request", (request) => {
    const url = request.url();
    if (url !== self && !url.startsWith("data:") && !url.startsWith("blob:")) {
      problems.push(`asked for ${url}`);
    }
  });
  page.on("console", (message) => {
    if (message.type() === "error") problems.push(`logged: ${message.text()}`);
  });
  page.on("pageerror", (error) => problems.push(`threw: ${error.message}`));
  await page.goto(self);
  try {
    await page.waitForFunction(
      (wanted) => wanted.every((summary) => document.body.innerText.includes(summary)),
      summaries, { timeout: 60000 });
  } catch {
    const text = await page.innerText("body");
    for (const summary of summaries) {
      if (!text.includes(summary)) problems.push(`does not list "${summary}"`);
    }
  }
  await page.screenshot({ path: screenshot });
} finally {
  await browser.close();
}
for (const problem of problems) console.log(problem);
console.log(`${summaries.length} operations looked for, ${problems.length} problems; screenshot ${screenshot}`);
process.exit(problems.length === 0 ? 0 : 1);
