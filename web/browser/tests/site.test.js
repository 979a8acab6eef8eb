// The site in Chromium: log-on, main frame, logout and errors for every
// fixture role, in English and German, with the safety and accessibility
// checks every page must pass.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const path = require("node:path");
const fs = require("node:fs");
const os = require("node:os");
const { spawn } = require("node:child_process");
const { useSite, seriousAxeViolations, screenshot, logOn, freePort, childReady, endChild } = require("../harness.js");

const site = useSite();
const { freshPage, signedIn } = site;

function roles() {
    return ["global", "domainAdmin", "user", "external"].map((role) => ({ role, account: site.host.fixture[role] }));
}

// What every page must keep to, checked on the page shown.
async function assertClean(page, seen, what) {
    assert.deepEqual([...seen.hosts].filter((h) => h !== "127.0.0.1"), [], what + ": requests left 127.0.0.1");
    assert.deepEqual(seen.consoleErrors, [], what + ": console errors");
    assert.equal(await page.locator("object, embed").count(), 0, what + ": plug-in element");
}

test("each role logs on and lands in main with its right pane", async () => {
    for (const { role, account } of roles()) {
        const { context, page, seen } = await freshPage();
        await logOn(page, site.host, account);
        assert.match(page.url(), /Quillmere\.dll\?view=main$/);
        const pane = page.locator("iframe#rightpane");
        assert.equal(await pane.getAttribute("src"), "Quillmere.dll?view=dashboard");
        const frame = page.frame({ name: "rightpane" });
        await frame.waitForLoadState();
        assert.match(frame.url(), /view=dashboard/);
        assert.equal(await frame.locator("h1").innerText(), "Dashboard", role);
        assert.ok((await page.locator(".qm-account").innerText()).includes(account.user), role);
        // The menu follows the rights: the logs for the global administrator
        // only, the accounts for administrators.
        assert.equal(await page.locator('nav a[href="Quillmere.dll?view=logs_landing"]').count(), role === "global" ? 1 : 0, role);
        assert.equal(await page.locator('nav a[href="Quillmere.dll?view=domain_list&List=1"]').count(), role === "user" ? 0 : 1, role);
        assert.equal(await page.locator('nav a[href^="Quillmere.dll?view=user_list&"]').count(), role === "user" ? 0 : 1, role);
        // The session cookie is out of the script's reach.
        assert.ok(!(await page.evaluate(() => document.cookie)).includes("Quillmere"), role);
        if (role === "global" || role === "user") await screenshot(page, `main-${role}-en`);
        await assertClean(page, seen, role);
        await context.close();
    }
});

test("log-on page: plain, ended session, wrong password", async () => {
    const { context, page, seen } = await freshPage();
    // The site's address leads to the log-on page.
    await page.goto(site.host.base);
    await page.waitForURL(/Quillmere\.dll\?view=login$/);
    assert.equal(await page.locator("html").getAttribute("lang"), "en");
    assert.equal(await page.locator("label[for=username]").count(), 1);
    assert.equal(await page.locator("label[for=password]").count(), 1);
    await screenshot(page, "login-plain-en");
    await page.goto(site.host.url("?view=login&expired=1"));
    assert.match(await page.locator("main").innerText(), /session has ended/);
    await screenshot(page, "login-expired-en");
    await page.fill("#username", site.host.fixture.user.user);
    await page.fill("#password", "wrong");
    await page.click("#qm-login button[type=submit]:not([formaction])");
    await page.waitForLoadState();
    assert.match(await page.locator(".qm-message-error").innerText(), /not correct/);
    await screenshot(page, "login-invalid-en");
    await assertClean(page, seen, "login");
    await context.close();
});

test("keyboard first stop is the skip link, shown when focused; 200 % zoom needs no sideways scrolling", async () => {
    const { context, page } = await freshPage({ viewport: { width: 640, height: 900 }, deviceScaleFactor: 2 });
    await page.goto(site.host.url("?view=login"));
    await page.keyboard.press("Tab");
    assert.equal(await page.evaluate(() => document.activeElement.className), "qm-skip");
    const box = await page.locator(".qm-skip").boundingBox();
    assert.ok(box && box.x >= 0 && box.y >= 0, JSON.stringify(box));
    await logOn(page, site.host, site.host.fixture.global);
    const widths = await page.evaluate(() => [document.documentElement.scrollWidth, document.documentElement.clientWidth]);
    assert.ok(widths[0] <= widths[1], JSON.stringify(widths));
    await screenshot(page, "main-global-en-zoom200");
    await context.close();
});

test("log-on and logout work without script", async () => {
    const { context, page } = await signedIn("user", null, { javaScriptEnabled: false });
    await Promise.all([page.waitForURL(/view=logout/), page.click(".qm-account button")]);
    assert.match(await page.locator("h1").innerText(), /Signed out/);
    await context.close();
});

test("an unknown view shows the error page", async () => {
    const { context, page, seen } = await freshPage();
    await logOn(page, site.host, site.host.fixture.global);
    const answer = await page.goto(site.host.url("?view=no_such_page"));
    assert.equal(answer.status(), 404);
    assert.match(await page.locator("#qm-messages").innerText(), /File not found/);
    // The browser notes the 404 of the page itself in its console.
    seen.consoleErrors = seen.consoleErrors.filter((e) => !/status of 404/.test(e));
    await screenshot(page, "exception-en");
    await assertClean(page, seen, "exception");
    await context.close();
});

test("logout ends the session; back leads to the log-on page", async () => {
    const { context, page, seen } = await signedIn("user");
    await Promise.all([page.waitForURL(/view=logout/), page.click(".qm-account button")]);
    await screenshot(page, "logout-en");
    await page.goBack();
    await page.waitForURL(/view=login/);
    await assertClean(page, seen, "logout");
    await context.close();
});

test("an XMLHTTP call after the session was removed goes to the log-on page", async () => {
    const { context, page } = await signedIn("user");
    const token = await page.locator('meta[name="qm-token"]').getAttribute("content");
    // The session ends on the server, behind the page's back.
    const ended = await page.request.post(site.host.url("?view=logout"), { form: { QMToken: token } });
    assert.equal(ended.status(), 200);
    await Promise.all([page.waitForURL(/view=login&expired=1/), page.evaluate(() => window.QM.xmlHttp("Quillmere.dll?view=blank"))]);
    await context.close();
});

test("an ended session inside the work area takes the whole window to log-on", async () => {
    const { context, page } = await signedIn("domainAdmin");
    const token = await page.locator('meta[name="qm-token"]').getAttribute("content");
    await page.request.post(site.host.url("?view=logout"), { form: { QMToken: token } });
    await Promise.all([page.waitForURL(/view=login&expired=1/), page.click('nav a[href="Quillmere.dll?view=dashboard"]')]);
    assert.equal(page.frames().length, 1);
    await context.close();
});

test("the right pane takes only addresses on this server", async () => {
    for (const pane of ["javascript:alert(1)", "//evil.example/", "JaVaScRiPt:alert(1)", "\\\\evil.example\\x"]) {
        const { context, page, seen } = await signedIn("user", "?view=main&rightpane=" + encodeURIComponent(pane));
        assert.equal(await page.locator("iframe#rightpane").getAttribute("src"), "Quillmere.dll?view=dashboard", pane);
        await page.frame({ name: "rightpane" }).waitForLoadState();
        assert.deepEqual(seen.dialogs, [], pane);
        await assertClean(page, seen, pane);
        await context.close();
    }
    // A page of this server is shown.
    const { context, page } = await signedIn("user", "?view=main&rightpane=blank$x=1");
    assert.equal(await page.locator("iframe#rightpane").getAttribute("src"), "blank?x=1");
    await context.close();
});

test("axe finds no serious or critical violation", async () => {
    const { context, page } = await freshPage({ bypassCSP: true });
    const check = async (name) => assert.deepEqual(await seriousAxeViolations(page), [], name);
    await page.goto(site.host.url("?view=login"));
    await check("login");
    await logOn(page, site.host, site.host.fixture.global);
    await check("main");
    await page.goto(site.host.url("?view=no_such_page"));
    await check("exception");
    await context.close();
});

test("German: texts from the language file, none left untranslated", async () => {
    const { context, page, seen } = await freshPage({ locale: "de-DE" });
    await page.goto(site.host.url("?view=login"));
    assert.equal(await page.locator("html").getAttribute("lang"), "de");
    assert.match(await page.locator("h1").innerText(), /Anmelden/);
    await screenshot(page, "login-plain-de");
    await page.goto(site.host.url("?view=login&expired=1"));
    await screenshot(page, "login-expired-de");
    for (const role of ["global", "user"]) {
        await logOn(page, site.host, site.host.fixture[role]);
        assert.match(await page.locator("nav").textContent(), /Meine Post/);
        assert.ok(!(await page.content()).includes("[$"), "markers left in main");
        await screenshot(page, `main-${role}-de`);
        await Promise.all([page.waitForURL(/view=logout/), page.click(".qm-account button")]);
        assert.ok(!(await page.content()).includes("[$"), "markers left in logout");
        await screenshot(page, "logout-de");
    }
    await page.goto(site.host.url("?view=login"));
    await page.fill("#username", site.host.fixture.user.user);
    await page.fill("#password", "falsch");
    await page.click("#qm-login button[type=submit]:not([formaction])");
    await page.waitForLoadState();
    assert.ok(!(await page.content()).includes("[$"));
    await screenshot(page, "login-invalid-de");
    await logOn(page, site.host, site.host.fixture.user);
    await page.goto(site.host.url("?view=no_such_page"));
    assert.match(await page.locator("h1").innerText(), /Ein Fehler ist aufgetreten/);
    // The browser notes the 404 of the error page in its console.
    seen.consoleErrors = seen.consoleErrors.filter((e) => !/status of 404/.test(e));
    assert.ok(!(await page.content()).includes("[$"));
    await screenshot(page, "exception-de");
    await assertClean(page, seen, "German");
    await context.close();
});

test("charts render as SVG with their points and labels", async () => {
    const { context, page, seen } = await freshPage();
    await page.goto(site.host.base + "chart-test.htm");
    for (const id of ["line", "multi", "bar"]) await page.waitForSelector(`#${id}[data-qm-drawn="1"] svg`);
    assert.equal(await page.locator("#line svg circle.qm-point").count(), 5);
    assert.equal(await page.locator("#multi svg circle.qm-point").count(), 9);
    assert.equal(await page.locator("#bar svg rect.qm-point").count(), 3);
    const labels = await page.locator("#line svg text").allTextContents();
    for (const label of ["Inbound messages", "9 AM", "1 PM", "Messages"]) assert.ok(labels.includes(label), label);
    // Server text stays text.
    assert.ok((await page.locator("#bar svg text").allTextContents()).includes("<b>x</b>@beta.test"));
    assert.equal(await page.locator("#bar svg b").count(), 0);
    const drill = await page.locator("#line svg a").first().getAttribute("href");
    assert.match(drill, /^Quillmere\.dll\?view=message_log&interval_start=/);
    assert.equal(await page.locator("#multi table th[scope=row]").count(), 3);
    await screenshot(page, "charts");
    await assertClean(page, seen, "charts");
    await context.close();
});

test("a form from another origin changes nothing", async () => {
    const settingCount = () => {
        const out = site.host.query("select count(*) as N from settings where section='BrowserTest'");
        return Number(/N\s+(\d+)/.exec(out)[1]);
    };
    const before = settingCount();
    const folder = fs.mkdtempSync(path.join(os.tmpdir(), "qmevil-"));
    fs.writeFileSync(path.join(folder, "evil.htm"), `<!DOCTYPE html><html lang="en"><head><title>evil</title><script src="evil.js" defer></script></head><body>
<form id="f" method="post" action="${site.host.url("?view=save")}"><input name="value" value="pwned"><button>go</button></form></body></html>`);
    fs.writeFileSync(path.join(folder, "evil.js"), 'document.getElementById("f").submit();\n');
    const evilPort = await freePort("127.0.0.2");
    const server = spawn("python3", ["-m", "http.server", String(evilPort), "--bind", "127.0.0.2", "--directory", folder], { stdio: ["ignore", "pipe", "pipe"] });
    try {
        await childReady(server, "the other origin's web server", /Serving HTTP/);
        const { context, page } = await signedIn("global");
        const answer = page.waitForResponse((r) => r.url().includes("view=save"));
        await page.goto(`http://127.0.0.2:${evilPort}/evil.htm`);
        const response = await answer;
        assert.notEqual(response.status(), 500);
        await page.waitForLoadState();
        assert.equal(settingCount(), before, "a cross-site post changed the database");
        // The same post from the site itself, with the token, does change it.
        // (The refused post came without the cookie and got a new session.)
        await logOn(page, site.host, site.host.fixture.global);
        const token = await page.locator('meta[name="qm-token"]').getAttribute("content");
        const own = await page.request.post(site.host.url("?view=save"), { form: { value: "mine", QMToken: token } });
        assert.equal(own.status(), 200);
        assert.equal(settingCount(), before + 1);
        // Without the token the site's own session is refused as well.
        const bare = await page.request.post(site.host.url("?view=save"), { form: { value: "again" } });
        assert.equal(bare.status(), 403);
        await context.close();
    } finally {
        await endChild(server);
        fs.rmSync(folder, { recursive: true, force: true });
    }
});

test("a posted document carries no character XML forbids: a pasted control goes as ?", async () => {
    const { context, page } = await signedIn("global", "?view=dashboard");
    const posted = await page.evaluate(() => window.QM.buildPostDocument({
        fields: { Note: "a\u0001b\uFFFFc\td\u000be" }, lists: { L: ["x\u001fy"] },
    }));
    assert.equal(posted, '<root><Note>a?b?c\td?e</Note><list name="L"><item>x?y</item></list></root>');
    await context.close();
});
