// The settings pages as an administrator meets them: each page opened,
// one value changed and saved, the database read back; a domain's own
// settings and their reset; a value the page cannot take; markup in a text.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const { useSite, screenshot, logOn } = require("../harness.js");

const site = useSite();
const { freshPage, signedIn } = site;

// A settings value as stored (null: no row).
function stored(domainId, section, name) {
    const out = site.host.query(`select val from settings where domainid = ${domainId} and section = '${section}' and name = '${name}'`);
    const found = /^VAL\s+(.*)$/m.exec(out);
    return found ? found[1].replace(/\s+$/, "") : null;
}

function rows(domainId, section) {
    const found = /COUNT\s+(\d+)/.exec(site.host.query(`select count(*) from settings where domainid = ${domainId} and section = '${section}'`));
    return found ? Number(found[1]) : -1;
}

// view, section, setting, and whether it is a check box (else the text to type).
const PAGES = [
    ["greylisting", "GreyListing", "EnableGreylisting", true],
    ["spam_scoring", "SpamScoring", "TagOnScore", true],
    ["smtp_authentication", "SMTPAuthentication", "ForceAUTH", true],
    ["callback_verification", "CBV", "UseVrfy", true],
    ["blocklist_actions", "BlocklistActions", "Disconnect", true],
    ["bandwidth_throttling", "BandwidthThrottling", "InboundKBs", "25"],
    ["dk_dkim", "DomainKeys", "PassScore", "0.5"],
    ["virus_checking", "VirusScanning", "ExcludeAuth", true],
    ["spf", "SPFHardFail", "FailScore", "6.0"],
    ["senderid", "SenderIDSoftFail", "FailScore", "2.5"],
    ["attachment_filtering", "AttachmentFilter", "EmailOnViolationOfBlock", true],
    ["user_options_config", "UserOptions", "ItemsPerPage", "25"],
    ["quarantine_options", "Quarantine", "ReportHours", "6"],
    ["tarpitting", "Tarpit", "Threshold", "7"],
    ["reverse_lookups", "ReverseLookup", "IPLookup", true],
    ["http_config", "HTTP", "SessionTimeout", "20"],
    ["relay_control", "RelayControl", "VLSUnlessTrusted", true],
    ["virus_updates", "VirusUpdates", "EnableAutomaticUpdates", true],
    ["batv", "BATV", "Reject", true],
];

async function save(page) {
    await page.click("form.qm-domain-settings button[type=submit]");
    await page.locator("#qm-messages p").waitFor();
    return page.locator("#qm-messages p").innerText();
}

test("each settings page saves what the global administrator changes", async () => {
    const { context, page, seen } = await signedIn("global");
    for (const [view, section, name, value] of PAGES) {
        await page.goto(site.host.url(`?view=${view}`));
        assert.equal(await page.locator("#qm-settings-scope").count(), 1, view);
        const field = page.locator(`#set-${section}-${name}`);
        let expected;
        if (value === true) {
            const was = await field.isChecked();
            await field.setChecked(!was);
            expected = was ? "NO" : "YES";
        } else {
            await field.fill(value);
            expected = value;
        }
        assert.equal(await save(page), "Settings saved.", view);
        assert.equal(stored(0, section, name), expected, view);
        await screenshot(page, "settings-" + view);
    }
    assert.deepEqual(seen.consoleErrors, []);
    await context.close();
});

test("a domain administrator's own settings and their reset", async () => {
    const { context, page, seen } = await signedIn("domainAdmin");
    const alpha = site.host.fixture.domains.alpha;
    const global = stored(0, "GreyListing", "EnableGreylisting");
    await page.goto(site.host.url("?view=greylisting"));
    assert.equal(await page.locator("#qm-deviates").innerText(), "This domain uses the global settings.");
    await page.locator("#set-GreyListing-EnableGreylisting").setChecked(global !== "YES");
    assert.equal(await save(page), "Settings saved.");
    assert.equal(stored(alpha, "GreyListing", "EnableGreylisting"), global === "YES" ? "NO" : "YES");
    assert.equal(stored(0, "GreyListing", "EnableGreylisting"), global);
    await page.goto(site.host.url("?view=greylisting"));
    assert.equal(await page.locator("#qm-deviates").innerText(), "This domain has settings of its own.");
    await screenshot(page, "settings-greylisting-domain");
    await page.click("#qm-settings-reset");
    await page.locator("#qm-settings-reset-done").waitFor();
    assert.equal(rows(alpha, "GreyListing"), 0);
    await page.click("text=Back to the settings");
    assert.equal(await page.locator("#qm-deviates").innerText(), "This domain uses the global settings.");
    assert.deepEqual(seen.consoleErrors, []);
    await context.close();
});

test("the global page lists the domains that deviate", async () => {
    const { context, page } = await signedIn("domainAdmin", "?view=spam_scoring");
    await page.locator("#set-SpamScoring-TagScore").fill("4.5");
    assert.equal(await save(page), "Settings saved.");
    await context.close();

    const global = await freshPage();
    await logOn(global.page, site.host, site.host.fixture.global);
    await global.page.goto(site.host.url("?view=spam_scoring"));
    const link = global.page.locator("#qm-deviants a", { hasText: "alpha.test" });
    assert.equal(await link.count(), 1);
    await link.click();
    assert.equal(await global.page.locator("#set-SpamScoring-TagScore").inputValue(), "4.5");
    await global.context.close();
});

test("a value the page cannot take is refused with its field named", async () => {
    const { context, page } = await signedIn("global");
    for (const [view, section, name, bad] of [
        ["http_config", "HTTP", "HttpIn", "70000"],
        ["http_config", "HTTP", "HttpsIn", "44x3"],
        ["greylisting", "GreyListing", "RefuseInterval", "soon"],
    ]) {
        await page.goto(site.host.url(`?view=${view}`));
        const before = stored(0, section, name);
        await page.locator(`#set-${section}-${name}`).fill(bad);
        const message = await save(page);
        assert.ok(message.includes(name), view + ": " + message);
        assert.equal(await page.locator(`#set-${section}-${name}`).inputValue(), bad);
        assert.equal(stored(0, section, name), before);
        await screenshot(page, `settings-refused-${name}`);
    }
    await context.close();
});

test("markup in a subject tag is text on the page and stored as typed", async () => {
    const tag = "\"'<script>]]>&";
    const { context, page, seen } = await signedIn("domainAdmin", "?view=quarantine_options");
    await page.locator("#set-Quarantine-SubjectTag").fill(tag);
    assert.equal(await save(page), "Settings saved.");
    assert.equal(stored(site.host.fixture.domains.alpha, "Quarantine", "SubjectTag"), tag);
    await page.goto(site.host.url("?view=quarantine_options"));
    assert.equal(await page.locator("#set-Quarantine-SubjectTag").inputValue(), tag);
    assert.equal(await page.locator("script:not([src])").count(), 0);
    assert.deepEqual(seen.dialogs, []);
    assert.deepEqual(seen.consoleErrors, []);
    await context.close();
});
