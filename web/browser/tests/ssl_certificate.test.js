// The server certificate page in Chromium: a global administrator makes the
// first certificate, which the HTTPS port serves at once (openssl s_client
// and Chromium see it); later ones are only listed; bad input shows its
// message with the form as typed; deleting the active one switches TLS off
// and the port answers plain HTTP.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { spawnSync } = require("node:child_process");
const { withSite, freshPage, screenshot, logOn, SOURCE } = require("../harness.js");

let host;
let browser;

withSite((startedHost, startedBrowser) => {
    host = startedHost;
    browser = startedBrowser;
}, { prepare: async () => ({ https: true }) });

// A text of the language file's English section, with "%s" filled.
function text(id, field) {
    const lines = fs.readFileSync(path.join(SOURCE, "Templates", "Languages.ini"), "utf8").split(/\r?\n/);
    const line = lines.slice(lines.indexOf("[en]")).find((l) => l.startsWith(id + "="));
    return line.slice(String(id).length + 1).replace("%s", field || "");
}

function certificateFolder() {
    return path.join(host.root, "Certificates");
}

// Every file below the certificate folder.
function certificateFiles() {
    const out = [];
    const walk = (folder) => {
        if (!fs.existsSync(folder)) return;
        for (const entry of fs.readdirSync(folder, { withFileTypes: true })) {
            const full = path.join(folder, entry.name);
            if (entry.isDirectory()) walk(full);
            else out.push(path.relative(certificateFolder(), full));
        }
    };
    walk(certificateFolder());
    return out.sort();
}

// Section SSLTLS as stored: name -> value.
function sslSettings() {
    const out = host.query("select name || '=' || coalesce(val, '') as S from settings where domainid = 0 and section = 'SSLTLS' order by name");
    return Object.fromEntries([...out.matchAll(/^S\s+([^=\n]*)=(.*)$/gm)].map((m) => [m[1], m[2].trim()]));
}

function openssl(args, input) {
    return spawnSync("openssl", args, { input: input || "", encoding: "utf8", timeout: 60000 });
}

// The certificate the HTTPS port presents (PEM), or "" without TLS.
function servedCertificate() {
    const run = openssl(["s_client", "-connect", `127.0.0.1:${host.httpsPort}`, "-servername", "mail.alpha.test"]);
    const pem = /-----BEGIN CERTIFICATE-----[\s\S]*?-----END CERTIFICATE-----/.exec(run.stdout);
    return pem ? pem[0] + "\n" : "";
}

async function listedRows(page) {
    return page.locator("#qm-certificate-list tbody tr").evaluateAll((rows) => rows.map((row) => ({
        id: row.getAttribute("data-id"),
        host: row.cells[1].textContent,
        issuer: row.cells[2].textContent,
        hash: row.cells[5].textContent,
        active: row.classList.contains("qm-active"),
    })));
}

async function create(page, fields) {
    await page.goto(host.url("?view=ssl_certificate"));
    await page.fill("#qm-host", fields.host || "");
    await page.fill("#qm-organization", fields.organization || "");
    await page.fill("#qm-alternatives", fields.alternatives || "");
    await page.fill("#qm-country", fields.country || "");
    if (fields.length) {
        // The list offers the sizes allowed; a crafted form sends another.
        await page.$eval("#qm-length", (select, value) => {
            if (![...select.options].some((o) => o.value === value)) select.add(new Option(value, value));
            select.value = value;
        }, fields.length);
    }
    await page.click("#qm-new-certificate button[type=submit]");
}

async function token(page) {
    return page.locator('meta[name="qm-token"]').getAttribute("content");
}

test("the first certificate becomes active and the HTTPS port serves it", { timeout: 300000 }, async () => {
    const { context, page, seen } = await freshPage(browser);
    await logOn(page, host, host.fixture.global);
    await page.goto(host.url("?view=ssl_certificate"));
    assert.equal(await page.locator("#qm-no-certificates").count(), 1);
    await screenshot(page, "ssl_certificate-empty");
    // No certificate yet: the HTTPS port answers plain HTTP.
    assert.equal(servedCertificate(), "");

    const before = Date.now();
    await create(page, { host: "mail.alpha.test", organization: "Alpha Inc", alternatives: "smtp.alpha.test, *.beta.test", country: "DE", length: "3072" });
    await page.waitForSelector("#qm-certificate-list tbody tr");
    const rows = await listedRows(page);
    assert.equal(rows.length, 1);
    assert.equal(rows[0].host, "mail.alpha.test");
    assert.ok(rows[0].active);
    assert.equal(sslSettings().CertificateID, rows[0].id);
    await screenshot(page, "ssl_certificate-active");

    const pem = servedCertificate();
    assert.ok(pem, "the HTTPS port presents no certificate");
    const shown = openssl(["x509", "-noout", "-text", "-fingerprint", "-sha1", "-dates", "-serial"], pem).stdout;
    assert.match(shown, /Subject: C ?= ?DE, O ?= ?Alpha Inc, CN ?= ?mail\.alpha\.test/);
    assert.match(shown, /DNS:smtp\.alpha\.test, DNS:\*\.beta\.test/);
    assert.match(shown, /Signature Algorithm: sha256WithRSAEncryption/);
    assert.match(shown, /TLS Web Server Authentication/);
    assert.doesNotMatch(shown, /CA:TRUE/);
    assert.match(shown, /Public-Key: \(3072 bit\)/);
    assert.match(shown, /^serial=[0-9A-F]{16}$/m);
    const notBefore = Date.parse(/notBefore=(.*)/.exec(shown)[1]);
    const notAfter = Date.parse(/notAfter=(.*)/.exec(shown)[1]);
    const day = 24 * 3600 * 1000;
    assert.ok(Math.abs(notBefore - (before - day)) < day / 2, "valid from a day before");
    const fourYears = new Date(notBefore + day);
    fourYears.setUTCFullYear(fourYears.getUTCFullYear() + 4);
    assert.ok(Math.abs(notAfter - fourYears.getTime()) < 2 * day, "valid for four years");
    const fingerprint = /SHA1 Fingerprint=([0-9A-F:]+)/i.exec(shown)[1].replace(/:/g, "");
    assert.equal(fingerprint, rows[0].hash.replace(/ /g, ""));

    // Chromium takes the site over HTTPS.
    const secure = await freshPage(browser, { ignoreHTTPSErrors: true });
    await secure.page.goto(`https://127.0.0.1:${host.httpsPort}/Quillmere.dll?view=login`);
    assert.equal(await secure.page.locator("#qm-login").count(), 1);
    await screenshot(secure.page, "login-https");
    await secure.context.close();

    // A second one is only listed; a host name alone is the whole subject.
    await create(page, { host: "other.alpha.test" });
    await page.waitForFunction(() => document.querySelectorAll("#qm-certificate-list tbody tr").length === 2);
    const both = await listedRows(page);
    assert.deepEqual(both.map((r) => r.active).sort(), [false, true]);
    assert.equal(both.find((r) => r.active).id, rows[0].id);
    const other = both.find((r) => !r.active);
    const file = path.join(certificateFolder(), "LocalMachine", "Root", other.hash.replace(/ /g, "") + ".pem");
    assert.equal(openssl(["x509", "-noout", "-subject", "-in", file]).stdout.trim(), "subject=CN = other.alpha.test");
    const key = fs.statSync(file.replace(/\.pem$/, ".key"));
    assert.equal(key.mode & 0o777, 0o600);

    // One certificate's details.
    await page.click(`#qm-certificate-list a:text("mail.alpha.test")`);
    assert.equal(await page.locator("#qm-certificate").count(), 1);
    await screenshot(page, "ssl_certificate_ajax");
    assert.deepEqual(seen.consoleErrors, []);
    await context.close();
});

test("bad input shows its message, keeps the form and makes nothing", { timeout: 300000 }, async () => {
    const { context, page } = await freshPage(browser);
    await logOn(page, host, host.fixture.global);
    const files = certificateFiles();
    const settings = sslSettings();
    const cases = [
        [{ host: "", organization: "Kept Org" }, text(1171)],
        [{ host: "mail.alpha.test", organization: "a, CN=evil" }, text(2852, "OrganizationName")],
        [{ host: "x y" }, text(2850, "HostName")],
        [{ host: "mail.alpha.test", length: "512" }, text(2854, "EncryptionLength")],
        [{ host: "mail.alpha.test", length: "16384" }, text(2854, "EncryptionLength")],
    ];
    for (const [fields, message] of cases) {
        await create(page, fields);
        await page.waitForSelector("#qm-messages p");
        assert.equal(await page.locator("#qm-messages p").innerText(), message, JSON.stringify(fields));
        assert.equal(await page.inputValue("#qm-host"), fields.host);
        assert.equal(await page.inputValue("#qm-organization"), fields.organization || "");
    }
    await screenshot(page, "ssl_certificate-refused");
    const thumbprint = "AB".repeat(20);
    for (const id of [`LocalMachine|../../x|${thumbprint}`, `Elsewhere|My|${thumbprint}`]) {
        await page.goto(host.url(`?view=ssl_certificate&Action=Delete&Selected=${encodeURIComponent(id)}&QMToken=${await token(page) || ""}`));
        assert.ok((await page.content()).includes(text(2855, "Selected")), id);
        await page.goto(host.url("?view=ssl_certificate"));
    }
    assert.deepEqual(certificateFiles(), files);
    assert.deepEqual(sslSettings(), settings);
    await context.close();
});

test("a certificate made outside with markup in its names lists as text", async () => {
    const folder = path.join(certificateFolder(), "LocalMachine", "My");
    fs.mkdirSync(folder, { recursive: true, mode: 0o700 });
    const made = openssl(["req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "30",
        "-subj", '/O=Quote "Q" <b>bold/CN=cli <i>x "q"', "-addext", "extendedKeyUsage=serverAuth",
        "-keyout", path.join(folder, "cli.key"), "-out", path.join(folder, "cli.pem")]);
    assert.equal(made.status, 0, made.stderr);
    const { context, page } = await freshPage(browser);
    await logOn(page, host, host.fixture.global);
    await page.goto(host.url("?view=ssl_certificate"));
    const row = (await listedRows(page)).find((r) => r.id.startsWith("LocalMachine|My|"));
    assert.ok(row);
    assert.equal(row.host, 'cli <i>x "q"');
    assert.equal(await page.locator("#qm-certificate-list i, #qm-certificate-list b").count(), 0);
    await page.goto(host.url(`?view=ssl_certificate_ajax&id=${encodeURIComponent(row.id)}`));
    assert.ok((await page.locator("#qm-certificate").innerText()).includes('Quote "Q" <b>bold'));
    assert.equal(await page.locator("#qm-certificate b").count(), 0);
    await context.close();
});

test("deleting the active certificate switches TLS off and the port answers plain HTTP", { timeout: 300000 }, async () => {
    const { context, page } = await freshPage(browser);
    await logOn(page, host, host.fixture.global);
    await page.goto(host.url("?view=ssl_certificate"));
    const own = (await listedRows(page)).filter((r) => r.id.startsWith("LocalMachine|Root|"));
    assert.equal(own.length, 2);
    const filesBefore = certificateFiles();

    // Without the token neither a creation nor a deletion goes through.
    const post = await page.request.post(host.url("?view=ssl_certificate&POSTXML=1"), {
        headers: { "Content-Type": "text/xml" }, data: "<root><HostName>made.alpha.test</HostName></root>",
    });
    assert.equal(post.status(), 403);
    const get = await page.request.get(host.url(`?view=ssl_certificate&Action=Delete&Selected=${encodeURIComponent(own[0].id)}`));
    assert.equal(get.status(), 403);
    assert.deepEqual(certificateFiles(), filesBefore);

    // Both selected, with an empty entry between them.
    const selected = `${own[0].id},,${own[1].id}`;
    await page.goto(host.url(`?view=ssl_certificate&Action=Delete&Selected=${encodeURIComponent(selected)}&QMToken=${await token(page)}`));
    assert.ok((await page.content()).includes(text(2890)));
    await screenshot(page, "ssl_certificate-deleted");
    assert.deepEqual(certificateFiles().filter((f) => f.startsWith("LocalMachine/Root")), []);
    const settings = sslSettings();
    assert.equal(settings.CertificateID, "");
    assert.equal(settings.EnableSSL, "NO");
    assert.equal(settings.SendWithSTARTTLS, "NO");
    assert.equal(servedCertificate(), "");
    const plain = spawnSync("curl", ["-s", "--max-time", "30", `http://127.0.0.1:${host.httpsPort}/Quillmere.dll?view=login`], { encoding: "utf8" });
    assert.ok(plain.stdout.includes('id="qm-login"'), "plain HTTP on the HTTPS port");

    // The active one named without blanks is the active one all the same.
    await create(page, { host: "third.alpha.test" });
    await page.waitForSelector("#qm-certificate-list tr.qm-active");
    const active = (await listedRows(page)).find((r) => r.active);
    assert.ok(servedCertificate());
    await page.goto(host.url(`?view=ssl_certificate&Action=Delete&Selected=${encodeURIComponent("," + active.id.replace(/ /g, ""))}&QMToken=${await token(page)}`));
    assert.ok((await page.content()).includes(text(2890)));
    assert.deepEqual(certificateFiles().filter((f) => f.startsWith("LocalMachine/Root")), []);
    assert.equal(sslSettings().CertificateID, "");
    assert.equal(servedCertificate(), "");
    await context.close();
});
