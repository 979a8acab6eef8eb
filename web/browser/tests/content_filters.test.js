// The content filter pages as a domain administrator meets them: he builds a
// rule in the editor, saves it, opens it again, and the SMTP service rejects
// the mail it names at once; switched off, the mail passes. A nasty name
// stays text; a refused save keeps the rule in the editor. Then a table of
// rules goes through the server and back into the editor unchanged.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const { spawnSync } = require("node:child_process");
const { withSite, freshPage: harnessFreshPage, screenshot, logOn, seriousAxeViolations } = require("../harness.js");

let host;
let browser;

withSite((startedHost, startedBrowser) => {
    host = startedHost;
    browser = startedBrowser;
});

const freshPage = (options) => harnessFreshPage(browser, options);
const NASTY = "\"'<script>]]>";

const value = (sql) => host.value(sql);
const quoted = (text) => "'" + text.replace(/'/g, "''") + "'";
const ruleId = (name) => value(`select coalesce(max(id), 0) as N from filters where name = ${quoted(name)}`).replace(/^0$/, "");

// One message to alpha's administrator from a client that is none of the
// domains' own mail servers: {accepted, transcript}.
function send(subject) {
    const run = spawnSync("swaks", [
        "--server", `127.0.0.1:${host.smtpPort}`, "--local-interface", "127.0.0.9", "--from", "sender@example.test",
        "--to", "dom@alpha.test", "--header", `Subject: ${subject}`, "--body", "Hello.", "--timeout", "30",
    ], { encoding: "utf8" });
    return { accepted: run.status === 0, transcript: run.stdout + run.stderr };
}

test("a domain administrator builds a rule that rejects at once, and switches it off", async () => {
    // As the engine harness does: no sender domain look-up, no recipient
    // check, no virus scan (before the first message compiles the stages).
    host.query("update filters set enabled = 0 where editor in (4, 15, 19)");
    const { context, page, seen } = await freshPage({ bypassCSP: true });
    await logOn(page, host, host.fixture.domainAdmin);
    await page.goto(host.url("?view=security_landing"));
    await Promise.all([page.waitForURL(/view=content_filter_list/), page.getByRole("link", { name: "Content filters" }).click()]);
    await page.locator("#qm-rows .qm-empty").waitFor();
    await Promise.all([page.waitForURL(/view=content_filter_rule/), page.click("#qm-new-rule")]);

    await page.getByLabel("Name", { exact: true }).fill("No test subjects");
    const condition = page.locator(".qm-cf-condition").first();
    await condition.getByLabel("Field").selectOption({ label: "Subject" });
    await condition.getByLabel("Comparison").selectOption({ label: "contains" });
    await condition.getByLabel("Value", { exact: true }).fill("[TEST-CF]");
    await page.getByLabel("Action", { exact: true }).selectOption({ label: "Reject with this reply" });
    await page.getByLabel("Reply text").fill("No thanks");
    await screenshot(page, "content_filter_rule");
    await Promise.all([page.waitForURL(/view=content_filter_list/), page.click("#qm-cf-form button[type=submit]")]);
    const id = ruleId("No test subjects");
    assert.ok(id, "the rule was not stored");
    assert.equal(value(`select scope || '/' || ownerid || '/' || reason || '/' || event as N from filters where id = ${id}`),
        `2/${host.fixture.domains.alpha}/38/6`);
    await screenshot(page, "content_filter_list");
    assert.deepEqual(await seriousAxeViolations(page), []);

    // Opened again, the editor shows the same condition and action.
    await page.reload();
    await Promise.all([page.waitForURL(/view=content_filter_rule/), page.getByRole("link", { name: "No test subjects" }).click()]);
    const shown = page.locator(".qm-cf-condition");
    assert.equal(await shown.count(), 1);
    assert.equal(await shown.locator(".qm-cf-item").inputValue(), "5");
    assert.equal(await shown.locator(".qm-cf-comparator").inputValue(), "1");
    assert.deepEqual(await shown.locator(".qm-cf-value-input").evaluateAll((inputs) => inputs.map((i) => i.value)), ["[TEST-CF]"]);
    assert.equal(await page.locator("#qm-cf-action-type").inputValue(), "1");
    assert.equal(await page.locator("#qm-cf-reject").inputValue(), "No thanks");
    assert.ok(await page.locator("#qm-cf-unmappable").isHidden());
    assert.deepEqual(await seriousAxeViolations(page), []);

    // Without a restart the DATA stage rejects it; other mail passes.
    const rejected = send("Offer [TEST-CF] inside");
    assert.equal(rejected.accepted, false, rejected.transcript);
    assert.match(rejected.transcript, /<\*\*\s+5\d\d[ -].*No thanks/, rejected.transcript);
    const other = send("An ordinary subject");
    assert.equal(other.accepted, true, other.transcript);

    // Switched off in the list, the same mail passes.
    await page.goto(host.url("?view=content_filter_list&List=1"));
    await Promise.all([page.waitForEvent("load"), page.locator(`button[data-rule="${id}"]`).click()]);
    assert.equal(value(`select enabled as N from filters where id = ${id}`), "0");
    const passes = send("Offer [TEST-CF] inside");
    assert.equal(passes.accepted, true, passes.transcript);
    assert.deepEqual(seen.consoleErrors, []);
    assert.deepEqual(seen.dialogs, []);
    await context.close();
});

test("a nasty rule name stays text; a refused save keeps the rule in the editor", async () => {
    const { context, page, seen } = await freshPage();
    await logOn(page, host, host.fixture.domainAdmin);
    await page.goto(host.url("?view=content_filter_rule"));
    await page.locator("#qm-cf-name").fill(NASTY);
    await page.locator(".qm-cf-value-input").first().fill("nasty");
    await page.locator("#qm-cf-reject").fill("No");
    await Promise.all([page.waitForURL(/view=content_filter_list/), page.click("#qm-cf-form button[type=submit]")]);
    const link = page.locator("a.qm-cf-open", { hasText: "<script>" });
    assert.equal(await link.innerText(), NASTY);
    assert.equal(await page.locator("#qm-rows script").count(), 0);
    await Promise.all([page.waitForURL(/view=content_filter_rule/), link.click()]);
    assert.equal(await page.locator("#qm-cf-name").inputValue(), NASTY);

    // Deleted from the list: nothing selected is refused in the page, then the selected row goes.
    await page.goto(host.url("?view=content_filter_list&List=1"));
    await page.getByRole("button", { name: "Delete" }).click();
    assert.equal(await page.locator("#qm-messages p").innerText(), "Select at least one rule.");
    await page.getByRole("checkbox", { name: `Select ${NASTY}` }).check();
    await Promise.all([page.waitForEvent("load"), page.getByRole("button", { name: "Delete" }).click()]);
    assert.equal(ruleId(NASTY), "");
    assert.equal(await page.locator("a.qm-cf-open", { hasText: "<script>" }).count(), 0);

    // A field outside 1 to 6 forced into the post: the server's text, nothing stored.
    await page.goto(host.url("?view=content_filter_rule"));
    await page.locator("#qm-cf-name").fill("Forced field");
    await page.locator(".qm-cf-value-input").first().fill("kept");
    await page.locator(".qm-cf-item").first().evaluate((select) => {
        select.options[0].value = "7";
        select.selectedIndex = 0;
    });
    await page.click("#qm-cf-form button[type=submit]");
    await page.locator("#qm-messages p").waitFor();
    assert.equal(await page.locator("#qm-messages p").innerText(), "A condition tests an unknown field: 7");
    assert.match(page.url(), /view=content_filter_rule/);
    assert.equal(await page.locator("#qm-cf-name").inputValue(), "Forced field");
    assert.equal(await page.locator(".qm-cf-value-input").first().inputValue(), "kept");
    assert.equal(ruleId("Forced field"), "");
    await screenshot(page, "content_filter_rule-refused");
    assert.deepEqual(seen.dialogs, []);
    await context.close();
});

// Rules covering every field, comparison, value logic and action.
function roundTripRules(alpha) {
    const c = (item, comparator, values, logic = 0, header = "") => ({ item, comparator, header, logic, values });
    const action = (type, fields = {}) => ({ type, rejectStr: "", to: "", from: "", subject: "", body: "", points: "", ...fields });
    const rule = (n, logic, conditions, act, enabled = 1) => ({ domain: alpha, enabled, logic, name: `round trip ${n}`, conditions, action: act });
    return [
        rule(1, 0, [c(5, 1, ["[TEST-CF]"])], action(1, { rejectStr: "No \"thanks\" \\ here" })),
        rule(2, 1, [c(2, 2, ["a@x.test", "b@y.test"]), c(3, 3, ["u@alpha.test", "v@alpha.test"], 1)], action(2), 0),
        rule(3, 0, [c(4, 4, ["YES"], 0, "X-Spam-Flag"), c(1, 5, ["10.1.", "192.168.*"])], action(3)),
        rule(4, 0, [c(6, 6, ["Dear friend?"]), c(5, 7, ["!!", "*urgent"], 1)], action(4)),
        rule(5, 1, [c(2, 8, [".test"]), c(6, 9, ["^win.*\\$[0-9]+"])], action(5, { to: "x@y.test" })),
        rule(6, 0, [c(2, 10, []), c(3, 11, [])], action(6, { to: "copy@y.test" })),
        rule(7, 1, [c(4, 12, [], 0, "X-Mailer"), c(5, 13, [])],
            action(7, { to: "admin@alpha.test", from: "filter@alpha.test", subject: "Matched \"it\"", body: ".dot line\n.\nend with \\ and \"q\"" })),
        rule(8, 0, [c(1, 12, []), c(6, 13, []), c(5, 5, [""])], action(8, { points: "4.5" })),
        rule(9, 0, [c(4, 10, ["on"], 0, "X-H"), c(5, 11, ["off"]), c(2, 1, ["x", "y\"z"], 1)], action(1, { rejectStr: "" })),
    ];
}

test("rules go to the server and back into the editor unchanged", async () => {
    const { context, page, seen } = await freshPage();
    await logOn(page, host, host.fixture.global);
    for (const rule of roundTripRules(host.fixture.domains.alpha)) {
        await page.goto(host.url("?view=content_filter_rule"));
        const xml = await page.evaluate((r) => window.QMRuleEditor.ruleXml(r), rule);
        const saved = await page.evaluate(async (x) => Boolean(await window.QM.postXml("content_filter_rule", { fields: { RuleXML: x } })), xml);
        assert.ok(saved, `${rule.name} was refused: ${await page.locator("#qm-messages").innerText()}`);
        const id = ruleId(rule.name);
        assert.ok(id, rule.name);
        await page.goto(host.url(`?view=content_filter_rule&id=${id}`));
        assert.ok(await page.locator("#qm-cf-unmappable").isHidden(), rule.name);
        assert.equal(await page.evaluate(() => window.QMRuleEditor.formXml()), xml, rule.name);
    }
    // A script written by hand is not shown as a form.
    const output = host.query(`execute procedure insert_filter(${host.fixture.domains.alpha}, 2, 0, 38, 'by hand', 1, 6, 1000, ` +
        "'require \"fileinto\"; if header :contains \"subject\" \"x\" { fileinto \"spam\"; stop; }')");
    assert.ok(ruleId("by hand"), output);
    await page.goto(host.url(`?view=content_filter_rule&id=${ruleId("by hand")}`));
    assert.ok(await page.locator("#qm-cf-unmappable").isVisible(), (await page.content()).slice(0, 3000) + JSON.stringify(seen.consoleErrors));
    assert.ok(await page.locator("#qm-cf-form").isHidden());
    await screenshot(page, "content_filter_rule-unmappable");
    assert.deepEqual(seen.consoleErrors, []);
    await context.close();
});
