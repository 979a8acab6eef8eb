// A user's options page saves what it says: his quarantine options wait
// for his own to be taken, an unchanged save writes nothing (his domain's
// later change reaches him), a confirmation without its password is
// refused, and the page shows again what is in force. It saves what it
// checked: a value that is no number is refused by the field's name, a
// name posted twice counts by its last value, only his fields are written
// and a switch is stored YES or NO. The user and
// administrator lists offer only what the caller may open, and an
// administrator's save returns to the list it came from, saying so.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const { useSite, screenshot } = require("../harness.js");

const site = useSite();
const { signedIn, logsOn } = site;

const value = (sql) => site.host.value(sql);
const count = (sql) => Number(value(sql) || -1);
const fixture = () => site.host.fixture;
const PASSWORDS_DIFFER = "The passwords do not match. Nothing was changed.";

function setSetting(domainId, section, name, setting) {
    site.host.query(`delete from settings where domainid = ${domainId} and section = '${section}' and name = '${name}'`);
    if (setting !== null) {
        site.host.query(`insert into settings (id, domainid, section, name, val) values ((select coalesce(max(id), 0) + 1 from settings), ${domainId}, '${section}', '${name}', '${setting}')`);
    }
}

// Saves the options page: the page shows itself again with the text.
async function saveOptions(page, text) {
    await Promise.all([page.waitForEvent("load"), page.click("#qm-user-settings button[type=submit]")]);
    await page.locator("#qm-messages", { hasText: text }).waitFor();
}

test("his options page: quarantine options wait for his own, an unchanged save writes nothing, a lone confirmation is refused", async () => {
    const bob = fixture().user;
    const beta = fixture().domains.beta;
    const rows = () => count(`select count(*) as N from usersettings where userid = ${bob.id}`);
    setSetting(beta, "Quarantine", "HoldMsgs", "NO");
    const { context, page, seen } = await signedIn("user", `?view=user_settings&user=${bob.id}`);
    const own = page.locator("#set-Quarantine-OverideOptions");
    const hold = page.locator("#set-Quarantine-HoldMsgs");
    assert.ok(!(await own.isChecked()));
    assert.ok(await hold.isDisabled());
    assert.ok(!(await hold.isChecked()));
    await page.locator("#qm-quarantine-take-own").waitFor();
    await screenshot(page, "user-settings-domain-quarantine");

    // Unchanged: no row of his own; his domain's rows per page then reach him.
    await saveOptions(page, "Settings saved.");
    assert.equal(rows(), 0);
    setSetting(beta, "UserOptions", "ItemsPerPage", "20");
    await page.reload();
    assert.equal(await page.inputValue('input[name="ItemsPerPage"]'), "20");
    await saveOptions(page, "Settings saved.");
    assert.equal(rows(), 0);

    // A confirmation without the password: refused, nothing changed.
    await page.fill("#qm-confirm-password", "Bob-new-1");
    await page.click("#qm-user-settings button[type=submit]");
    await page.locator("#qm-messages", { hasText: PASSWORDS_DIFFER }).waitFor();
    assert.equal(rows(), 0);
    assert.ok(await logsOn(bob.user, bob.password));
    assert.ok(!(await logsOn(bob.user, "Bob-new-1")));

    // His own options, with spam kept: both in force after the save.
    await page.reload();
    await own.check();
    assert.ok(await hold.isEnabled());
    assert.ok(!(await page.locator("#qm-quarantine-take-own").isVisible()));
    await hold.check();
    await saveOptions(page, "Settings saved.");
    assert.ok(await own.isChecked());
    assert.ok(await hold.isChecked());
    assert.match(await page.locator("#qm-quarantine-in-force").innerText(), /your own quarantine options/);
    assert.equal(value(`select val as N from usersettings where userid = ${bob.id} and section = 'Quarantine' and name = 'OverideOptions'`), "YES");
    assert.equal(value(`select val as N from usersettings where userid = ${bob.id} and section = 'Quarantine' and name = 'HoldMsgs'`), "YES");
    assert.equal(count(`select count(*) as N from usersettings where userid = ${bob.id} and section <> 'Quarantine'`), 0);

    // Back to his domain's: the page shows its options again, disabled.
    await own.uncheck();
    assert.ok(await hold.isDisabled());
    await saveOptions(page, "Settings saved.");
    assert.ok(!(await own.isChecked()));
    assert.ok(await hold.isDisabled());
    assert.ok(!(await hold.isChecked()));
    assert.equal(value(`select val as N from usersettings where userid = ${bob.id} and section = 'Quarantine' and name = 'OverideOptions'`), "NO");
    assert.deepEqual(seen.consoleErrors, []);
    await context.close();

    // A post that changes an option out of force is refused and writes nothing.
    const forged = await signedIn("user", `?view=user_settings&user=${bob.id}`);
    const before = rows();
    const token = await forged.page.locator('meta[name="qm-token"]').first().getAttribute("content");
    const answer = await forged.context.request.post(site.host.url(`?view=user_settings&POSTXML=1&user=${bob.id}`), {
        headers: { "Content-Type": "text/xml", "X-QM-Token": token },
        data: "<root><setting id=\"0\" domainid=\"0\"><Section>Quarantine</Section><Name>SubjectTag</Name><Value>MINE</Value></setting></root>",
    });
    assert.ok((await answer.text()).includes("tick “Use your own quarantine options” first. Nothing was changed."));
    assert.equal(rows(), before);
    await forged.context.close();
    setSetting(beta, "Quarantine", "HoldMsgs", null);
    setSetting(beta, "UserOptions", "ItemsPerPage", null);
});

test("his options page refuses a value that is no number, naming the field; a post counts by the last of a name, writes only his fields and stores a switch as YES or NO", async () => {
    const bob = fixture().user;
    const beta = fixture().domains.beta;
    site.host.query(`delete from usersettings where userid = ${bob.id}`);
    const own = (section, name) => value(`select val as N from usersettings where userid = ${bob.id} and section = '${section}' and name = '${name}'`);
    const rows = () => count(`select count(*) as N from usersettings where userid = ${bob.id}`);
    const { context, page, seen } = await signedIn("user", `?view=user_settings&user=${bob.id}`);

    // Typed as a person types it: refused with the field's name, nothing written.
    await page.fill('input[name="ItemsPerPage"]', "abc");
    await page.click("#qm-user-settings button[type=submit]");
    await page.locator("#qm-messages", { hasText: "ItemsPerPage: enter a whole number" }).waitFor();
    assert.equal(rows(), 0);
    await screenshot(page, "user-settings-refused-number");
    await page.fill('input[name="ItemsPerPage"]', "30");
    await saveOptions(page, "Settings saved.");
    assert.equal(await page.inputValue('input[name="ItemsPerPage"]'), "30");
    assert.equal(own("UserOptions", "ItemsPerPage"), "30");

    // Posted by hand, as the page's script could not.
    const token = await page.locator('meta[name="qm-token"]').first().getAttribute("content");
    const post = async (records) => {
        const answer = await context.request.post(site.host.url(`?view=user_settings&POSTXML=1&user=${bob.id}`), {
            headers: { "Content-Type": "text/xml", "X-QM-Token": token },
            data: "<root>" + records.map(([section, name, setting]) =>
                `<setting id="0" domainid="0"><Section>${section}</Section><Name>${name}</Name><Value>${setting}</Value></setting>`).join("") + "</root>",
        });
        return answer.text();
    };
    setSetting(beta, "UserRights", "AllowDisableSpamFilter", "NO");
    const SPAM_FILTER = "Your domain does not allow you to switch the spam filter off";
    assert.ok(!(await post([["UserOptions", "DisableSpamFilter", "YES"], ["UserOptions", "DisableSpamFilter", "NO"]])).includes(SPAM_FILTER));
    assert.notEqual(own("UserOptions", "DisableSpamFilter"), "YES");
    assert.ok((await post([["UserOptions", "DisableSpamFilter", "NO"], ["UserOptions", "DisableSpamFilter", "YES"]])).includes(SPAM_FILTER));
    assert.notEqual(own("UserOptions", "DisableSpamFilter"), "YES");
    await post([["UserOptions", "ItemsPerPage", "20"], ["UserOptions", "ItemsPerPage", "50"], ["UserOptions", "Bogus", "x"]]);
    assert.equal(own("UserOptions", "ItemsPerPage"), "50");
    assert.equal(count(`select count(*) as N from usersettings where userid = ${bob.id} and name = 'Bogus'`), 0);
    assert.ok((await post([["Quarantine", "OverideOptions", "YES"], ["Quarantine", "ReportInterval", "x"]])).includes("ReportInterval: enter a whole number"));
    assert.equal(count(`select count(*) as N from usersettings where userid = ${bob.id} and section = 'Quarantine'`), 0);

    // His own options switched on as 1: stored YES, and the page says what the mail system does.
    await post([["Quarantine", "OverideOptions", "1"]]);
    assert.equal(own("Quarantine", "OverideOptions"), "YES");
    await page.reload();
    assert.equal(await page.inputValue('input[name="ItemsPerPage"]'), "50");
    assert.match(await page.locator("#qm-quarantine-in-force").innerText(), /These are your own quarantine options, in force for you/);
    assert.ok(await page.locator("#set-Quarantine-OverideOptions").isChecked());
    assert.ok(await page.locator("#set-Quarantine-HoldMsgs").isEnabled());
    assert.deepEqual(seen.consoleErrors, []);
    await context.close();
    setSetting(beta, "UserRights", "AllowDisableSpamFilter", null);
    site.host.query(`delete from usersettings where userid = ${bob.id}`);
});

test("the global administrator's new administrator from a domain's list: back on that list, listed, with a line saying so", async () => {
    const alpha = fixture().domains.alpha;
    const beta = fixture().domains.beta;
    const { context, page, seen } = await signedIn("global", `?view=admin_list&List=1&domain=${alpha}`);
    await Promise.all([page.waitForURL(/view=admin_edit/), page.click("#qm-new-admin")]);
    assert.match(await page.locator("#qm-admins-back").getAttribute("href"), new RegExp(`view=admin_list&List=1&domain=${alpha}$`));
    await page.locator(`#qm-admin-right-${beta}`).waitFor();
    assert.ok(await page.locator(`#qm-admin-right-${alpha}`).isChecked());
    await page.fill("#qm-admin-mailbox", "hal");
    await page.selectOption("#qm-admin-domain", alpha);
    await page.fill("#qm-admin-realname", "Hal");
    await page.fill("#qm-admin-password", "Hal-pass-1");
    await page.fill("#qm-admin-password2", "Hal-pass-1");
    await page.check(`#qm-admin-right-${beta}`);
    await Promise.all([page.waitForURL(new RegExp(`view=admin_list&List=1&domain=${alpha}$`)), page.click("#qm-admin-form button[type=submit]")]);
    await page.locator("#qm-messages", { hasText: "The administrator was saved." }).waitFor();
    const hal = value(`select u.id as N from users u join domainusers du on du.userid = u.id where du.domainid = ${alpha} and u.mailbox = 'hal'`);
    assert.ok(hal, "hal was not made");
    assert.equal(await page.locator(`tr[data-admin="${hal}"]`).count(), 1);
    await screenshot(page, "admin-list-saved");

    // His form leads back to the same list; switching him off says so in place of the last line.
    await Promise.all([page.waitForURL(/view=admin_edit/), page.locator(`tr[data-admin="${hal}"] a`).click()]);
    assert.match(await page.locator("#qm-admins-back").getAttribute("href"), new RegExp(`view=admin_list&List=1&domain=${alpha}$`));
    await Promise.all([page.waitForURL(new RegExp(`domain=${alpha}$`)), page.click("#qm-admins-back")]);
    await page.locator(`tr[data-admin="${hal}"] button[data-qm-enable="0"]`).click();
    await page.locator("#qm-messages", { hasText: "The administrator was switched off." }).waitFor();
    assert.doesNotMatch(await page.locator("#qm-messages").innerText(), /was saved/);
    assert.equal(value(`select isenabled as N from users where id = ${hal}`), "0");
    await page.locator(`tr[data-admin="${hal}"] button[data-qm-enable="1"]`).click();
    await page.locator("#qm-messages", { hasText: "The administrator was switched on." }).waitFor();
    assert.deepEqual(seen.dialogs, []);
    assert.deepEqual(seen.consoleErrors, []);
    await context.close();
});

test("a domain administrator's lists show accounts beyond his rights without links, and every link they offer opens", async () => {
    const alpha = fixture().domains.alpha;
    const root = fixture().global.id;
    const dom = fixture().domainAdmin.id;
    // An administrator of alpha and beta (the one the test before made).
    const hal = value(`select u.id as N from users u join domainusers du on du.userid = u.id where du.domainid = ${alpha} and u.mailbox = 'hal'`);
    assert.ok(hal, "the test before made hal");
    const { context, page } = await signedIn("domainAdmin", `?view=user_list&List=1&domain=${alpha}`);
    await screenshot(page, "user-list-domain-administrator");
    for (const id of [root, hal]) {
        const row = page.locator(`tr[data-user="${id}"]`);
        assert.equal(await row.count(), 1, id);
        assert.equal(await row.locator("a, button, input").count(), 0, id);
    }
    assert.equal(await page.locator(`tr[data-user="${dom}"] a`).count(), 4);

    // Each link of both lists opens its page.
    const hrefs = await page.locator("#qm-users a").evaluateAll((links) => links.map((a) => a.getAttribute("href")));
    await page.goto(site.host.url("?view=admin_list&List=1"));
    const adminRow = page.locator(`tr[data-admin="${hal}"]`);
    assert.equal(await adminRow.count(), 1);
    assert.equal(await adminRow.locator("a, button, input").count(), 0);
    assert.equal(await page.locator(`tr[data-admin="${dom}"] a`).count(), 1);
    hrefs.push(...await page.locator("#qm-rows-table a").evaluateAll((links) => links.map((a) => a.getAttribute("href"))));
    assert.ok(hrefs.length >= 5, hrefs.join(" "));
    for (const href of hrefs) {
        await page.goto(site.host.url("?" + href.split("?")[1]));
        const text = await page.locator("body").innerText();
        assert.doesNotMatch(text, /An error occurred|Access denied|This belongs to another domain|Your account may not|may not change a global administrator/, href);
    }
    await context.close();
});
