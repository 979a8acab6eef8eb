// The user and administrator forms as a person fills them in: a password
// confirmation that differs is refused and nothing is made; a domain
// administrator's Administrators list is his domains'; a domain
// administrator cannot give an external administrator another account's
// address.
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

// Submits the form, waits for the page's answer to the post and for the
// message it shows.
async function submitAndSee(page, form, text) {
    const answered = page.waitForResponse((r) => r.request().method() === "POST" && /POSTXML=1/.test(r.url()));
    await page.click(`${form} button[type=submit]`);
    await answered;
    await page.locator("#qm-messages", { hasText: text }).waitFor();
}

test("a new user whose confirmation differs is refused and not made; the same password twice makes him", async () => {
    const alpha = fixture().domains.alpha;
    const { context, page, seen } = await signedIn("global", `?view=user_edit&domain=${alpha}`);
    await page.fill("#qm-mailbox", "jane");
    await page.fill("#qm-realname", "Jane");
    await page.fill("#qm-password", "Jane-Pass-2026");
    await page.fill("#qm-password2", "Jane-Pass-2027");
    await submitAndSee(page, "#qm-user-form", PASSWORDS_DIFFER);
    await screenshot(page, "user-edit-passwords-differ");
    assert.match(page.url(), /view=user_edit/);
    assert.equal(count("select count(*) as N from users where mailbox = 'jane'"), 0);
    assert.ok(!(await logsOn("jane@alpha.test", "Jane-Pass-2026")));
    assert.ok(!(await logsOn("jane@alpha.test", "Jane-Pass-2027")));

    await page.fill("#qm-password2", "Jane-Pass-2026");
    await Promise.all([page.waitForURL(/view=user_list/), page.click("#qm-user-form button[type=submit]")]);
    assert.equal(count("select count(*) as N from users where mailbox = 'jane'"), 1);
    assert.ok(await logsOn("jane@alpha.test", "Jane-Pass-2026"));
    assert.deepEqual(seen.dialogs, []);
    await context.close();
});

test("the administrator form asks for the password twice and refuses two that differ", async () => {
    const alpha = fixture().domains.alpha;
    const { context, page, seen } = await signedIn("global", `?view=admin_edit&domain=${alpha}`);
    await page.locator(`#qm-admin-right-${alpha}`).waitFor();
    await page.fill("#qm-admin-mailbox", "kim");
    await page.selectOption("#qm-admin-domain", alpha);
    await page.fill("#qm-admin-realname", "Kim");
    await page.fill("#qm-admin-password", "Kim-pass-1");
    await page.fill("#qm-admin-password2", "Kim-pass-2");
    await submitAndSee(page, "#qm-admin-form", PASSWORDS_DIFFER);
    await screenshot(page, "admin-edit-passwords-differ");
    assert.equal(count("select count(*) as N from users where mailbox = 'kim'"), 0);

    // An existing administrator keeps his password.
    const dom = fixture().domainAdmin;
    await page.goto(site.host.url(`?view=admin_edit&id=${dom.id}`));
    assert.equal(await page.inputValue("#qm-admin-password2"), "********");
    await page.fill("#qm-admin-password", "Dom-new-1");
    await page.fill("#qm-admin-password2", "Dom-new-2");
    await submitAndSee(page, "#qm-admin-form", PASSWORDS_DIFFER);
    assert.ok(await logsOn(dom.user, dom.password));
    assert.ok(!(await logsOn(dom.user, "Dom-new-1")));
    assert.deepEqual(seen.dialogs, []);
    await context.close();
});

test("a domain administrator's Administrators list shows his domains' administrators and says so", async () => {
    const { context, page, seen } = await signedIn("domainAdmin", "?view=admin_list&List=1");
    const line = page.locator("#qm-admins-where");
    assert.match(await line.innerText(), /administrators of the domains you administer/);
    assert.doesNotMatch(await line.innerText(), /global administrators/);
    await screenshot(page, "admin-list-domain-administrator");
    for (const role of ["domainAdmin", "external"]) {
        assert.equal(await page.locator(`tr[data-admin="${fixture()[role].id}"]`).count(), 1, role);
    }
    assert.equal(await page.locator(`tr[data-admin="${fixture().global.id}"]`).count(), 0);
    assert.deepEqual(seen.consoleErrors, []);
    await context.close();

    // The global administrator's list is still the global one.
    const global = await signedIn("global", "?view=admin_list&List=1");
    assert.match(await global.page.locator("#qm-admins-where").innerText(), /global administrators, who administer every domain/);
    assert.equal(await global.page.locator(`tr[data-admin="${fixture().global.id}"]`).count(), 1);
    await global.context.close();
});

test("a domain administrator cannot give an external administrator another account's address", async () => {
    const alpha = fixture().domains.alpha;
    const before = value("select count(*) as N from externaladmins");
    const { context, page } = await signedIn("domainAdmin", "?view=admin_edit");
    await page.locator(`#qm-admin-right-${alpha}`).waitFor();
    await page.check("#qm-admin-external");
    await page.fill("#qm-admin-mailbox", "sneak");
    await page.fill("#qm-admin-realname", "Sneak");
    await page.fill("#qm-admin-password", "Sneak-pass-1");
    await page.fill("#qm-admin-password2", "Sneak-pass-1");
    await page.check(`#qm-admin-right-${alpha}`);
    // A user of another domain, the global administrator, another external administrator.
    for (const taken of [fixture().user.user, fixture().global.user, fixture().external.user]) {
        await page.fill("#qm-admin-email", taken);
        await submitAndSee(page, "#qm-admin-form", "This address or e-mail address is already in use");
        assert.equal(value("select count(*) as N from externaladmins"), before, taken);
        assert.equal(count("select count(*) as N from users where mailbox = 'sneak'"), 0, taken);
    }
    await screenshot(page, "admin-edit-address-taken");
    await context.close();
    for (const role of ["user", "global"]) {
        assert.ok(await logsOn(fixture()[role].user, fixture()[role].password), role);
        assert.ok(!(await logsOn(fixture()[role].user, "Sneak-pass-1")), role);
    }
});
