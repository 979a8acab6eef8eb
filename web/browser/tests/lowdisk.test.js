// The dashboard under the low-disk stop: the engine's first tick finds less
// free space than the limit and stops the SMTP listener; a start from the
// dashboard keeps it stopped and the page says why.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const { withSite, freshPage, smtpAnswers, screenshot, logOn } = require("../harness.js");

let host;
let browser;

withSite(
    (startedHost, startedBrowser) => {
        host = startedHost;
        browser = startedBrowser;
    },
    { prepare: async () => ({ env: { QM_TEST_LOW_DISK: "1" } }) },
);

test("a start during the low-disk stop keeps the listener stopped", async () => {
    const { context, page } = await freshPage(browser);
    await logOn(page, host, host.fixture.global);
    // The engine's first tick comes a minute after its start.
    await host.output("SMTP listener stopped");
    await page.goto(host.url("?view=dashboard"));
    assert.equal(await page.locator("#qm-smtp-state").innerText(), "Stopped");
    assert.match(await page.locator("main").innerText(), /disk space is low/);
    await Promise.all([page.waitForLoadState(), page.click("#qm-smtp-start")]);
    assert.equal(await page.locator("#qm-smtp-state").innerText(), "Stopped");
    assert.match(await page.locator("main").innerText(), /disk space is low/);
    assert.ok(!smtpAnswers(host));
    await screenshot(page, "dashboard-lowdisk");
    await context.close();
});
