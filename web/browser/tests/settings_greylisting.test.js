// A domain's own greylisting, switched on in the browser by its
// administrator, screens that domain's mail at once and no other; after the
// domain's reset it follows the global value again. Saved off, with its rule
// switched on in the rules list, greylisting goes on, and its page says the
// rules list decides and leads there. The engine's look-ups
// go to a loopback port where no name server answers.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const { spawnSync } = require("node:child_process");
const { withSite, freshPage: harnessFreshPage, screenshot, logOn, freePort } = require("../harness.js");

let host;
let browser;

withSite(
    (startedHost, startedBrowser) => {
        host = startedHost;
        browser = startedBrowser;
    },
    { prepare: async () => ({ config: `DnsServer=127.0.0.1\nDnsPort=${await freePort()}\n` }) },
);

const freshPage = (options) => harnessFreshPage(browser, options);

// The answer to RCPT TO for the recipient, from a client that is none of
// the domains' own mail servers.
function rcptAnswer(recipient, sender = "sender@example.test") {
    const run = spawnSync("swaks", [
        "--server", `127.0.0.1:${host.smtpPort}`, "--local-interface", "127.0.0.9", "--from", sender,
        "--to", recipient, "--quit-after", "RCPT", "--timeout", "30",
    ], { encoding: "utf8" });
    const lines = run.stdout.split("\n");
    const sent = lines.findIndex((line) => line.includes("RCPT TO:<" + recipient + ">"));
    assert.ok(sent >= 0, run.stdout + run.stderr);
    const answer = lines.slice(sent + 1).find((line) => /^\s*<[-~*]+\s+\d{3}/.test(line));
    assert.ok(answer, run.stdout);
    return answer.replace(/^\s*<[-~*]+\s+/, "");
}

// The greylisting page saved as a person saves it: the switch as given, no
// exclusions.
async function saveGreylisting(page, enabled) {
    await page.goto(host.url("?view=greylisting"));
    await page.locator("#set-GreyListing-EnableGreylisting").setChecked(enabled);
    for (const name of ["ExcludeTrusted", "ExcludeAuth", "ExcludeDES"]) await page.locator(`#set-GreyListing-${name}`).setChecked(false);
    await page.click("form.qm-domain-settings button[type=submit]");
    assert.equal(await page.locator("#qm-messages p").innerText(), "Settings saved.");
}

test("a domain's own greylisting screens its mail at once; its reset returns it to the global value", async () => {
    // As the engine harness does: no sender domain look-up, no recipient
    // check, no virus scan.
    host.query("update filters set enabled = 0 where editor in (4, 15, 19)");
    const { context, page, seen } = await freshPage();
    await logOn(page, host, host.fixture.domainAdmin);
    await saveGreylisting(page, true);

    assert.match(rcptAnswer("dom@alpha.test"), /^4\d\d /);
    assert.match(rcptAnswer("bob@beta.test"), /^250 /);

    await page.goto(host.url("?view=greylisting"));
    await screenshot(page, "settings-greylisting-alpha-on");
    await page.click("#qm-settings-reset");
    await page.locator("#qm-settings-reset-done").waitFor();
    assert.match(rcptAnswer("dom@alpha.test"), /^250 /);
    assert.deepEqual(seen.consoleErrors, []);
    await context.close();
});

test("greylisting saved off with its rule on in the rules list still greylists, and its page says the rule decides", async () => {
    const sender = "rule-on@example.test";
    const { context, page, seen } = await freshPage({ bypassCSP: true });
    await logOn(page, host, host.fixture.global);
    await saveGreylisting(page, false);
    assert.equal(await page.locator("#qm-rule-on-22").count(), 0);
    assert.match(rcptAnswer("dom@alpha.test", sender), /^250 /);

    // Switched on in the rules list, as a person does it.
    const rule = host.value("select id as N from filters where editor = 22 and scope = 1");
    await page.goto(host.url("?view=rules_list"));
    await Promise.all([page.waitForEvent("load"), page.locator(`#qm-rule-${rule} [data-qm-rules-enable="1"]`).click()]);
    assert.match(rcptAnswer("dom@alpha.test", sender), /^451 /);

    await page.goto(host.url("?view=greylisting"));
    assert.equal(await page.locator("#set-GreyListing-EnableGreylisting").isChecked(), false);
    assert.equal(await page.locator("#qm-rule-on-22 p").first().innerText(),
        "Greylisting: the rule is switched on in the rules list, so it acts, whatever this page says, until a save that changes its settings writes it again from this page.");
    await screenshot(page, "settings-greylisting-rule-on");
    // Its link leads to the rule's row, whose switch ends the greylisting.
    await Promise.all([page.waitForURL(/view=rules_list/), page.click("#qm-rule-link-22")]);
    assert.equal(new URL(page.url()).hash, `#qm-rule-${rule}`);
    await Promise.all([page.waitForEvent("load"), page.locator(`#qm-rule-${rule} [data-qm-rules-enable="0"]`).click()]);
    assert.match(rcptAnswer("dom@alpha.test", sender), /^250 /);
    await page.goto(host.url("?view=greylisting"));
    assert.equal(await page.locator("#qm-rule-on-22").count(), 0);
    assert.deepEqual(seen.consoleErrors, []);
    await context.close();
});
