// The domain and administrator pages as a new administrator meets them: a
// domain made with its alias, source, mail servers in order and an
// administrator, then renamed; a domain administrator's refused rename and
// an alias of another domain; local and external administrators made,
// given rights, switched off and deleted; rights that reach open sessions.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const { useSite, screenshot, logOn } = require("../harness.js");

const site = useSite();
const { freshPage, signedIn } = site;
const NASTY = "\"'<script>]]>";

const value = (sql) => site.host.value(sql);
const count = (sql) => Number(value(sql) || -1);
const domainId = (name) => value(`select id as N from domains where name = '${name}'`);

// A mail server or verification source row of the test's own.
function addRow(table, name) {
    const column = table === "mailservers" ? "server" : "host";
    site.host.query(`insert into ${table} (id, name, ${column}) values ((select coalesce(max(id), 0) + 1 from ${table}), '${name}', '127.0.0.1'); commit`);
    return value(`select id as N from ${table} where name = '${name}'`);
}

// Picks an offered entry of an ordered list and adds it at the end, by keyboard.
async function addLink(page, list, id) {
    await page.selectOption(`#qm-${list}-offered`, id);
    await page.focus(`#qm-${list}-offered + button[data-qm-move="add"]`);
    await page.keyboard.press("Enter");
}

async function save(page, form, listView) {
    await Promise.all([page.waitForURL(new RegExp(`view=${listView}`)), page.click(`${form} button[type=submit]`)]);
}

test("domains: a global administrator makes a domain with its links and renames it", async () => {
    const first = addRow("mailservers", "mx-first");
    const second = addRow("mailservers", "mx-second");
    const source = addRow("authservers", "src-one");
    const { context, page, seen } = await signedIn("global", "?view=domain_list&List=1");
    await screenshot(page, "domain-list");
    await Promise.all([page.waitForURL(/view=domain_edit/), page.click("#qm-new-domain")]);
    await page.fill("#qm-domain-name", "gamma.test");
    await page.fill("#qm-domain-alias-1", "gamma-alias.test");
    await addLink(page, "sources", source);
    await addLink(page, "servers", second);
    await addLink(page, "servers", first);
    // Put the first one on top again, by keyboard.
    await page.selectOption("#qm-servers-chosen", first);
    await page.focus('#qm-servers button[data-qm-move="up"]');
    await page.keyboard.press("Enter");
    await page.check(`#qm-domain-admin-${site.host.fixture.domainAdmin.id}`);
    await screenshot(page, "domain-edit-new");
    await save(page, "#qm-domain-form", "domain_list");
    const gamma = domainId("gamma.test");
    assert.ok(gamma, "gamma.test was not made");
    assert.equal(count(`select count(*) as N from domainaliases where domainid = ${gamma} and name = 'gamma-alias.test'`), 1);
    assert.equal(value(`select preference as N from domainmailservers where domainid = ${gamma} and mailserverid = ${first}`), "10");
    assert.equal(value(`select preference as N from domainmailservers where domainid = ${gamma} and mailserverid = ${second}`), "20");
    assert.equal(count(`select count(*) as N from domainauthservers where domainid = ${gamma} and authid = ${source}`), 1);
    assert.equal(count(`select count(*) as N from domainadmins where domainid = ${gamma} and userid = ${site.host.fixture.domainAdmin.id}`), 1);

    await page.goto(site.host.url(`?view=domain_edit&id=${gamma}`));
    assert.equal(await page.locator("#qm-servers-chosen option").first().getAttribute("value"), first);
    await page.fill("#qm-domain-name", "delta.test");
    await screenshot(page, "domain-edit");
    await save(page, "#qm-domain-form", "domain_list");
    assert.equal(domainId("delta.test"), gamma);
    assert.equal(count(`select count(*) as N from domainmailservers where domainid = ${gamma}`), 2);
    assert.deepEqual(seen.dialogs, []);
    assert.deepEqual(seen.consoleErrors, []);
    await context.close();
});

test("domains: the administrator of alpha may not rename it; an alias of another domain is refused, the form as typed", async () => {
    let { context, page } = await signedIn("domainAdmin");
    const alpha = site.host.fixture.domains.alpha;
    await page.goto(site.host.url(`?view=domain_edit&id=${alpha}`));
    // The name is shown read-only; posted changed all the same, it is refused.
    assert.equal(await page.locator("#qm-domain-name").isEditable(), false);
    await page.locator("#qm-domain-name").evaluate((input) => { input.readOnly = false; });
    await page.fill("#qm-domain-name", "renamed.test");
    await page.click("#qm-domain-form button[type=submit]");
    await page.locator("#qm-messages", { hasText: "Access denied" }).waitFor();
    assert.equal(domainId("alpha.test"), alpha);
    await context.close();

    // Aliases are the global administrator's.
    ({ context, page } = await signedIn("global", `?view=domain_edit&id=${alpha}`));
    await page.fill("#qm-domain-name", "ALPHA.test");
    await page.fill("#qm-domain-alias-1", "beta.test");
    await page.click("#qm-domain-form button[type=submit]");
    await page.locator("#qm-messages", { hasText: "The alias beta.test belongs to another domain" }).waitFor();
    assert.equal(await page.inputValue("#qm-domain-alias-1"), "beta.test");
    assert.equal(await page.inputValue("#qm-domain-name"), "ALPHA.test");
    assert.equal(count("select count(*) as N from domainaliases where name = 'beta.test'"), 0);
    await screenshot(page, "domain-edit-refused");
    await context.close();
});

test("administrators: a local and an external one made, given rights, switched off and deleted", async () => {
    const { context, page, seen } = await signedIn("global");
    const alpha = site.host.fixture.domains.alpha;
    const beta = site.host.fixture.domains.beta;
    await page.goto(site.host.url(`?view=admin_list&List=1&domain=${alpha}`));
    await screenshot(page, "admin-list");
    await Promise.all([page.waitForURL(/view=admin_edit/), page.click("#qm-new-admin")]);
    await page.locator(`#qm-admin-right-${beta}`).waitFor();
    await page.fill("#qm-admin-mailbox", "lena");
    await page.selectOption("#qm-admin-domain", alpha);
    await page.fill("#qm-admin-realname", NASTY);
    await page.fill("#qm-admin-password", "Lena-pass-1");
    await page.fill("#qm-admin-password2", "Lena-pass-1");
    await page.check(`#qm-admin-right-${beta}`);
    await screenshot(page, "admin-edit-new");
    await save(page, "#qm-admin-form", "admin_list");
    const lena = value(`select u.id as N from users u join domainusers du on du.userid = u.id where du.domainid = ${alpha} and u.mailbox = 'lena'`);
    assert.ok(lena, "lena was not made");
    assert.deepEqual(site.host.query(`select domainid from domainadmins where userid = ${lena} order by domainid`).match(/\d+/g), [alpha, beta].sort((a, b) => a - b));

    await page.goto(site.host.url("?view=admin_edit"));
    await page.check("#qm-admin-external");
    await page.fill("#qm-admin-mailbox", "xavier");
    await page.fill("#qm-admin-email", "xavier@partner.test");
    await page.fill("#qm-admin-realname", "Xavier");
    await page.fill("#qm-admin-password", "Xavier-pass-1");
    await page.fill("#qm-admin-password2", "Xavier-pass-1");
    await page.locator(`#qm-admin-right-${alpha}`).waitFor();
    await page.check(`#qm-admin-right-${alpha}`);
    await save(page, "#qm-admin-form", "admin_list");
    const xavier = value("select userid as N from externaladmins where email = 'xavier@partner.test'");
    assert.ok(xavier, "xavier was not made");
    assert.equal(count(`select count(*) as N from domainadmins where userid = ${xavier} and domainid = ${alpha}`), 1);

    await page.goto(site.host.url(`?view=admin_list&List=1&domain=${alpha}`));
    const row = page.locator(`tr[data-admin="${lena}"]`);
    assert.equal(await row.locator("td").nth(2).innerText(), NASTY);
    assert.equal(await page.locator("#qm-content script").count(), 0);
    await row.locator('button[data-qm-enable="0"]').click();
    await page.locator(`tr[data-admin="${lena}"] button[data-qm-enable="1"]`).waitFor();
    assert.equal(value(`select isenabled as N from users where id = ${lena}`), "0");
    for (const id of [lena, xavier]) await page.check(`tr[data-admin="${id}"] input[type=checkbox]`);
    await page.click('button[data-qm-list-action="Delete"]');
    await page.locator(`tr[data-admin="${lena}"]`).waitFor({ state: "detached" });
    assert.equal(count(`select count(*) as N from users where id in (${lena}, ${xavier})`), 0);
    assert.equal(count("select count(*) as N from externaladmins where email = 'xavier@partner.test'"), 0);
    assert.deepEqual(seen.dialogs, []);
    assert.deepEqual(seen.consoleErrors, []);
    await context.close();
});

test("setup_landing shows 26 of 30 domains", async () => {
    for (let i = 0; i < 30; ++i) {
        site.host.query(`insert into domains (id, name, maxusers, nouvs) values ((select coalesce(max(id), 0) + 1 from domains), 'land${String(i).padStart(2, "0")}.test', -1, 0); commit`);
    }
    const { context, page } = await signedIn("global", "?view=setup_landing");
    assert.equal(await page.locator("#qm-setup-domains li").count(), 26);
    await screenshot(page, "setup-landing");
    await context.close();
});

test("sessions: an administrator taken off alpha's list loses it at his next request; a switched-off one his session", async () => {
    const alpha = site.host.fixture.domains.alpha;
    const admin = await freshPage();
    await logOn(admin.page, site.host, site.host.fixture.global);
    const dom = await freshPage();
    await logOn(dom.page, site.host, site.host.fixture.domainAdmin);
    const opened = await dom.context.request.get(site.host.url(`?view=admin_list&List=1&domain=${alpha}`));
    assert.ok((await opened.text()).includes('id="qm-admin-list"'));

    await admin.page.goto(site.host.url(`?view=domain_edit&id=${alpha}`));
    await admin.page.uncheck(`#qm-domain-admin-${site.host.fixture.domainAdmin.id}`);
    await save(admin.page, "#qm-domain-form", "domain_list");
    const after = await dom.context.request.get(site.host.url(`?view=admin_list&List=1&domain=${alpha}`));
    // He still administers another domain: alpha is another domain's now.
    assert.match(await after.text(), /This belongs to another domain\./);
    site.host.query(`insert into domainadmins (id, domainid, userid) values ((select coalesce(max(id), 0) + 1 from domainadmins), ${alpha}, ${site.host.fixture.domainAdmin.id}); commit`);

    // The external administrator, switched off from the list, is logged out.
    const ext = await freshPage();
    await logOn(ext.page, site.host, site.host.fixture.external);
    const token = await admin.page.locator('meta[name="qm-token"]').first().getAttribute("content");
    const off = await admin.context.request.post(site.host.url(`?view=admin_edit&POSTXML=1&Action=Enable&id=${site.host.fixture.external.id}&enabled=0`), {
        headers: { "Content-Type": "text/xml", "X-QM-Token": token }, data: "<root/>",
    });
    assert.equal(off.status(), 200);
    await ext.page.goto(site.host.url("?view=main"));
    assert.ok(await ext.page.locator("#qm-login").count() > 0, ext.page.url());
    site.host.query(`update users set isenabled = 1 where id = ${site.host.fixture.external.id}; commit`);
    for (const open of [admin, dom, ext]) await open.context.close();
});
