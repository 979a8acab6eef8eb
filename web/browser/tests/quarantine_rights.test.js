// Who may act on a quarantined message, as a plain user (bob@beta.test)
// and a domain administrator (dom@alpha.test) work the message pages: each
// row offers only what its state and the caller's rights allow, Release with
// nothing ticked says so, the message view shows the state and Release
// where the caller may release, crafted "All" requests take nothing of the
// sender's side, the quarantine's buttons go without the right, a user's
// transcript names no folder of the server, and My reports offers no empty
// domain choice. What sends or releases needs the message's body, a held
// message sent out shows as released, the All forms say what they did, and
// Always allow and Block sender count nothing of rows not held as not done.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const zlib = require("node:zlib");
const { useSite, screenshot } = require("../harness.js");

const site = useSite();
const { signedIn } = site;

const quote = (text) => "'" + text.replace(/'/g, "''") + "'";
const value = (sql) => site.host.value(sql);

// One stored message; its id. `row`: to/from user and domain, state,
// quarant, and optionally a body text and a transcript.
function addMessage(subject, row) {
    const sql = [];
    if (row.body) sql.push(`insert into messagebodies (id, txt) values (gen_id(gen_messagebodies, 1), x'${Buffer.from(row.body).toString("hex")}')`);
    // Transcripts are stored deflated, ending in a NUL.
    if (row.transcript) sql.push(`insert into messagelogs (id, logtxt) values (gen_id(gen_messagelogs, 1), x'${zlib.deflateSync(row.transcript + "\0").toString("hex")}')`);
    const from = row.from || "eve@remote.example";
    const at = from.indexOf("@");
    sql.push("insert into messages (id, fromdomainid, fromuserid, todomainid, touserid, state, scriptid, msgbodyid, reason, bayes, score, datetime, filesize, mailfrom, rcptto, fromuser, fromdomain, subject, virusname, ip, logid, outlogid, destination, attempts, retryat, quarant) values " +
        `(gen_id(gen_messages, 1), ${row.fromDomain || 0}, ${row.fromUser || 0}, ${row.toDomain}, ${row.toUser}, ${row.state}, 0, ` +
        `${row.body ? "gen_id(gen_messagebodies, 0)" : 0}, 0, 0, 5.5, current_timestamp, 1000, ${quote(from)}, ${quote(row.to)}, ` +
        `${quote(from.slice(0, at))}, ${quote(from.slice(at + 1))}, ${quote(subject)}, '', '192.0.2.9', ${row.transcript ? "gen_id(gen_messagelogs, 0)" : 0}, 0, ` +
        `'L:${row.toDomain}', 0, 99, ${row.quarant})`);
    site.host.query(sql.join(";\n"));
    return value(`select max(id) as N from messages where subject = ${quote(subject)}`);
}

// The messages of the tests, made once: bob's own held, delivered and
// administratively held mail, what bob sent that dom's quarantine holds,
// what dom sent that bob's quarantine holds, alpha's administrators'
// quarantine, and a delivered message with its transcript.
let mail = null;
function seed() {
    if (mail) return mail;
    const f = site.host.fixture;
    const A = f.domains.alpha, B = f.domains.beta;
    const bob = f.user.id, dom = f.domainAdmin.id;
    const toBob = { toUser: bob, toDomain: B, to: "bob@beta.test" };
    const toDom = { toUser: dom, toDomain: A, to: "dom@alpha.test" };
    mail = {
        bobHeld: addMessage("Held for bob", { ...toBob, state: 6, quarant: 1, body: "Subject: Held for bob\r\nFrom: eve@remote.example\r\n\r\nHeld.\r\n" }),
        bobDelivered: addMessage("Delivered to bob", { ...toBob, state: 3, quarant: 0 }),
        bobAdminHeld: addMessage("Held by the administrators for bob", { ...toBob, state: 6, quarant: 2, body: "Subject: Held by the administrators\r\n\r\nHeld.\r\n" }),
        bobSent: addMessage("Sent by bob, held for dom", { ...toDom, from: "bob@beta.test", fromUser: bob, fromDomain: B, state: 6, quarant: 1, body: "Subject: Sent by bob\r\n\r\nHeld.\r\n" }),
        domSent: addMessage("Sent by dom, held for bob", { ...toBob, from: "dom@alpha.test", fromUser: dom, fromDomain: A, state: 6, quarant: 1, body: "Subject: Sent by dom\r\n\r\nHeld.\r\n" }),
        alphaAdminHeld: addMessage("Held by the administrators for dom", { ...toDom, state: 6, quarant: 2, body: "Subject: Held for dom\r\n\r\nHeld.\r\n" }),
        bobTranscript: addMessage("Delivered to bob with its transcript", {
            ...toBob, state: 3, quarant: 0,
            transcript: "Parsing message </srv/quillmere/Queues/Inbound/QM000000012.MSG>\r\n<-- MAIL FROM:<eve@remote.example>\r\n--> 250 OK\r\n",
        }),
    };
    return mail;
}

function stored(id) {
    return value(`select state || '/' || quarant as N from messages where id = ${id}`);
}

// The rows of a message list, once loaded.
async function openList(page, view) {
    await page.goto(site.host.url(`?view=${view}`));
    await page.waitForSelector("#qm-msg-rows table");
}

const box = (page, id) => page.locator(`#qm-msg-rows tbody input[type=checkbox][value="${id}"]`);
const button = (page, action) => page.locator(`#qm-msg-frame button[data-action="${action}"]:not([data-confirm])`);

// Which of the frame's buttons are there to press with the rows ticked.
async function pressable(page, ids) {
    for (const b of await page.$$("#qm-msg-rows tbody input[type=checkbox]:checked")) await b.uncheck();
    for (const id of ids) await box(page, id).check();
    const names = await page.$$eval("#qm-msg-frame button[data-action]:not([data-confirm])", (buttons) =>
        buttons.filter((b) => !b.disabled && b.offsetParent !== null).map((b) => b.getAttribute("data-action")));
    return names.sort();
}

// A request the page's own script would not send, with the session's token.
function crafted(page, query) {
    return page.evaluate(async (q) => {
        const token = document.querySelector('meta[name="qm-token"]').getAttribute("content");
        const answer = await fetch("Quillmere.dll?" + q + "&QMToken=" + token, { credentials: "same-origin" });
        return { status: answer.status, text: await answer.text() };
    }, query);
}

test("a plain user's message log offers on each row only what its state and his rights allow", async () => {
    const m = seed();
    const { context, page, seen } = await signedIn("user");
    await openList(page, "message_log");
    // Nothing ticked: the page says what is missing, and nothing is sent.
    let sent = 0;
    page.on("request", (r) => { if (r.url().includes("Action=")) sent++; });
    await button(page, "Release").click();
    await page.locator("#qm-messages", { hasText: "Select at least one message." }).waitFor();
    assert.equal(sent, 0);
    await button(page, "Redeliver").click();
    assert.equal(await page.locator("#qm-messages").innerText(), "Select at least one message.");

    const all = ["Blacklist", "Delete", "MarkAsJunk", "MarkAsNotJunk", "Redeliver", "Release", "Whitelist"];
    assert.deepEqual(await pressable(page, []), all);
    // Delivered mail whose body is gone: no Release, no Redeliver, nothing
    // to delete, nothing to learn from.
    assert.deepEqual(await pressable(page, [m.bobDelivered]), ["Blacklist", "Whitelist"]);
    await screenshot(page, "quarantine_rights-delivered-ticked");
    // His own quarantine: everything.
    assert.deepEqual(await pressable(page, [m.domSent]), all);
    // What the administrators hold for him: his lists and the learning only.
    assert.deepEqual(await pressable(page, [m.bobAdminHeld]), ["Blacklist", "MarkAsJunk", "MarkAsNotJunk", "Whitelist"]);
    // What he sent and dom's quarantine holds: nothing at all.
    assert.deepEqual(await pressable(page, [m.bobSent]), []);
    // A mixed choice offers what one of them offers.
    assert.deepEqual(await pressable(page, [m.bobSent, m.bobDelivered]), ["Blacklist", "Whitelist"]);
    // Asked by hand, the delivered row stays so and the answer says why.
    const f = site.host.fixture;
    for (const [action, why] of [["Fail", "the message was delivered"], ["Redeliver", "the message's body is no longer kept"],
        ["MarkAsJunk", "the message's body is no longer kept"]]) {
        const answer = await crafted(page, `view=message_log_ajax&Action=${action}&Selected=${m.bobDelivered}&user=${f.user.id}&XMLHTTP=1`);
        assert.equal(answer.status, 200, action);
        assert.ok(answer.text.includes(`Not done (1): ${why.replace(/'/g, "&#39;")}`) || answer.text.includes(`Not done (1): ${why}`), action + ": " + answer.text);
        assert.equal(stored(m.bobDelivered), "3/0", action);
    }
    assert.deepEqual(seen.consoleErrors, []);
    await context.close();
});

test("a plain user sees the state on the message view and releases only what his quarantine holds", async () => {
    const m = seed();
    const { context, page, seen } = await signedIn("user", `?view=view_message&id=${m.bobHeld}`);
    assert.equal(await page.locator("#qm-message-state").innerText(), "State: Quarantined");
    await screenshot(page, "quarantine_rights-view-held");
    await Promise.all([page.waitForURL(/view=view_message/), page.click("#qm-release-form button")]);
    await page.locator("#qm-release-result", { hasText: "The message was released." }).waitFor();
    // Released (quarant 3); the router may already have taken it on from the queue.
    assert.match(stored(m.bobHeld), /^\d+\/3$/);
    assert.notEqual(stored(m.bobHeld).split("/")[0], "6");
    assert.equal(await page.locator("#qm-release-form").count(), 0);

    // The state in force, and the quarantine as a detail.
    for (const [id, state] of [[m.bobAdminHeld, "Quarantined (In the administrators' quarantine)"], [m.bobSent, "Quarantined"], [m.bobDelivered, "Delivered"]]) {
        await page.goto(site.host.url(`?view=view_message&id=${id}`));
        assert.equal(await page.locator("#qm-message-state").innerText(), `State: ${state}`);
        assert.equal(await page.locator("#qm-release-form").count(), 0, state);
    }
    // The form's request made by hand on what he sent: refused, kept; it
    // is held for its recipient.
    const answer = await crafted(page, `view=view_message&Action=Release&id=${m.bobSent}`);
    assert.match(answer.text, /Your account may not reach another account's data\./);
    assert.equal(stored(m.bobSent), "6/1");
    // Posted on what the administrators hold for him: not released, for its real reason.
    await page.goto(site.host.url(`?view=view_message&id=${m.bobAdminHeld}`));
    await page.evaluate((id) => {
        const form = document.createElement("form");
        form.method = "post";
        form.action = `Quillmere.dll?view=view_message&id=${id}&Action=Release`;
        const field = document.createElement("input");
        field.type = "hidden";
        field.name = "QMToken";
        field.value = document.querySelector('meta[name="qm-token"]').getAttribute("content");
        form.appendChild(field);
        document.body.appendChild(form);
        form.submit();
    }, m.bobAdminHeld);
    await page.locator("#qm-release-result").waitFor();
    assert.equal(await page.locator("#qm-release-result").innerText(),
        "The message was not released: only an administrator releases from the administrators' quarantine.");
    assert.equal(stored(m.bobAdminHeld), "6/2");
    assert.deepEqual(seen.consoleErrors, []);
    await context.close();
});

test("a plain user's crafted All requests take nothing of another's quarantine, and without his right nothing of his own", async () => {
    const m = seed();
    const f = site.host.fixture;
    const { context, page } = await signedIn("user", "?view=quarantine");
    const own = `user=${f.user.id}`;
    for (const query of [`view=quarantine_ajax&${own}&junk=1&Action=RetryBadAll`, `view=message_log_ajax&${own}&junk=1&Action=RetryBadAll`,
        `view=message_log_ajax&${own}&junk=1&Action=FailAll`, `view=quarantine_ajax&${own}&Action=DeleteAll`]) {
        const answer = await crafted(page, query);
        assert.equal(answer.status, 200, query);
        assert.equal(stored(m.bobSent), "6/1", query);
        assert.equal(stored(m.bobAdminHeld), "6/2", query);
    }
    // His quarantine taken from him: no button of it, and no release by hand.
    const held = addMessage("Held for bob, no right", { toUser: f.user.id, toDomain: f.domains.beta, to: "bob@beta.test", state: 6, quarant: 1 });
    site.host.query(`insert into usersettings (id, userid, section, name, val) values (gen_id(gen_usersettings, 1), ${f.user.id}, 'UserRights', 'AllowManageQuarantine', 'NO')`);
    try {
        await openList(page, "quarantine");
        assert.deepEqual(await page.$$eval("#qm-msg-frame button[data-action]", (b) => b.map((x) => x.getAttribute("data-action")).sort()),
            ["MarkAsJunk", "MarkAsNotJunk"]);
        await screenshot(page, "quarantine_rights-no-right");
        for (const query of [`view=quarantine_ajax&${own}&Action=Release&Selected=${held}`, `view=message_log_ajax&${own}&Action=Redeliver&Selected=${held}`,
            `view=message_log_ajax&${own}&junk=1&Action=RetryBadAll`, `view=view_message&Action=Release&id=${held}`]) {
            await crafted(page, query);
            assert.equal(stored(held), "6/1", query);
        }
        await page.goto(site.host.url(`?view=view_message&id=${held}`));
        assert.equal(await page.locator("#qm-release-form").count(), 0);
    } finally {
        site.host.query(`delete from usersettings where userid = ${f.user.id} and name = 'AllowManageQuarantine'`);
    }
    await context.close();
});

test("a plain user's transcript names no folder of the server; an administrator's does", async () => {
    const m = seed();
    const query = `?view=message_source&transcript=1&id=${m.bobTranscript}`;
    const user = await signedIn("user", query);
    const lines = await user.page.locator("#qm-transcript tbody").innerText();
    assert.match(lines, /Parsing message <QM000000012\.MSG>/);
    assert.doesNotMatch(lines, /\/srv\/|Queues|Inbound/);
    assert.match(lines, /MAIL FROM:<eve@remote\.example>/);
    await screenshot(user.page, "quarantine_rights-transcript-user");
    await user.context.close();
    const admin = await signedIn("global", query);
    assert.match(await admin.page.locator("#qm-transcript tbody").innerText(), /<\/srv\/quillmere\/Queues\/Inbound\/QM000000012\.MSG>/);
    await admin.context.close();
});

test("My reports has no domain choice; a domain administrator's reports have his", async () => {
    const user = await signedIn("user", "?view=reports&MyAccount=1");
    await user.page.locator("#qm-report-form").waitFor();
    assert.equal(await user.page.locator("#qm-field-DOMAIN").count(), 0);
    assert.doesNotMatch(await user.page.locator("#qm-report-form").innerText(), /Domain:/);
    await screenshot(user.page, "quarantine_rights-my-reports");
    await user.context.close();
    const admin = await signedIn("domainAdmin", "?view=reports");
    await admin.page.locator("#qm-field-DOMAIN[data-qm-loaded='1']").waitFor();
    assert.deepEqual(await admin.page.locator("#qm-field-DOMAIN option").allTextContents(), ["alpha.test"]);
    await admin.page.goto(site.host.url("?view=reports&MyAccount=1"));
    await admin.page.locator("#qm-report-form").waitFor();
    assert.equal(await admin.page.locator("#qm-field-DOMAIN").count(), 0);
    await admin.context.close();
});

test("a domain administrator acts on his domain's quarantines and on nothing his users' mail is held for elsewhere", async () => {
    const m = seed();
    const f = site.host.fixture;
    // Of its own: bob's tests above may have let go of the first one.
    const domSent = addMessage("Sent by dom, held for bob, left alone", {
        toUser: f.user.id, toDomain: f.domains.beta, to: "bob@beta.test",
        from: "dom@alpha.test", fromUser: f.domainAdmin.id, fromDomain: f.domains.alpha, state: 6, quarant: 1,
    });
    const { context, page, seen } = await signedIn("domainAdmin");
    // The administrators' quarantine: alpha's message, not beta's.
    await openList(page, "admin_quarantine");
    assert.equal(await box(page, m.alphaAdminHeld).count(), 1);
    assert.equal(await box(page, m.bobAdminHeld).count(), 0);
    await box(page, m.alphaAdminHeld).check();
    await Promise.all([page.waitForResponse((r) => r.url().includes("Action=Release")), button(page, "Release").click()]);
    await page.locator("#qm-msg-result [data-result=Release]", { hasText: "Messages released: 1" }).waitFor();
    assert.match(stored(m.alphaAdminHeld), /^\d+\/4$/);

    // The log: what dom sent and bob holds offers nothing; what bob sent and dom holds, everything.
    await openList(page, "message_log");
    assert.deepEqual(await pressable(page, [domSent]), []);
    assert.ok((await pressable(page, [m.bobSent])).includes("Release"));
    await screenshot(page, "quarantine_rights-domain-admin-log");
    // Crafted, the All forms of his domain's view pass over bob's quarantine.
    for (const query of [`view=message_log_ajax&domain=${f.domains.alpha}&junk=1&Action=RetryBadAll`,
        `view=message_log_ajax&domain=${f.domains.alpha}&junk=1&Action=FailAll`, `view=quarantine_ajax&domain=${f.domains.alpha}&Action=DeleteAll`]) {
        const answer = await crafted(page, query);
        assert.equal(answer.status, 200, query);
        assert.equal(stored(domSent), "6/1", query);
    }
    // The message view of what he sent: its state, no Release.
    await page.goto(site.host.url(`?view=view_message&id=${domSent}`));
    assert.equal(await page.locator("#qm-message-state").innerText(), "State: Quarantined");
    assert.equal(await page.locator("#qm-release-form").count(), 0);
    assert.deepEqual(seen.consoleErrors, []);
    await context.close();
});

// The words of an answer as the page shows them.
const shown = (text) => text.replace(/&#39;|&apos;/g, "'");
let tags = 0;
const tag = () => `[case ${++tags} ${Date.now()}]`;

test("what sends or releases a message whose body is gone is neither offered nor done, and says why", async () => {
    const f = site.host.fixture;
    const toBob = { toUser: f.user.id, toDomain: f.domains.beta, to: "bob@beta.test" };
    const t = tag();
    // Deleted from his quarantine, its body gone as by default, and one that keeps it.
    const deletedBare = addMessage(`${t} deleted`, { ...toBob, state: 7, quarant: 5 });
    const deletedKept = addMessage(`${t} deleted, kept`, { ...toBob, state: 7, quarant: 5, body: "Subject: kept\r\n\r\nKept.\r\n" });
    const heldBare = addMessage(`${t} held`, { ...toBob, state: 6, quarant: 1 });
    const { context, page, seen } = await signedIn("user");
    await openList(page, "message_log");
    assert.deepEqual(await pressable(page, [deletedBare]), ["Blacklist", "Whitelist"]);
    assert.ok((await pressable(page, [deletedKept])).includes("Redeliver"));
    assert.deepEqual(await pressable(page, [heldBare]), ["Blacklist", "Delete", "Whitelist"]);
    const own = `user=${f.user.id}&XMLHTTP=1`;
    const gone = "Not done (1): the message's body is no longer kept";
    for (const [action, id] of [["Retry", deletedBare], ["RetryBad", deletedBare], ["Redeliver", deletedBare], ["Release", heldBare]]) {
        const answer = await crafted(page, `view=message_log_ajax&Action=${action}&Selected=${id}&${own}`);
        assert.ok(shown(answer.text).includes(gone), action + ": " + answer.text);
    }
    assert.equal(stored(deletedBare), "7/5");
    assert.equal(stored(heldBare), "6/1");
    // The view offers no Release of it, and its Release says why not.
    await page.goto(site.host.url(`?view=view_message&id=${heldBare}`));
    assert.equal(await page.locator("#qm-release-form").count(), 0);
    // The All form of the deleted ones: the one with its body goes, the other stays and says why.
    const answer = await crafted(page, `view=message_log_ajax&result=7&header=search_subject1&pattern=${encodeURIComponent(t)}&Action=RetryBadAll&${own}`);
    assert.ok(shown(answer.text).includes("Retry (Every message of the filter): 1, Not done: 1"), answer.text);
    assert.ok(shown(answer.text).includes(gone), answer.text);
    assert.equal(stored(deletedBare), "7/5");
    assert.notEqual(stored(deletedKept), "7/5");
    assert.deepEqual(seen.consoleErrors, []);
    await context.close();
});

test("the All forms say how many messages they took and why they left the others", async () => {
    const f = site.host.fixture;
    const toBob = { toUser: f.user.id, toDomain: f.domains.beta, to: "bob@beta.test" };
    const t = tag();
    addMessage(`${t} delivered one`, { ...toBob, state: 3, quarant: 0, body: "Subject: one\r\n\r\nDone.\r\n" });
    addMessage(`${t} delivered two`, { ...toBob, state: 3, quarant: 0 });
    const { context, page } = await signedIn("user", "?view=message_log");
    const filter = `result=3&header=search_subject1&pattern=${encodeURIComponent(t)}&user=${f.user.id}&XMLHTTP=1`;
    let answer = await crafted(page, `view=message_log_ajax&${filter}&Action=ReprocessAll`);
    assert.ok(shown(answer.text).includes("Reprocess (Every message of the filter): 0, Not done: 2"), answer.text);
    assert.ok(shown(answer.text).includes("Not done (2): the message was delivered"), answer.text);
    answer = await crafted(page, `view=message_log_ajax&${filter}&Action=RetryBadAll`);
    assert.ok(shown(answer.text).includes("Retry (Every message of the filter): 0, Not done: 2"), answer.text);
    assert.ok(shown(answer.text).includes("Not done (1): only an administrator sends delivered, bad or held mail again"), answer.text);
    assert.ok(shown(answer.text).includes("Not done (1): the message's body is no longer kept"), answer.text);
    assert.equal(value(`select count(*) as N from messages where subject starting with ${quote(t)} and state = 3 and retryat = 99`), "2");
    await context.close();
});

test("Always allow and Block sender on a delivered message say only what they did", async () => {
    const m = seed();
    const f = site.host.fixture;
    const { context, page, seen } = await signedIn("user");
    await openList(page, "message_log");
    try {
        for (const [action, words] of [["Whitelist", "Always allow: 1, Failed: 0"], ["Blacklist", "Block sender: 1, Failed: 0"]]) {
            await openList(page, "message_log");
            await box(page, m.bobDelivered).check();
            const result = page.locator(`#qm-msg-result [data-result=${action === "Whitelist" ? "WhiteList" : "BlackList"}]`);
            await Promise.all([page.waitForResponse((r) => r.url().includes(`Action=${action}`)), button(page, action).click()]);
            await result.waitFor();
            // The rows come again, the result stays with nothing said of a release or deletion.
            await page.waitForFunction(() => !document.getElementById("qm-msg-rows").hasAttribute("aria-busy"));
            assert.equal(await result.innerText(), words);
            assert.equal(await page.locator("#qm-msg-result [data-result=NotDone]").count(), 0, action);
            assert.equal(stored(m.bobDelivered), "3/0");
        }
        await screenshot(page, "quarantine_rights-block-sender-delivered");
        assert.equal(value(`select count(*) as N from lists where ownerid = ${f.user.id} and listtype = 21 and val = 'eve@remote.example'`), "1");
    } finally {
        site.host.query(`delete from lists where ownerid = ${f.user.id} and listtype in (20, 21)`);
    }
    assert.deepEqual(seen.consoleErrors, []);
    await context.close();
});

test("a held message the global administrator redelivers leaves the quarantine as released", async () => {
    const f = site.host.fixture;
    const t = tag();
    const id = addMessage(`${t} held by the administrators`, {
        toUser: f.domainAdmin.id, toDomain: f.domains.alpha, to: "dom@alpha.test", state: 6, quarant: 2,
        body: "Subject: Held\r\n\r\nHeld.\r\n",
    });
    const { context, page, seen } = await signedIn("global");
    await openList(page, "message_log");
    await box(page, id).check();
    await Promise.all([page.waitForResponse((r) => r.url().includes("Action=Redeliver")), button(page, "Redeliver").click()]);
    await page.locator("#qm-msg-result [data-result=Redeliver]", { hasText: "Redeliver: 1, Failed: 0" }).waitFor();
    await page.waitForFunction(() => !document.getElementById("qm-msg-rows").hasAttribute("aria-busy"));
    // Released (4); the host may already have taken it on from the queue.
    assert.match(stored(id), /^\d+\/4$/);
    const cell = page.locator(`#qm-msg-rows tr[data-id="${id}"] td.qm-msg-action`);
    assert.match(await cell.innerText(), /\(Released\)$/);
    await screenshot(page, "quarantine_rights-redelivered-held");
    await page.goto(site.host.url(`?view=view_message&id=${id}`));
    const state = await page.locator("#qm-message-state").innerText();
    assert.match(state, /\(Released\)$/);
    assert.doesNotMatch(state, /administrators' quarantine/);
    assert.deepEqual(seen.consoleErrors, []);
    await context.close();
});

test("a message list of an account out of the caller's reach is refused at its frame, in its rows' words", async () => {
    const f = site.host.fixture;
    const otherAccount = "Your account may not reach another account's data.";
    const otherDomain = "This belongs to another domain.";
    const globalAccount = "A domain administrator may not change a global administrator";
    // caller, the account named, the words; bob is beta's, dom and root alpha's.
    const cases = [
        ["user", f.domainAdmin, otherAccount],
        ["user", f.global, otherAccount],
        ["domainAdmin", f.user, otherDomain],
        ["domainAdmin", f.global, globalAccount],
    ];
    for (const [role, account, words] of cases) {
        const { context, page, seen } = await signedIn(role);
        for (const [frame, rows] of [["quarantine", "quarantine_ajax"], ["message_log", "message_log_ajax"]]) {
            const what = `${role} ${frame} of ${account.user}`;
            await page.goto(site.host.url(`?view=${frame}&user=${account.id}`));
            assert.ok((await page.locator("body").innerText()).includes(words), what);
            assert.equal(await page.locator("#qm-msg-frame").count(), 0, what);
            assert.ok(!(await page.content()).includes(account.user), what);
            if (frame === "quarantine") await screenshot(page, `quarantine_rights-frame-refused-${role}-${account.user}`);
            // The frame's rows, asked by hand, say the same.
            await page.goto(site.host.url(`?view=${rows}&user=${account.id}`));
            assert.ok((await page.locator("body").innerText()).includes(words), what + " rows");
        }
        assert.deepEqual(seen.consoleErrors, []);
        await context.close();
    }
    // His own, for contrast: the frame and its rows.
    const { context, page } = await signedIn("user", `?view=quarantine&user=${f.user.id}`);
    await page.waitForSelector("#qm-msg-rows table");
    await context.close();
});

test("the view of a message whose body is gone says so and links to nothing it no longer keeps", async () => {
    const m = seed();
    const { context, page, seen } = await signedIn("user", `?view=view_message&id=${m.bobDelivered}`);
    assert.match(await page.locator("main").innerText(), /The message's content is no longer kept\./);
    for (const name of ["Download message", "Message source", "Session transcript"])
        assert.equal(await page.getByRole("link", { name }).count(), 0, name);
    await screenshot(page, "quarantine_rights-view-body-gone");
    // Its transcript is kept: the link to it is there, and leads to it.
    await page.goto(site.host.url(`?view=view_message&id=${m.bobTranscript}`));
    assert.equal(await page.getByRole("link", { name: "Download message" }).count(), 0);
    assert.equal(await page.getByRole("link", { name: "Message source" }).count(), 0);
    await Promise.all([page.waitForURL(/transcript=1/), page.getByRole("link", { name: "Session transcript" }).click()]);
    assert.match(await page.locator("#qm-transcript tbody").innerText(), /MAIL FROM:<eve@remote\.example>/);
    // A message with its body: each link leads to its page.
    await page.goto(site.host.url(`?view=view_message&id=${m.domSent}`));
    await Promise.all([page.waitForURL(/view=message_source/), page.getByRole("link", { name: "Message source" }).click()]);
    assert.match(await page.locator("#qm-message-source").innerText(), /Subject: Sent by dom/);
    await page.goBack();
    assert.equal(await page.getByRole("link", { name: "Download message" }).count(), 1);
    assert.deepEqual(seen.consoleErrors, []);
    await context.close();
});
