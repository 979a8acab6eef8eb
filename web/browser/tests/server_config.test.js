// The server configuration pages in Chromium: a refused pool sum keeps the
// form as typed, markup in the HELO name stays text, a new SMTP port moves
// the listener (swaks), the chosen certificate is the one the HTTPS port
// serves (openssl s_client), and a client blocked by dynamic screening is
// listed, released in the browser and accepted again.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { spawnSync } = require("node:child_process");
const { useSite, screenshot, freePort, seriousAxeViolations, SOURCE } = require("../harness.js");

const site = useSite({ prepare: async () => ({ https: true }) });

// A text of the language file's English section, with "%s" filled.
function text(id, field) {
    const lines = fs.readFileSync(path.join(SOURCE, "Templates", "Languages.ini"), "utf8").split(/\r?\n/);
    const line = lines.slice(lines.indexOf("[en]")).find((l) => l.startsWith(id + "="));
    return line.slice(String(id).length + 1).replace("%s", field || "");
}

function stored(section, name) {
    const out = site.host.query(`select val from settings where domainid = 0 and section = '${section}' and name = '${name}'`);
    const found = /^VAL\s+(.*)$/m.exec(out);
    return found ? found[1].replace(/\s+$/, "") : null;
}

async function save(page) {
    await page.locator("#qm-messages").evaluate((area) => area.replaceChildren()).catch(() => {});
    await page.click("form.qm-domain-settings button[type=submit]");
    await page.locator("#qm-messages p").waitFor();
    return page.locator("#qm-messages p").innerText();
}

function swaks(args) {
    return spawnSync("swaks", [...args, "--timeout", "30"], { encoding: "utf8" });
}

function banner(port) {
    return swaks(["--quit-after", "banner", "--server", `127.0.0.1:${port}`]).status === 0;
}

test("smtp_config: refusals keep the form, markup stays text, a new port moves the listener", { timeout: 300000 }, async () => {
    const { context, page, seen } = await site.signedIn("global", "?view=smtp_config");
    const markup = "\"'<script>]]>";
    await page.fill("#set-Domain-HeloDomainName", markup);
    assert.equal(await save(page), "Settings saved.");
    assert.equal(stored("Domain", "HeloDomainName"), markup);
    await page.goto(site.host.url("?view=smtp_config"));
    assert.equal(await page.inputValue("#set-Domain-HeloDomainName"), markup);
    await screenshot(page, "smtp_config");

    await page.fill("#set-Domain-ReceiveThreadPool", "300");
    await page.fill("#set-Domain-SendThreadPool", "201");
    assert.equal(await save(page), text(1173, "SendThreadPool"));
    assert.equal(await page.inputValue("#set-Domain-ReceiveThreadPool"), "300");
    assert.equal(await page.inputValue("#set-Domain-SendThreadPool"), "201");
    assert.equal(stored("Domain", "SendThreadPool"), "30");
    await screenshot(page, "smtp_config-refused");
    await page.fill("#set-Domain-SendThreadPool", "200");
    assert.equal(await save(page), "Settings saved.");
    assert.equal(stored("Domain", "SendThreadPool"), "200");

    const oldPort = site.host.smtpPort;
    const newPort = await freePort();
    await page.fill("#set-Domain-SmtpIn", String(newPort));
    assert.equal(await save(page), "Settings saved.");
    await site.host.output(`listening on 127.0.0.1 port ${newPort}`);
    assert.ok(banner(newPort), "the new port does not answer");
    assert.ok(!banner(oldPort), "the old port still answers");
    assert.deepEqual(seen.consoleErrors, []);
    assert.deepEqual(seen.dialogs, []);
    site.host.smtpPort = newPort;
    await context.close();
});

test("each server page shows for the global administrator, without serious axe findings", async () => {
    const { context, page, seen } = await site.signedIn("global", undefined, { bypassCSP: true });
    for (const [view, marker] of [
        ["remote_delivery", "#qm-settings-scope"], ["archiving", "#qm-keep-messages"], ["archives", "#qm-no-archives"],
        ["ssl_config", "#qm-set-active"], ["domain_auto_create", "#qm-auto-create"], ["diskspace", "#qm-settings-scope"],
        ["directories", "#qm-settings-scope"], ["dynamic_screening", "#qm-blocked"],
    ]) {
        await page.goto(site.host.url(`?view=${view}`));
        assert.equal(await page.locator(marker).count(), 1, view);
        await screenshot(page, view);
        assert.deepEqual(await seriousAxeViolations(page), [], view);
    }
    // The archiving form asks what is kept and stores what is deleted.
    await page.goto(site.host.url("?view=archiving"));
    await page.locator("#keep-DeleteMsgAfterDelivery").setChecked(true);
    assert.equal(await save(page), "Settings saved.");
    assert.equal(stored("Archiving", "DeleteMsgAfterDelivery"), "NO");
    await page.goto(site.host.url("?view=archiving"));
    assert.ok(await page.locator("#keep-DeleteMsgAfterDelivery").isChecked());
    // Automatic domain creation without a global verification source.
    await page.goto(site.host.url("?view=domain_auto_create"));
    await page.locator("#qm-auto-create-box").setChecked(true);
    await page.click("#qm-auto-create button[type=submit]");
    await page.locator("#qm-messages p").waitFor();
    assert.equal(await page.locator("#qm-messages p").innerText(), text(1345));
    assert.equal(stored("Domain", "AutoCreate"), "NO");
    assert.deepEqual(seen.consoleErrors, []);
    await context.close();
});

function servedFingerprint() {
    const run = spawnSync("openssl", ["s_client", "-connect", `127.0.0.1:${site.host.httpsPort}`], { input: "", encoding: "utf8", timeout: 60000 });
    const pem = /-----BEGIN CERTIFICATE-----[\s\S]*?-----END CERTIFICATE-----/.exec(run.stdout);
    if (!pem) return "";
    const shown = spawnSync("openssl", ["x509", "-noout", "-fingerprint", "-sha1"], { input: pem[0] + "\n", encoding: "utf8" }).stdout;
    return /Fingerprint=([0-9A-F:]+)/i.exec(shown)[1].replace(/:/g, "");
}

test("ssl_config: the chosen certificate is the one the HTTPS port serves", { timeout: 300000 }, async () => {
    const { context, page, seen } = await site.signedIn("global");
    for (const host of ["first.alpha.test", "second.alpha.test"]) {
        await page.goto(site.host.url("?view=ssl_certificate"));
        await page.fill("#qm-host", host);
        await page.click("#qm-new-certificate button[type=submit]");
        await page.locator(`#qm-certificate-list tbody tr:has-text("${host}")`).waitFor();
    }
    await page.goto(site.host.url("?view=ssl_config"));
    const second = page.locator('#qm-certificates tbody tr:has-text("second.alpha.test")');
    await second.waitFor();
    const id = await second.getAttribute("data-id");
    assert.notEqual(stored("SSLTLS", "CertificateID"), id);
    await second.locator("input[type=checkbox]").check();
    await page.click("#qm-set-active");
    await page.locator("#qm-messages p").waitFor();
    assert.equal(await page.locator("#qm-messages p").innerText(), "Server certificate chosen.");
    assert.equal(stored("SSLTLS", "CertificateID"), id);
    assert.equal(servedFingerprint(), id.split("|")[2].replace(/ /g, ""));
    await screenshot(page, "ssl_config-chosen");
    assert.deepEqual(seen.consoleErrors, []);
    await context.close();
});

// swaks from 127.0.0.9 to unknown recipients of alpha.test; the answer to
// the last RCPT TO.
function unknownRecipients(count) {
    const to = Array.from({ length: count }, (_, i) => `nobody${i}@alpha.test`).join(",");
    const run = swaks(["--server", `127.0.0.1:${site.host.smtpPort}`, "--local-interface", "127.0.0.9",
        "--from", "sender@example.test", "--to", to, "--quit-after", "RCPT"]);
    return run.stdout + run.stderr;
}

test("a client blocked by dynamic screening is listed, released in the browser and accepted again", { timeout: 300000 }, async () => {
    // As the engine harness does: no sender domain look-up, no recipient
    // check, no virus scan.
    site.host.query("update filters set enabled = 0 where editor in (4, 15, 19)");
    const { context, page, seen } = await site.signedIn("global", "?view=dynamic_screening");
    await page.fill("#set-DynamicScreen-BadRcptThreshold", "3");
    for (const name of ["ExcludeTrusted", "ExcludeAuth", "ExcludeDES"]) await page.locator(`#set-DynamicScreen-${name}`).setChecked(false);
    await page.locator("#set-DynamicScreen-Enable").setChecked(true);
    assert.equal(await save(page), "Settings saved.");

    unknownRecipients(3);
    const refused = swaks(["--quit-after", "banner", "--server", `127.0.0.1:${site.host.smtpPort}`, "--local-interface", "127.0.0.9"]);
    assert.notEqual(refused.status, 0, refused.stdout);

    await page.goto(site.host.url("?view=dynamic_screening"));
    const row = page.locator('#qm-blocked-list tbody tr:has-text("127.0.0.9")');
    await row.waitFor();
    await screenshot(page, "dynamic_screening-blocked");
    await row.locator("a.qm-release").click();
    await page.locator("#qm-none-blocked").waitFor();
    assert.equal(await page.locator("#qm-messages p").innerText(), "The address was released.");
    const accepted = swaks(["--quit-after", "banner", "--server", `127.0.0.1:${site.host.smtpPort}`, "--local-interface", "127.0.0.9"]);
    assert.equal(accepted.status, 0, accepted.stdout);
    assert.deepEqual(seen.consoleErrors, []);
    await context.close();
});

// Last: the host's logs move for the rest of this file.
test("directories: once LogFiles moves, the next log lines land in the new folder", { timeout: 300000 }, async () => {
    const { context, page } = await site.signedIn("global", "?view=directories");
    const moved = fs.mkdtempSync(path.join(site.host.root, "moved-logs-"));
    await page.fill("#set-Directories-LogFiles", moved);
    await save(page);
    assert.equal(stored("Directories", "LogFiles"), moved + "/");
    // Every request writes the HTTP log; the log thread has reloaded its
    // settings by the time one of them is written.
    const written = () => fs.readdirSync(moved).filter((name) => name.endsWith(".log") && fs.statSync(path.join(moved, name)).size > 0);
    for (const deadline = Date.now() + 120000; written().length === 0 && Date.now() < deadline; ) {
        await page.goto(site.host.url("?view=directories"));
    }
    assert.ok(written().length > 0, "no log line in " + moved + ": " + fs.readdirSync(moved).join(" "));
    await context.close();
});
