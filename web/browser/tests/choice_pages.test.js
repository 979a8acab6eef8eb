// Pages that offer a choice where a code could stand, as a global
// administrator meets them: the default domain chosen by its name, the
// antivirus engines offered only where their plug-in is installed and the
// scanning switch beside the rule that decides, and a mail server's test
// answered in words.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { useSite, screenshot, seriousAxeViolations, freePort, startSmtpPeer } = require("../harness.js");

const site = useSite();

function storedVal(sql) {
    const found = /^VAL\s+(.*)$/m.exec(site.host.query(sql));
    return found ? found[1].replace(/\s+$/, "") : null;
}

function globalSetting(section, name) {
    return storedVal(`select val from settings where domainid = 0 and section = '${section}' and name = '${name}'`);
}

function antiVirusRuleEnabled() {
    return Number(/^ENABLED\s+(\d+)/m.exec(site.host.query("select enabled from filters where editor = 19 and scope = 1"))[1]);
}

async function save(page) {
    await page.click("form.qm-domain-settings button[type=submit]");
    await page.locator("#qm-messages p").waitFor();
    return page.locator("#qm-messages p").innerText();
}

test("the default domain is chosen by its name and stored by its number", async () => {
    const { context, page, seen } = await site.signedIn("global", "?view=smtp_config");
    const { alpha, beta } = site.host.fixture.domains;
    const field = page.locator("#set-Domain-DefaultDomainID");
    assert.equal(await page.locator('label[for="set-Domain-DefaultDomainID"]').innerText(), "Default domain");
    const options = await field.locator("option").allTextContents();
    for (const name of ["None", "alpha.test", "beta.test"]) assert.ok(options.includes(name), `${name} among ${options}`);
    assert.ok(!options.some((o) => /^\d+$/.test(o.trim())), `no bare number among ${options}`);
    assert.equal(await field.locator("option:checked").innerText(), "alpha.test");
    assert.equal(await field.inputValue(), alpha);
    await screenshot(page, "choices-smtp_config-default-domain");

    await field.selectOption({ label: "beta.test" });
    assert.equal(await save(page), "Settings saved.");
    assert.equal(globalSetting("Domain", "DefaultDomainID"), beta);
    await page.reload();
    assert.equal(await page.locator("#set-Domain-DefaultDomainID option:checked").innerText(), "beta.test");
    // Back as the fixture had it, for the pages that use it.
    await page.locator("#set-Domain-DefaultDomainID").selectOption(alpha);
    assert.equal(await save(page), "Settings saved.");
    assert.equal(globalSetting("Domain", "DefaultDomainID"), alpha);
    assert.deepEqual(seen.consoleErrors, []);
    await context.close();
});

test("the virus page offers the installed engines only and says which switch decides", async () => {
    // The ClamAV plug-in's file where the engine looks for it; KLAV has none.
    const folder = path.join(site.host.root, "Plugins", "ClamAV");
    fs.mkdirSync(folder, { recursive: true });
    fs.writeFileSync(path.join(folder, "QMAV_ClamAVPlugin.so"), "");
    try {
        const { context, page, seen } = await site.signedIn("global", "?view=virus_checking", { bypassCSP: true });
        const engines = page.locator("#qm-section-VirusPlugins");
        assert.deepEqual(await engines.locator("label").allTextContents(), ["Use the ClamAV engine"]);
        assert.equal(await engines.locator('input[name="EnableKLAV"]').count(), 0);
        assert.equal(await page.locator("#qm-engines-missing").innerText(), "Not installed, so not offered: KLAV");
        assert.equal(await page.locator("#qm-scanning-governed").count(), 0, "no note while the rule is on");
        await screenshot(page, "choices-virus_checking-engines");
        assert.deepEqual(await seriousAxeViolations(page), []);
        // A save leaves the switch of the engine not offered as it was.
        const klavBefore = globalSetting("VirusPlugins", "EnableKLAV");
        assert.equal(await save(page), "Settings saved.");
        assert.equal(globalSetting("VirusPlugins", "EnableKLAV"), klavBefore);

        // The rule switched off in the rules list: the box stays ticked, and
        // the page says that the rule decides.
        await page.goto(site.host.url("?view=rules_list"));
        const row = page.locator("tr", { has: page.getByRole("button", { name: "Switch off Anti-Virus" }) });
        await Promise.all([page.waitForEvent("load"), row.getByRole("button", { name: "Switch off Anti-Virus" }).click()]);
        assert.equal(antiVirusRuleEnabled(), 0);
        await page.goto(site.host.url("?view=virus_checking"));
        assert.equal(await page.locator("#set-VirusScanning-Enable").isChecked(), true);
        const note = await page.locator("#qm-scanning-governed").innerText();
        assert.match(note, /^The Anti-Virus rule decides: while it is off, no message is scanned/);
        // The note sits right under the box it speaks of.
        const order = await page.locator("#qm-section-VirusScanning").evaluate((section) =>
            Array.from(section.querySelectorAll("input, .qm-note")).slice(0, 2).map((e) => e.id));
        assert.deepEqual(order, ["set-VirusScanning-Enable", "qm-scanning-governed"]);
        await screenshot(page, "choices-virus_checking-rule-off");
        assert.deepEqual(await seriousAxeViolations(page), []);
        // What the note says of a save holds: unchanged, the rule stays
        // off; a change writes it again from the ticked box.
        assert.equal(await save(page), "Settings saved.");
        assert.equal(antiVirusRuleEnabled(), 0);
        const excludeAuth = page.locator("#set-VirusScanning-ExcludeAuth");
        await excludeAuth.setChecked(!(await excludeAuth.isChecked()));
        assert.equal(await save(page), "Settings saved.");
        assert.equal(antiVirusRuleEnabled(), 1);
        await page.reload();
        assert.equal(await page.locator("#qm-scanning-governed").count(), 0);
        assert.deepEqual(seen.consoleErrors, []);
        await context.close();
    } finally {
        fs.rmSync(path.join(site.host.root, "Plugins"), { recursive: true, force: true });
    }
    // Without any plug-in both are named and nothing is offered.
    const { context, page } = await site.signedIn("global", "?view=virus_checking");
    assert.equal(await page.locator("#qm-section-VirusPlugins input").count(), 0);
    assert.equal(await page.locator("#qm-engines-missing").innerText(),
        "Not installed, so not offered: ClamAV, KLAV No engine is installed: no message can be scanned for viruses.");
    await context.close();
});


test("the mail server test says in words that the server answered and what it said", async () => {
    const peer = await startSmtpPeer("relay@peer.test", "Peer-pass-1");
    try {
        const { context, page, seen } = await site.signedIn("global", "?view=mail_server_edit");
        await page.fill("#qm-server-name", "mx-words");
        await page.fill("#qm-server-host", "127.0.0.1");
        const dead = await freePort();
        const cases = [
            // port, log-on, password, what the answer says
            [peer.port, "", "", /^The mail server answered and is ready to take mail: 250\b/],
            [peer.port, "relay@peer.test", "Peer-pass-1", /^The mail server answered and accepted the log-on: 235\b/],
            [peer.port, "relay@peer.test", "Wrong-pass-1", /^The mail server answered with a refusal: 535\b/],
            [dead, "", "", /^The mail server could not be reached: \S/],
        ];
        const result = page.locator("#qm-test-result");
        for (const [port, logon, password, says] of cases) {
            await page.fill("#qm-server-port", String(port));
            await page.setChecked("#qm-server-requireauth", logon !== "");
            await page.fill("#qm-server-logon", logon);
            await page.fill("#qm-server-password", password);
            await page.evaluate(() => { document.getElementById("qm-test-result").textContent = ""; });
            await page.click('#qm-server-form button[data-qm-action="TestNow"]');
            await result.filter({ hasText: /\S/ }).waitFor({ timeout: 120000 });
            const text = (await result.textContent()).trim();
            assert.match(text, says);
            assert.ok(!text.includes("Peer-pass-1") && !text.includes("Wrong-pass-1"), text);
            if (port === peer.port && password !== "Wrong-pass-1") {
                await screenshot(page, `choices-mail_server-test-now${logon ? "-log-on" : ""}`);
            }
        }
        assert.deepEqual(seen.dialogs, []);
        assert.deepEqual(seen.consoleErrors, []);
        await context.close();
    } finally {
        peer.child.kill();
    }
});
