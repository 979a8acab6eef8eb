// The reports page in Chromium: the chart drawn from the session's cached
// chart XML, its data table, the drill-down into the message log with the
// value unchanged, hostile values shown as text; the cache's three request
// forms by plain HTTP; the overview mail's settings page as an
// administrator uses it, and its refusals.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const { execFileSync } = require("node:child_process");
const { useSite, screenshot, logOn, seriousAxeViolations } = require("../harness.js");

const site = useSite();
const { freshPage, signedIn } = site;

// A custom range around the rows below: the first of May 2026, all day.
const RANGE = "custom_date=1&summary=1&start_year=2026&start_month=5&start_day=1&end_year=2026&end_month=5&end_day=2";

let nextId = 900000;
function sqlText(text) {
    return "'" + text.replace(/'/g, "''") + "'";
}
// `count` inbound messages to alpha.test's recipient, at noon of the first of May.
function addMessages(count, from, rcptto, extra = {}) {
    const at = from.lastIndexOf("@");
    const rows = [];
    for (let i = 0; i < count; i++) {
        const when = extra.recent ? "dateadd(-1 hour to current_timestamp)" : "'2026-05-01 10:00:00'";
        rows.push(`insert into messages (id, fromdomainid, fromuserid, todomainid, touserid, state, reason, datetime, filesize, mailfrom, rcptto, fromuser, fromdomain, virusname) values (${nextId++}, 0, 0, ${site.host.fixture.domains.alpha}, ${extra.touser || 0}, 3, ${extra.reason || 0}, ${when}, 1000, ${sqlText(from)}, ${sqlText(rcptto)}, ${sqlText(from.slice(0, at))}, ${sqlText(from.slice(at + 1))}, ${sqlText(extra.virus || "")})`);
    }
    site.host.query(rows.join(";\n") + ";\ncommit");
}

// The rows every test reads, written once the host runs.
let written = false;
function writeRows() {
    if (written) return;
    written = true;
    addMessages(3, "plain@outside.example", "+q)u\"o te%#@alpha.test");
    addMessages(2, "x@outside.example", '"><script>alert(1)</script>@alpha.test');
    addMessages(1, "y@outside.example", "ann@alpha.test", { reason: 15, virus: "Bad]]>\r\nName" });
    addMessages(1, "z@outside.example", "a-rather-long-recipient-name@alpha.test", { recent: true });
}

async function openReport(page, query) {
    await page.goto(site.host.url(`?view=reports&${query}`));
    await page.waitForSelector("#qm-report-chart[data-qm-drawn='1']");
}

test("bars from the cached chart: labels, tips and data table as the chart XML; hostile values stay text", async () => {
    writeRows();
    const { context, page, seen } = await signedIn("global");
    await openReport(page, `Type=Recipients&${RANGE}&Results=1`);
    const bars = page.locator("#qm-report-chart rect.qm-point");
    assert.equal(await bars.count(), 3);
    const tips = await page.locator("#qm-report-chart rect.qm-point title").allTextContents();
    assert.deepEqual(tips, ['+q)u"o te%#@alpha.test, 3', '"><script>alert(1)</script>@alpha.test, 2', "ann@alpha.test, 1"]);
    // The table has the whole address the report cut to 25 bytes.
    const cells = await page.locator("#qm-report-chart table tbody tr th").allTextContents();
    assert.equal(cells[1], '"><script>alert(1)</script>@alpha.test');
    // The slanted label is cut only where it is longer than the chart has room for.
    const drawn = await page.locator("#qm-report-chart text.qm-label").allTextContents();
    assert.equal(drawn[2], "ann@alpha.test");
    assert.ok(drawn[1].endsWith("\u2026") && cells[1].startsWith(drawn[1].slice(0, -1)), drawn[1]);
    await screenshot(page, "reports-recipients");

    // The virus name with "]]>" and a line break: text in the chart.
    await openReport(page, `Type=InVirusName&${RANGE}&Results=1`);
    const labels = await page.locator("#qm-report-chart table tbody tr th").allTextContents();
    assert.ok(labels[0].startsWith("Bad]]>"), labels[0]);
    assert.deepEqual(seen.dialogs, []);
    assert.deepEqual(seen.consoleErrors.filter((e) => !/404|Not Found/i.test(e)), []);
    await context.close();
});

test("a click on a bar opens the message log with the value as written", async () => {
    writeRows();
    const { context, page } = await signedIn("global");
    await openReport(page, `Type=Recipients&${RANGE}&Results=1`);
    await Promise.all([page.waitForURL(/view=message_log/), page.locator("#qm-report-chart a.qm-drilldown").first().click()]);
    const query = new URL(page.url()).searchParams;
    assert.equal(query.get("header"), "search_to");
    assert.equal(query.get("pattern"), '+q)u"o te%#@alpha.test');
    await context.close();
});

test("a line chart of 24 hours has 25 points and its legend-less single series", async () => {
    writeRows();
    const { context, page } = await signedIn("global");
    await openReport(page, "Type=inbound&date_range=14&Results=1");
    assert.equal(await page.locator("#qm-report-chart circle.qm-point").count(), 25);
    await openReport(page, "Type=GoodVsJunk&date_range=15&Results=1");
    assert.equal(await page.locator("#qm-report-chart circle.qm-point").count(), 49 * 3);
    await screenshot(page, "reports-goodvsjunk");
    await context.close();
});

test("the dashboard's small charts: every second label, labels cut only where there is no room, the range in the drill-down", async () => {
    writeRows();
    const { context, page } = await signedIn("global", "?view=dashboard");
    await page.waitForSelector("#qm-dashboard-inbound[data-qm-drawn='1']");
    await page.waitForSelector("#qm-dashboard-recipients[data-qm-drawn='1']");
    const points = await page.locator("#qm-dashboard-inbound circle.qm-point").count();
    const labels = await page.locator("#qm-dashboard-inbound text.qm-label").count();
    assert.equal(points, 25);
    // Every second hour, and always the first point and the midnight, each
    // naming its day; the midnight takes the place of the hours beside it
    // when it falls between two labels.
    const drawn = await page.locator("#qm-dashboard-inbound text.qm-label").allTextContents();
    const dated = /^\d{4}-\d{2}-\d{2} - /;
    assert.match(drawn[0], dated);
    assert.ok(drawn.some((label, index) => index > 0 && /^\d{4}-\d{2}-\d{2} - 12 AM$/.test(label)) || /12 AM$/.test(drawn[0]), drawn.join(" | "));
    assert.ok(labels === 13 || labels === 12, drawn.join(" | "));
    // The report cuts the address to 15 bytes; the one bar has room for all of it.
    const rows = await page.locator("#qm-dashboard-recipients table tbody tr th").allTextContents();
    assert.deepEqual(rows, ["a-rather-long-recipient-name@alpha.test"]);
    assert.deepEqual(await page.locator("#qm-dashboard-recipients text.qm-label").allTextContents(), ["a-rather-long-recipient-name@alpha.test"]);
    const href = await page.locator("#qm-dashboard-recipients a.qm-drilldown").first().getAttribute("href");
    assert.match(href, /pattern=a-rather-long-recipient-name@alpha\.test&date_range=14&/);
    await screenshot(page, "dashboard-charts");
    await context.close();
});

test("the cache by plain HTTP: stored by the page, served once, untouched by a computed chart", async () => {
    writeRows();
    const { context, page } = await signedIn("global");
    const get = async (query) => {
        const answer = await context.request.get(site.host.url(`?view=reports&${query}`));
        const body = await answer.body();
        return { answer, body, text: body.toString("utf8") };
    };
    await get(`Type=Recipients&${RANGE}&Results=1`);
    const first = await get("Type=Recipients&Chart=1");
    assert.equal(first.answer.headers()["pragma"], "public");
    assert.match(first.answer.headers()["content-type"], /xml/);
    assert.deepEqual([...first.body.subarray(0, 3)], [0xef, 0xbb, 0xbf]);
    assert.equal((first.text.match(/<set /g) || []).length, 3);
    const second = await get("Type=Recipients&Chart=1");
    assert.equal(second.answer.headers()["pragma"], "public");
    assert.equal((second.text.match(/<set /g) || []).length, 0);
    // A computed chart stores nothing: the next cached request finds none.
    await get(`Type=Recipients&${RANGE}&Results=1`);
    const computed = await get(`Type=Recipients&${RANGE}&Chart=1&Results=1`);
    assert.equal(computed.answer.headers()["pragma"], "public");
    assert.equal((computed.text.match(/<set /g) || []).length, 3);
    const stillCached = await get("Type=Recipients&Chart=1");
    assert.equal((stillCached.text.match(/<set /g) || []).length, 3);
    for (const answer of [first, second, computed]) {
        execFileSync("xmllint", ["--noout", "-"], { input: answer.body.subarray(3) });
    }
    await context.close();
});

test("the overview settings: saved, shown again, refused with a clear error, and not without the token", async () => {
    writeRows();
    const { context, page, seen } = await signedIn("global", "?view=report_schdeuled_overview");
    await page.selectOption("#qm-overview-schedule", "1");
    await page.check("#qm-overview-OverviewGlobalAdmins");
    await page.fill("#qm-overview-added", "boss@alpha.test\n\n chief@outside.example ");
    await page.fill("#qm-overview-excluded", "quiet@alpha.test");
    await Promise.all([
        page.waitForResponse((r) => r.url().includes("POSTXML=1")),
        page.click("#qm-overview-form button[type=submit]"),
    ]);
    await page.reload();
    assert.equal(await page.inputValue("#qm-overview-schedule"), "1");
    assert.ok(await page.isChecked("#qm-overview-OverviewGlobalAdmins"));
    assert.equal((await page.inputValue("#qm-overview-added")).trim(), "boss@alpha.test\nchief@outside.example");
    assert.equal((await page.inputValue("#qm-overview-excluded")).trim(), "quiet@alpha.test");
    await screenshot(page, "report-schdeuled-overview");

    // Not an address: the error names it, nothing changes, the typed text stays.
    await page.fill("#qm-overview-added", "boss@alpha.test\nnot an address");
    await page.click("#qm-overview-form button[type=submit]");
    await page.waitForSelector("text=not an e-mail address");
    assert.equal(await page.inputValue("#qm-overview-added"), "boss@alpha.test\nnot an address");
    const lists = () => site.host.query("select count(*) as N from lists where listtype in (8, 9)");
    assert.match(lists(), /N\s+3/);

    // Without the token: 403 and nothing changed.
    const answer = await context.request.post(site.host.url("?view=report_schdeuled_overview&POSTXML=1"), {
        headers: { "Content-Type": "text/xml" },
        data: "<root><list name=\"AdditionalRcpts\"></list><list name=\"ExcludedRcpts\"></list></root>",
    });
    assert.equal(answer.status(), 403);
    assert.match(lists(), /N\s+3/);
    assert.deepEqual(seen.dialogs, []);
    await context.close();
});

test("axe finds no serious or critical violation on the reports and settings pages", async () => {
    writeRows();
    const { context, page } = await signedIn("global", null, { bypassCSP: true });
    await openReport(page, `Type=Recipients&${RANGE}&Results=1`);
    assert.deepEqual(await seriousAxeViolations(page), []);
    await openReport(page, "Type=Bandwidth&date_range=14&Results=1");
    assert.deepEqual(await seriousAxeViolations(page), []);
    await page.goto(site.host.url("?view=report_schdeuled_overview"));
    assert.deepEqual(await seriousAxeViolations(page), []);
    await context.close();
});

test("the overview mail's HTML draws its bars without a script and fetches nothing", async () => {
    const fs = require("node:fs");
    const os = require("node:os");
    const path = require("node:path");
    const { SOURCE } = require("../harness.js");
    // The template as the program renders it in English: phrases without their markers.
    const folder = fs.mkdtempSync(path.join(os.tmpdir(), "qmoverview-"));
    const style = path.join(folder, "overview.xsl");
    fs.writeFileSync(style, fs.readFileSync(path.join(SOURCE, "Templates/alert_overview_report.xsl"), "utf8").replace(/\[\$|\$\]/g, ""));
    const html = execFileSync("xsltproc", ["--nonet", style, path.join(SOURCE, "web/browser/pages/alert_overview_report.xml")], { encoding: "utf8" });
    fs.rmSync(folder, { recursive: true, force: true });
    assert.equal((html.match(/<subject>/g) || []).length, 1);
    const { context, page, seen } = await freshPage({ javaScriptEnabled: false });
    const requests = [];
    page.on("request", (request) => requests.push(request.url()));
    await page.setContent(html.replace(/<subject>[\s\S]*?<\/subject>/, "").replace("QM:LOGO_MAIN", "data:,"));
    assert.equal(await page.locator("tr.day").count(), 2);
    assert.equal(await page.locator("tr.day span[style*='background-color']").count(), 6);
    assert.equal(await page.locator("script, svg, link, iframe").count(), 0);
    assert.deepEqual(requests.filter((url) => !url.startsWith("data:")), []);
    await screenshot(page, "alert-overview-report");
    assert.deepEqual(seen.consoleErrors, []);
    await context.close();
});

// A day of its own for the chart kinds below: inbound spam and viruses to
// alpha.test, outbound mail and a virus from it.
const KIND_RANGE = "custom_date=1&summary=0&start_year=2026&start_month=6&start_day=10&end_year=2026&end_month=6&end_day=11";
let kindRowsWritten = false;
function writeKindRows() {
    if (kindRowsWritten) return;
    kindRowsWritten = true;
    const alpha = site.host.fixture.domains.alpha;
    const row = (from, to, reason, size, virus, fromDomainId, toDomainId, hour) => {
        const at = from.lastIndexOf("@");
        return `insert into messages (id, fromdomainid, fromuserid, todomainid, touserid, state, reason, datetime, filesize, mailfrom, rcptto, fromuser, fromdomain, virusname) values (${nextId++}, ${fromDomainId}, 0, ${toDomainId}, 0, ${reason ? 7 : 3}, ${reason}, '2026-06-10 ${hour}:00:00', ${size}, ${sqlText(from)}, ${sqlText(to)}, ${sqlText(from.slice(0, at))}, ${sqlText(from.slice(at + 1))}, ${sqlText(virus)})`;
    };
    site.host.query([
        row("spam@junk.example", "ann@alpha.test", 12, 3000, "", 0, alpha, "08"),
        row("spam@junk.example", "ann@alpha.test", 12, 3000, "", 0, alpha, "09"),
        row("bulk@other-junk.example", "dom@alpha.test", 8, 5000, "", 0, alpha, "09"),
        row("sick@outside.example", "ann@alpha.test", 15, 7000, "Eicar-In", 0, alpha, "10"),
        row("ann@alpha.test", "far@outside.example", 0, 2048, "", alpha, 0, "11"),
        row("ann@alpha.test", "near@outside.example", 0, 4096, "", alpha, 0, "12"),
        row("dom@alpha.test", "far@outside.example", 0, 1024, "", alpha, 0, "12"),
        row("dom@alpha.test", "far@outside.example", 15, 9000, "Eicar-Out", alpha, 0, "13"),
    ].join(";\n") + ";\ncommit");
}

// The chart XML as the chart draws it: labels, series (name, points as the
// table shows them: the value, a size in its dvalue wording).
function chartOfXml(page, text) {
    return page.evaluate((xmlText) => {
        const chart = new DOMParser().parseFromString(xmlText, "application/xml").documentElement;
        const own = (node, name) => Array.from(node.children).filter((c) => c.nodeName === name);
        const cell = (set) => set.getAttribute("dvalue") || set.getAttribute("value");
        const categories = own(chart, "categories")[0];
        if (categories) {
            return {
                labels: own(categories, "category").map((c) => c.getAttribute("label")),
                series: own(chart, "dataset").map((d) => ({ name: d.getAttribute("seriesName"), cells: own(d, "set").map(cell) })),
            };
        }
        const sets = own(chart, "set");
        return { labels: sets.map((s) => s.getAttribute("label")), series: [{ name: null, cells: sets.map(cell) }] };
    }, text.replace(/^\uFEFF/, ""));
}

// The eleven kinds the tests above do not draw: bars, or lines with their
// series and (for one series) the sum of their points.
const KINDS = [
    { type: "Outbound", kind: "line", total: 4 },
    { type: "InVsOut", kind: "line", series: 3 },
    { type: "RecipientsSize", kind: "bar", bars: 2 },
    { type: "Senders", kind: "bar", bars: 2 },
    { type: "SendersSize", kind: "bar", bars: 2 },
    { type: "JunkSpam", kind: "line", series: 6 },
    { type: "SpamDomains", kind: "bar", bars: 2 },
    { type: "SpamRecipients", kind: "bar", bars: 2 },
    { type: "InVirus", kind: "line", total: 1 },
    { type: "OutVirus", kind: "line", total: 1 },
    { type: "OutVirusName", kind: "bar", bars: 1 },
];

test("each further chart kind is drawn with its data, its table equal to the chart XML", async () => {
    writeRows();
    writeKindRows();
    const { context, page, seen } = await signedIn("global");
    for (const c of KINDS) {
        // The chart XML the page's script fetched from the session's cache.
        let chartXml = null;
        await page.route(/Chart=1/, async (route) => {
            const response = await route.fetch();
            chartXml = await response.text();
            await route.fulfill({ response, body: chartXml });
        });
        await openReport(page, `Type=${c.type}&${KIND_RANGE}&Results=1`);
        await page.unrouteAll();
        const expected = await chartOfXml(page, chartXml);
        const chart = page.locator("#qm-report-chart");
        const rows = await chart.locator("table tbody tr").evaluateAll((trs) =>
            trs.map((tr) => ({ label: tr.querySelector("th").textContent, cells: Array.from(tr.querySelectorAll("td"), (td) => td.textContent) })),
        );
        assert.deepEqual(rows.map((r) => r.label), expected.labels, c.type);
        expected.series.forEach((series, index) => {
            assert.deepEqual(rows.map((r) => r.cells[index]), series.cells, `${c.type} ${series.name}`);
        });
        if (c.kind === "bar") {
            assert.equal(expected.labels.length, c.bars, c.type);
            assert.equal(await chart.locator("rect.qm-point").count(), c.bars, c.type);
        } else {
            const series = c.series || 1;
            assert.equal(expected.series.length, series, c.type);
            assert.equal(await chart.locator("circle.qm-point").count(), expected.labels.length * series, c.type);
            const sum = expected.series.reduce((all, s) => all + s.cells.reduce((a, v) => a + Number(v), 0), 0);
            if (c.total) assert.equal(sum, c.total, c.type);
            else assert.ok(sum > 0, c.type);
        }
        if (expected.series.length > 1) {
            const legend = await chart.locator("svg > text:not(.qm-label)").allTextContents();
            for (const series of expected.series) assert.ok(legend.includes(series.name), `${c.type} legend ${series.name}`);
        }
        await screenshot(page, `reports-kind-${c.type}`);
    }
    assert.deepEqual(seen.dialogs, []);
    assert.deepEqual(seen.consoleErrors.filter((e) => !/404|Not Found/i.test(e)), []);
    await context.close();
});

test("the domain choice offers the domains of the domain list: all of them to a global administrator, his own to a domain administrator", async () => {
    const domainChoices = async (account) => {
        const { context, page, seen } = await freshPage();
        await logOn(page, site.host, account);
        await openReport(page, `Type=Recipients&${RANGE}&Results=1`);
        await page.waitForSelector("#qm-field-DOMAIN[data-qm-loaded='1']");
        const options = await page.locator("#qm-field-DOMAIN option").evaluateAll((all) => all.map((o) => [o.value, o.textContent]));
        assert.deepEqual(seen.consoleErrors.filter((e) => !/404|Not Found/i.test(e)), []);
        return { context, page, options };
    };
    const { alpha, beta } = site.host.fixture.domains;
    const global = await domainChoices(site.host.fixture.global);
    // "All domains", then every domain of the database (a new one holds one of its own).
    assert.equal(global.options[0][0], "0");
    const all = [...site.host.query("select id, name from domains").matchAll(/^ID\s+(\d+)\s*\nNAME\s+(\S+)/gm)].map((m) => [m[1], m[2]]);
    assert.deepEqual([...global.options.slice(1)].sort(), all.sort());
    assert.ok(all.some(([id]) => id === alpha) && all.some(([id]) => id === beta));
    // A chosen domain is asked for and stays chosen.
    await global.page.selectOption("#qm-field-DOMAIN", beta);
    await Promise.all([global.page.waitForURL(new RegExp(`domain=${beta}`)), global.page.click("#qm-report-form button[type=submit]")]);
    await global.page.waitForSelector("#qm-field-DOMAIN[data-qm-loaded='1']");
    assert.equal(await global.page.inputValue("#qm-field-DOMAIN"), beta);
    await screenshot(global.page, "reports-domain-choice");
    await global.context.close();

    const own = await domainChoices(site.host.fixture.domainAdmin);
    assert.deepEqual(own.options, [[alpha, "alpha.test"]]);
    await own.context.close();
});
