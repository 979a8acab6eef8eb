// The user pages as an administrator and a user meet them: the list, the
// user form with its live alias check, switching users off, deleting them,
// rights that reach a user's open session, his own settings and password,
// and quarantine reports sent on request to alpha.test's mail server.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const { useSite, withMailSink, screenshot, logOn, seriousAxeViolations } = require("../harness.js");

const mailServer = withMailSink({ QM_TEST_SYSTEM_MAIL: "1" });
const site = useSite(mailServer);
const { freshPage, signedIn, logsOn } = site;
const NASTY = "\"'<script>]]>";

const value = (sql) => site.host.value(sql);
const count = (sql) => Number(value(sql) || -1);
const alpha = () => site.host.fixture.domains.alpha;
const userId = (mailbox) => value(`select u.id as N from users u join domainusers du on du.userid = u.id where du.domainid = ${alpha()} and u.mailbox = '${mailbox}'`);

function setSetting(domainId, section, name, setting) {
    site.host.query(`delete from settings where domainid = ${domainId} and section = '${section}' and name = '${name}'`);
    if (setting !== null) {
        site.host.query(`insert into settings (id, domainid, section, name, val) values ((select coalesce(max(id), 0) + 1 from settings), ${domainId}, '${section}', '${name}', '${setting}')`);
    }
}

async function tokenOf(page) {
    return page.locator('meta[name="qm-token"]').first().getAttribute("content");
}

// A user of alpha made through the form's request, as the global administrator's page posts it.
async function makeUser(page, mailbox, password) {
    const token = await tokenOf(page);
    const body = `<root><Domain>${alpha()}</Domain><Mailbox>${mailbox}</Mailbox><RealName>${mailbox}</RealName><Disabled>0</Disabled>` +
        `<IsAdmin>0</IsAdmin><Type>1</Type><Password>${password}</Password><Password2>${password}</Password2></root>`;
    const answer = await page.context().request.post(site.host.url(`?view=user_edit&POSTXML=1&domain=${alpha()}`), {
        headers: { "Content-Type": "text/xml", "X-QM-Token": token }, data: body,
    });
    const text = await answer.text();
    assert.equal(answer.status(), 200, text);
    assert.ok(text.includes('<Results Complete="true"'), text);
    return userId(mailbox);
}

function listUrl() {
    return site.host.url(`?view=user_list&List=1&domain=${alpha()}`);
}

test("users: create, edit, switch off and delete, with the live alias check", async () => {
    const { context, page, seen } = await signedIn("global");
    await page.goto(listUrl());
    await screenshot(page, "user-list");
    await Promise.all([page.waitForURL(/view=user_edit/), page.click("#qm-new-user")]);
    await page.fill("#qm-mailbox", "carol");
    await page.fill("#qm-realname", NASTY);
    await page.fill("#qm-password", "Carol-pass-1");
    await page.fill("#qm-password2", "Carol-pass-1");
    await page.fill("#qm-alias-1", "caro@alpha.test");
    await page.press("#qm-alias-1", "Tab");
    await page.locator("#qm-alias-1-check", { hasText: "This alias can be used." }).waitFor();
    // Another user's mailbox: refused while typing, and not saved.
    await page.click("#qm-add-alias");
    await page.fill("#qm-alias-2", "bob@beta.test");
    await page.press("#qm-alias-2", "Tab");
    await page.locator("#qm-alias-2-check", { hasText: "Alias Already Exists" }).waitFor();
    await screenshot(page, "user-edit-new");
    await Promise.all([page.waitForURL(/view=user_list/), page.click("#qm-user-form button[type=submit]")]);
    const carol = userId("carol");
    assert.ok(carol, "carol was not made");
    assert.equal(count(`select count(*) as N from aliases where userid = ${carol} and mailbox = 'caro'`), 1);
    assert.equal(count("select count(*) as N from users where mailbox = 'bob'"), 1);
    assert.equal(count(`select count(*) as N from aliases where mailbox = 'bob'`), 0);
    // The full name is text in the list.
    const row = page.locator(`tr[data-user="${carol}"]`);
    assert.equal(await row.locator("td").nth(2).innerText(), NASTY);
    assert.equal(await page.locator("#qm-content script").count(), 0);
    assert.ok(await logsOn("carol@alpha.test", "Carol-pass-1"));

    // Edit: the form shows the placeholder, which keeps the password.
    await Promise.all([page.waitForURL(/view=user_edit/), row.locator("a").first().click()]);
    assert.equal(await page.inputValue("#qm-password"), "********");
    assert.equal(await page.inputValue("#qm-realname"), NASTY);
    await page.fill("#qm-realname", "Carol Changed");
    assert.equal(await page.inputValue("#qm-alias-1"), "caro@alpha.test");
    await page.fill("#qm-alias-1", "carola@alpha.test");
    await screenshot(page, "user-edit");
    await Promise.all([page.waitForURL(/view=user_list/), page.click("#qm-user-form button[type=submit]")]);
    assert.equal(value(`select realname as N from users where id = ${carol}`), "Carol Changed");
    assert.equal(count(`select count(*) as N from aliases where userid = ${carol} and mailbox = 'caro'`), 0);
    assert.equal(count(`select count(*) as N from aliases where userid = ${carol} and mailbox = 'carola'`), 1);
    assert.ok(await logsOn("carol@alpha.test", "Carol-pass-1"));

    // Off and on again from the list.
    await page.locator(`tr[data-user="${carol}"] button[data-qm-enable="0"]`).click();
    await page.locator(`tr[data-user="${carol}"] button[data-qm-enable="1"]`).waitFor();
    assert.equal(value(`select isenabled as N from users where id = ${carol}`), "0");
    assert.ok(!(await logsOn("carol@alpha.test", "Carol-pass-1")));
    await page.locator(`tr[data-user="${carol}"] button[data-qm-enable="1"]`).click();
    await page.locator(`tr[data-user="${carol}"] button[data-qm-enable="0"]`).waitFor();
    assert.equal(value(`select isenabled as N from users where id = ${carol}`), "1");

    // Nothing selected: a clear message; then delete.
    await page.click('button[data-qm-list-action="Delete"]');
    await page.locator("#qm-messages", { hasText: "Select at least one user." }).waitFor();
    await page.check(`tr[data-user="${carol}"] input[type=checkbox]`);
    await page.click('button[data-qm-list-action="Delete"]');
    await page.locator(`tr[data-user="${carol}"]`).waitFor({ state: "detached" });
    assert.equal(count(`select count(*) as N from users where id = ${carol}`), 0);
    assert.equal(count("select count(*) as N from aliases where mailbox = 'carola'"), 0);

    // The search over all users.
    await page.goto(site.host.url("?view=user_list"));
    await page.fill("#qm-user-search", "bob");
    await Promise.all([page.waitForURL(/AliasSearch=bob/), page.press("#qm-user-search", "Enter")]);
    assert.equal(await page.locator("#qm-users tbody tr").count(), 1);
    assert.deepEqual(seen.dialogs, []);
    assert.deepEqual(seen.consoleErrors, []);
    await context.close();
});

test("a domain administrator's live check of a new domain is refused and makes nothing", async () => {
    const { context, page } = await signedIn("domainAdmin", `?view=user_edit&domain=${alpha()}`);
    await page.fill("#qm-alias-1", "x@fresh-domain.test");
    await page.press("#qm-alias-1", "Tab");
    await page.locator("#qm-alias-1-check", { hasText: "Access denied" }).waitFor();
    assert.equal(count("select count(*) as N from domains where name = 'fresh-domain.test'"), 0);
    // Without the token neither the check nor a save does anything.
    const check = await context.request.get(site.host.url(`?view=user_edit&Action=check_alias&domain=${alpha()}&Account=y@other-fresh.test`));
    assert.equal(check.status(), 403);
    const save = await context.request.post(site.host.url(`?view=user_edit&POSTXML=1&domain=${alpha()}`), {
        headers: { "Content-Type": "text/xml" },
        data: `<root><Domain>${alpha()}</Domain><Mailbox>sneaky</Mailbox><RealName/><Disabled>0</Disabled><IsAdmin>0</IsAdmin><Type>1</Type></root>`,
    });
    assert.equal(save.status(), 403);
    assert.equal(userId("sneaky"), "");
    await context.close();
});

test("sessions: a user switched off loses his session, one given rights has them at his next request", async () => {
    const admin = await freshPage();
    await logOn(admin.page, site.host, site.host.fixture.global);
    const dana = await makeUser(admin.page, "dana", "Dana-pass-1");
    const user = await freshPage();
    await logOn(user.page, site.host, { user: "dana@alpha.test", password: "Dana-pass-1" });
    assert.equal(await user.page.locator('nav a[href^="Quillmere.dll?view=user_list&"]').count(), 0);

    // Rights through the form.
    await admin.page.goto(site.host.url(`?view=user_edit&user=${dana}&domain=${alpha()}`));
    await admin.page.check("#qm-isadmin");
    await admin.page.check(`#qm-admin-domain-${alpha()}`);
    await Promise.all([admin.page.waitForURL(/view=user_list/), admin.page.click("#qm-user-form button[type=submit]")]);
    assert.equal(count(`select count(*) as N from domainadmins where userid = ${dana} and domainid = ${alpha()}`), 1);
    await user.page.goto(site.host.url("?view=main"));
    assert.equal(await user.page.locator('nav a[href^="Quillmere.dll?view=user_list&"]').count(), 1);

    // Switched off in the list: the open session ends.
    await admin.page.goto(listUrl());
    await admin.page.locator(`tr[data-user="${dana}"] button[data-qm-enable="0"]`).click();
    await admin.page.locator(`tr[data-user="${dana}"] button[data-qm-enable="1"]`).waitFor();
    await user.page.goto(site.host.url("?view=main"));
    assert.equal(await user.page.locator("#qm-login").count(), 1);
    await user.context.close();
    await admin.context.close();
});

test("own settings: a mismatch says so and keeps everything; the new password logs on; a domain may forbid it", async () => {
    const admin = await freshPage();
    await logOn(admin.page, site.host, site.host.fixture.global);
    const erin = await makeUser(admin.page, "erin", "Erin-pass-1");
    await admin.context.close();

    const { context, page, seen } = await freshPage();
    await logOn(page, site.host, { user: "erin@alpha.test", password: "Erin-pass-1" });
    await page.goto(site.host.url(`?view=user_settings&user=${erin}`));
    await screenshot(page, "user-settings");
    const items = page.locator('input[name="ItemsPerPage"]');
    await items.fill("7");
    await page.fill("#qm-new-password", "Erin-new-1");
    await page.fill("#qm-confirm-password", "Erin-new-2");
    await page.click("#qm-user-settings button[type=submit]");
    await page.locator("#qm-messages", { hasText: "The passwords do not match." }).waitFor();
    assert.equal(await page.inputValue("#qm-new-password"), "Erin-new-1");
    assert.equal(await page.inputValue("#qm-confirm-password"), "Erin-new-2");
    assert.equal(await items.inputValue(), "7");
    assert.equal(count(`select count(*) as N from usersettings where userid = ${erin}`), 0);
    assert.ok(await logsOn("erin@alpha.test", "Erin-pass-1"));

    await page.fill("#qm-confirm-password", "Erin-new-1");
    await page.click("#qm-user-settings button[type=submit]");
    await page.locator("#qm-messages", { hasText: "Settings saved, with the new password." }).waitFor();
    assert.equal(value(`select val as N from usersettings where userid = ${erin} and name = 'ItemsPerPage'`), "7");
    assert.ok(await logsOn("erin@alpha.test", "Erin-new-1"));
    assert.ok(!(await logsOn("erin@alpha.test", "Erin-pass-1")));
    assert.deepEqual(seen.consoleErrors, []);
    await context.close();

    // Beta forbids it: no field, and a forged request is refused.
    setSetting(site.host.fixture.domains.beta, "UserRights", "AllowPasswordModification", "NO");
    const bob = await freshPage();
    await logOn(bob.page, site.host, site.host.fixture.user);
    await bob.page.goto(site.host.url(`?view=user_settings&user=${site.host.fixture.user.id}`));
    assert.equal(await bob.page.locator("#qm-new-password").count(), 0);
    const forged = await bob.context.request.post(site.host.url(`?view=user_settings&POSTXML=1&user=${site.host.fixture.user.id}`), {
        headers: { "Content-Type": "text/xml", "X-QM-Token": await tokenOf(bob.page) },
        data: "<root><setting id=\"0\" domainid=\"0\"><Section>ChangePassword</Section><Name>Password</Name><Value>Bob-new-1</Value></setting>" +
            "<setting id=\"0\" domainid=\"0\"><Section>ChangePassword</Section><Name>PasswordConfirm</Name><Value>Bob-new-1</Value></setting></root>",
    });
    assert.ok((await forged.text()).includes("does not allow you to change your password"));
    setSetting(site.host.fixture.domains.beta, "UserRights", "AllowPasswordModification", null);
    await bob.context.close();
    assert.ok(await logsOn(site.host.fixture.user.user, site.host.fixture.user.password));
});

test("quarantine reports on request: to the selected user with his links; not to another domain's user", async () => {
    const admin = await freshPage();
    await logOn(admin.page, site.host, site.host.fixture.global);
    const fred = await makeUser(admin.page, "fred", "Fred-pass-1");
    site.host.query(`insert into messages (touserid, todomainid, state, quarant, subject, fromuser, fromdomain, rcptto) values (${fred}, ${alpha()}, 6, 1, 'Held for fred', 'seller', 'spam.test', 'fred@alpha.test')`);
    await admin.page.goto(listUrl());
    await admin.page.check(`tr[data-user="${fred}"] input[type=checkbox]`);
    await admin.page.click('button[data-qm-list-action="SendReport"]');
    await admin.page.locator("#qm-messages p").waitFor();
    assert.equal(await admin.page.locator("#qm-messages").innerText(), "The quarantine reports were sent.", site.host.errors.slice(-3000));
    const guid = value(`select guid as N from quarantine_reports where userid = ${fred}`);
    assert.ok(guid, "no report key");
    const mail = fs.readFileSync(await mailServer.sink.message(1), "latin1").replace(/=\r?\n/g, "").replace(/=3D/g, "=");
    assert.ok(mail.includes("fred@alpha.test"), mail.slice(0, 2000));
    assert.ok(mail.includes("Held for fred"), mail.slice(0, 2000));
    assert.ok(mail.includes(`view=quarantine_manager&amp;guid=${guid}`) || mail.includes(`view=quarantine_manager&guid=${guid}`), mail.slice(0, 4000));
    await admin.context.close();

    // Alpha's administrator and beta's user: refused, nothing queued.
    const dom = await freshPage();
    await logOn(dom.page, site.host, site.host.fixture.domainAdmin);
    const before = count("select count(*) as N from messages");
    const token = await tokenOf(dom.page);
    const answer = await dom.context.request.get(site.host.url(`?view=user_list&List=1&Action=SendReport&Selected=${site.host.fixture.user.id}&QMToken=${token}`));
    assert.ok((await answer.text()).includes("This belongs to another domain."));
    assert.equal(count("select count(*) as N from messages"), before);
    assert.equal(count(`select count(*) as N from quarantine_reports where userid = ${site.host.fixture.user.id}`), 0);
    await dom.context.close();
});

test("axe finds no serious or critical violation on the user pages", async () => {
    const { context, page } = await signedIn("global", null, { bypassCSP: true });
    for (const query of [`?view=user_list&List=1&domain=${alpha()}`, `?view=user_edit&domain=${alpha()}`,
        `?view=user_edit&user=${site.host.fixture.domainAdmin.id}&domain=${alpha()}`, `?view=user_settings&user=${site.host.fixture.domainAdmin.id}`]) {
        await page.goto(site.host.url(query));
        assert.deepEqual(await seriousAxeViolations(page), [], query);
    }
    await context.close();
});
