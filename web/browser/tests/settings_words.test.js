// The settings pages in words: a choice, a number and a switch changed on
// three pages as an administrator meets them, saved, shown again and read
// back from the database; a plain user's own options page the same way,
// with and without the right to set his quarantine options;
// the virus checking page's domain state and the rule that scans; the
// rules list by stage name.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const { useSite, screenshot, seriousAxeViolations } = require("../harness.js");

const site = useSite();

// The val of the row a query selects (null: no row).
function storedVal(sql) {
    const found = /^VAL\s+(.*)$/m.exec(site.host.query(sql));
    return found ? found[1].replace(/\s+$/, "") : null;
}

// A settings value as stored, and a user's own one.
function stored(domainId, section, name) {
    return storedVal(`select val from settings where domainid = ${domainId} and section = '${section}' and name = '${name}'`);
}

function ownStored(userId, section, name) {
    return storedVal(`select val from usersettings where userid = ${userId} and section = '${section}' and name = '${name}'`);
}

function antiVirusRule() {
    const out = site.host.query("select id, enabled from filters where editor = 19 and scope = 1");
    return { id: Number(/^ID\s+(\d+)/m.exec(out)[1]), enabled: Number(/^ENABLED\s+(\d+)/m.exec(out)[1]) };
}

async function save(page) {
    await page.click("form.qm-domain-settings button[type=submit]");
    await page.locator("#qm-messages p").waitFor();
    return page.locator("#qm-messages p").innerText();
}

// Every setting field of the page: its label and its name.
function labelledFields(page) {
    return page.locator("form.qm-domain-settings [data-section]").evaluateAll((fields) =>
        fields.map((field) => {
            const label = document.querySelector(`label[for="${field.id}"]`);
            return { name: field.name, label: label ? label.textContent.trim() : "" };
        }));
}

test("a choice, a number and a switch, each on its own page, are saved and shown again", async () => {
    const { context, page, seen } = await site.signedIn("global");
    const changes = [
        // view, field id, section, setting, how it is changed, what is stored
        ["virus_checking", "#set-VirusScanning-OnVirusAction", "VirusScanning", "OnVirusAction",
            (field) => field.selectOption({ label: "Move the message to the administrators' quarantine" }), "1"],
        ["greylisting", "#set-GreyListing-RefuseInterval", "GreyListing", "RefuseInterval", (field) => field.fill("20"), "20"],
        ["smtp_authentication", "#set-SMTPAuthentication-ForceAUTH", "SMTPAuthentication", "ForceAUTH",
            (field) => field.check(), "YES"],
    ];
    for (const [view, id, section, name, change, expected] of changes) {
        await page.goto(site.host.url(`?view=${view}`));
        for (const field of await labelledFields(page)) {
            assert.notEqual(field.label, field.name, `${view}: ${field.name} is labelled with its bare name`);
            assert.notEqual(field.label, "", `${view}: ${field.name} has no label`);
        }
        await change(page.locator(id));
        assert.equal(await save(page), "Settings saved.", view);
        assert.equal(stored(0, section, name), expected, view);
        await page.reload();
        const field = page.locator(id);
        if (expected === "YES") assert.equal(await field.isChecked(), true, view);
        else assert.equal(await field.inputValue(), expected, view);
    }
    // The number keeps its unit beside it, the choice its words.
    await page.goto(site.host.url("?view=greylisting"));
    assert.equal(await page.locator("#set-GreyListing-RefuseInterval ~ .qm-unit").innerText(), "minutes");
    await page.goto(site.host.url("?view=virus_checking"));
    assert.equal(await page.locator("#set-VirusScanning-OnVirusAction option:checked").innerText(),
        "Move the message to the administrators' quarantine");
    assert.deepEqual(seen.consoleErrors, []);
    await context.close();
});

test("a plain user's own options in words: his language, his own quarantine options and a switch, saved and shown again", async () => {
    const user = site.host.fixture.user;
    const beta = site.host.fixture.domains.beta;
    // A new user whose domain lets him set his quarantine options: the
    // page offers them, off, so that his domain's apply until he switches.
    const { context, page, seen } = await site.signedIn("user", `?view=user_settings&user=${user.id}`, { bypassCSP: true });
    const fields = await page.locator("#qm-user-settings [data-section]").evaluateAll((all) =>
        all.map((field) => ({ name: field.name, label: (document.querySelector(`label[for="${field.id}"]`) || {}).textContent })));
    // Every field has its label; none falls back to its bare name (the
    // language's label is the word "Language", which is also its name).
    for (const field of fields) assert.ok(field.label && field.label.trim() !== "", `${field.name} has no label`);
    assert.equal(await page.locator("[data-qm-undescribed]").count(), 0);
    // The domain's welcome mail is not his to set.
    assert.equal(await page.locator("#set-UserOptions-SendWelcomeMsg").count(), 0);
    assert.equal(await page.isChecked("#set-Quarantine-OverideOptions"), false);
    assert.deepEqual(await seriousAxeViolations(page), []);
    await screenshot(page, "words-user_settings");

    await page.locator("#set-UserOptions-Language").selectOption({ label: "Deutsch" });
    await page.locator("#set-Quarantine-OverideOptions").check();
    await page.locator("#set-Quarantine-ReportInterval").selectOption({ label: "Every week (Sunday)" });
    await page.locator("#set-UserOptions-AutoExemptOutbound").uncheck();
    await page.click("#qm-user-settings button[type=submit]");
    await page.locator("#qm-messages", { hasText: "Settings saved." }).waitFor();
    assert.equal(ownStored(user.id, "UserOptions", "Language"), "de");
    assert.equal(ownStored(user.id, "Quarantine", "OverideOptions"), "YES");
    assert.equal(ownStored(user.id, "Quarantine", "ReportInterval"), "2");
    assert.equal(ownStored(user.id, "UserOptions", "AutoExemptOutbound"), "NO");
    // The fields left alone are posted as they were shown.
    assert.equal(ownStored(user.id, "UserOptions", "ItemsPerPage"), "50");
    assert.equal(ownStored(user.id, "Quarantine", "HoldMsgs"), "NO");
    assert.equal(ownStored(user.id, "UserOptions", "SendWelcomeMsg"), null);
    await page.reload();
    assert.equal(await page.inputValue("#set-UserOptions-Language"), "de");
    assert.equal(await page.isChecked("#set-Quarantine-OverideOptions"), true);
    assert.equal(await page.inputValue("#set-Quarantine-ReportInterval"), "2");
    assert.equal(await page.isChecked("#set-UserOptions-AutoExemptOutbound"), false);

    // Without the right his quarantine options are neither shown nor
    // posted: saving leaves them as they are.
    site.host.query(`insert into settings (domainid, section, name, val) values (${beta}, 'UserRights', 'AllowQuarantineConfig', 'NO'); commit`);
    try {
        await page.reload();
        assert.equal(await page.locator("#qm-user-settings [data-section=Quarantine]").count(), 0);
        await page.locator("#set-UserOptions-ItemsPerPage").fill("30");
        await page.click("#qm-user-settings button[type=submit]");
        await page.locator("#qm-messages", { hasText: "Settings saved." }).waitFor();
        assert.equal(ownStored(user.id, "UserOptions", "ItemsPerPage"), "30");
        assert.equal(ownStored(user.id, "Quarantine", "ReportInterval"), "2");
    } finally {
        site.host.query(`delete from settings where domainid = ${beta} and section = 'UserRights' and name = 'AllowQuarantineConfig'; commit`);
    }

    // His spam filter switch, shown where his domain has a value, is hidden
    // without the right, and saving without it leaves him no row of it.
    site.host.query(`insert into settings (domainid, section, name, val) values (${beta}, 'UserOptions', 'DisableSpamFilter', 'NO'); commit`);
    try {
        await page.reload();
        assert.equal(await page.locator("#set-UserOptions-DisableSpamFilter").count(), 1);
        site.host.query(`insert into settings (domainid, section, name, val) values (${beta}, 'UserRights', 'AllowDisableSpamFilter', 'NO'); commit`);
        await page.reload();
        assert.equal(await page.locator("#set-UserOptions-DisableSpamFilter").count(), 0);
        await page.click("#qm-user-settings button[type=submit]");
        await page.locator("#qm-messages", { hasText: "Settings saved." }).waitFor();
        assert.equal(ownStored(user.id, "UserOptions", "DisableSpamFilter"), null);
    } finally {
        site.host.query(`delete from settings where domainid = ${beta} and name in ('DisableSpamFilter', 'AllowDisableSpamFilter'); commit`);
    }
    assert.deepEqual(seen.consoleErrors, []);
    await context.close();
});

test("four settings pages in words, for the eye and for axe", async () => {
    const { context, page, seen } = await site.signedIn("global", undefined, { bypassCSP: true });
    for (const view of ["virus_checking", "spf", "dk_dkim", "smtp_config"]) {
        await page.goto(site.host.url(`?view=${view}`));
        assert.equal(await page.locator("[data-qm-undescribed]").count(), 0, view);
        assert.deepEqual(await seriousAxeViolations(page), [], view);
        await screenshot(page, "words-settings-" + view);
    }
    assert.deepEqual(seen.consoleErrors, []);
    await context.close();
});

test("a domain's own virus settings are shown as its own, with the way back", async () => {
    const { context, page, seen } = await site.signedIn("domainAdmin", "?view=virus_checking");
    const alpha = site.host.fixture.domains.alpha;
    assert.equal(await page.locator("#qm-deviates").innerText(), "This domain uses the global settings.");
    await page.locator("#set-VirusScanning-ExcludeTrusted").setChecked(true);
    assert.equal(await save(page), "Settings saved.");
    assert.equal(stored(alpha, "VirusScanning", "ExcludeTrusted"), "YES");
    await page.reload();
    assert.equal(await page.locator("#qm-deviates").innerText(), "This domain has settings of its own.");
    await screenshot(page, "words-settings-virus_checking-domain");
    await page.click("#qm-settings-reset");
    await page.locator("#qm-settings-reset-done").waitFor();
    assert.equal(stored(alpha, "VirusScanning", "ExcludeTrusted"), null);
    await page.click("text=Back to the settings");
    assert.equal(await page.locator("#qm-deviates").innerText(), "This domain uses the global settings.");
    assert.deepEqual(seen.consoleErrors, []);
    await context.close();
});

test("the virus page says scanning is off while the rules list has the Anti-Virus rule off", async () => {
    const { context, page, seen } = await site.signedIn("global", "?view=rules_list", { bypassCSP: true });
    const rule = antiVirusRule();
    assert.equal(rule.enabled, 1);
    const row = page.locator(`#qm-rule-${rule.id}`);
    assert.equal(await row.locator(".qm-rules-stage").innerText(), "DATA");
    assert.equal(await row.locator(".qm-rules-name").innerText(), "Anti-Virus");
    assert.equal(await row.locator(".qm-rules-kind").innerText(), "Built-in rule");
    // The row's four buttons stand on one line.
    const tops = await row.locator(".qm-rules-actions button").evaluateAll((buttons) => buttons.map((b) => b.getBoundingClientRect().top));
    assert.equal(tops.length, 4);
    assert.equal(new Set(tops).size, 1, JSON.stringify(tops));
    await screenshot(page, "words-rules_list");
    assert.deepEqual(await seriousAxeViolations(page), []);

    await page.goto(site.host.url("?view=virus_checking"));
    assert.equal(await page.locator("#qm-antivirus-off").count(), 0);
    await page.goto(site.host.url("?view=rules_list"));
    await Promise.all([page.waitForEvent("load"), row.getByRole("button", { name: "Switch off Anti-Virus" }).click()]);
    assert.equal(antiVirusRule().enabled, 0);
    await page.goto(site.host.url("?view=virus_checking"));
    assert.match(await page.locator("#qm-antivirus-off").innerText(), /Virus scanning is off/);
    await screenshot(page, "words-settings-virus_checking-rule-off");
    // The link leads to the rule's row, whose switch puts it back.
    await Promise.all([page.waitForURL(/view=rules_list/), page.click("#qm-antivirus-rule")]);
    assert.equal(new URL(page.url()).hash, `#qm-rule-${rule.id}`);
    await Promise.all([page.waitForEvent("load"), page.locator(`#qm-rule-${rule.id} [data-qm-rules-enable]`).click()]);
    assert.equal(antiVirusRule().enabled, 1);
    await page.goto(site.host.url("?view=virus_checking"));
    assert.equal(await page.locator("#qm-antivirus-off").count(), 0);
    assert.deepEqual(seen.consoleErrors, []);
    await context.close();
});
