// The verification-source, mail-server and POP account pages as a new
// administrator meets them: a source, a mail server and an account made
// through their forms, the test buttons answered by real peers on loopback,
// and a port out of range refused with its message and nothing stored; a
// test that cannot start answered in words.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const net = require("node:net");
const { withSite, freshPage: harnessFreshPage, screenshot, logOn, freePort, watch, startSmtpPeer } = require("../harness.js");

let host;
let browser;

withSite((startedHost, startedBrowser) => {
    host = startedHost;
    browser = startedBrowser;
});

const freshPage = (options) => harnessFreshPage(browser, options);

const value = (sql) => host.value(sql);
const count = (sql) => Number(value(sql) || -1);
// A port as its 16-bit column holds it.
const stored = (port) => (port > 32767 ? port - 65536 : port);


async function newObject(page, listView, editView) {
    await page.goto(host.url(`?view=${listView}&List=1`));
    await Promise.all([page.waitForURL(new RegExp(`view=${editView}`)), page.click("#qm-new-object")]);
}

async function save(page, listView) {
    await Promise.all([page.waitForURL(new RegExp(`view=${listView}`)), page.click("#qm-server-form button[type=submit]")]);
}

async function testResult(page) {
    await page.click('#qm-server-form button[data-qm-action="TestNow"]');
    const result = page.locator("#qm-test-result");
    await result.filter({ hasText: /\S/ }).waitFor({ timeout: 120000 });
    return (await result.textContent()).trim();
}

test("servers: a global administrator makes a source, a server and an account and tests them", async () => {
    const peer = await startSmtpPeer("relay@peer.test", "Peer-pass-1");
    try {
        const { context, page, seen } = await freshPage();
        await logOn(page, host, host.fixture.global);

        // A verification source.
        await newObject(page, "verify_source_list", "verify_source_edit");
        await page.fill("#qm-server-name", "src-made");
        await page.selectOption("#qm-source-type", "4");
        assert.ok(await page.isVisible("#qm-source-directory"), "the directory settings show for LDAP");
        await page.fill("#qm-server-host", "127.0.0.1");
        await page.fill("#qm-server-port", "389");
        await page.fill("#qm-source-LDAPSearchFilter", "(mail=$EMAIL$)");
        await page.fill("#qm-source-LDAPRootPass", "Root-pass-1");
        await screenshot(page, "verify-source-edit");
        await save(page, "verify_source_list");
        await screenshot(page, "verify-source-list");
        assert.equal(count("select count(*) as N from authservers where name = 'src-made' and port = 389"), 1);
        const source = value("select id as N from authservers where name = 'src-made'");
        assert.equal(count(`select count(*) as N from authserversettings where authid = ${source} and name = 'LDAPSearchFilter'`), 1);
        await page.goto(host.url(`?view=verify_source_edit&id=${source}`));
        assert.ok(!(await page.content()).includes("Root-pass-1"), "the directory password is never shown");

        // A mail server, tested against the peer.
        await newObject(page, "mail_server_list", "mail_server_edit");
        await page.fill("#qm-server-name", "mx-made");
        await page.fill("#qm-server-host", "127.0.0.1");
        await page.fill("#qm-server-port", String(peer.port));
        await page.check("#qm-server-requireauth");
        await page.fill("#qm-server-logon", "relay@peer.test");
        await page.fill("#qm-server-password", "Peer-pass-1");
        assert.match(await testResult(page), /^The mail server answered and accepted the log-on: 235/);
        await screenshot(page, "mail-server-edit");
        const before = count("select count(*) as N from mailservers");
        await page.fill("#qm-server-port", "70000");
        await page.click("#qm-server-form button[type=submit]");
        await page.locator("#qm-messages", { hasText: "Port: enter a number from 1 to 65535" }).waitFor();
        assert.equal(await page.inputValue("#qm-server-name"), "mx-made", "the form keeps what was typed");
        assert.equal(count("select count(*) as N from mailservers"), before, "nothing stored");
        await page.fill("#qm-server-port", String(peer.port));
        await save(page, "mail_server_list");
        await screenshot(page, "mail-server-list");
        assert.equal(count(`select count(*) as N from mailservers where name = 'mx-made' and smtpport = ${stored(peer.port)}`), 1);
        assert.ok(!(await page.content()).includes("Peer-pass-1"));
        assert.ok((await page.content()).includes(`<td>${peer.port}</td>`), "the list shows the port as typed");

        // A POP account whose server does not answer: the test says so.
        const dead = await freePort();
        await newObject(page, "pop_accounts_list", "pop_account_edit");
        assert.equal(await page.inputValue("#qm-server-port"), "110");
        await page.locator(`#qm-pop-domain option[value="${host.fixture.domains.alpha}"]`).waitFor({ state: "attached" });
        await page.selectOption("#qm-pop-domain", String(host.fixture.domains.alpha));
        await page.fill("#qm-server-name", "pop-made");
        await page.fill("#qm-server-host", "127.0.0.1");
        await page.fill("#qm-server-port", String(dead));
        await page.selectOption("#qm-pop-ssl", "0");
        await page.fill("#qm-server-logon", "box");
        await page.fill("#qm-server-password", "Pop-pass-1");
        const popResult = await testResult(page);
        assert.ok(popResult.length > 0 && !popResult.includes("Pop-pass-1"), popResult);
        await screenshot(page, "pop-account-edit");
        await save(page, "pop_accounts_list");
        await screenshot(page, "pop-accounts-list");
        assert.equal(count(`select count(*) as N from externalmailsources where name = 'pop-made' and port = ${stored(dead)}`), 1);

        assert.deepEqual(seen.dialogs, []);
        assert.deepEqual(seen.consoleErrors, []);
        await context.close();
    } finally {
        peer.child.kill();
    }
});

// A server that takes connections and never answers, until released.
function startSilentServer() {
    const sockets = [];
    let connected;
    const firstConnection = new Promise((resolve) => { connected = resolve; });
    const server = net.createServer((socket) => {
        sockets.push(socket);
        socket.on("error", () => {});
        connected();
    });
    return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve({
        port: server.address().port,
        firstConnection,
        release: () => {
            for (const socket of sockets.splice(0)) socket.destroy();
            if (server.listening) server.close();
        },
    })));
}

test("servers: a test that cannot start says so in words", async () => {
    const silent = await startSilentServer();
    try {
        const { context, page, seen } = await freshPage();
        await logOn(page, host, host.fixture.global);
        const second = await context.newPage();
        const seenSecond = watch(second);
        for (const form of [page, second]) {
            await newObject(form, "mail_server_list", "mail_server_edit");
            await form.fill("#qm-server-name", "mx-silent");
            await form.fill("#qm-server-host", "127.0.0.1");
            await form.fill("#qm-server-port", String(silent.port));
        }
        // The first test's worker holds the server and port until it ends.
        const first = testResult(page);
        await silent.firstConnection;
        assert.match(await testResult(second),
            /^The test could not be started: a test of this server and port is still running, every sending worker is busy, or the service is stopping; try again in a moment$/);
        await screenshot(second, "mail-server-test-not-started");
        silent.release();
        assert.ok(!(await first).startsWith("The test could not be started"));
        for (const watched of [seen, seenSecond]) {
            assert.deepEqual(watched.dialogs, []);
            assert.deepEqual(watched.consoleErrors, []);
        }
        await context.close();
    } finally {
        silent.release();
    }
});
