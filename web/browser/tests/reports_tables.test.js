// Every report kind's data table against its chart: each row's label and
// numbers are the chart's own values (a size in the chart's wording of it), the top
// lists give the counts the messages below make, and a range without
// messages of a kind says so in place of an empty chart and table.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const { useSite, screenshot } = require("../harness.js");

const site = useSite();

// All day on the first of May 2026, by days; the rows below lie in it.
const RANGE = "custom_date=1&summary=1&start_year=2026&start_month=5&start_day=1&end_year=2026&end_month=5&end_day=2";
// A day without messages.
const EMPTY_RANGE = "custom_date=1&summary=1&start_year=2026&start_month=4&start_day=1&end_year=2026&end_month=4&end_day=2";

let nextId = 910000;
function sqlText(text) {
    return "'" + text.replace(/'/g, "''") + "'";
}

// `count` messages at ten on the first of May; a sender of alpha.test is a
// local user (outbound), any other comes from outside (inbound).
function addMessages(count, from, rcptto, { size = 1000, reason = 0, virus = "" } = {}) {
    const { alpha } = site.host.fixture.domains;
    const [fromUser, fromDomain] = from.split("@");
    const [, toDomain] = rcptto.split("@");
    const fromDomainId = fromDomain === "alpha.test" ? alpha : 0;
    const toDomainId = toDomain === "alpha.test" ? alpha : 0;
    const rows = [];
    for (let i = 0; i < count; i++) {
        rows.push(`insert into messages (id, fromdomainid, fromuserid, todomainid, touserid, state, reason, datetime, filesize, mailfrom, rcptto, fromuser, fromdomain, virusname) values (${nextId++}, ${fromDomainId}, 0, ${toDomainId}, 0, 3, ${reason}, '2026-05-01 10:00:00', ${size}, ${sqlText(from)}, ${sqlText(rcptto)}, ${sqlText(fromUser)}, ${sqlText(fromDomain)}, ${sqlText(virus)})`);
    }
    site.host.query(rows.join(";\n") + ";\ncommit");
}

let written = false;
function writeRows() {
    if (written) return;
    written = true;
    addMessages(3, "plain@outside.example", "ann@alpha.test");
    addMessages(2, "plain@outside.example", "bob@alpha.test", { size: 3000 });
    addMessages(2, "spam@junk.example", "ann@alpha.test", { reason: 12 });
    addMessages(1, "bad@junk.example", "bob@alpha.test", { reason: 15, virus: "Eicar-Test" });
    addMessages(2, "ann@alpha.test", "far@remote.example", { size: 3000 });
    addMessages(1, "bob@alpha.test", "far@remote.example", { reason: 15, virus: "Worm.Out" });
}

// Every kind of the reports page: bar kinds with the rows the messages
// above make (label, number as shown), line kinds with the sum of their
// first series where it is plain.
const KINDS = [
    { type: "Inbound", sum: 8 },
    { type: "Outbound", sum: 3 },
    { type: "InVsOut" },
    { type: "GoodVsJunk" },
    { type: "Bandwidth" },
    { type: "Recipients", rows: [["ann@alpha.test", "5"], ["bob@alpha.test", "3"]] },
    { type: "RecipientsSize", rows: [["bob@alpha.test", "7.00 KB"], ["ann@alpha.test", "5.00 KB"]] },
    { type: "Senders", rows: [["ann@alpha.test", "2"], ["bob@alpha.test", "1"]] },
    { type: "SendersSize", rows: [["ann@alpha.test", "6.00 KB"], ["bob@alpha.test", "1.00 KB"]] },
    { type: "JunkSpam" },
    { type: "SpamDomains", rows: [["junk.example", "2"]] },
    { type: "SpamRecipients", rows: [["ann@alpha.test", "2"]] },
    { type: "InVirus", sum: 1 },
    { type: "InVirusName", rows: [["Eicar-Test", "1"]] },
    { type: "OutVirus", sum: 1 },
    { type: "OutVirusName", rows: [["Worm.Out", "1"]] },
];
const BAR_KINDS = KINDS.filter((kind) => kind.rows);

async function openReport(page, query) {
    await page.goto(site.host.url(`?view=reports&${query}`));
    await page.waitForSelector("#qm-report-chart[data-qm-drawn='1']");
}

// The chart XML of the report as the chart script reads it: labels, each
// series' values (a value with its wording where the chart gives one) and
// the number scale.
function chartOf(page, query) {
    return page.evaluate(async (address) => {
        const body = await (await fetch(address, { credentials: "same-origin" })).text();
        const chart = new DOMParser().parseFromString(body, "application/xml").getElementsByTagName("chart")[0];
        const kids = (element, name) => Array.from(element.children).filter((child) => child.nodeName === name);
        const values = (sets) => sets.map((set) => ({ value: Number(set.getAttribute("value")), words: set.getAttribute("dvalue") || "" }));
        const categories = kids(chart, "categories")[0];
        const sets = kids(chart, "set");
        return {
            labels: categories ? kids(categories, "category").map((c) => c.getAttribute("label") || "")
                : sets.map((s) => s.getAttribute("label") || ""),
            series: categories ? kids(chart, "dataset").map((d) => values(kids(d, "set"))) : [values(sets)],
            unit: chart.getAttribute("defaultNumberScale") || "",
            units: (chart.getAttribute("numberScaleUnit") || "").split(",").filter(Boolean),
            factors: (chart.getAttribute("numberScaleValue") || "").split(",").map(Number),
        };
    }, site.host.url(`?view=reports&${query}&Chart=1&Results=1`));
}

// A value as the chart writes it: in its own wording, else on the axis'
// scale, in the default unit or the next one each time it reaches that
// unit's factor.
function asCharted({ value, words }, chart) {
    if (words) return words;
    if (!chart.units.length) return String(value);
    let unit = chart.unit;
    for (let i = 0; i < chart.units.length && chart.factors[i] > 0 && Math.abs(value) >= chart.factors[i]; i++) {
        value /= chart.factors[i];
        unit = chart.units[i];
    }
    return String(Math.round(value * 100) / 100) + (unit ? " " + unit : "");
}

function tableOf(page) {
    return page.locator("#qm-report-chart table tbody tr").evaluateAll((rows) =>
        rows.map((row) => [row.querySelector("th").textContent, ...Array.from(row.querySelectorAll("td"), (td) => td.textContent)]));
}

test("every report kind's table shows its chart's values", async () => {
    writeRows();
    const { context, page, seen } = await site.signedIn("global");
    for (const kind of KINDS) {
        const query = `Type=${kind.type}&${RANGE}`;
        await openReport(page, `${query}&Results=1`);
        const chart = await chartOf(page, query);
        const table = await tableOf(page);
        const charted = chart.labels.map((label, index) => [label, ...chart.series.map((s) => asCharted(s[index], chart))]);
        assert.deepEqual(table, charted, kind.type);
        if (kind.rows) assert.deepEqual(table, kind.rows, kind.type);
        if (kind.sum !== undefined) assert.equal(chart.series[0].reduce((a, b) => a + b.value, 0), kind.sum, kind.type);
        if (kind.type === "Recipients" || kind.type === "SendersSize") {
            await page.locator("#qm-report-chart details").evaluate((details) => { details.open = true; });
            await screenshot(page, `reports-table-${kind.type}`);
        }
    }
    assert.deepEqual(seen.consoleErrors.filter((e) => !/404|Not Found/i.test(e)), []);
    await context.close();
});

test("a top list of a range without its messages says so in place of the chart and the table", async () => {
    writeRows();
    const { context, page, seen } = await site.signedIn("global");
    for (const kind of BAR_KINDS) {
        await openReport(page, `Type=${kind.type}&${EMPTY_RANGE}&Results=1`);
        const figure = page.locator("#qm-report-chart");
        assert.equal(await figure.locator("svg, table").count(), 0, kind.type);
        assert.match(await figure.locator(".qm-chart-empty").innerText(),
            /^Top [^(]+ \(4\/1\/2026 - 4\/2\/2026\): no messages of this kind in this range\.$/, kind.type);
    }
    // No local user sent anything in the last 24 hours (the rows lie in May).
    await openReport(page, "Type=Senders&date_range=14&Results=1");
    assert.equal(await page.locator("#qm-report-chart .qm-chart-empty").innerText(),
        "Top senders (Last 24 hours): no messages of this kind in this range.");
    await screenshot(page, "reports-senders-empty");
    // The same on the dashboard's small chart.
    await page.goto(site.host.url("?view=dashboard"));
    await page.waitForSelector("#qm-dashboard-recipients[data-qm-drawn='1']");
    assert.equal(await page.locator("#qm-dashboard-recipients .qm-chart-empty").innerText(),
        "Top recipients (Last 24 hours): no messages of this kind in this range.");
    assert.equal(await page.locator("#qm-dashboard-recipients svg").count(), 0);
    await screenshot(page, "dashboard-recipients-empty");
    // A range with rows still draws its bars.
    await openReport(page, `Type=Senders&${RANGE}&Results=1`);
    assert.equal(await page.locator("#qm-report-chart rect.qm-point").count(), 2);
    assert.equal(await page.locator("#qm-report-chart .qm-chart-empty").count(), 0);
    assert.deepEqual(seen.consoleErrors.filter((e) => !/404|Not Found/i.test(e)), []);
    await context.close();
});
