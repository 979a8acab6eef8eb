// The dashboard under the low-disk stop: the engine's first tick finds less
// free space than the limit and stops the SMTP listener; a start from the
// dashboard keeps it stopped and the page says why.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const { spawnSync } = require("node:child_process");
const { Host, newBrowser, screenshot, logOn } = require("../harness.js");

let host;
let browser;

test.before(async () => {
    host = await Host.start({ env: { QM_TEST_LOW_DISK: "1" } });
    browser = await newBrowser();
});

test.after(async () => {
    if (browser) await browser.close();
    if (host) {
        const how = await host.stop();
        assert.equal(how.code, 0, "the host did not stop cleanly: " + JSON.stringify(how));
    }
});

function smtpAnswers() {
    return spawnSync("swaks", ["--quit-after", "banner", "--server", `127.0.0.1:${host.smtpPort}`, "--timeout", "10"]).status === 0;
}

test("a start during the low-disk stop keeps the listener stopped", async () => {
    const context = await browser.newContext({ locale: "en-US" });
    const page = await context.newPage();
    await logOn(page, host, host.fixture.global);
    // The engine's first tick comes a minute after its start.
    await host.output("SMTP listener stopped");
    await page.goto(host.url("?view=dashboard"));
    assert.equal(await page.locator("#qm-smtp-state").innerText(), "Stopped");
    assert.match(await page.locator("main").innerText(), /disk space is low/);
    await Promise.all([page.waitForLoadState(), page.click("#qm-smtp-start")]);
    assert.equal(await page.locator("#qm-smtp-state").innerText(), "Stopped");
    assert.match(await page.locator("main").innerText(), /disk space is low/);
    assert.ok(!smtpAnswers());
    await screenshot(page, "dashboard-lowdisk");
    await context.close();
});
