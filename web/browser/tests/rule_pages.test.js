// The block and white list, IP shield, Sieve editor, rules list and
// disclaimer pages as a new administrator meets them: an entry that asks
// before an override, a script the parser refuses and one that rejects a
// sender at once, rules reordered from the keyboard, an IP shield pair that
// lets a sender's mail in without a restart, and an inbound disclaimer in
// the mail alpha's server receives but not in outbound mail. Names and
// texts holding markup and CR LF stay text and are stored byte for byte.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const { spawnSync } = require("node:child_process");
const { withMailSink, useSite, screenshot, seriousAxeViolations } = require("../harness.js");

const mailServer = withMailSink();
const site = useSite(mailServer);

const NASTY = "\"'<script>]]>";
const quoted = (text) => "'" + text.replace(/'/g, "''") + "'";
const value = (sql) => site.host.value(sql);
// A text as an SQL expression, its line ends as characters, so that a
// comparison with a column is byte for byte.
const literal = (text) => text.split(/(\r|\n)/).filter((part) => part !== "")
    .map((part) => (part === "\r" ? "ascii_char(13)" : part === "\n" ? "ascii_char(10)" : quoted(part))).join(" || ");
// Whether the rows the query selects hold exactly the text in the column.
const holds = (table, column, where, text) => value(`select count(*) as N from ${table} where ${where} and ${column} = ${literal(text)}`) === "1";

// One SMTP session to alpha's administrator: {accepted, transcript}.
function send({ from, client = "127.0.0.9", to = "dom@alpha.test", subject = "Hello" }) {
    quietRules();
    const run = spawnSync("swaks", [
        "--server", `127.0.0.1:${site.host.smtpPort}`, "--local-interface", client, "--from", from,
        "--to", to, "--header", `Subject: ${subject}`, "--body", "Hello.", "--timeout", "30",
    ], { encoding: "utf8" });
    return { accepted: run.status === 0, transcript: run.stdout + run.stderr };
}

// As the engine harness does: no sender domain look-up, no recipient
// check, no virus scan (once, before the first message compiles the stages).
let quiet = false;
function quietRules() {
    if (!quiet) site.host.query("update filters set enabled = 0 where editor in (4, 15, 19)");
    quiet = true;
}

test("a white entry over a blocked domain asks first, and confirming keeps the block list", async () => {
    quietRules();
    site.host.query("execute procedure insert_list(0, 1, '*@wild.test', '', 'whole domain')");
    const { context, page, seen } = await site.signedIn("global", "?view=block_and_white_lists&List=1&whitelist=1", { bypassCSP: true });
    await page.getByLabel("Value", { exact: true }).fill("Friend@Wild.test");
    await page.getByLabel("Comment", { exact: true }).fill(NASTY);
    await page.getByRole("button", { name: "Add" }).click();
    await page.locator("#qm-bw-question").waitFor();
    assert.equal(await page.locator("#qm-bw-question").innerText(), "This value is on the global block list. Store it and remove it from there?");
    assert.equal(value("select count(*) as N from lists where listtype = 0 and val = 'friend@wild.test'"), "0");
    await screenshot(page, "block_and_white_lists-override");
    await Promise.all([page.waitForURL(/List=1/), page.getByRole("button", { name: "Store anyway" }).click()]);
    await page.locator("#qm-bw-entries").waitFor();
    assert.equal(await page.locator("a.qm-bw-open", { hasText: "friend@wild.test" }).count(), 1);
    assert.equal(await page.locator("td.qm-bw-comment", { hasText: "<script>" }).innerText(), NASTY);
    assert.equal(await page.locator("#qm-rows script").count(), 0);
    assert.ok(holds("lists", "comment", "listtype = 0 and val = 'friend@wild.test'", NASTY));
    assert.equal(value("select count(*) as N from lists where listtype = 1 and val = '*@wild.test'"), "1");
    await screenshot(page, "block_and_white_lists");
    assert.deepEqual(await seriousAxeViolations(page), []);
    assert.deepEqual(seen.consoleErrors, []);
    await context.close();
});

test("a refused script stays in the editor; a saved one rejects the sender at once", async () => {
    const { context, page, seen } = await site.signedIn("global", "?view=sieve_editor&script_id=0");
    const refused = "require \"fileinto\";\nif header :contains \"subject\" \"x\" {\n  discard;\n}\n";
    await page.getByLabel("Name", { exact: true }).fill(NASTY);
    await page.getByLabel("Stage", { exact: true }).selectOption("5");
    await page.locator("#qm-sieve-script").fill(refused);
    await page.getByRole("button", { name: "Save" }).click();
    const message = page.locator("#qm-messages p");
    await message.waitFor();
    assert.match(await message.innerText(), /Line 2, Column \d+\)$/);
    assert.ok((await message.innerText()).includes(NASTY));
    assert.equal(await page.locator("#qm-sieve-script").inputValue(), refused);
    assert.equal(value(`select count(*) as N from filters where name = ${quoted(NASTY)}`), "0");
    await screenshot(page, "sieve_editor-refused");

    const rejecting = "require [\"envelope\",\"reject\"];\nif envelope :is \"from\" \"pest@example.test\" {\n  reject \"Not from you\";\n}\n";
    await page.locator("#qm-sieve-script").fill(rejecting);
    await page.getByRole("button", { name: "Save" }).click();
    await page.locator("#qm-messages p.qm-message-info").waitFor();
    assert.ok(holds("filters", "script", `name = ${quoted(NASTY)}`, rejecting.replace(/\n/g, "\r\n")));
    assert.equal(value(`select reason || '/' || event || '/' || scope as N from filters where name = ${quoted(NASTY)}`), "39/5/1");
    const pest = send({ from: "pest@example.test" });
    assert.equal(pest.accepted, false, pest.transcript);
    assert.match(pest.transcript, /Not from you/, pest.transcript);
    const other = send({ from: "friend@example.test" });
    assert.equal(other.accepted, true, other.transcript);
    // Opened again the name and the text come back as they were stored.
    await page.reload();
    assert.equal(await page.locator("#qm-sieve-name").inputValue(), NASTY);
    assert.equal(await page.locator("#qm-sieve-script").inputValue(), rejecting);
    await screenshot(page, "sieve_editor");
    assert.deepEqual(seen.consoleErrors, []);
    await context.close();
});

test("rules are reordered from the keyboard", async () => {
    for (const [name, ordinal] of [["kb first", 1100], ["kb second", 1101]])
        site.host.query(`execute procedure insert_filter(0, 1, 0, 39, '${name}', 1, 3, ${ordinal}, 'keep;')`);
    const { context, page, seen } = await site.signedIn("global", "?view=rules_list", { bypassCSP: true });
    const down = page.getByRole("button", { name: "Move down kb first" });
    await down.focus();
    await Promise.all([page.waitForResponse((r) => r.url().includes("RuleOrder=")), page.keyboard.press("Enter")]);
    const ordinal = (name) => Number(value(`select ordinal as N from filters where name = '${name}'`));
    assert.ok(ordinal("kb second") < ordinal("kb first"), `${ordinal("kb second")} ${ordinal("kb first")}`);
    assert.equal(await page.evaluate(() => document.activeElement.getAttribute("aria-label")), "Move down kb first");
    const names = await page.locator("#qm-rules-table tbody tr td:nth-child(2)").allInnerTexts();
    assert.ok(names.indexOf("kb second") < names.indexOf("kb first"));
    // The same order after a reload: it is the table's.
    await page.reload();
    const again = await page.locator("#qm-rules-table tbody tr td:nth-child(2)").allInnerTexts();
    assert.ok(again.indexOf("kb second") < again.indexOf("kb first"));
    await screenshot(page, "rules_list");
    assert.deepEqual(await seriousAxeViolations(page), []);
    assert.deepEqual(seen.consoleErrors, []);
    await context.close();
});

test("an IP shield pair added in the browser lets the sender's mail in without a restart", async () => {
    const { context, page, seen } = await site.signedIn("global", "?view=ip_shielding");
    const addPair = async (ip) => {
        await Promise.all([page.waitForURL(/view=ip_shield_editor/), page.click("#qm-ipshield-new")]);
        await page.getByLabel("Domain", { exact: true }).fill("Example.test");
        await page.getByLabel("Address or pattern").fill(ip);
        await page.getByLabel("Comment").fill(NASTY);
        await Promise.all([page.waitForURL(/view=ip_shielding$/), page.getByRole("button", { name: "Save" }).click()]);
    };
    await addPair("127.0.0.9");
    const refused = send({ from: "someone@example.test", client: "127.0.0.1" });
    assert.equal(refused.accepted, false, refused.transcript);
    // An address that is none: its message, nothing stored.
    await Promise.all([page.waitForURL(/view=ip_shield_editor/), page.click("#qm-ipshield-new")]);
    await page.getByLabel("Domain", { exact: true }).fill("example.test");
    await page.getByLabel("Address or pattern").fill("localhost");
    await page.getByRole("button", { name: "Save" }).click();
    await page.locator("#qm-messages p").waitFor();
    assert.equal(await page.locator("#qm-messages p").innerText(), "localhost is not an IP address, a network or an address pattern");
    await page.goto(site.host.url("?view=ip_shielding"));
    await addPair("127.0.0.1");
    assert.equal(value("select count(*) as N from lists where listtype = 7 and val = 'example.test'"), "2");
    assert.equal(await page.locator("td.qm-ipshield-comment").first().innerText(), NASTY);
    const accepted = send({ from: "someone@example.test", client: "127.0.0.1" });
    assert.equal(accepted.accepted, true, accepted.transcript);
    await screenshot(page, "ip_shielding");
    // Deleted again: the pair is gone from the page and the table.
    await Promise.all([page.waitForEvent("load"), page.getByRole("button", { name: "Delete example.test 127.0.0.1" }).click()]);
    assert.equal(value("select count(*) as N from lists where listtype = 7 and ip = '127.0.0.1'"), "0");
    assert.equal(await page.getByRole("button", { name: "Delete example.test 127.0.0.1" }).count(), 0);
    site.host.query("delete from lists where listtype = 7");
    assert.deepEqual(seen.consoleErrors, []);
    await context.close();
});

test("an inbound disclaimer goes into mail delivered to alpha, not into outbound mail", async () => {
    const { context, page, seen } = await site.signedIn("domainAdmin", "?view=disclaimer_list", { bypassCSP: true });
    await Promise.all([page.waitForURL(/view=disclaimer_edit/), page.click("#qm-new-disclaimer")]);
    const template = "Checked by Quillmere " + NASTY + "\nSecond line";
    await page.getByLabel("Name", { exact: true }).fill(NASTY);
    await page.getByLabel("Template").fill(template);
    // None ticked: refused, nothing stored.
    await page.getByRole("button", { name: "Save" }).click();
    await page.locator("#qm-messages p").waitFor();
    assert.equal(await page.locator("#qm-messages p").innerText(), "Choose at least one direction of mail for the disclaimer");
    await page.getByLabel("Inbound").check();
    await Promise.all([page.waitForURL(/view=disclaimer_list/), page.getByRole("button", { name: "Save" }).click()]);
    await page.locator("#qm-ds-table").waitFor();
    assert.equal(await page.locator("a.qm-ds-open").first().innerText(), NASTY);
    assert.equal(await page.locator("#qm-rows script").count(), 0);
    assert.ok(holds("disclaimers", "template", `name = ${quoted(NASTY)}`, template.replace(/\n/g, "\r\n")));
    await screenshot(page, "disclaimer_list");
    assert.deepEqual(await seriousAxeViolations(page), []);
    await Promise.all([page.waitForURL(/view=disclaimer_edit/), page.locator("a.qm-ds-open").first().click()]);
    assert.equal(await page.locator("#qm-ds-name").inputValue(), NASTY);
    await screenshot(page, "disclaimer_edit");

    // Outbound first: from alpha's own server to a remote address. The
    // router takes the queue in order, so once the inbound message has
    // arrived the outbound one has been routed.
    const outbound = send({ from: "dom@alpha.test", client: "127.0.0.1", to: "someone@remote.example", subject: "Outbound without" });
    assert.equal(outbound.accepted, true, outbound.transcript);
    const before = mailServer.sink.delivered.length;
    const inbound = send({ from: "friend@example.test", subject: "Inbound with disclaimer" });
    assert.equal(inbound.accepted, true, inbound.transcript);
    const file = await mailServer.sink.message(before + 1);
    const received = fs.readFileSync(file, "latin1");
    assert.match(received, /Inbound with disclaimer/);
    assert.ok(received.includes("Checked by Quillmere"), received);
    // The disclaimers the router added, by message.
    const added = (subject) => value("select count(*) as N from disclaimerusage u join messages m on m.id = u.msgid " +
        `where m.subject = '${subject}'`);
    assert.equal(value("select count(*) as N from messages where subject = 'Outbound without'"), "1");
    assert.equal(added("Outbound without"), "0");
    assert.equal(added("Inbound with disclaimer"), "1");
    assert.deepEqual(seen.consoleErrors, []);
    await context.close();
});
