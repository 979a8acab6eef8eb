// The configuration overview, the log pages, the logo images and the backup
// pages tried as an administrator would: the overview viewed and downloaded
// with its secrets hidden, the log folder listed (in Berlin's time zone),
// paged, downloaded and cleaned, the log settings saved, a domain's own logo
// uploaded and shown on its log-on page reached by its own host name, and a
// backup made, downloaded, uploaded, deleted and restored.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const zlib = require("node:zlib");
const { execFileSync } = require("node:child_process");
const { withSite, logOn, downloadedBytes, newContext, chromiumLaunchOptions, SOURCE, SCREENSHOTS, STEP_TIMEOUT_MS } = require("../harness.js");

let host;
let browser;
let folder;

withSite((startedHost, startedBrowser) => {
    host = startedHost;
    browser = startedBrowser;
}, { prepare: async () => ({ env: { TZ: "Europe/Berlin", LC_ALL: "C" } }) });

const HOSTILE = "\"'<script>]]>";

// The visible part of the page: the overview is long, and a loaded
// machine takes its time.
async function screenshot(page, name) {
    fs.mkdirSync(SCREENSHOTS, { recursive: true });
    await page.screenshot({ path: path.join(SCREENSHOTS, name + ".png"), timeout: 120000 });
}

function value(sql) {
    return (/^\s*N\s+(.*)$/m.exec(host.query(sql)) || [])[1];
}

// A page whose confirmations are answered yes; console errors collected.
async function acceptingPage() {
    const context = await newContext(browser, { locale: "en-US", acceptDownloads: true });
    const page = await context.newPage();
    const seen = { consoleErrors: [], dialogs: [] };
    page.on("console", (message) => { if (message.type() === "error") seen.consoleErrors.push(message.text()); });
    page.on("pageerror", (error) => seen.consoleErrors.push(String(error)));
    page.on("dialog", (dialog) => { seen.dialogs.push(dialog.message()); dialog.accept(); });
    return { context, page, seen };
}

async function downloaded(page, click) {
    const [download] = await Promise.all([page.waitForEvent("download"), click()]);
    return { name: download.suggestedFilename(), bytes: await downloadedBytes(download) };
}

// ---- a small PNG of one colour --------------------------------------------------------------

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k += 1) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
});
function crc32(bytes) {
    let c = 0xffffffff;
    for (const b of bytes) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
}
function chunk(type, data) {
    const head = Buffer.alloc(8);
    head.writeUInt32BE(data.length, 0);
    head.write(type, 4, "ascii");
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0);
    return Buffer.concat([head, data, crc]);
}
function png(width, height, [r, g, b], padTo = 0) {
    const header = Buffer.alloc(13);
    header.writeUInt32BE(width, 0);
    header.writeUInt32BE(height, 4);
    header[8] = 8; // bits per sample
    header[9] = 2; // RGB
    const row = Buffer.concat([Buffer.from([0]), Buffer.from(Array.from({ length: width }, () => [r, g, b]).flat())]);
    const pixels = zlib.deflateSync(Buffer.concat(Array.from({ length: height }, () => row)));
    const parts = [Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), chunk("IHDR", header), chunk("IDAT", pixels)];
    const size = parts.reduce((n, p) => n + p.length, 0) + 12;
    if (padTo > size) parts.push(chunk("tEXt", Buffer.alloc(padTo - size - 12, 0x61)));
    parts.push(chunk("IEND", Buffer.alloc(0)));
    return Buffer.concat(parts);
}

// The name of the log thread's open file of a type ("system", "http"...),
// as the viewer shows it.
async function currentLogName(page, type) {
    await page.goto(host.url(`?view=logfile_view&File=current_${type}.log`));
    return page.locator("#qm-log-name").innerText();
}

// Opens the thread's HTTP log in the viewer until `holds` is true of its
// name and lines: the log thread writes a request's lines after the answer.
async function httpLogUntil(page, holds) {
    const end = Date.now() + 60000;
    while (Date.now() < end) {
        const name = await currentLogName(page, "http");
        if (holds(name, await page.locator("#qm-log-lines").innerText())) return true;
    }
    return false;
}

// ---- config ---------------------------------------------------------------------------------

test("the overview shows every run of settings and downloads the same document, secrets hidden", async () => {
    host.query("insert into settings (domainid, section, name, val) values (0, 'Advanced', 'NTPassword', 'Secret-pass-9')");
    host.query(`insert into settings (domainid, section, name, val) values (0, 'Special', 'Note', '${HOSTILE.replace(/'/g, "''")}')`);
    const { context, page, seen } = await acceptingPage();
    await logOn(page, host, host.fixture.global);
    await page.goto(host.url("?view=config"));
    const content = await page.content();
    assert.ok(!content.includes("Secret-pass-9"));
    assert.ok((await page.locator("table[data-section=Special]").innerText()).includes(HOSTILE));
    assert.equal(await page.locator("main script").count(), 0);
    assert.ok(await page.locator("table[data-section=Logs][data-domain='0']").count() === 1);
    await screenshot(page, "config");

    const file = await downloaded(page, () => page.click("#qm-config-download"));
    assert.equal(file.name, "qm_config.xml");
    const text = file.bytes.toString("utf8").replace(/\r\n/g, "");
    assert.ok(text.includes("<root><Domains>"));
    assert.ok(text.includes("<Name>NTPassword</Name><Value>********</Value>"));
    assert.ok(!text.includes("Secret-pass-9"));
    assert.ok(text.includes("</Scripts></root>"));
    // The temporary file went with the answer.
    const temp = path.join(host.root, "Temp");
    assert.deepEqual(fs.existsSync(temp) ? fs.readdirSync(temp).filter((name) => /^QM/.test(name)) : [], []);
    assert.deepEqual(seen.consoleErrors, []);
    await context.close();
});

// ---- log files ------------------------------------------------------------------------------

test("the log list shows logs and backups in local time, sorted as chosen; a long log pages and downloads", async () => {
    const logs = path.join(host.root, "Logs");
    const lines = Array.from({ length: 2500 }, (_, i) => `line ${i + 1}`).join("\n") + "\n";
    fs.writeFileSync(path.join(logs, "a.log"), lines);
    fs.writeFileSync(path.join(logs, "B.LOG"), `${HOSTILE}\r\nsecond\n`);
    fs.writeFileSync(path.join(logs, "System(1).OLD"), "old\n");
    fs.writeFileSync(path.join(logs, "wide.log"), "w".repeat(200 * 1024));
    fs.utimesSync(path.join(logs, "B.LOG"), new Date("2026-07-04T10:12:33Z"), new Date("2026-07-04T10:12:33Z"));
    fs.utimesSync(path.join(logs, "System(1).OLD"), new Date("2026-01-12T11:12:33Z"), new Date("2026-01-12T11:12:33Z"));

    const { context, page, seen } = await acceptingPage();
    await logOn(page, host, host.fixture.global);
    await page.goto(host.url("?view=logfile_list"));
    const row = (name) => page.locator("#qm-rows-table tbody tr", { has: page.locator(`a:text-is("${name}")`) });
    // Berlin: summer +2, winter +1, each by its own date; ISO dates as every list, no seconds.
    assert.equal(await row("B.LOG").locator("td").nth(2).innerText(), "2026-07-04 12:12");
    assert.equal(await row("System(1).OLD").locator("td").nth(2).innerText(), "2026-01-12 12:12");
    await page.click("button[data-qm-sort=size]");
    await page.waitForLoadState("load");
    await page.locator("th[aria-sort=ascending] button[data-qm-sort=size]").waitFor();
    const names = await page.locator("#qm-rows-table tbody td:nth-child(2)").allInnerTexts();
    const order = ["System(1).OLD", "B.LOG", "a.log", "wide.log"].map((name) => names.indexOf(name));
    assert.deepEqual([...order].sort((x, y) => x - y), order, names.join(","));
    assert.ok(order[0] >= 0, names.join(","));
    await screenshot(page, "logfile_list");

    await page.goto(host.url("?view=logfile_view&File=a.log&page=3"));
    assert.equal(await page.locator("#qm-log-lines li").count(), 500);
    assert.equal(await page.locator("#qm-log-lines li").first().innerText(), "line 2001");
    assert.equal(await page.locator("#qm-log-pages").innerText(), "3");
    const file = await downloaded(page, () => page.click("#qm-log-download"));
    assert.equal(file.name, "a.log");
    assert.ok(file.bytes.equals(fs.readFileSync(path.join(logs, "a.log"))));
    await screenshot(page, "logfile_view");

    await page.goto(host.url("?view=logfile_view&File=B.LOG"));
    assert.equal(await page.locator("#qm-log-lines li").first().innerText(), HOSTILE);
    assert.equal(await page.locator("#qm-log-lines script").count(), 0);
    await page.goto(host.url("?view=logfile_view&File=wide.log"));
    assert.equal(await page.locator("#qm-log-lines li").count(), 4);

    // The thread's open HTTP log opens at its last page, under its own name:
    // a new database names the files by day.
    const httpLog = await currentLogName(page, "http");
    assert.match(httpLog, /^Quillmere-\d{8}-HTTP\.log$/);
    assert.ok(fs.existsSync(path.join(logs, httpLog)), httpLog);
    assert.equal(await page.locator("#qm-log-page").innerText(), await page.locator("#qm-log-pages").innerText());

    for (const refused of ["..%5Cx.log", ".%2Fa.log", "a.txt"]) {
        await page.goto(host.url(`?view=logfile_view&File=${refused}`));
        assert.ok((await page.content()).includes("No such log file."), refused);
    }
    assert.deepEqual(seen.consoleErrors, []);
    await context.close();
});

test("deleting the open System log starts a fresh one with its banner; names outside the folder delete nothing", async () => {
    const logs = path.join(host.root, "Logs");
    const outside = path.join(host.root, "x.log");
    fs.writeFileSync(outside, "keep\n");
    fs.mkdirSync(path.join(logs, "sub"), { recursive: true });
    fs.writeFileSync(path.join(logs, "sub", "x.log"), "keep\n");
    const { context, page, seen } = await acceptingPage();
    await logOn(page, host, host.fixture.global);
    const token = await page.locator('meta[name="qm-token"]').getAttribute("content");
    for (const selected of ["../x.log", "sub/x.log"]) {
        await page.goto(host.url(`?view=logfile_list&Action=Delete&Selected=${encodeURIComponent(selected)}&QMToken=${token}`));
        assert.ok((await page.content()).includes("No such log file."), selected);
    }
    assert.equal(fs.readFileSync(outside, "utf8"), "keep\n");
    assert.equal(fs.readFileSync(path.join(logs, "sub", "x.log"), "utf8"), "keep\n");

    const systemLog = await currentLogName(page, "system");
    assert.match(systemLog, /^Quillmere-\d{8}-System\.log$/);
    const system = path.join(logs, systemLog);
    // A mark in the old file tells the fresh one from it: the file system may
    // give the new file the freed inode number again.
    const mark = `old log ${process.pid}-${Date.now()}`;
    fs.appendFileSync(system, `${mark}\r\n`);
    await page.goto(host.url("?view=logfile_list"));
    await page.locator(`#qm-rows-table input[value="${systemLog}"]`).check();
    await Promise.all([page.waitForURL(/Action=Delete/), page.click("#qm-log-delete")]);
    assert.match(seen.dialogs[0], /Delete the selected files/);
    assert.ok(fs.existsSync(system));
    assert.ok(!fs.readFileSync(system, "utf8").includes(mark), "the old System log is still there");
    assert.match(fs.readFileSync(system, "utf8"), /^\r?\nSTART Event Log \//);
    await screenshot(page, "logfile_list-deleted");
    assert.deepEqual(seen.consoleErrors, []);
    await context.close();
});

test("the log settings store the size in bytes and the name scheme as two switches; the log thread follows them", async () => {
    const { context, page, seen } = await acceptingPage();
    await logOn(page, host, host.fixture.global);
    await page.goto(host.url("?view=logs_config"));
    await page.check("#log-type-weekday");
    await page.fill("#log-LogLevel", "1");
    await page.fill("#log-MaxSize", "50");
    await page.check("#log-LimitFileSize");
    await page.click("#qm-logs-form button[type=submit]");
    await page.locator("#qm-messages p.qm-message-info").waitFor();
    const stored = (name) => value(`select val as N from settings where domainid = 0 and section = 'Logs' and name = '${name}'`);
    assert.equal(stored("MaxSize"), "102400");
    assert.equal(stored("DailyLogs"), "YES");
    assert.equal(stored("LogByDay"), "NO");
    assert.equal(stored("LimitFileSize"), "YES");
    assert.equal(stored("LogLevel"), "1");
    await page.reload();
    assert.equal(await page.inputValue("#log-MaxSize"), "100");
    assert.ok(await page.isChecked("#log-type-weekday"));
    await screenshot(page, "logs_config");

    // The running log thread takes the new names and level: a request's
    // detail lines (level 1) are written from now on.
    const weekday = /^Quillmere-(Sun|Mon|Tues|Wednes|Thurs|Fri|Satur)day-HTTP\.log$/;
    assert.ok(await httpLogUntil(page, (name) => weekday.test(name)), await currentLogName(page, "http"));
    const visitor = await newContext(browser, { userAgent: "qm-agent-raised-level" });
    await (await visitor.newPage()).goto(host.url("?view=login"));
    await visitor.close();
    assert.ok(await httpLogUntil(page, (name, lines) => lines.includes("Log-on page shown to qm-agent-raised-level")));
    assert.ok(fs.existsSync(path.join(host.root, "Logs", await currentLogName(page, "http"))));
    assert.deepEqual(seen.consoleErrors, []);
    await context.close();
});

// ---- logos ----------------------------------------------------------------------------------

const RED = [200, 30, 40];
const LOGO = png(40, 20, RED);

function curl(hostHeader, query) {
    const out = execFileSync("curl", ["-s", "-i", "--max-time", "20", "-H", `Host: ${hostHeader}`, host.url(query)]);
    const split = out.indexOf("\r\n\r\n");
    return { head: out.subarray(0, split).toString("latin1"), body: out.subarray(split + 4) };
}

test("a domain administrator's logo shows on his domain's log-on page; refused files say why", async () => {
    const alpha = host.fixture.domains.alpha;
    const rows = () => value(`select count(*) as N from customdomainstyles where domainid = ${alpha}`);
    const { context, page, seen } = await acceptingPage();
    await logOn(page, host, host.fixture.domainAdmin);
    await page.goto(host.url("?view=custom_style_editor"));
    await screenshot(page, "custom_style_editor");
    await page.setInputFiles("#qm-logo-file-0", { name: "logo.png", mimeType: "image/png", buffer: LOGO });
    await Promise.all([page.waitForLoadState("load"), page.click("#qm-logo-upload-0")]);
    await page.locator("#qm-style-state").waitFor();
    assert.equal(value(`select mime_type as N from customdomainstyles where domainid = ${alpha} and file_type = 0`), "image/png");

    for (const [file, message] of [
        [{ name: "logo.PNG", mimeType: "image/png", buffer: LOGO }, "endings in small letters"],
        [{ name: "logo.png", mimeType: "image/png", buffer: Buffer.from("<html><script>alert(1)</script></html>") }, "not a PNG, GIF or JPEG image"],
        [{ name: "logo.png", mimeType: "image/png", buffer: png(4, 4, RED, 2 * 1024 * 1024) }, "larger than 1 MB"],
    ]) {
        await page.goto(host.url("?view=custom_style_editor"));
        await page.setInputFiles("#qm-logo-file-1", file);
        await Promise.all([page.waitForLoadState("load"), page.click("#qm-logo-upload-1")]);
        assert.ok((await page.content()).includes(message), file.name + " " + message);
        assert.equal(rows(), "1");
    }
    await screenshot(page, "custom_style_editor-refused");
    assert.deepEqual(seen.dialogs, []);
    assert.deepEqual(seen.consoleErrors, []);
    await context.close();

    // A browser that reaches the host by the domain's names, without a port.
    const { chromium } = require("playwright-core");
    const named = await chromium.launch(chromiumLaunchOptions([`--host-resolver-rules=MAP *.test 127.0.0.1:${host.port}`]));
    const pixel = async (name) => {
        const visitor = await (await newContext(named)).newPage();
        await visitor.goto(`http://${name}/Quillmere.dll?view=login`);
        const shown = await visitor.evaluate(async () => {
            const img = document.getElementById("qm-login-logo");
            await img.decode();
            const canvas = document.createElement("canvas");
            canvas.width = img.naturalWidth;
            canvas.height = img.naturalHeight;
            const draw = canvas.getContext("2d");
            draw.drawImage(img, 0, 0);
            return { width: img.naturalWidth, height: img.naturalHeight, rgba: Array.from(draw.getImageData(5, 5, 1, 1).data) };
        });
        await screenshot(visitor, `login-${name}`);
        await visitor.context().close();
        return shown;
    };
    const own = await pixel("alpha.test");
    assert.deepEqual(own, { width: 40, height: 20, rgba: [...RED, 255] });
    const standard = await pixel("beta.test");
    assert.notDeepEqual(standard.rgba, [...RED, 255]);
    await named.close();

    // Straight requests with the Host header as sent.
    const defaultLogo = fs.readFileSync(path.join(SOURCE, "Templates", "Images", "QuillmereLogo.gif"));
    const own0 = curl("alpha.test", "?view=custom_file&type=0");
    assert.ok(own0.body.equals(LOGO));
    assert.match(own0.head, /\r\nX-Content-Type-Options: nosniff\r\n/);
    assert.match(own0.head, /\r\nContent-Type: image\/png/);
    assert.ok(curl("beta.test", "?view=custom_file&type=0").body.equals(defaultLogo));
    // With a port no name matches: the default domain (alpha) answers.
    assert.ok(curl(`beta.test:${host.port}`, "?view=custom_file&type=0").body.equals(LOGO));
    assert.doesNotMatch(curl("alpha.test", "?view=custom_file&type=2").head, /Content-Type: image\//);
    assert.ok(curl("alpha.test", "?view=custom_file").body.toString("utf8").includes("Missing request parameter: type"));
});

test("the global page lists the domains with their own images; a reset removes them", async () => {
    const alpha = host.fixture.domains.alpha;
    host.query(`delete from customdomainstyles where domainid = ${alpha}`);
    host.query(`insert into customdomainstyles (domainid, file_type, mime_type, file_data) values (${alpha}, 1, 'image/png', 'x')`);
    const { context, page, seen } = await acceptingPage();
    await logOn(page, host, host.fixture.global);
    await page.goto(host.url("?view=custom_style_editor"));
    assert.deepEqual(await page.locator("#qm-style-deviant-list li").allInnerTexts(), ["alpha.test"]);
    await screenshot(page, "custom_style_editor-global");
    await context.close();

    const admin = await acceptingPage();
    await logOn(admin.page, host, host.fixture.domainAdmin);
    await admin.page.goto(host.url("?view=custom_style_editor"));
    await Promise.all([admin.page.waitForURL(/resetDomainDeviation=0/), admin.page.click("#qm-style-reset")]);
    assert.equal(value(`select count(*) as N from customdomainstyles where domainid = ${alpha}`), "0");
    assert.deepEqual(seen.consoleErrors.concat(admin.seen.consoleErrors), []);
    await admin.context.close();
});

// ---- backup pages ---------------------------------------------------------------------------

function listed() {
    const list = path.join(folder, "backup.ini");
    return fs.existsSync(list) ? fs.readFileSync(list, "utf8") : "";
}

// Last: the restore replaces the database and ends every session.
test("a backup runs to its end, is listed and downloads; an uploaded file is listed once and deleted; a restore re-initialises", async () => {
    // The Firebird server writes the backups: a folder its account can reach.
    folder = path.join(host.dbFolder, "Backup");
    fs.mkdirSync(folder, { mode: 0o777 });
    fs.chmodSync(folder, 0o777);
    host.query(`update settings set val = '${folder}/' where domainid = 0 and section = 'Directories' and name = 'Backup'`);
    const { context, page, seen } = await acceptingPage();
    await logOn(page, host, host.fixture.global);
    await page.goto(host.url("?view=backup"));
    await page.click("button[data-qm-job=backup]");
    await page.locator("#qm-backup-progress [data-running=No]").waitFor({ timeout: 120000 });
    const row = page.locator("#qm-backup-list tr[data-backup=Backup0]");
    await row.waitFor();
    const name = await row.locator("th").innerText();
    assert.match(name, /^Backup\d{14}\.fbk$/);
    await screenshot(page, "backup");

    const [download] = await Promise.all([page.waitForEvent("download"), row.locator("a").click()]);
    assert.equal(download.suggestedFilename(), name);
    const bytes = await downloadedBytes(download);
    assert.ok(bytes.equals(fs.readFileSync(path.join(folder, name))));

    // An upload under a backup name of its own: listed once, however often sent.
    await page.goto(host.url("?view=restore"));
    for (let round = 0; round < 2; round += 1) {
        await page.setInputFiles("#qm-restore-file", { name: "Backup20240101120000.fbk", mimeType: "application/octet-stream", buffer: bytes });
        await Promise.all([page.waitForLoadState("load"), page.click("#qm-restore-upload")]);
        await page.locator("#qm-backup-list tr[data-backup]").first().waitFor();
    }
    const uploaded = page.locator("#qm-backup-list tr", { has: page.locator('th:text-is("Backup20240101120000.fbk")') });
    assert.equal(await uploaded.count(), 1);
    assert.equal((listed().match(/Backup20240101120000\.fbk/g) || []).length, 1);
    await screenshot(page, "restore");

    await uploaded.locator("button[data-qm-delete]").click();
    await uploaded.waitFor({ state: "detached" });
    assert.ok(!fs.existsSync(path.join(folder, "Backup20240101120000.fbk")));
    assert.ok(!listed().includes("Backup20240101120000"));
    assert.match(seen.dialogs.join("|"), /Delete this file/);

    // The restore: recorded, then done by the engine's re-initialisation.
    await page.locator("#qm-backup-list tr[data-backup=Backup0] button[data-qm-restore]").click();
    await host.output("Restoring database from " + path.join(folder, name));
    await context.close();

    // Sessions end with the restore; a new log-on, once the server answers again.
    const after = await acceptingPage();
    for (const end = Date.now() + STEP_TIMEOUT_MS; ;) {
        try {
            await logOn(after.page, host, host.fixture.global);
            break;
        } catch (error) {
            if (Date.now() > end) throw error;
            const length = host.errors.length;
            await host.outputWhere((errors) => errors.length > length, "the host's next output after a refused log-on");
        }
    }
    assert.ok(!listed().includes("[Restore]"));
    await after.page.goto(host.url("?view=restore_progress&restorationCheck=1"));
    assert.equal(await after.page.locator("#qm-restore-state").getAttribute("data-finished"), "Yes");
    await screenshot(after.page, "restore_progress-finished");
    assert.deepEqual(seen.consoleErrors.filter((text) => !/Failed to load resource|ERR_/.test(text)), []);
    await after.context.close();
});
