// A gateway without any domain, run by an external global administrator:
// he logs on, edits the global signing, blocklist, spam-daemon and
// certification options, and is told that selectors need a domain.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const { useSite, screenshot } = require("../harness.js");

const site = useSite({ prepare: async () => ({ env: { QM_TEST_NO_DOMAINS: "1" } }) });
const { signedIn } = site;

function stored(section, name) {
    const out = site.host.query(`select val from settings where domainid = 0 and section = '${section}' and name = '${name}'`);
    const found = /^VAL\s+(.*)$/m.exec(out);
    return found ? found[1].replace(/\s+$/, "") : null;
}

async function save(page) {
    await page.click("form.qm-domain-settings button[type=submit]");
    await page.locator("#qm-messages p").waitFor();
    return page.locator("#qm-messages p").innerText();
}

// view, section, setting and the text typed into it.
const GLOBAL_OPTIONS = [
    ["sign_messages", "DKDKIM", "KeyBitSize", "2048"],
    ["dnsbl", "DNSBlacklist", "FailScore", "7.5"],
    ["uribl", "URIBL", "SubjectTag", "[uri listed]"],
    ["spamd", "SpamD", "RejectionScore", "15.5"],
    ["vbr", "VBR", "TrustedCertifiers", "certifier.test"],
];

test("without domains the global administrator logs on and saves the global options", async () => {
    assert.match(site.host.query("select count(*) as N from domains"), /N\s+0/);
    const { context, page, seen } = await signedIn("global");
    for (const [view, section, name, value] of GLOBAL_OPTIONS) {
        await page.goto(site.host.url(`?view=${view}`));
        assert.equal(await page.locator("#qm-settings-scope").count(), 1, view);
        await page.locator(`#set-${section}-${name}`).fill(value);
        assert.equal(await save(page), "Settings saved.", view);
        assert.equal(stored(section, name), value, view);
        await screenshot(page, `no-domains-${view}`);
    }
    assert.deepEqual(seen.consoleErrors, []);
    await context.close();
});

test("without domains the signing page offers no selectors and refuses a posted one", async () => {
    const batv = () => site.host.query("select count(*) as N from selectors where domainid = 0");
    const before = batv();
    const { context, page, seen } = await signedIn("global", "?view=sign_messages");
    assert.equal(await page.locator("#qm-selectors-need-domain").innerText(), "Selectors belong to a domain: choose a domain first");
    assert.equal(await page.locator("#qm-new-selector, #qm-selectors").count(), 0);
    // The form the page does not offer, posted by hand with the token.
    const refused = await page.evaluate(() =>
        window.QM.postXml("sign_selector", { fields: { val: "made-anyway" } }, { query: "domain=0" }).then((answer) => !answer),
    );
    assert.ok(refused);
    assert.equal(await page.locator("#qm-messages p").innerText(), "Selectors belong to a domain: choose a domain first");
    assert.equal(batv(), before);
    await screenshot(page, "no-domains-signing");
    assert.deepEqual(seen.consoleErrors.filter((e) => !/status of 500|Internal Server Error/i.test(e)), []);
    await context.close();
});
