// The log-on page with the lost-password mail, the main frame's right pane, the
// dashboard's server controls and counts, the user gauge and the account
// page, on the real engine with alpha.test's mail server on loopback.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { execFileSync } = require("node:child_process");
const {
    withMailSink, withSite, freshPage: harnessFreshPage, smtpAnswers: harnessSmtpAnswers, screenshot, logOn, seriousAxeViolations, readMail,
} = require("../harness.js");

let host;
let browser;
const mailServer = withMailSink();

withSite((startedHost, startedBrowser) => {
    host = startedHost;
    browser = startedBrowser;
}, mailServer);

const freshPage = (options) => harnessFreshPage(browser, options);
const smtpAnswers = () => harnessSmtpAnswers(host);

function count(sql) {
    const found = /N\s+(\d+)/.exec(host.query(sql));
    return found ? Number(found[1]) : -1;
}

// The count once it has reached `wanted`, or as it stands after the step's
// limit: the lost-password mail is queued by the host's mail worker, after
// the page has answered.
async function countReaching(sql, wanted, limitMs = 120000) {
    const deadline = Date.now() + limitMs;
    let found = count(sql);
    while (found < wanted && Date.now() < deadline) {
        await new Promise((resolve) => setTimeout(resolve, 50));
        found = count(sql);
    }
    return found;
}

// One settings row of a domain (0: the global row); null removes it.
function setSetting(domainId, section, name, value) {
    host.query(`delete from settings where domainid = ${domainId} and section = '${section}' and name = '${name}'`);
    if (value !== null) {
        host.query(`insert into settings (id, domainid, section, name, val) values ((select coalesce(max(id), 0) + 1 from settings), ${domainId}, '${section}', '${name}', '${value}')`);
    }
}

test("the log-on page answers its spellings; credentials in a query do not log on", async () => {
    const { context, page, seen } = await freshPage();
    for (const query of ["", "?view=login", "?view=LOGIN", "?view=Login.xsl", "?view=/login"]) {
        const answer = await page.goto(host.url(query));
        assert.equal(answer.status(), 200, query);
        assert.equal(await page.locator("#qm-login").count(), 1, query);
    }
    const account = host.fixture.global;
    const secrets = `username=${encodeURIComponent(account.user)}&password=${encodeURIComponent(account.password)}`;
    for (const view of ["login", "main", "dashboard"]) {
        await page.goto(host.url(`?view=${view}&${secrets}`));
        assert.ok(!/view=main/.test(page.url()) || view === "main", view + ": " + page.url());
        assert.equal(await page.locator("#qm-login").count(), 1, view);
        assert.equal(await page.locator("#rightpane").count(), 0, view);
    }
    assert.deepEqual(seen.consoleErrors, []);
    await context.close();
});

test("the lost-password mail: to the account's own address at its domain's own server, never where it must not go", async () => {
    const { context, page, seen } = await freshPage();
    const ask = async (name) => {
        await page.goto(host.url("?view=login"));
        await page.fill("#username", name);
        await Promise.all([page.waitForLoadState(), page.click("#qm-login button[formaction]")]);
        return page.locator("main").innerText();
    };
    // The mailbox of the domain the host name chooses: its own mail server.
    const answer = /a link to set a new password has been mailed/;
    assert.match(await ask("dom"), answer);
    await screenshot(page, "login-mailed-en");
    const mail = readMail(await mailServer.sink.message(1));
    assert.equal(mail.subject, "Reset your Quillmere password");
    assert.match(mail.from, /<noreply@alpha\.test>/);
    assert.equal(mail.defects, "0");
    // A link to set a new password, never the password.
    assert.ok(!mail.text.includes("Dom-pass-1"), mail.text);
    assert.match(mail.links, /Quillmere\.dll\?view=password_reset&ResetToken=[0-9a-f]{64}/);
    assert.ok(mail.text.includes('Dom "Q" <script>alert(1)</script> ]]>'), mail.text);

    // An address: to the account's own address, through its domain's own mail servers.
    const before = count("select count(*) as N from messages");
    assert.match(await ask(host.fixture.user.user), answer);
    assert.equal(await countReaching(`select count(*) as N from messages where destination = 'L:${host.fixture.domains.beta}' and rcptto = 'bob@beta.test'`, 1), 1);
    assert.equal(count("select count(*) as N from messages"), before + 1);

    // Unknown user: the same answer, nothing queued.
    assert.match(await ask("nobody"), answer);
    assert.equal(count("select count(*) as N from messages"), before + 1);

    // Switched off for the domain: no link, and a request mails nothing.
    setSetting(host.fixture.domains.alpha, "UserRights", "AllowLostPasswordLink", "NO");
    await page.goto(host.url("?view=login"));
    assert.equal(await page.locator("#qm-login button[formaction]").count(), 0);
    const response = await context.request.post(host.url("?view=login&forgotPassword=1"), { form: { username: "dom" } });
    assert.match(await response.text(), answer);
    assert.equal(count("select count(*) as N from messages"), before + 1);
    // Missing: the link is offered.
    setSetting(host.fixture.domains.alpha, "UserRights", "AllowLostPasswordLink", null);
    await page.goto(host.url("?view=login"));
    assert.equal(await page.locator("#qm-login button[formaction]").count(), 1);

    // The password is in no log file.
    const logs = [];
    const walk = (folder) => {
        for (const entry of fs.readdirSync(folder, { withFileTypes: true })) {
            const full = path.join(folder, entry.name);
            if (entry.isDirectory()) walk(full);
            else if (/log/i.test(path.relative(host.root, full))) logs.push(full);
        }
    };
    walk(host.root);
    assert.ok(logs.length > 0, "no log file found");
    for (const file of logs) assert.ok(!fs.readFileSync(file, "latin1").includes("Dom-pass-1"), file);
    assert.ok(!host.errors.includes("Dom-pass-1"));
    assert.deepEqual(seen.consoleErrors, []);
    await context.close();
});

test("main: the right pane from its parameter, else the last remembered page", async () => {
    const { context, page } = await freshPage();
    await logOn(page, host, host.fixture.global);
    await page.goto(host.url("?view=main&rightpane=user_list$page=2$sort=1"));
    assert.equal(await page.locator("iframe#rightpane").getAttribute("src"), "user_list?page=2&sort=1");
    await page.goto(host.url("?view=about"));
    await screenshot(page, "about");
    await page.goto(host.url("?view=security_landing"));
    await screenshot(page, "security-landing");
    await page.goto(host.url("?view=main"));
    assert.equal(await page.locator("iframe#rightpane").getAttribute("src"), "/Quillmere.dll?view=security_landing");
    // Another spelling of the name reaches the frame without its data.
    await page.goto(host.url("?view=Main&rightpane=blank"));
    assert.equal(await page.locator("iframe#rightpane").getAttribute("src"), "Quillmere.dll?view=dashboard");
    for (const landing of ["logs_landing", "message_queue_landing", "reports_landing"]) {
        await page.goto(host.url("?view=" + landing));
        assert.ok((await page.locator("#qm-landing li").count()) > 0, landing);
        await screenshot(page, landing.replace(/_/g, "-"));
    }
    await context.close();
});

test("dashboard: the global administrator starts and stops the SMTP service; others cannot", async () => {
    const { context, page, seen } = await freshPage();
    await logOn(page, host, host.fixture.global);
    await page.goto(host.url("?view=dashboard"));
    assert.equal(await page.locator("#qm-smtp-state").innerText(), "Running");
    assert.equal(await page.locator("#qm-domain-count").innerText(), String(count("select count(*) as N from domains")));
    await page.locator('#qm-user-gauge[data-qm-drawn="1"] svg').waitFor();
    assert.equal(await page.locator("#qm-user-gauge .qm-needle").count(), 1);
    await screenshot(page, "dashboard-global");
    assert.ok(smtpAnswers());

    await Promise.all([page.waitForLoadState(), page.click("#qm-smtp-stop")]);
    assert.equal(await page.locator("#qm-smtp-state").innerText(), "Stopped");
    assert.ok(!smtpAnswers(), "the listener still answers");
    // Without the token nothing changes.
    const token = await page.locator('meta[name="qm-token"]').getAttribute("content");
    const refused = await context.request.get(host.url("?view=dashboard&StartSMTPServer=1"));
    assert.equal(refused.status(), 403);
    assert.ok(!smtpAnswers());

    // Other callers: no controls, no counts, and their start does nothing.
    for (const role of ["domainAdmin", "user"]) {
        const other = await freshPage();
        await logOn(other.page, host, host.fixture[role]);
        await other.page.goto(host.url("?view=dashboard&StartSMTPServer=1"));
        assert.equal(await other.page.locator("#qm-smtp-state, #qm-domain-count, #qm-user-gauge").count(), 0, role);
        assert.ok(!smtpAnswers(), role);
        if (role === "user") await screenshot(other.page, "dashboard-user");
        await other.context.close();
    }

    // Both at once: the start wins.
    await page.goto(host.url(`?view=dashboard&StopSMTPServer=1&StartSMTPServer=1&QMToken=${token}`));
    assert.equal(await page.locator("#qm-smtp-state").innerText(), "Running");
    assert.ok(smtpAnswers());
    // The address that acted is not the page main comes back to.
    await page.goto(host.url("?view=main"));
    assert.equal(await page.locator("iframe#rightpane").getAttribute("src"), "/Quillmere.dll?view=dashboard");
    assert.deepEqual(seen.consoleErrors, []);
    await context.close();
});

test("dashboard: an update is announced by the section Updates", async () => {
    const { context, page } = await freshPage();
    await logOn(page, host, host.fixture.global);
    const shown = async () => {
        await page.goto(host.url("?view=dashboard"));
        return (await page.locator("#qm-update-available").count()) === 1;
    };
    setSetting(0, "Updates", "CheckForUpdates", "YES");
    setSetting(0, "Updates", "NewestKnownVersion", "1.0.1");
    assert.equal(await shown(), true, "1.0.1");
    setSetting(0, "Updates", "NewestKnownVersion", "1.0.0");
    assert.equal(await shown(), false, "1.0.0");
    // No add-on plug-in here: any known add-on version is newer.
    setSetting(0, "Updates", "NewestKnownVersionVT", "1.0");
    assert.equal(await shown(), true, "add-on");
    setSetting(0, "Updates", "CheckForUpdates", "NO");
    assert.equal(await shown(), false, "check off");
    await context.close();
});

test("the user gauge: raw XML with a byte-order mark, the active users as value", async () => {
    const { context, page } = await freshPage();
    await logOn(page, host, host.fixture.global);
    await page.goto(host.url("?view=dashboard"));
    const users = await page.locator("#qm-user-count").innerText();
    const answer = await context.request.get(host.url("?view=dashboard&Type=UserGraph"));
    assert.match(answer.headers()["content-type"], /^text\/xml/);
    const bytes = await answer.body();
    assert.deepEqual([...bytes.subarray(0, 3)], [0xef, 0xbb, 0xbf]);
    const value = execFileSync("xmllint", ["--xpath", "string(/chart/value)", "-"], { input: bytes, encoding: "utf8" });
    assert.equal(value.trim(), users);
    assert.equal(execFileSync("xmllint", ["--xpath", "string(/chart/@upperLimit)", "-"], { input: bytes, encoding: "utf8" }).trim(), "2147483647");
    // The elements every page gets go into the chart element.
    assert.equal(execFileSync("xmllint", ["--xpath", "string(/chart/Access/Email)", "-"], { input: bytes, encoding: "utf8" }).trim(), host.fixture.global.user);
    const other = await context.request.get(host.url("?view=dashboard&Type=usergraph"));
    assert.match(other.headers()["content-type"], /^text\/html/);
    await context.close();
});

test("myaccount shows the full name as text", async () => {
    const { context, page, seen } = await freshPage();
    await logOn(page, host, host.fixture.domainAdmin);
    const frame = page.frame({ name: "rightpane" });
    await Promise.all([frame.waitForURL(/view=myaccount/), page.click('nav a[href^="Quillmere.dll?view=myaccount"]')]);
    const name = await frame.locator("#qm-account-name").innerText();
    assert.ok(name.includes('Dom "Q" <script>alert(1)</script> ]]>'), name);
    assert.equal(await frame.locator("#qm-content script").count(), 0);
    await page.goto(host.url(`?view=myaccount&user=${host.fixture.domainAdmin.id}`));
    await screenshot(page, "myaccount");
    assert.deepEqual(seen.dialogs, []);
    assert.deepEqual(seen.consoleErrors, []);
    await context.close();
});

test("axe finds no serious or critical violation on the status and landing pages", async () => {
    const { context, page } = await freshPage({ bypassCSP: true });
    await logOn(page, host, host.fixture.global);
    for (const view of ["dashboard", "myaccount", "about", "security_landing", "logs_landing"]) {
        await page.goto(host.url("?view=" + view));
        if (view === "dashboard") await page.locator('#qm-user-gauge[data-qm-drawn="1"]').waitFor();
        assert.deepEqual(await seriousAxeViolations(page), [], view);
    }
    await context.close();
});
