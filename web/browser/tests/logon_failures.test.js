// The sign-in page as a person meets it when a log-on fails: its title
// from the first view on, one answer for a wrong password and an unknown
// address, one answer to the lost-password button whether or not the name
// is an account's, and the mailed link (alpha.test's mail server, aiosmtpd
// on loopback) that leads, once, to a new password that then logs on.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const { useSite, withMailSink, readMail, logOn, screenshot, seriousAxeViolations } = require("../harness.js");

const mailServer = withMailSink();
const site = useSite(mailServer);

const TITLE = "Sign in - Quillmere";
const WRONG = "The user name or password is not correct.";
const LINK_ANSWER = "If the name is that of an account that may use it, a link to set a new password has been mailed to the account's address.";

// Fills the sign-in form and presses one of its buttons; the page's main text.
async function submit(page, user, password, button) {
    await page.fill("#username", user);
    if (password !== null) await page.fill("#password", password);
    await Promise.all([page.waitForLoadState(), page.click(button)]);
    return page.locator("main").innerText();
}
const SIGN_IN = "#qm-login button[type=submit]:not([formaction])";
const MAIL_LINK = "#qm-login button[formaction]";

test("the sign-in page has its title from the first view on, and one answer for a wrong password and an unknown address", async () => {
    const { context, page, seen } = await site.freshPage();
    for (const query of ["", "?view=login", "?view=dashboard"]) {
        await page.goto(site.host.url(query));
        assert.equal(await page.title(), TITLE, query || "the site's address");
    }
    const account = site.host.fixture.domainAdmin;
    const wrong = await submit(page, account.user, "Not-the-pass-1", SIGN_IN);
    assert.equal(await page.title(), TITLE);
    await page.goto(site.host.url("?view=login"));
    const unknown = await submit(page, "nobody@alpha.test", "Not-the-pass-1", SIGN_IN);
    assert.ok(wrong.includes(WRONG), wrong);
    assert.equal(unknown, wrong);
    assert.deepEqual(seen.consoleErrors, []);
    await context.close();
});

test("lost password: the mail's link, good once, sets a new password that logs on", async () => {
    // The context lets the accessibility check's script in.
    const { context, page, seen } = await site.freshPage({ bypassCSP: true });
    const account = site.host.fixture.domainAdmin;

    // The same answer for an account and for a name that is none; only the account gets mail.
    await page.goto(site.host.url("?view=login"));
    const unknown = await submit(page, "nobody@alpha.test", null, MAIL_LINK);
    assert.equal(await page.title(), TITLE);
    await page.goto(site.host.url("?view=login"));
    const known = await submit(page, account.user, null, MAIL_LINK);
    assert.ok(known.includes(LINK_ANSWER), known);
    assert.equal(unknown, known);
    assert.equal(await page.title(), TITLE);

    const mail = readMail(await mailServer.sink.message(1));
    assert.match(mail.to, /dom@alpha\.test/);
    assert.ok(!mail.text.includes(account.password), mail.text);
    const link = /Quillmere\.dll\?(view=password_reset&ResetToken=[0-9a-f]{64})/.exec(mail.links);
    assert.ok(link, mail.links);
    const query = "?" + link[1];

    // The link's page: the new password twice; a pair that differs changes nothing.
    await page.goto(site.host.url(query));
    assert.equal(await page.title(), "Set a new password - Quillmere");
    assert.equal(await page.locator("#qm-reset-account").innerText(), account.user);
    assert.deepEqual(await seriousAxeViolations(page), []);
    await page.fill("#password", "New-pass-1");
    await page.fill("#confirm", "New-pass-2");
    await Promise.all([page.waitForLoadState(), page.click("#qm-reset button[type=submit]")]);
    assert.ok((await page.locator("main").innerText()).includes("The passwords do not match. Nothing was changed."));
    await page.fill("#password", "New-pass-1");
    await page.fill("#confirm", "New-pass-1");
    await Promise.all([page.waitForLoadState(), page.click("#qm-reset button[type=submit]")]);
    assert.ok((await page.locator("main").innerText()).includes("Your new password is set. Sign in with it."));
    await screenshot(page, "password-reset-set-en");

    // From there to the sign-in page: the old password no longer logs on, the new one does.
    await Promise.all([page.waitForLoadState(), page.click("#qm-sign-in")]);
    assert.ok((await submit(page, account.user, account.password, SIGN_IN)).includes(WRONG));
    const fresh = await site.freshPage();
    await logOn(fresh.page, site.host, { user: account.user, password: "New-pass-1" });
    assert.match(fresh.page.url(), /view=main/);
    await fresh.context.close();

    // Spent: the link leads nowhere now.
    await page.goto(site.host.url(query));
    assert.ok((await page.locator("main").innerText()).includes("This link is not valid"));
    assert.equal(await page.locator("#qm-reset").count(), 0);
    assert.deepEqual(seen.consoleErrors, []);
    await context.close();
});
