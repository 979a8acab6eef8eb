// The software update pages in Chromium against a local HTTPS update server:
// "check now" asks it once and announces the new version with its size; an
// install request shows the update thread's message and fetches, writes and
// starts nothing; the nightly check's switch is saved; stored versions are
// compared with 1.0.0 and a missing add-on.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const https = require("node:https");
const { execFileSync, spawnSync } = require("node:child_process");
const { withSite, freshPage, screenshot, logOn } = require("../harness.js");

let host;
let browser;
const server = { requests: [], answer: "" };

// A throwaway authority and a certificate for 127.0.0.1 signed by it.
function makeCertificates(folder) {
    const run = (args) => execFileSync("openssl", args, { cwd: folder, stdio: ["ignore", "ignore", "pipe"] });
    run(["req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=Update Test CA", "-keyout", "ca.key", "-out", "ca.pem",
        "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign"]);
    run(["req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout", "srv.key", "-out", "srv.csr"]);
    fs.writeFileSync(path.join(folder, "ext.cnf"), "subjectAltName=IP:127.0.0.1\n");
    run(["x509", "-req", "-in", "srv.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-days", "2", "-extfile", "ext.cnf", "-out", "srv.pem"]);
}

withSite((startedHost, startedBrowser) => {
    host = startedHost;
    browser = startedBrowser;
}, {
    prepare: async () => {
        server.folder = fs.mkdtempSync(path.join(os.tmpdir(), "qmupdates-"));
        makeCertificates(server.folder);
        server.https = https.createServer({
            key: fs.readFileSync(path.join(server.folder, "srv.key")), cert: fs.readFileSync(path.join(server.folder, "srv.pem")),
        }, (request, response) => {
            server.requests.push(request.url);
            if (!request.url.startsWith("/process/updatechecker.asp")) {
                response.writeHead(404);
                response.end();
                return;
            }
            response.writeHead(200, { "Content-Type": "text/plain" });
            response.end(server.answer);
        });
        await new Promise((resolve) => server.https.listen(0, "127.0.0.1", resolve));
        const port = server.https.address().port;
        return { config: `UpdateURL=https://127.0.0.1:${port}/\nUpdateCAFile=${path.join(server.folder, "ca.pem")}\n` };
    },
    cleanUp: () => {
        if (server.https) server.https.close();
        if (server.folder) fs.rmSync(server.folder, { recursive: true, force: true });
    },
});

function answer(version, size) {
    return `[WiseUpdate]\nVersion=${version}\nSize=${size}\nInstall=https://updates.example.test/setup.bin\nReadMe=https://updates.example.test/readme.html\n`;
}

function setUpdates(name, value) {
    host.query(`update settings set val = '${value}' where domainid = 0 and section = 'Updates' and name = '${name}'; commit`);
}

function storedUpdate(name) {
    const out = host.query(`select val as V from settings where domainid = 0 and section = 'Updates' and name = '${name}'`);
    const m = /^V\s+(.*)$/m.exec(out);
    return m ? m[1].trim() : "";
}

// Files below the installation root, but for the log files and what the
// engine's own spam daemon keeps (it starts and stops on its own schedule).
function rootFiles() {
    const out = [];
    const walk = (folder) => {
        for (const entry of fs.readdirSync(folder, { withFileTypes: true })) {
            const full = path.join(folder, entry.name);
            const rel = path.relative(host.root, full);
            if (["Logs", "run", "SpamAssassin"].includes(rel)) continue;
            if (entry.isDirectory()) walk(full);
            else out.push(rel);
        }
    };
    walk(host.root);
    return out.sort();
}

// The host's child processes as "pid command" lines, but for the engine's
// own spam daemon.
function childProcesses() {
    const run = spawnSync("ps", ["--ppid", String(host.child.pid), "-o", "pid=,args="], { encoding: "utf8" });
    return run.stdout.trim().split("\n").filter((line) => line && !line.includes("spamd")).sort();
}

test("check now asks the update server once and announces the new version", { timeout: 300000 }, async () => {
    const { context, page, seen } = await freshPage(browser);
    await logOn(page, host, host.fixture.global);
    await page.goto(host.url("?view=software_update"));
    assert.equal(await page.locator("#qm-up-to-date").count(), 1);
    await screenshot(page, "software_update");

    server.answer = answer("1.0.1", "1572864");
    server.requests.length = 0;
    await Promise.all([page.waitForEvent("load"), page.click("#qm-check-now")]);
    await page.waitForSelector("#qm-update-available");
    assert.equal(await page.locator("#qm-new-version").innerText(), "1.0.1");
    assert.equal(await page.locator("#qm-new-size").innerText(), "1.50 MB");
    assert.equal(await page.locator("#qm-readme").innerText(), "https://updates.example.test/readme.html");
    // Only the program's check: the add-on is not installed.
    assert.equal(server.requests.length, 1, server.requests.join(", "));
    assert.match(server.requests[0], /^\/process\/updatechecker\.asp\?product_id=Quillmere&.*Version=1\.0\.0/);
    assert.equal(storedUpdate("NewestKnownVersion"), "1.0.1");
    await screenshot(page, "software_update-available");
    assert.deepEqual(seen.consoleErrors, []);
    await context.close();
});

test("an install request shows the update thread's message and fetches and runs nothing", { timeout: 300000 }, async () => {
    const { context, page, seen } = await freshPage(browser);
    await logOn(page, host, host.fixture.global);
    // Nothing started yet: the progress is finished.
    await page.goto(host.url("?view=software_update_details&Action=downloadCheck"));
    assert.equal(await page.locator("#qm-progress-finished").count(), 1);

    await page.goto(host.url("?view=software_update_details"));
    await screenshot(page, "software_update_details");
    const requests = server.requests.length;
    const files = rootFiles();
    const children = childProcesses();
    await page.click('button[data-qm-install="downloadQM"]');
    await page.waitForSelector("#qm-progress-messages");
    const message = await page.locator("#qm-progress-messages").innerText();
    assert.match(message, /1\.0\.1/);
    assert.match(message, /https:\/\/updates\.example\.test\/readme\.html/);
    await screenshot(page, "software_update_details-messages");
    assert.equal(server.requests.length, requests, server.requests.join(", "));
    assert.deepEqual(rootFiles(), files);
    assert.deepEqual(childProcesses(), children);
    assert.deepEqual(seen.consoleErrors, []);
    await context.close();
});

test("the nightly check's switch is saved and stored versions are compared", { timeout: 300000 }, async () => {
    const { context, page } = await freshPage(browser);
    await logOn(page, host, host.fixture.global);
    await page.goto(host.url("?view=software_update"));
    await page.uncheck("#qm-check-for-updates");
    await page.click("#qm-save-updates");
    await page.waitForSelector("#qm-messages p");
    assert.equal(await page.locator("#qm-messages p").innerText(), "Settings saved.");
    assert.equal(storedUpdate("CheckForUpdates"), "NO");

    for (const [version, announced] of [["1.0.0", false], ["1.0.1", true]]) {
        setUpdates("NewestKnownVersion", version);
        await page.goto(host.url("?view=software_update"));
        assert.equal(await page.locator("#qm-update-available").count(), announced ? 1 : 0, version);
        assert.equal(await page.locator("#qm-check-for-updates").isChecked(), false);
    }

    // Without the add-on's plug-in any known add-on version is newer.
    setUpdates("NewestKnownVersionVT", "0.1");
    await page.goto(host.url("?view=software_update"));
    assert.equal(await page.locator("#qm-addon-update-available").count(), 1);
    assert.equal(await page.locator("#qm-addon-version").innerText(), "Not installed");
    await context.close();
});
