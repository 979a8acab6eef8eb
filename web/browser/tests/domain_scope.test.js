// What a domain administrator's domain form lets him change and offers him:
// the name and the aliases shown read-only, and only the mail servers and
// verification sources no other domain uses; and the mail server test, as
// the global administrator runs it against alpha.test's own mail server
// (aiosmtpd), answered with the server's whole reply line.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const { useSite, withMailSink, screenshot } = require("../harness.js");

const sinkOptions = withMailSink();
const site = useSite(sinkOptions);
const { signedIn } = site;

const value = (sql) => site.host.value(sql);
const count = (sql) => Number(value(sql) || -1);

// A mail server or verification source row of the test's own, linked to the domains given.
function addRow(table, name, hostName, domains) {
    const column = table === "mailservers" ? "server" : "host";
    // Ids from the tables' own generators, as the gateway's rows get them.
    site.host.query(`insert into ${table} (name, ${column}) values ('${name}', '${hostName}'); commit`);
    const id = value(`select id as N from ${table} where name = '${name}'`);
    const links = table === "mailservers" ? ["domainmailservers", "mailserverid"] : ["domainauthservers", "authid"];
    for (const domain of domains) {
        site.host.query(`insert into ${links[0]} (domainid, ${links[1]}, preference) values (${domain}, ${id}, 10); commit`);
    }
    return id;
}

async function optionTexts(page, select) {
    return page.locator(`${select} option`).allTextContents();
}

test("a domain administrator's form: name and aliases read-only, only servers and sources no other domain uses", async () => {
    const { alpha, beta } = site.host.fixture.domains;
    site.host.query(`insert into domainaliases (domainid, name) values (${alpha}, 'alpha-alias.test'); commit`);
    const free = addRow("mailservers", "mx-free", "mx.free.test", []);
    addRow("mailservers", "mx-beta", "mx.beta-only.test", [beta]);
    addRow("mailservers", "mx-shared", "mx.shared.test", [alpha, beta]);
    const source = addRow("authservers", "src-free", "src.free.test", []);
    addRow("authservers", "src-beta", "src.beta-only.test", [beta]);

    const { context, page, seen } = await signedIn("domainAdmin", `?view=domain_edit&id=${alpha}`);
    const name = page.locator("#qm-domain-name");
    assert.equal(await name.inputValue(), "alpha.test");
    assert.equal(await name.isEditable(), false);
    assert.match(await page.locator("#qm-domain-name-hint").innerText(), /Only a global administrator renames a domain/);
    const aliases = page.locator("#qm-domain-aliases input.qm-domain-alias");
    assert.equal(await aliases.count(), 1, "the stored alias, no empty field for a new one");
    assert.equal(await aliases.first().inputValue(), "alpha-alias.test");
    assert.equal(await aliases.first().isEditable(), false);
    assert.equal(await page.locator("#qm-add-domain-alias").count(), 0);
    assert.match(await page.locator("#qm-domain-aliases-hint").innerText(), /Only a global administrator adds or changes domain aliases/);

    // The domain's own servers, and on offer only what no other domain uses.
    const chosenServers = (await optionTexts(page, "#qm-servers-chosen")).join("|");
    assert.match(chosenServers, /mx-shared \(mx\.shared\.test\)/);
    assert.deepEqual(await optionTexts(page, "#qm-servers-offered"), ["mx-free (mx.free.test)"]);
    assert.deepEqual(await optionTexts(page, "#qm-sources-offered"), ["src-free (src.free.test)"]);
    const html = await page.content();
    for (const hidden of ["mx.beta-only.test", "src.beta-only.test", "mx-beta", "src-beta"]) {
        assert.ok(!html.includes(hidden), `${hidden} is not shown`);
    }
    await screenshot(page, "domain-edit-domain-admin");

    // He links what he is offered; name and aliases go back as they are.
    for (const [list, id] of [["servers", free], ["sources", source]]) {
        await page.selectOption(`#qm-${list}-offered`, id);
        await page.click(`#qm-${list}-offered + button[data-qm-move="add"]`);
    }
    await Promise.all([page.waitForURL(/view=domain_list/), page.click("#qm-domain-form button[type=submit]")]);
    assert.equal(count(`select count(*) as N from domainmailservers where domainid = ${alpha} and mailserverid = ${free}`), 1);
    assert.equal(count(`select count(*) as N from domainauthservers where domainid = ${alpha} and authid = ${source}`), 1);
    assert.equal(count(`select count(*) as N from domainaliases where domainid = ${alpha}`), 1);
    assert.equal(value(`select name as N from domainaliases where domainid = ${alpha}`), "alpha-alias.test");
    assert.equal(value(`select name as N from domains where id = ${alpha}`), "alpha.test");
    assert.deepEqual(seen.dialogs, []);
    assert.deepEqual(seen.consoleErrors, []);
    await context.close();
});

test("the global administrator's form is as before: name and aliases editable", async () => {
    const { alpha } = site.host.fixture.domains;
    const { context, page, seen } = await signedIn("global", `?view=domain_edit&id=${alpha}`);
    assert.equal(await page.locator("#qm-domain-name").isEditable(), true);
    assert.equal(await page.locator("#qm-add-domain-alias").count(), 1);
    assert.equal(await page.locator("#qm-domain-aliases-hint").count(), 0);
    assert.ok((await optionTexts(page, "#qm-servers-offered")).some((text) => text.includes("mx.beta-only.test")));
    assert.deepEqual(seen.consoleErrors, []);
    await context.close();
});

test("the mail server test answers with the server's whole reply line", async () => {
    const server = value(`select m.id as N from mailservers m join domainmailservers d on d.mailserverid = m.id where d.domainid = ${site.host.fixture.domains.alpha} and m.smtpport = ${sinkOptions.sink.port}`);
    assert.ok(server, "alpha.test's mail server");
    const { context, page, seen } = await signedIn("global", `?view=mail_server_edit&id=${server}`);
    await page.click('#qm-server-form button[data-qm-action="TestNow"]');
    const result = page.locator("#qm-test-result");
    await result.filter({ hasText: /\S/ }).waitFor();
    // aiosmtpd's EHLO reply, every line of it: the first names the server, the last is "250 HELP".
    const lines = (await result.textContent()).trim().split("\n");
    assert.match(lines[0], /^The mail server answered and is ready to take mail: 250-\S+$/);
    assert.ok(lines.length > 2, lines.join("|"));
    assert.ok(lines.slice(1, -1).every((line) => line.startsWith("250-")), lines.join("|"));
    assert.equal(lines[lines.length - 1], "250 HELP");
    await screenshot(page, "mail-server-test-whole-line");
    assert.deepEqual(seen.consoleErrors, []);
    await context.close();
});
