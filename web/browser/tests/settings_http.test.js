// The web server's port changed on its own settings page: the engine
// re-initialises and the site answers on the new port only.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const { spawnSync } = require("node:child_process");
const { withSite, freshPage, screenshot, logOn, freePort } = require("../harness.js");

let host;
let browser;

withSite((startedHost, startedBrowser) => {
    host = startedHost;
    browser = startedBrowser;
});

// curl's exit code and the HTTP status it got ("000" without an answer).
function curl(port) {
    const run = spawnSync("curl", ["-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "30",
        `http://127.0.0.1:${port}/Quillmere.dll?view=login`], { encoding: "utf8" });
    return { code: run.status, status: run.stdout };
}

// A listener that never moves ends the test rather than the whole run.
test("a new HttpIn moves the site to that port", { timeout: 300000 }, async () => {
    const oldPort = host.port;
    const newPort = await freePort();
    const { context, page, seen } = await freshPage(browser);
    await logOn(page, host, host.fixture.global);
    await page.goto(host.url("?view=http_config"));
    await page.locator("#set-HTTP-HttpIn").fill(String(newPort));
    await page.click("form.qm-domain-settings button[type=submit]");
    assert.equal(await page.locator("#qm-messages p").innerText(), "Settings saved.");
    await screenshot(page, "settings-http_config-moved");
    assert.deepEqual(seen.consoleErrors, []);
    await context.close();

    // The listener logs each port it opens.
    await host.output(`HTTP listening on 127.0.0.1 port ${newPort}`);
    assert.deepEqual(curl(newPort), { code: 0, status: "200" });
    const old = curl(oldPort);
    assert.equal(old.status, "000");
    assert.notEqual(old.code, 0);
});
