// A save refuses what it cannot store and says which field: a subject tag
// longer than its row holds on the quarantine options, for a domain's
// administrator and the global one; on a user's own page a language the
// page does not offer, or one too long, with a new password typed twice.
// Nothing of the post is written, the password neither.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const { useSite, screenshot } = require("../harness.js");

const site = useSite();
const { signedIn, logsOn } = site;

const TOO_LONG = "x".repeat(1100);

function rows(sql) {
    const found = /COUNT\s+(\d+)/.exec(site.host.query(sql));
    return found ? Number(found[1]) : -1;
}

function value(sql) {
    const found = /^VAL\s+(.*)$/m.exec(site.host.query(sql));
    return found ? found[1].replace(/\s+$/, "") : null;
}

async function save(page, button) {
    await page.click(button);
    await page.locator("#qm-messages p").waitFor();
    return page.locator("#qm-messages p").innerText();
}

test("a subject tag longer than its row holds is refused by its name, with the report's interval changed beside it", async () => {
    const alpha = site.host.fixture.domains.alpha;
    for (const [role, domain] of [["domainAdmin", alpha], ["global", 0]]) {
        const before = site.host.query(`select section, name, val from settings where domainid = ${domain} and section = 'Quarantine' order by name`);
        // The global rows are there to keep; the domain has none of its own.
        assert.equal(before.includes("SubjectTag"), domain === 0, before);
        const { context, page, seen } = await signedIn(role, "?view=quarantine_options");
        const interval = page.locator("#set-Quarantine-ReportInterval");
        await interval.selectOption((await interval.inputValue()) === "2" ? "3" : "2");
        await page.locator("#set-Quarantine-SubjectTag").fill(TOO_LONG);
        assert.equal(await save(page, "form.qm-domain-settings button[type=submit]"), "SubjectTag: the value is too long to be stored", role);
        assert.equal(site.host.query(`select section, name, val from settings where domainid = ${domain} and section = 'Quarantine' order by name`), before, role);
        if (role === "domainAdmin") await screenshot(page, "settings-refused-too-long");
        assert.deepEqual(seen.consoleErrors, []);
        await context.close();
    }
});

test("his own page refuses a language it does not offer, or one too long, and keeps his password", async () => {
    const bob = site.host.fixture.user;
    const rowsOfBob = () => rows(`select count(*) from usersettings where userid = ${bob.id}`);
    const before = rowsOfBob();
    assert.ok(before >= 0);
    for (const [language, refusal] of [["xx", "Language: choose one of the values offered"],
                                       [TOO_LONG, "Language: the value is too long to be stored"]]) {
        const { context, page, seen } = await signedIn("user", `?view=user_settings&user=${bob.id}`);
        // As a page changed in the browser would post it.
        await page.locator("#set-UserOptions-Language").evaluate((select, code) => {
            const option = document.createElement("option");
            option.value = code;
            option.textContent = "Other";
            select.appendChild(option);
            select.value = code;
        }, language);
        await page.fill("#qm-new-password", "Bob-new-9");
        await page.fill("#qm-confirm-password", "Bob-new-9");
        assert.equal(await save(page, "#qm-user-settings button[type=submit]"), refusal);
        if (language === "xx") await screenshot(page, "user-settings-refused-language");
        assert.deepEqual(seen.consoleErrors, []);
        await context.close();
        assert.equal(rowsOfBob(), before);
        assert.equal(value(`select val from usersettings where userid = ${bob.id} and name = 'Language'`), null);
        assert.ok(await logsOn(bob.user, bob.password));
        assert.ok(!(await logsOn(bob.user, "Bob-new-9")));
    }
});
