// Finding one's way and reading one set of words: the new user from the
// users list of every domain, the administrators list that says where a
// domain's are, a mail server form that starts with its domain, the
// confirmations of releases and of a saved password, and the names the
// pages give the quarantines, the block lists and the built-in rules.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const { useSite, screenshot } = require("../harness.js");

const site = useSite();
const { signedIn } = site;

const value = (sql) => site.host.value(sql);
const count = (sql) => Number(value(sql) || -1);
const domains = () => site.host.fixture.domains;

test("the users list of every domain offers a new user in the domain the caller chooses", async () => {
    const { context, page, seen } = await signedIn("global", "?view=user_list&List=1&AliasSearch=");
    // The global administrator may add users to every domain: a choice.
    const choices = await page.locator("#qm-new-user-domain option").allTextContents();
    assert.ok(choices.includes("alpha.test") && choices.includes("beta.test"), choices.join(", "));
    await screenshot(page, "user-list-new-user-choice");
    await page.selectOption("#qm-new-user-domain", { label: "beta.test" });
    await Promise.all([page.waitForURL(/view=user_edit/), page.click("#qm-new-user")]);
    assert.match(page.url(), new RegExp(`domain=${domains().beta}(&|$)`));
    assert.equal(await page.locator("label[for=qm-mailbox]").innerText(), "Mailbox (@beta.test)");
    await page.fill("#qm-mailbox", "newcomer");
    await page.fill("#qm-password", "Newcomer-pass-1");
    await page.fill("#qm-password2", "Newcomer-pass-1");
    await Promise.all([page.waitForURL(/view=user_list/), page.click("#qm-user-form button[type=submit]")]);
    // The save is confirmed on the list it leads to.
    await page.locator("#qm-messages .qm-message-info", { hasText: "The user was saved." }).waitFor();
    assert.equal(count(`select count(*) as N from users u join domainusers du on du.userid = u.id where du.domainid = ${domains().beta} and u.mailbox = 'newcomer'`), 1);
    assert.deepEqual(seen.consoleErrors, []);
    await context.close();

    // A domain's own list keeps its own new-user button and no choice.
    const own = await signedIn("global", `?view=user_list&List=1&domain=${domains().alpha}`);
    assert.equal(await own.page.locator("#qm-new-user-domain").count(), 0);
    assert.match(await own.page.locator("#qm-new-user").getAttribute("href"), new RegExp(`domain=${domains().alpha}$`));
    await own.context.close();

    // The administrator of alpha alone: straight to alpha's form.
    const domainAdmin = await signedIn("domainAdmin", "?view=user_list&List=1&AliasSearch=");
    assert.equal(await domainAdmin.page.locator("#qm-new-user-domain").count(), 0);
    assert.equal(await domainAdmin.page.locator("#qm-new-user").innerText(), "New user (@alpha.test)");
    await Promise.all([domainAdmin.page.waitForURL(/view=user_edit/), domainAdmin.page.click("#qm-new-user")]);
    assert.equal(await domainAdmin.page.locator("label[for=qm-mailbox]").innerText(), "Mailbox (@alpha.test)");
    await domainAdmin.context.close();
});

test("the administrators list says that a domain's administrators are on the domain's page", async () => {
    const { context, page } = await signedIn("global", "?view=admin_list&List=1");
    const line = page.locator("#qm-admins-where");
    assert.match(await line.innerText(), /global administrators.*on that domain's page/);
    await screenshot(page, "admin-list-where");
    await Promise.all([page.waitForURL(/view=domain_list/), line.locator("a").click()]);
    // A domain's own administrators list does not say it.
    await page.goto(site.host.url(`?view=admin_list&List=1&domain=${domains().alpha}`));
    assert.equal(await page.locator("#qm-admins-where").count(), 0);
    await context.close();
});

test("a mail server made from a domain's list starts with that domain ticked and is linked to it", async () => {
    const { context, page, seen } = await signedIn("global", `?view=mail_server_list&List=1&domain=${domains().beta}`);
    await Promise.all([page.waitForURL(/view=mail_server_edit/), page.click("#qm-new-object")]);
    const beta = page.locator(`#qm-server-domain-${domains().beta}`);
    assert.equal(await beta.isChecked(), true);
    // The other domains come unticked.
    await page.locator(`#qm-server-domain-${domains().alpha}`).waitFor();
    assert.equal(await page.locator(`#qm-server-domain-${domains().alpha}`).isChecked(), false);
    await screenshot(page, "mail-server-new-for-domain");
    await page.fill("#qm-server-name", "beta-mx");
    await page.fill("#qm-server-host", "127.0.0.1");
    await Promise.all([page.waitForURL(/view=mail_server_list/), page.click("#qm-server-form button[type=submit]")]);
    const links = `select count(*) as N from domainmailservers l join mailservers s on s.id = l.mailserverid where s.name = 'beta-mx' and l.domainid = `;
    assert.equal(count(links + domains().beta), 1);
    assert.equal(count(links + domains().alpha), 0);
    assert.deepEqual(seen.consoleErrors, []);
    await context.close();
});

test("releasing and deleting from the quarantine say what was done", async () => {
    const f = site.host.fixture;
    // Held with its body, which a release asks for.
    const add = (subject) => site.host.query(`insert into messagebodies (id, txt) values (gen_id(gen_messagebodies, 1), x'${Buffer.from(`Subject: ${subject}\r\n\r\nHeld.\r\n`).toString("hex")}');\n` +
        "insert into messages (id, fromdomainid, fromuserid, todomainid, touserid, state, scriptid, msgbodyid, reason, bayes, score, datetime, filesize, mailfrom, rcptto, fromuser, fromdomain, subject, virusname, ip, logid, outlogid, destination, attempts, retryat, quarant) values " +
        `(gen_id(gen_messages, 1), 0, 0, ${f.domains.beta}, ${f.user.id}, 6, 0, gen_id(gen_messagebodies, 0), 0, 0, 9.5, current_timestamp, 1000, 'eve@remote.example', 'bob@beta.test', 'eve', 'remote.example', '${subject}', '', '192.0.2.7', 0, 0, 'D:remote.example', 0, 99, 1)`);
    add("Held for release");
    add("Held for deletion");
    const { context, page, seen } = await signedIn("user", "?view=quarantine");
    const row = (subject) => page.locator("#qm-msg-rows tr", { hasText: subject });
    await row("Held for release").waitFor();
    const act = async (subject, action) => {
        await row(subject).locator("input[type=checkbox]").check();
        await Promise.all([page.waitForResponse((r) => r.url().includes("Action=" + action)), page.click(`#qm-msg-frame button[data-action=${action}]`)]);
        return page.locator(`#qm-msg-result [data-result=${action}]`);
    };
    const released = await act("Held for release", "Release");
    assert.equal(await released.innerText(), "Messages released: 1");
    await screenshot(page, "quarantine-released");
    const deleted = await act("Held for deletion", "Delete");
    assert.equal(await deleted.innerText(), "Messages deleted: 1");
    // Released (user's quarantine 1, released 3) and deleted (5): delivery may have taken the first already.
    assert.equal(count("select count(*) as N from messages where subject = 'Held for release' and quarant = 3"), 1);
    assert.equal(count("select count(*) as N from messages where subject = 'Held for deletion' and state = 7 and quarant = 5"), 1);
    assert.deepEqual(seen.consoleErrors, []);
    await context.close();
});

test("the pages name the quarantines, the block lists and the built-in rules alike", async () => {
    const { context, page } = await signedIn("global", "?view=admin_quarantine");
    assert.equal(await page.locator("h1").innerText(), "Administrators' quarantine");
    await page.goto(site.host.url("?view=security_landing"));
    const landing = await page.locator("main").innerText();
    assert.match(landing, /DNS block lists/);
    assert.doesNotMatch(landing, /blocklist|Blacklist|Black list/i);
    await page.goto(site.host.url("?view=rules_list"));
    await page.locator("#qm-rules-table").waitFor();
    const names = await page.locator("#qm-rules-table .qm-rules-name").allTextContents();
    for (const name of ["PTR DNS look-up", "HELO DNS look-up", "MAIL DNS look-up", "Block list", "DNS block lists (client IP)"])
        assert.ok(names.includes(name), `${name} is not among ${names.join(", ")}`);
    assert.ok(!names.some((n) => /Blacklist|Lookup|lookup/.test(n)), names.join(", "));
    await screenshot(page, "rules-list-names");
    // The global content filters name no domain, and each switch says what it does.
    await page.goto(site.host.url("?view=content_filter_list&List=1&domain=0"));
    assert.equal(await page.locator("#qm-cf-domain").count(), 0);
    await page.goto(site.host.url("?view=content_filter_rule&domain=0"));
    const actions = await page.locator("#qm-cf-action-type option").allTextContents();
    assert.ok(actions.includes("Move to the user's quarantine") && actions.includes("Move to the administrators' quarantine"), actions.join(", "));
    assert.equal(await page.getByText("Actions", { exact: true }).count(), 0);
    await context.close();
});

// Last: the user keeps his new password.
test("a new password saved by an administrator or by the user himself is confirmed", async () => {
    const f = site.host.fixture;
    // The administrator on the user's form: the list it leads to says so, once.
    const admin = await signedIn("global", `?view=user_edit&user=${f.user.id}&domain=${f.domains.beta}`);
    await admin.page.fill("#qm-password", "Bob-pass-2");
    await admin.page.fill("#qm-password2", "Bob-pass-2");
    await Promise.all([admin.page.waitForURL(/view=user_list/), admin.page.click("#qm-user-form button[type=submit]")]);
    await admin.page.locator("#qm-messages .qm-message-info", { hasText: "The user was saved with the new password." }).waitFor();
    await screenshot(admin.page, "user-list-password-saved");
    await admin.page.reload();
    assert.equal(await admin.page.locator("#qm-messages .qm-message-info").count(), 0);
    assert.deepEqual(admin.seen.consoleErrors, []);
    await admin.context.close();

    // The user on his own options page, with the new password.
    const own = await signedIn({ user: "bob@beta.test", password: "Bob-pass-2" }, `?view=user_settings&user=${f.user.id}`);
    await own.page.fill("#qm-new-password", "Bob-pass-3");
    await own.page.fill("#qm-confirm-password", "Bob-pass-3");
    await own.page.click("#qm-user-settings button[type=submit]");
    await own.page.locator("#qm-messages .qm-message-info", { hasText: "Settings saved, with the new password." }).waitFor();
    await screenshot(own.page, "user-settings-password-saved");
    assert.deepEqual(own.seen.consoleErrors, []);
    await own.context.close();
});
