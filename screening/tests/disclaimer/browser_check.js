// Loads each HTML file of a manifest in Debian's headless Chromium (through
// playwright-core of web/browser) and checks its visible text: every phrase
// of "order" present, in that order. The rendered DOM and a screenshot of
// each file are kept in the artifact folder.
// Usage: node browser_check.js MANIFEST.json ARTIFACT_DIR
"use strict";

const fs = require("node:fs");
const path = require("node:path");

const SOURCE = path.resolve(__dirname, "../../..");
const { chromium } = require(path.join(SOURCE, "web/browser/node_modules/playwright-core"));

async function main() {
    const [manifestPath, artifacts] = process.argv.slice(2);
    const manifest = JSON.parse(fs.readFileSync(manifestPath, "utf8"));
    fs.mkdirSync(artifacts, { recursive: true });
    const browser = await chromium.launch({
        executablePath: "/usr/lib/chromium/chromium-headless-shell",
        headless: true,
        args: ["--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking",
               "--disable-component-update", "--disable-sync"],
    });
    const problems = [];
    try {
        const page = await browser.newPage({ viewport: { width: 800, height: 600 } });
        // Nothing from outside: a file names no remote resource we want.
        await page.route(/^(?!file:)/, (route) => route.abort());
        for (const entry of manifest) {
            await page.goto("file://" + entry.file);
            const base = path.basename(entry.file, ".html");
            fs.writeFileSync(path.join(artifacts, base + ".dom.html"), await page.content());
            await page.screenshot({ path: path.join(artifacts, base + ".png"), fullPage: true });
            const text = await page.evaluate(() => document.body ? document.body.innerText : "");
            let from = 0;
            for (const phrase of entry.order) {
                const at = text.indexOf(phrase, from);
                if (at < 0) {
                    problems.push(`${base}: "${phrase}" missing or out of order in: ${JSON.stringify(text)}`);
                    break;
                }
                from = at + phrase.length;
            }
        }
    } finally {
        await browser.close();
    }
    for (const problem of problems) console.log(problem);
    console.log(`checked ${manifest.length} files, ${problems.length} problems`);
    process.exit(problems.length ? 1 : 0);
}

main().catch((error) => {
    console.log(String(error && error.stack || error));
    process.exit(2);
});
