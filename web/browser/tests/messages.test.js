// The message log, the quarantines and the queues in the browser: paging,
// sorting, filters and an action as a new user would work them, each
// caller's share of the mail, and hostile text shown as text.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const { useSite, screenshot } = require("../harness.js");

const site = useSite();
const { signedIn } = site;

function count(sql) {
    const found = /COUNT\s+(\d+)/.exec(site.host.query(sql));
    return found ? Number(found[1]) : -1;
}

const quote = (text) => "'" + text.replace(/'/g, "''") + "'";

// One message row of the day i days back from 1 December 2026, as SQL. A
// held one keeps its body, as the screening stores it: a release asks for it.
function messageRow(i, to, toDomain, rcpt, subject, state, quarant, reason, retryAt = 99) {
    const day = new Date(Date.UTC(2026, 11, 1, 12, 0, 0) - i * 24 * 3600 * 1000);
    const stamp = day.toISOString().slice(0, 19).replace("T", " ");
    const body = state === 6;
    const sql = [];
    if (body) sql.push(`insert into messagebodies (id, txt) values (gen_id(gen_messagebodies, 1), x'${Buffer.from(`Subject: ${subject}\r\n\r\nHeld.\r\n`).toString("hex")}')`);
    sql.push("insert into messages (id, fromdomainid, fromuserid, todomainid, touserid, state, scriptid, msgbodyid, reason, bayes, score, datetime, filesize, mailfrom, rcptto, fromuser, fromdomain, subject, virusname, ip, logid, outlogid, destination, attempts, retryat, quarant) values " +
        `(gen_id(gen_messages, 1), 0, 0, ${toDomain}, ${to}, ${state}, 0, ${body ? "gen_id(gen_messagebodies, 0)" : 0}, ${reason}, 0, ${(i % 10) + 0.5}, '${stamp}', 1000, 'sender${i % 7}@remote.example', ${quote(rcpt)}, 'sender${i % 7}', 'remote.example', ${quote(subject)}, '', '192.0.2.${(i % 200) + 1}', 0, 0, 'D:remote.example', 0, ${retryAt}, ${quarant})`);
    return sql.join(";\n");
}

// The mail of the tests: 120 rows for root@alpha.test (two kinds of
// subject, states in turn, one row a day back from 1 December 2026), ten
// rows for bob@beta.test, and the hostile subjects.
let seeded = false;
function seed() {
    if (seeded) return;
    seeded = true;
    const f = site.host.fixture;
    const A = f.domains.alpha;
    const B = f.domains.beta;
    const rows = [];
    const states = [[3, 0], [6, 1], [8, 0], [2, 0], [6, 2], [4, 0]];
    const add = (...row) => rows.push(messageRow(...row));
    for (let i = 0; i < 120; i++) {
        const [state, quarant] = states[i % states.length];
        add(i, f.global.id, A, "root@alpha.test", i % 2 ? `Plain note ${i}` : `Weekly report ${i}`, state, quarant, state === 8 ? 12 : 0);
    }
    for (let i = 0; i < 10; i++) add(200 + i, f.user.id, B, "bob@beta.test", `Bob's mail ${i}`, i < 3 ? 6 : 3, i < 3 ? 1 : 0, 0);
    add(3, f.global.id, A, "root@alpha.test", "It's the \"quarterly\" plan", 3, 0, 0);
    add(4, f.global.id, A, "root@alpha.test", "<script>alert(1)</script>", 3, 0, 0);
    site.host.query(rows.join(";\n"));
}

async function openList(page, view) {
    await page.goto(site.host.url(`?view=${view}`));
    await page.waitForSelector("#qm-msg-rows table tbody tr, #qm-msg-rows table");
}

function rowTexts(page, column) {
    return page.$$eval(`#qm-msg-rows td.qm-msg-${column}`, (cells) => cells.map((c) => c.textContent));
}

async function apply(page) {
    const answered = page.waitForResponse((r) => r.url().includes("_ajax"));
    await page.click("#f-apply");
    await answered;
    await page.waitForFunction(() => !document.getElementById("qm-msg-rows").hasAttribute("aria-busy"));
}

test("a global administrator pages, sorts, filters and releases", async () => {
    seed();
    const { context, page, seen } = await signedIn("global");
    await openList(page, "message_log");
    await screenshot(page, "message_log");
    // Unfiltered, the total is the database's estimate; inbound mail is counted.
    assert.equal((await rowTexts(page, "date")).length, 50);
    await page.selectOption("#f-msgtype", "1");
    await apply(page);
    assert.equal((await rowTexts(page, "date")).length, 50);
    assert.match(await page.textContent("#qm-msg-rows .qm-paging"), /50 \/ 132/);

    // The next page.
    const first = await rowTexts(page, "subject");
    await Promise.all([page.waitForResponse((r) => r.url().includes("Page=2")), page.click("#qm-msg-rows button[data-page='2']")]);
    await page.waitForSelector("#qm-msg-rows .qm-msg-page >> text=2");
    const second = await rowTexts(page, "subject");
    assert.equal(second.length, 50);
    assert.ok(!second.some((s) => first.includes(s)));

    // Sorted by sender, ascending.
    await Promise.all([page.waitForResponse((r) => r.url().includes("SortCol=3")), page.click("#qm-msg-rows button[data-sort='3']")]);
    await page.waitForSelector("#qm-msg-rows th[aria-sort='ascending'] button[data-sort='3']");
    const senders = await rowTexts(page, "from");
    assert.deepEqual(senders, [...senders].sort());

    // Junk only.
    await page.selectOption("#f-state", "junk");
    await apply(page);
    const junk = await rowTexts(page, "action");
    assert.ok(junk.length > 0);
    assert.ok(junk.every((a) => /Quarantined|Refused|administrators' quarantine|Deleted|Incomplete/.test(a)), junk.join("|"));

    // A subject with a quote in it.
    await page.selectOption("#f-state", "");
    await page.selectOption("#f-header", "search_subject1");
    await page.fill("#f-pattern", "It's the \"quarterly\"");
    await apply(page);
    assert.deepEqual(await rowTexts(page, "subject"), ["It's the \"quarterly\" plan"]);

    // One day: 28 November 2026 holds the rows 3 days back (two of them).
    await page.fill("#f-pattern", "");
    await page.selectOption("#f-dates", "custom");
    await page.fill("#f-first-day", "2026-11-28");
    await page.fill("#f-last-day", "2026-11-28");
    await apply(page);
    const days = await rowTexts(page, "date");
    assert.ok(days.length >= 2, days.join("|"));
    assert.ok(days.every((d) => d.startsWith("2026-11-28")), days.join("|"));
    await screenshot(page, "message_log-filtered");

    // The quarantine: two rows selected and released.
    await openList(page, "quarantine");
    await screenshot(page, "quarantine");
    const boxes = await page.$$("#qm-msg-rows tbody input[type=checkbox]");
    assert.ok(boxes.length >= 2);
    const ids = [];
    for (const box of boxes.slice(0, 2)) {
        await box.check();
        ids.push(await box.getAttribute("value"));
    }
    await Promise.all([page.waitForResponse((r) => r.url().includes("Action=Release")), page.click("button[data-action='Release']")]);
    await page.waitForFunction(() => !document.getElementById("qm-msg-rows").hasAttribute("aria-busy"));
    // Released: marked so and out of the quarantine. The host's router may
    // already have taken them on from the queue (state 2), so the state is
    // not asked for.
    assert.equal(count(`select count(*) from messages where id in (${ids.join(",")}) and state <> 6 and quarant = 3`), 2);
    const shown = await page.$$eval("#qm-msg-rows tbody input[type=checkbox]", (b) => b.map((x) => x.value));
    assert.ok(!ids.some((id) => shown.includes(id)));
    assert.deepEqual(seen.consoleErrors, []);
    assert.deepEqual(seen.dialogs, []);
    await context.close();
});

test("the administrator of alpha sees only alpha's mail", async () => {
    seed();
    const { context, page } = await signedIn("domainAdmin");
    await openList(page, "message_log");
    await page.selectOption("#f-header", "search_to1");
    await page.fill("#f-pattern", "@");
    await apply(page);
    const recipients = await rowTexts(page, "to");
    assert.ok(recipients.length > 0);
    assert.ok(recipients.every((r) => r.endsWith("@alpha.test")), recipients.join("|"));
    await context.close();
});

test("a user sees his own mail and none of the administrative pages", async () => {
    seed();
    const { context, page } = await signedIn("user");
    await openList(page, "message_log");
    await screenshot(page, "message_log-user");
    const recipients = await rowTexts(page, "to");
    assert.equal(recipients.length, 10);
    assert.ok(recipients.every((r) => r === "bob@beta.test"));
    for (const view of ["admin_quarantine", "holding_queue", "bad_message_queue", "remote_message_queue"]) {
        await page.goto(site.host.url(`?view=${view}`));
        assert.match(await page.textContent("body"), /Your account may not open this page: it needs an administrator\./, view);
    }
    await openList(page, "quarantine");
    assert.equal((await rowTexts(page, "subject")).length, 3);
    await context.close();
});

test("a score that is no number shows its message and keeps the filter", async () => {
    seed();
    const { context, page } = await signedIn("global");
    await openList(page, "message_log");
    await page.selectOption("#f-score", "search_score");
    await page.fill("#f-score-one", "abc");
    await page.click("#f-apply");
    await page.waitForSelector("#qm-messages .qm-message-error");
    assert.match(await page.textContent("#qm-messages"), /score_one: the score must be a decimal number/);
    assert.equal(await page.inputValue("#f-score-one"), "abc");
    assert.equal(await page.inputValue("#f-score"), "search_score");
    await screenshot(page, "message_log-bad-score");
    await context.close();
});

test("a subject with markup shows as text", async () => {
    seed();
    const { context, page, seen } = await signedIn("global");
    await openList(page, "message_log");
    await page.fill("#f-pattern", "script");
    await apply(page);
    assert.deepEqual(await rowTexts(page, "subject"), ["<script>alert(1)</script>"]);
    assert.equal(await page.$$eval("#qm-msg-rows script", (s) => s.length), 0);
    assert.deepEqual(seen.dialogs, []);
    await context.close();
});

test("a new result replaces the old message, and the state filter lists what a rule holds", async () => {
    seed();
    const f = site.host.fixture;
    // Held, and due only in the far future: the host's holding queue leaves them.
    const held = (n) => messageRow(300 + n, f.global.id, f.domains.alpha, "root@alpha.test", `Held by a rule ${n}`, 11, 0, 35, 9000000000);
    site.host.query([held(1), held(2)].join(";\n"));
    const { context, page, seen } = await signedIn("global");
    await openList(page, "message_log");
    const said = page.locator("#qm-messages");
    const results = page.locator("#qm-msg-result");
    // Nothing ticked: the page says so.
    await page.click("#qm-msg-frame button[data-action='Release']");
    await said.getByText("Select at least one message.").waitFor();
    // A release's result takes its place.
    await page.selectOption("#f-state", "6");
    await apply(page);
    await page.locator("#qm-msg-rows tbody input[type=checkbox]").first().check();
    await Promise.all([page.waitForResponse((r) => r.url().includes("Action=Release")), page.click("#qm-msg-frame button[data-action='Release']")]);
    await results.locator("[data-result=Release]", { hasText: "Messages released: 1" }).waitFor();
    assert.equal((await said.count()) ? (await said.innerText()).trim() : "", "");
    await screenshot(page, "message_log-result-replaces-message");
    // And the next message takes the result's.
    await page.click("#qm-msg-frame button[data-action='Release']");
    await said.getByText("Select at least one message.").waitFor();
    assert.equal((await results.innerText()).trim(), "");

    // Held: the choice is there and asks for the state by its number.
    assert.equal(await page.locator("#f-state option[value='11']").innerText(), "Held");
    const answered = page.waitForResponse((r) => r.url().includes("_ajax") && r.url().includes("result=11"));
    await page.selectOption("#f-state", "11");
    await apply(page);
    await answered;
    assert.deepEqual((await rowTexts(page, "subject")).sort(), ["Held by a rule 1", "Held by a rule 2"]);
    assert.deepEqual([...new Set(await rowTexts(page, "action"))], ["Held"]);
    await screenshot(page, "message_log-held");
    assert.deepEqual(seen.consoleErrors, []);
    assert.deepEqual(seen.dialogs, []);
    await context.close();
});
