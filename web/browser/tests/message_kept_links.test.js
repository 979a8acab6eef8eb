// The pages of one message link only to what is kept, as a plain user
// (bob@beta.test) follows them: a delivered message whose body is no longer
// kept but whose transcript is, a held one whose body record is gone under
// its row, and one that keeps both. From the view to the session transcript
// and back, no page offers the source or the download of a body that is
// not kept, and no link ends on an error page.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const zlib = require("node:zlib");
const { useSite, screenshot } = require("../harness.js");

const site = useSite();
const { signedIn } = site;

const quote = (text) => "'" + text.replace(/'/g, "''") + "'";
const value = (sql) => site.host.value(sql);

// One message for bob with a transcript and, when `body` is given, a
// stored body; its id.
function addMessage(subject, { state, quarant, body }) {
    const f = site.host.fixture;
    const sql = [];
    if (body) sql.push(`insert into messagebodies (id, txt) values (gen_id(gen_messagebodies, 1), x'${Buffer.from(body).toString("hex")}')`);
    // Transcripts are stored deflated, ending in a NUL.
    const transcript = "<-- MAIL FROM:<eve@remote.example>\r\n--> 250 OK\r\n";
    sql.push(`insert into messagelogs (id, logtxt) values (gen_id(gen_messagelogs, 1), x'${zlib.deflateSync(transcript + "\0").toString("hex")}')`);
    sql.push("insert into messages (id, fromdomainid, fromuserid, todomainid, touserid, state, scriptid, msgbodyid, reason, bayes, score, datetime, filesize, mailfrom, rcptto, fromuser, fromdomain, subject, virusname, ip, logid, outlogid, destination, attempts, retryat, quarant) values " +
        `(gen_id(gen_messages, 1), 0, 0, ${f.domains.beta}, ${f.user.id}, ${state}, 0, ${body ? "gen_id(gen_messagebodies, 0)" : 0}, 0, 0, 5.5, current_timestamp, 1000, ` +
        `'eve@remote.example', 'bob@beta.test', 'eve', 'remote.example', ${quote(subject)}, '', '192.0.2.9', gen_id(gen_messagelogs, 0), 0, 'L:${f.domains.beta}', 0, 99, ${quarant})`);
    site.host.query(sql.join(";\n"));
    return value(`select max(id) as N from messages where subject = ${quote(subject)}`);
}

let mail = null;
function seed() {
    if (mail) return mail;
    mail = {
        deliveredBare: addMessage("Delivered, its body no longer kept", { state: 3, quarant: 0 }),
        heldGone: addMessage("Held, its body record gone", { state: 6, quarant: 1, body: "Subject: gone\r\n\r\nGone.\r\n" }),
        kept: addMessage("Delivered with its body", { state: 3, quarant: 0, body: "Subject: Delivered with its body\r\n\r\nKept.\r\n" }),
    };
    site.host.query(`delete from messagebodies where id = (select msgbodyid from messages where id = ${mail.heldGone})`);
    return mail;
}

const links = (page) => page.$$eval("#qm-message-links a", (as) => as.map((a) => a.id).sort());

async function follow(page, id) {
    await Promise.all([page.waitForLoadState("domcontentloaded"), page.waitForURL(/view=/), page.click(`#${id}`)]);
    assert.doesNotMatch(await page.title(), /An error occurred/, `${id} led to an error page: ${page.url()}`);
}

for (const [name, key] of [["a delivered message whose body is no longer kept", "deliveredBare"], ["a held message whose body record is gone", "heldGone"]]) {
    test(`${name}: view, Session transcript and back, and no page offers the body's source or download`, async () => {
        const m = seed();
        const id = m[key];
        const { context, page, seen } = await signedIn("user", `?view=view_message&id=${id}`);
        assert.match(await page.locator("main").innerText(), /The message's content is no longer kept\./);
        assert.deepEqual(await links(page), ["qm-message-transcript-link"]);
        // Nothing to release without the body.
        assert.equal(await page.locator("#qm-release-form").count(), 0);
        await follow(page, "qm-message-transcript-link");
        assert.match(page.url(), /transcript=1/);
        assert.match(await page.locator("#qm-transcript").innerText(), /MAIL FROM:<eve@remote\.example>/);
        assert.deepEqual(await links(page), ["qm-message-view-link"]);
        await screenshot(page, `message_kept_links-${key}-transcript`);
        await follow(page, "qm-message-view-link");
        assert.match(page.url(), /view=view_message/);
        assert.deepEqual(await links(page), ["qm-message-transcript-link"]);
        assert.deepEqual(seen.dialogs, []);
        // The row is as it was: still held, or delivered.
        assert.equal(value(`select state || '/' || quarant as N from messages where id = ${id}`), key === "heldGone" ? "6/1" : "3/0");
        await context.close();
    });
}

test("a message that keeps its body and transcript: every page links to the others, and each opens", async () => {
    const m = seed();
    const { context, page } = await signedIn("user", `?view=view_message&id=${m.kept}`);
    assert.deepEqual(await links(page), ["qm-message-download-link", "qm-message-source-link", "qm-message-transcript-link"]);
    await follow(page, "qm-message-transcript-link");
    assert.deepEqual(await links(page), ["qm-message-download-link", "qm-message-source-link", "qm-message-view-link"]);
    await follow(page, "qm-message-source-link");
    assert.match(await page.locator("#qm-message-source").innerText(), /Kept\./);
    assert.deepEqual(await links(page), ["qm-message-download-link", "qm-message-transcript-link", "qm-message-view-link"]);
    const [download] = await Promise.all([page.waitForEvent("download"), page.click("#qm-message-download-link")]);
    assert.equal(download.suggestedFilename(), `QM${m.kept}.MSG`);
    await context.close();
});
