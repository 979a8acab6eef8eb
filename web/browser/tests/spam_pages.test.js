// The signing, blocklist and spam-daemon pages tried as a new administrator
// would: a selector made and its DNS record shown, a refused name showing
// its message and making nothing, a URI blocklist host added, a spam daemon
// tested; hostile host names and messages render as text.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const net = require("node:net");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { spawn } = require("node:child_process");
const { useSite, screenshot, logOn, freePort, childReady, endChild } = require("../harness.js");

const site = useSite();
const { freshPage, signedIn } = site;
const HOSTILE = "\"'<script>]]>";

function count(sql) {
    const found = /N\s+(\d+)/.exec(site.host.query(sql));
    return found ? Number(found[1]) : -1;
}

test("a selector is made and shown in its DNS form; a name with a blank shows its message and makes nothing", async () => {
    const { context, page, seen } = await signedIn("global");
    const alpha = site.host.fixture.domains.alpha;
    await page.goto(site.host.url(`?view=sign_messages&domain=${alpha}`));
    const before = count(`select count(*) as N from selectors where domainid = ${alpha}`);

    await page.fill("#qm-selector-name", "a b");
    await page.click("#qm-new-selector button[type=submit]");
    await page.locator("#qm-messages p.qm-message-error").waitFor();
    assert.match(await page.locator("#qm-messages p").innerText(), /^val: a selector is made of letters/);
    assert.equal(await page.inputValue("#qm-selector-name"), "a b");
    assert.equal(count(`select count(*) as N from selectors where domainid = ${alpha}`), before);
    await screenshot(page, "signing-selector-refused");

    await page.fill("#qm-selector-name", "Mail2026");
    await Promise.all([page.waitForURL(/view=sign_messages/), page.click("#qm-new-selector button[type=submit]")]);
    await page.locator("#qm-selectors a", { hasText: "mail2026" }).waitFor();
    assert.equal(count(`select count(*) as N from selectors where domainid = ${alpha}`), before + 1);
    assert.ok(!(await page.content()).includes("PRIVATE KEY"));
    await screenshot(page, "signing-selector-made");

    await page.click("#qm-selectors a >> text=mail2026");
    await page.locator("#qm-key-text").waitFor();
    assert.equal(await page.locator("#qm-key-name").innerText(), "mail2026._domainkey.alpha.test");
    assert.match(await page.locator("#qm-key-text").innerText(), /^v=DKIM1; k=rsa; p=[A-Za-z0-9+/]{200,}={0,2}$/);
    assert.ok(!(await page.content()).includes("PRIVATE KEY"));
    await screenshot(page, "signing-selector-key");
    assert.deepEqual(seen.consoleErrors, []);
    await context.close();
});

test("a URI blocklist host is added from the host list; hostile texts render as text", async () => {
    const { context, page, seen } = await freshPage();
    let dialogs = 0;
    page.on("dialog", (dialog) => {
        dialogs += 1;
        dialog.dismiss();
    });
    await logOn(page, site.host, site.host.fixture.global);
    await page.goto(site.host.url("?view=uribl&List=1"));
    await page.click("#qm-new-host");
    await page.locator("#qm-host-form").waitFor();
    await page.fill("#qm-host-name", HOSTILE);
    await page.fill("#qm-host-host", "multi.uribl.test");
    await page.fill("#qm-host-score", "4.5");
    await Promise.all([page.waitForURL(/List=1/), page.click("#qm-host-form button[type=submit]")]);
    await page.locator("#qm-hosts a", { hasText: "multi.uribl.test" }).waitFor();
    assert.equal(count("select count(*) as N from uriblocklists where host = 'multi.uribl.test'"), 1);
    await screenshot(page, "uribl-host-added");

    // A DNS blocklist host whose host and message are hostile.
    site.host.query(`insert into dnsblhosts (id, isenabled, host, msg) values (99, 1, '${HOSTILE.replace(/'/g, "''")}', '${HOSTILE.replace(/'/g, "''")}')`);
    await page.goto(site.host.url("?view=dnsbl&List=1"));
    assert.ok((await page.locator("#qm-hosts").innerText()).includes(HOSTILE));
    assert.equal(await page.locator("#qm-hosts script").count(), 0);
    await page.goto(site.host.url("?view=dnsbl_host&id=99"));
    assert.equal(await page.inputValue("#qm-host-message"), HOSTILE);
    await screenshot(page, "dnsbl-host-hostile");
    assert.equal(dialogs, 0);
    assert.deepEqual(seen.consoleErrors, []);
    await context.close();
});

test("the spam daemon test reports a port where nothing answers", async () => {
    // A port that was free a moment ago: nothing listens there.
    const port = await new Promise((resolve) => {
        const server = net.createServer().listen(0, "127.0.0.1", () => {
            const { port: taken } = server.address();
            server.close(() => resolve(taken));
        });
    });
    const { context, page, seen } = await signedIn("global", "?view=spamd");
    await page.fill("#qm-spamd-host", "127.0.0.1");
    await page.fill("#qm-spamd-port", String(port));
    await page.click("#qm-spamd-test-button");
    await page.locator("#qm-messages p.qm-message-error").waitFor();
    assert.equal(await page.locator("#qm-messages p").innerText(), "The spam daemon did not answer at this host and port");
    await screenshot(page, "spamd-test-no-answer");
    assert.deepEqual(seen.consoleErrors, []);
    await context.close();
});

// Debian's spamd on a free loopback port with a site folder of its own (the
// system's plug-in loaders, no Bayes); resolves once it serves.
async function startSpamd() {
    const folder = fs.mkdtempSync(path.join(os.tmpdir(), "qmspamd-"));
    for (const name of fs.readdirSync("/etc/spamassassin")) {
        if (name.endsWith(".pre")) fs.copyFileSync(path.join("/etc/spamassassin", name), path.join(folder, name));
    }
    fs.writeFileSync(path.join(folder, "local.cf"), "use_bayes 0\n");
    // spamd's children may run as nobody and read the folder too.
    fs.chmodSync(folder, 0o755);
    for (const name of fs.readdirSync(folder)) fs.chmodSync(path.join(folder, name), 0o644);
    const port = await freePort();
    const child = spawn("spamd", ["-L", "--siteconfigpath", folder, "-i", "127.0.0.1", "-p", String(port), "-A", "127.0.0.1",
        "-m", "1", "--syslog=stderr", "--pidfile", path.join(folder, "spamd.pid")], { stdio: ["ignore", "ignore", "pipe"] });
    const stop = async () => {
        await endChild(child);
        fs.rmSync(folder, { recursive: true, force: true });
    };
    try {
        await childReady(child, "spamd", /server started/, child.stderr);
    } catch (error) {
        await stop();
        throw error;
    }
    return { port, stop };
}

test("the spam daemon test reports a real spamd that answers", async () => {
    const spamd = await startSpamd();
    try {
        const { context, page, seen } = await signedIn("global", "?view=spamd");
        await page.fill("#qm-spamd-host", "127.0.0.1");
        await page.fill("#qm-spamd-port", String(spamd.port));
        await page.click("#qm-spamd-test-button");
        await page.locator("#qm-messages p.qm-message-info").waitFor();
        assert.equal(await page.locator("#qm-messages p").innerText(), "The spam daemon answered.");
        await screenshot(page, "spamd-test-answered");
        assert.deepEqual(seen.consoleErrors, []);
        await context.close();
    } finally {
        await spamd.stop();
    }
});
