// Saves as people make them: a domain administrator's unchanged save of
// the virus page leaves his domain on the global settings with no rule
// switched on, the page warning first that scanning cannot work here and
// saying after each save what it made of the domain; global-only settings
// read-only for him; a user's quarantine options as they are in force for
// him, with the tag's brackets said; a chart of message counts on whole
// numbers.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const { useSite, screenshot, seriousAxeViolations } = require("../harness.js");

const site = useSite();
const { signedIn } = site;

function count(sql) {
    const found = /COUNT\s+(\d+)/.exec(site.host.query(sql));
    return found ? Number(found[1]) : -1;
}

// The click on Save and the message of the page shown after it.
async function save(page, button = "form.qm-domain-settings button[type=submit]") {
    await page.click(button);
    await page.locator("#qm-messages p").waitFor();
    return page.locator("#qm-messages p").innerText();
}

test("a domain administrator's unchanged save of virus checking changes nothing; a change says so", async () => {
    const alpha = site.host.fixture.domains.alpha;
    // As the issue met it: the global rule switched off in the rules list.
    site.host.query("update filters set enabled = 0 where editor = 19 and scope = 1;\ncommit");
    const domainRows = () => count(`select count(*) from settings where domainid = ${alpha} and section = 'VirusScanning'`);
    const rulesOn = () => count("select count(*) from filters where editor = 19 and enabled <> 0");
    const domainRule = () => count(`select count(*) from filters where editor = 19 and scope = 2 and ownerid = ${alpha}`);
    try {
        const { context, page, seen } = await signedIn("domainAdmin", "?view=virus_checking", { bypassCSP: true });
        // Before any switch: no plug-in is loaded on this host.
        assert.match(await page.locator("#qm-scanning-broken").innerText(),
            /^Virus scanning cannot work: no antivirus engine is loaded\.\s+While the Anti-Virus rule is on, every message is refused for now/);
        assert.equal(await page.locator("#qm-deviates").innerText(), "This domain uses the global settings.");
        await screenshot(page, "settings-saves-virus-domain");
        assert.deepEqual(await seriousAxeViolations(page), []);

        assert.equal(await save(page), "Settings saved.");
        assert.equal(domainRows(), 0);
        assert.equal(domainRule(), 0);
        assert.equal(rulesOn(), 0);
        assert.equal(await page.locator("#qm-deviates").innerText(), "This domain uses the global settings.");
        assert.equal(await page.locator("#qm-antivirus-off").count(), 1);

        // A change makes the domain's own settings and rule: the page shown
        // after the save says both.
        await page.locator("#set-VirusScanning-ExcludeAuth").setChecked(true);
        assert.equal(await save(page), "Settings saved.");
        assert.ok(domainRows() > 0);
        assert.equal(domainRule(), 1);
        assert.equal(await page.locator("#qm-deviates").innerText(), "This domain has settings of its own.");
        assert.equal(await page.locator("#qm-antivirus-off").count(), 0);
        assert.equal(await page.locator("#qm-scanning-broken").count(), 1);

        // Back to the global settings.
        await Promise.all([page.waitForEvent("load"), page.click("#qm-settings-reset")]);
        assert.equal(domainRows(), 0);
        assert.equal(domainRule(), 0);
        assert.deepEqual(seen.consoleErrors, []);
        await context.close();
    } finally {
        site.host.query("update filters set enabled = 1 where editor = 19 and scope = 1;\ncommit");
    }
});

test("a domain administrator sees the global-only Tarpitting read-only, without Save", async () => {
    const { context, page, seen } = await signedIn("domainAdmin", "?view=tarpitting", { bypassCSP: true });
    assert.equal(await page.locator("#qm-settings-scope").innerText(), "These are the global settings.");
    assert.equal(await page.locator("#qm-settings-global-only").innerText(),
        "They apply to every domain: only a global administrator can change them.");
    assert.equal(await page.getByRole("button", { name: "Save" }).count(), 0);
    const fields = page.locator("#qm-settings-read-only input, #qm-settings-read-only select");
    assert.ok(await fields.count() > 0);
    for (const field of await fields.all()) assert.equal(await field.isDisabled(), true);
    await screenshot(page, "settings-saves-tarpitting-read-only");
    assert.deepEqual(await seriousAxeViolations(page), []);
    assert.deepEqual(seen.consoleErrors, []);
    await context.close();

    // The global administrator changes them.
    const global = await signedIn("global", "?view=tarpitting");
    assert.equal(await global.page.getByRole("button", { name: "Save" }).count(), 1);
    assert.equal(await global.page.locator("#qm-settings-global-only").count(), 0);
    await global.context.close();
});

test("the Tarpitting page says its rule is off in the rules list and where to switch it on", async () => {
    // As the issue met it: "Slow down clients…" ticked, the rule switched off.
    site.host.query("update settings set val = 'YES' where domainid = 0 and section = 'Tarpit' and name = 'Enable';\ncommit");
    site.host.query("update filters set enabled = 0 where editor = 7 and scope = 1;\ncommit");
    try {
        const global = await signedIn("global", "?view=tarpitting", { bypassCSP: true });
        const notice = global.page.locator("#qm-rule-off-7");
        assert.match(await notice.innerText(),
            /^Tarpitting: the rule is switched off in the rules list, so it does nothing, whatever this page says\./);
        assert.match(await global.page.locator("#qm-rule-governed-Tarpit-Enable").innerText(),
            /^While the rule is switched off in the rules list, this box changes nothing/);
        await screenshot(global.page, "settings-saves-tarpitting-rule-off");
        assert.deepEqual(await seriousAxeViolations(global.page), []);
        // An unchanged save leaves the rule off, and the page shown again says so.
        await Promise.all([global.page.waitForEvent("load"), global.page.click("form.qm-domain-settings button[type=submit]")]);
        assert.equal(count("select count(*) from filters where editor = 7 and enabled <> 0"), 0);
        assert.equal(await global.page.locator("#qm-rule-off-7").count(), 1);
        // The link leads to the rule's row of the rules list.
        await Promise.all([global.page.waitForURL(/view=rules_list/), global.page.click("#qm-rule-link-7")]);
        assert.match(global.page.url(), /#qm-rule-\d+$/);
        assert.deepEqual(global.seen.consoleErrors, []);
        await global.context.close();

        // A domain's administrator sees the global-only page read-only: who switches it on.
        const domain = await signedIn("domainAdmin", "?view=tarpitting", { bypassCSP: true });
        assert.match(await domain.page.locator("#qm-rule-off-7").innerText(),
            /A global administrator can switch it on in the rules list\./);
        assert.equal(await domain.page.locator("#qm-rule-link-7").count(), 0);
        await domain.context.close();
    } finally {
        site.host.query("update filters set enabled = 1 where editor = 7 and scope = 1;\ncommit");
    }
});

test("a user's options show the quarantine values in force, and his own start from them", async () => {
    const user = site.host.fixture.user;
    const { context, page, seen } = await signedIn("user", `?view=user_settings&user=${user.id}`, { bypassCSP: true });
    try {
        // The global options are in force for him: the page shows them.
        assert.equal(await page.locator("#set-Quarantine-OverideOptions").isChecked(), false);
        assert.equal(await page.locator("#set-Quarantine-HoldMsgs").isChecked(), true);
        assert.equal(await page.locator("#set-Quarantine-TagSubject").isChecked(), true);
        assert.equal(await page.locator("#set-Quarantine-SubjectTag").inputValue(), "*** SPAM ***");
        const hint = await page.locator("#set-Quarantine-SubjectTag-hint").innerText();
        assert.match(hint, /The tag goes before the subject in square brackets: type it without them\./);
        assert.match(hint, /A tagged subject reads: “\[\*\*\* SPAM \*\*\*\] Subject”/);
        await screenshot(page, "settings-saves-user-quarantine");
        assert.deepEqual(await seriousAxeViolations(page), []);

        // A save shows the page again, with what is in force: the next step
        // waits for that page, so that it never acts on the one going away.
        const saveOptions = async () => {
            await Promise.all([page.waitForEvent("load"), page.click("#qm-user-settings button[type=submit]")]);
            await page.locator("#qm-messages", { hasText: "Settings saved." }).waitFor();
        };
        // Saved unchanged: none of his own.
        await saveOptions();
        assert.equal(count(`select count(*) from usersettings where userid = ${user.id} and section = 'Quarantine'`), 0);

        // His own options with the tag changed: the rest as it was in force.
        await page.locator("#set-Quarantine-OverideOptions").setChecked(true);
        await page.fill("#set-Quarantine-SubjectTag", "SPAM");
        await saveOptions();
        assert.equal(await page.locator("#qm-messages p").innerText(), "Settings saved.");
        // Saved from the button at its foot, the page shown again opens at
        // its top: the message is in view, not above it.
        assert.ok(await page.evaluate(() => document.documentElement.scrollHeight > window.innerHeight), "the page fits the window");
        assert.ok(await page.locator("#qm-messages p").evaluate((p) => {
            const box = p.getBoundingClientRect();
            return box.top >= 0 && box.bottom <= window.innerHeight;
        }), "the message is out of view");
        const own = (name) => {
            const found = /^VAL\s+(.*)$/m.exec(site.host.query(
                `select val from usersettings where userid = ${user.id} and section = 'Quarantine' and name = '${name}'`));
            return found ? found[1].replace(/\s+$/, "") : null;
        };
        assert.equal(own("OverideOptions"), "YES");
        assert.equal(own("SubjectTag"), "SPAM");
        assert.equal(own("HoldMsgs"), "YES");
        assert.equal(own("TagSubject"), "YES");
        assert.equal(await page.locator("#set-Quarantine-SubjectTag").inputValue(), "SPAM");
        assert.match(await page.locator("#set-Quarantine-SubjectTag-hint").innerText(), /“\[SPAM\] Subject”/);
        assert.equal(await page.locator("#qm-quarantine-in-force").innerText(), "These are your own quarantine options, in force for you.");
        assert.deepEqual(seen.consoleErrors, []);
    } finally {
        site.host.query(`delete from usersettings where userid = ${user.id} and section = 'Quarantine';\ncommit`);
        await context.close();
    }
});

// Inside the site's frame, as the menu opens them: a save from the button
// at a page's foot shows the page again at its top, with the message in
// view, on a user's options and on a settings page alike.
test('a page saved from the menu shows its message in view', async () => {
    const inView = (frame) => frame.locator('#qm-messages p').evaluate((p) => {
        const box = p.getBoundingClientRect();
        return box.top >= 0 && box.bottom <= window.innerHeight;
    });
    const cases = [
        {role: 'user', link: 'My options', form: '#qm-user-settings'},
        {role: 'global', link: 'Security', page: 'Tarpitting', form: 'form.qm-domain-settings'},
    ];
    for (const c of cases) {
        const {context, page, seen} = await signedIn(c.role);
        const frame = () => page.frame({name: 'rightpane'});
        const open = (locator) => Promise.all([frame().waitForNavigation(), locator.click()]);
        await open(page.locator('nav.qm-nav').getByRole('link', {name: c.link, exact: true}));
        if (c.page) await open(frame().getByRole('link', {name: c.page, exact: true}));
        assert.ok(await frame().evaluate(() => document.documentElement.scrollHeight > window.innerHeight),
                  `${c.link}: the page fits its frame`);
        await open(frame().locator(`${c.form} button[type=submit]`));
        await frame().locator('#qm-messages', {hasText: 'Settings saved.'}).waitFor();
        assert.ok(await inView(frame()), `${c.link}: the message is out of view`);
        await screenshot(page, `settings-saves-message-in-view-${c.role}`);
        assert.deepEqual(seen.consoleErrors, []);
        await context.close();
    }
});

test("a chart of message counts labels its axis in whole numbers", async () => {
    const alpha = site.host.fixture.domains.alpha;
    site.host.query(`insert into messages (id, fromdomainid, fromuserid, todomainid, touserid, state, reason, datetime, filesize, mailfrom, rcptto, fromuser, fromdomain, virusname) values (910001, 0, 0, ${alpha}, 0, 3, 0, '2026-05-01 10:00:00', 1000, 'one@outside.example', 'ann@alpha.test', 'one', 'outside.example', '');\ncommit`);
    const { context, page, seen } = await signedIn("global");
    const range = "custom_date=1&summary=1&start_year=2026&start_month=5&start_day=1&end_year=2026&end_month=5&end_day=2";
    await page.goto(site.host.url(`?view=reports&Type=Recipients&${range}&Results=1`));
    await page.waitForSelector("#qm-report-chart[data-qm-drawn='1']");
    // The axis' numbers: the texts right of nothing but the plot, without class.
    const ticks = await page.locator("#qm-report-chart svg text[text-anchor='end']:not([class])").allTextContents();
    assert.deepEqual(ticks, ["0", "1"]);
    await screenshot(page, "settings-saves-chart-ticks");
    assert.deepEqual(seen.consoleErrors.filter((e) => !/404|Not Found/i.test(e)), []);
    await context.close();
});
