// The settings pages in words: a choice, a number and a switch changed on
// three pages as an administrator meets them, saved, shown again and read
// back from the database; a plain user's own options page the same way,
// with and without the right to set his quarantine options;
// the virus checking page's domain state and the rule that scans; the
// rules list by stage name. A plain user's dashboard, account and options
// pages with his options and rights in words and no setting's key, his
// options page in his own wording; the configuration overview in words with
// only the secrets masked, the default domain by name, a unit after 1 in its
// form for one.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { useSite, screenshot, seriousAxeViolations, SCREENSHOTS, SOURCE } = require("../harness.js");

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

// The settings' keys the descriptions name that read as keys (a capital
// inside: ItemsPerPage, OverideOptions), which no page text holds as words.
function settingKeys() {
    const text = fs.readFileSync(path.join(SOURCE, "Templates", "common", "setting_descriptions.xsl"), "utf8");
    const keys = new Set();
    for (const found of text.matchAll(/<(?:setting|shared) name="(\w+)"/g)) if (/[a-z][A-Z]/.test(found[1])) keys.add(found[1]);
    return keys;
}

// The rows of a table as [header cell, data cell].
function tableRows(page, selector) {
    return page.locator(`${selector} tbody tr`).evaluateAll((rows) =>
        rows.map((row) => [row.cells[0].textContent.trim(), row.cells[1].textContent.trim()]));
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

test("a plain user's dashboard, account and options pages give his options and rights in words and no setting's key", async () => {
    const user = site.host.fixture.user;
    const beta = site.host.fixture.domains.beta;
    const keys = settingKeys();
    assert.ok(keys.has("OverideOptions") && keys.has("AllowDisableSpamFilter") && keys.has("SendWelcomeMsg"));
    const { context, page, seen } = await site.signedIn("user", undefined, { bypassCSP: true });
    for (const [view, shot] of [["dashboard", "words-dashboard-user"], ["myaccount", "words-myaccount-user"],
        [`user_settings&user=${user.id}`, null]]) {
        await page.goto(site.host.url(`?view=${view}`));
        const text = await page.locator("body").innerText();
        assert.deepEqual([...keys].filter((key) => text.includes(key)), [], view);
        assert.equal(await page.locator(".qm-setting-key").count(), 0, view);
        assert.deepEqual(await seriousAxeViolations(page), [], view);
        if (shot) await screenshot(page, shot);
    }
    const options = [["White-list the recipients you write to", "Yes"], ["Rows per page", "50 rows"]];
    const rights = [["You may change your password", "Yes"], ["You may manage your quarantine", "Yes"],
        ["You may set your quarantine options", "Yes"], ["You may see your message log", "Yes"],
        ["You may switch your spam filter off", "Yes"], ["You may ask for your password on the sign-in page", "Yes"]];
    await page.goto(site.host.url("?view=dashboard"));
    assert.deepEqual(await tableRows(page, "#qm-own-options"), options);
    await page.goto(site.host.url("?view=myaccount"));
    assert.deepEqual(await tableRows(page, "#qm-own-options"), options);
    assert.deepEqual(await tableRows(page, "#qm-own-rights"), rights);
    // His way to a new password is his options page: the user form saves for administrators only.
    assert.equal(await page.locator("#qm-account-edit").getAttribute("href"), `Quillmere.dll?view=user_settings&user=${user.id}`);
    await Promise.all([page.waitForURL(/view=user_settings/), page.click("#qm-account-edit")]);
    assert.equal(await page.locator("#qm-user-settings").count(), 1);
    await page.goto(site.host.url("?view=myaccount"));
    // A right his domain takes away reads so.
    site.host.query(`insert into settings (domainid, section, name, val) values (${beta}, 'UserRights', 'AllowViewMsgLog', 'NO'); commit`);
    try {
        await page.reload();
        assert.deepEqual(await tableRows(page, "#qm-own-rights"), rights.map(([label, value]) =>
            [label, label === "You may see your message log" ? "No" : value]));
    } finally {
        site.host.query(`delete from settings where domainid = ${beta} and section = 'UserRights' and name = 'AllowViewMsgLog'; commit`);
    }
    assert.deepEqual(seen.consoleErrors, []);
    await context.close();
});

test("the configuration overview reads in words by section title and label, masking only the secrets", async () => {
    const secrets = new Set(["AuthPassword", "ProxyPassword", "NTPassword"]);
    site.host.query("update settings set val = 'Smart-secret-7' where domainid = 0 and section = 'RemoteDelivery' and name = 'AuthPassword'; commit");
    const failDays = stored(0, "RemoteDelivery", "FailDays");
    site.host.query("update settings set val = '1' where domainid = 0 and section = 'RemoteDelivery' and name = 'FailDays'; commit");
    try {
        const { context, page, seen } = await site.signedIn("global", "?view=config", { bypassCSP: true });
        assert.ok(!(await page.content()).includes("Smart-secret-7"));
        const special = page.locator("table[data-section=Special][data-domain='0']");
        assert.equal((await special.locator("caption").innerText()).trim(), "SMTP options - Global");
        const plain = special.locator("tr[data-setting=AllowPlainTextPasswords]");
        assert.equal(await plain.locator(".qm-setting-label").innerText(), "Allow plain passwords without TLS");
        assert.equal(await plain.locator(".qm-setting-key").innerText(), "AllowPlainTextPasswords");
        assert.equal(await plain.locator("td").innerText(), "No");
        assert.equal(await special.locator("tr[data-setting=MaxSMTPMessageSize] td").innerText(), "0 thousand bytes");
        const rights = page.locator("table[data-section=UserRights][data-domain='0']");
        assert.equal(await rights.locator("tr[data-setting=AllowPasswordModification] td").innerText(), "Yes");
        assert.equal(await rights.locator("tr[data-setting=AllowLostPasswordLink] td").innerText(), "Yes");
        assert.equal(await page.locator("table[data-section=RemoteDelivery] tr[data-setting=AuthPassword] td").innerText(), "********");
        // A unit after 1 in its form for one; the default domain by its name.
        assert.equal(await page.locator("table[data-section=RemoteDelivery][data-domain='0'] tr[data-setting=FailDays] td").innerText(), "1 day");
        assert.equal(await page.locator("table[data-section=RemoteDelivery][data-domain='0'] tr[data-setting=RetryPeriod] td").innerText(),
            `${stored(0, "RemoteDelivery", "RetryPeriod")} minutes`);
        const defaultDomain = page.locator("table[data-section=Domain][data-domain='0'] tr[data-setting=DefaultDomainID]");
        assert.equal(await defaultDomain.locator(".qm-setting-label").innerText(), "Default domain");
        assert.equal(await defaultDomain.locator("td").innerText(), "alpha.test");
        // The two tables at reading size, beside the whole page's shot.
        for (const section of ["Domain", "RemoteDelivery"]) {
            await page.locator(`table[data-section=${section}][data-domain='0']`).screenshot(
                { path: path.join(SCREENSHOTS, `words-config-${section}.png`) });
        }
        // Every masked value is a secret's; every label is a described one's.
        const rows = await page.locator("table.qm-config-run tbody tr").evaluateAll((all) => all.map((row) => ({
            name: row.dataset.setting,
            label: (row.querySelector(".qm-setting-label") || { textContent: "" }).textContent,
            value: row.cells[1].textContent.trim(),
        })));
        assert.ok(rows.length > 300, String(rows.length));
        assert.deepEqual(rows.filter((row) => row.value === "********" && !secrets.has(row.name)), []);
        const described = rows.filter((row) => row.label !== "").length;
        assert.ok(described > 0.8 * rows.length, `${described} of ${rows.length} in words`);
        assert.deepEqual(await seriousAxeViolations(page), []);
        await screenshot(page, "words-config");
        assert.deepEqual(seen.consoleErrors, []);
        await context.close();
    } finally {
        site.host.query("update settings set val = '' where domainid = 0 and section = 'RemoteDelivery' and name = 'AuthPassword'; commit");
        site.host.query(`update settings set val = '${failDays}' where domainid = 0 and section = 'RemoteDelivery' and name = 'FailDays'; commit`);
    }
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
    // His options read as his own, as on his dashboard.
    const label = (id) => page.locator(`label[for="${id}"]`).innerText();
    assert.equal(await label("set-UserOptions-AutoExemptOutbound"), "White-list the recipients you write to");
    assert.equal(await label("set-UserOptions-Language"), "Language of the mails to you");
    assert.equal(await label("set-Quarantine-OverideOptions"), "Use your own quarantine options");
    assert.equal(await label("set-Quarantine-HoldMsgs"), "Keep spam in your quarantine");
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
    // A field left alone writes no row of his, so that his domain's value
    // still reaches him; his own quarantine options start from those in
    // force (here the global ones).
    assert.equal(ownStored(user.id, "UserOptions", "ItemsPerPage"), null);
    assert.equal(ownStored(user.id, "Quarantine", "HoldMsgs"), "YES");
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
        // The keys stay as hints for administrators.
        assert.ok(await page.locator(".qm-setting .qm-setting-key").count() > 0, view);
        assert.deepEqual(await seriousAxeViolations(page), [], view);
        await screenshot(page, "words-settings-" + view);
    }
    // A user's options page opened by an administrator keeps the
    // administrator's wording and the keys.
    await page.goto(site.host.url(`?view=user_settings&user=${site.host.fixture.user.id}`));
    assert.equal(await page.locator('label[for="set-UserOptions-AutoExemptOutbound"]').innerText(), "White-list the recipients users write to");
    assert.ok(await page.locator(".qm-setting .qm-setting-key").count() > 0);
    await screenshot(page, "words-user_settings-administrator");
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
