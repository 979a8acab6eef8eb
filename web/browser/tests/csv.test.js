// The CSV download and import pages as a new administrator finds them:
// from the domain and user lists to the download of users.csv and the
// import pages, a list file uploaded with its counts shown, an import
// without a file refused with its message.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const { useSite, screenshot, downloadedBytes } = require("../harness.js");

const site = useSite();
const { signedIn } = site;

const value = (sql) => site.host.value(sql);
const alpha = () => site.host.fixture.domains.alpha;

test("csv: the list pages lead to the download and the imports", async () => {
    const { context, page, seen } = await signedIn("global", "?view=domain_list&List=1");
    await screenshot(page, "domain-list-csv");
    assert.ok(await page.locator("#qm-download-domains").isVisible());
    await Promise.all([page.waitForURL(/view=domain_import/), page.click("#qm-import-domains")]);
    await page.setInputFiles("#qm-csv-file", { name: "domains.csv", mimeType: "text/csv", buffer: Buffer.from('"Domain", "MaxUsers"\r\n"made-by-csv.test", 5\r\n"alpha.test"\r\n') });
    await Promise.all([page.waitForURL(/view=domain_import/), page.click("#qm-csv-submit")]);
    assert.equal(await page.locator("#qm-csv-lines").innerText(), "2");
    assert.equal(await page.locator("#qm-csv-domains-imported").innerText(), "1");
    assert.equal(await page.locator("#qm-csv-domains-skipped").innerText(), "1");
    await screenshot(page, "domain-import-done");
    assert.equal(value("select maxusers as N from domains where name = 'made-by-csv.test'"), "5");

    // The users of alpha: the file with its name and type.
    await page.goto(site.host.url(`?view=user_list&List=1&domain=${alpha()}`));
    await screenshot(page, "user-list-csv");
    const [download] = await Promise.all([page.waitForEvent("download"), page.click("#qm-download-users")]);
    assert.equal(download.suggestedFilename(), "users.csv");
    const text = (await downloadedBytes(download)).toString("utf8");
    assert.ok(text.startsWith('"Email", "MailBox", "Domain", "FullName", "Password", "Enabled"\r\n'), text.slice(0, 200));
    assert.ok(text.includes('"root@alpha.test", "root", "alpha.test"'), text.slice(0, 400));
    const answer = await context.request.get(site.host.url(`?view=download&data=users&format=csv&domain=${alpha()}`));
    assert.match(answer.headers()["content-type"], /^text\/csv(;|$)/);

    // The user import: without a file, its message and the form again.
    await Promise.all([page.waitForURL(/view=user_import/), page.click("#qm-import-users")]);
    await screenshot(page, "user-import");
    await Promise.all([page.waitForURL(/view=user_import/), page.click("#qm-csv-submit")]);
    assert.match(await page.locator("#qm-csv-warning").innerText(), /No file was uploaded/);
    assert.ok(await page.locator("#qm-csv-file").isVisible());
    await screenshot(page, "user-import-no-file");
    await page.setInputFiles("#qm-csv-file", { name: "users.csv", mimeType: "text/csv", buffer: Buffer.from("Email, FullName, Password\r\ncsvnew@alpha.test, \"New, User\", Csv-pass-1\r\n") });
    await Promise.all([page.waitForURL(/view=user_import/), page.click("#qm-csv-submit")]);
    assert.equal(await page.locator("#qm-csv-users-imported").innerText(), "1");
    assert.equal(value("select realname as N from users where mailbox = 'csvnew'"), "New, User");

    // A list file for alpha's white list of hosts.
    await page.goto(site.host.url(`?view=list_import&domain=${alpha()}&type=Hosts&whitelist=1`));
    await page.setInputFiles("#qm-csv-file", { name: "hosts.csv", mimeType: "text/csv", buffer: Buffer.from("mx1.example.test\r\n\r\nmx2.example.test\r\n") });
    await Promise.all([page.waitForURL(/view=list_import/), page.click("#qm-csv-submit")]);
    assert.equal(await page.locator("#qm-csv-lines").innerText(), "2");
    assert.equal(await page.locator("#qm-csv-lists-imported").innerText(), "2");
    await screenshot(page, "list-import-done");
    assert.equal(value(`select count(*) as N from lists where listtype = 12 and ownerid = ${alpha()} and val like 'mx_.example.test'`), "2");
    assert.deepEqual(seen.consoleErrors, []);
    await context.close();
});

test("csv: a domain administrator has no domain links and no domain import", async () => {
    const { context, page } = await signedIn("domainAdmin", "?view=domain_list&List=1");
    assert.equal(await page.locator("#qm-download-domains").count(), 0);
    await page.goto(site.host.url(`?view=user_list&List=1&domain=${alpha()}`));
    assert.ok(await page.locator("#qm-download-users").isVisible());
    await page.goto(site.host.url("?view=domain_import"));
    assert.match(await page.locator("body").innerText(), /Access denied/);
    await context.close();
});
