// The reports page of a server in Europe/Berlin, in Chromium: the report
// engine's chart fixture loaded into the host's database, custom ranges
// across both clock changes of 2026, each drawn chart's data table
// compared with what the independent reckoning (report_oracle.py) says.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { execFileSync } = require("node:child_process");
const { useSite, screenshot, SOURCE } = require("../harness.js");

const ZONE = "Europe/Berlin";
const FIXTURE = path.join(SOURCE, "webpages/tests/report_fixture.txt");
const ORACLE = path.join(SOURCE, "webpages/tests/report_oracle.py");

const site = useSite({ prepare: async () => ({ env: { TZ: ZONE } }) });
const { signedIn } = site;
const sqlText = (text) => "'" + text.replace(/'/g, "''") + "'";

// The fixture's messages as rows of the host's database; its domains are
// the host's alpha.test and beta.test, its users none of the host's (the
// global administrator's charts do not look at users).
function loadFixture() {
    const domains = {};
    const ids = {};
    const rows = [];
    let id = 800000;
    for (const line of fs.readFileSync(FIXTURE, "utf8").split("\n")) {
        const f = line.split("\t");
        if (f[0] === "domain") {
            domains[f[2]] = site.host.fixture.domains[f[2].split(".")[0]];
            ids[f[1]] = domains[f[2]];
        } else if (f[0] === "user") {
            ids[f[1]] = "0";
        } else if (f[0] === "msg") {
            const [, utc, from, to, state, reason, size, virus] = f;
            const at = from.lastIndexOf("@");
            const domainOf = (address) => domains[address.slice(address.lastIndexOf("@") + 1).toLowerCase()] || 0;
            rows.push(`insert into messages (id, fromdomainid, fromuserid, todomainid, touserid, state, reason, datetime, filesize, mailfrom, rcptto, fromuser, fromdomain, virusname, subject) values (${id++}, ${domainOf(from)}, 0, ${domainOf(to)}, 0, ${state}, ${reason}, '${utc}', ${size}, ${sqlText(from)}, ${sqlText(to.toLowerCase())}, ${sqlText(from.slice(0, at).toLowerCase())}, ${sqlText(from.slice(at + 1).toLowerCase())}, ${sqlText(virus === "-" ? "" : virus)}, 'chart fixture')`);
        }
    }
    const account = { user: process.env.ISC_USER || process.env.QM_TEST_DB_USER, password: process.env.ISC_PASSWORD || process.env.QM_TEST_DB_PASSWORD };
    execFileSync("isql-fb", ["-q", "-ch", "UTF8", "-u", account.user, "-p", account.password, `localhost:${site.host.dbFile}`], {
        input: rows.join(";\n") + ";\ncommit;\n", encoding: "utf8",
    });
    return ids;
}

function custom([sy, sm, sd], [ey, em, ed], summary) {
    return `custom_date=1&summary=${summary}&start_year=${sy}&start_month=${sm}&start_day=${sd}&end_year=${ey}&end_month=${em}&end_day=${ed}`;
}

const SPRING = custom([2026, 3, 28], [2026, 3, 30], 0);
const AUTUMN = custom([2026, 10, 24], [2026, 10, 26], 0);
const DAYS = custom([2026, 3, 1], [2026, 11, 10], 1);
const CASES = [];
for (const type of ["Inbound", "Outbound", "InVirus", "OutVirus", "InVsOut", "GoodVsJunk", "JunkSpam"]) {
    for (const range of [SPRING, AUTUMN, DAYS]) CASES.push(`Type=${type}&Results=1&${range}`);
}
for (const type of ["Recipients", "Senders", "RecipientsSize", "SendersSize", "SpamDomains", "SpamRecipients", "InVirusName", "OutVirusName"]) {
    CASES.push(`Type=${type}&Results=1&${AUTUMN}`);
}

test("charts across the clock changes in Berlin show what the reckoning says", async () => {
    const ids = loadFixture();
    const request = { ids, cases: CASES.map((query) => ["gil", "2026-12-01 10:00:00", query]) };
    const expected = JSON.parse(execFileSync("/usr/bin/python3", [ORACLE, "--expect", "--fixture", FIXTURE, "--zone", ZONE], {
        input: JSON.stringify(request), encoding: "utf8",
    }));
    const { context, page, seen } = await signedIn("global");
    for (const [index, query] of CASES.entries()) {
        await page.goto(site.host.url(`?view=reports&${query}`));
        await page.waitForSelector("#qm-report-chart[data-qm-drawn='1']");
        const rows = await page.locator("#qm-report-chart table tbody tr").evaluateAll((trs) =>
            trs.map((tr) => [tr.querySelector("th").textContent, ...Array.from(tr.querySelectorAll("td"), (td) => td.textContent)]),
        );
        const want = expected[index];
        // The table names the whole item where the chart XML cut it ("...").
        const asCut = (shown, label) => (label && label.endsWith("...") && shown.length > label.length - 3 && shown.startsWith(label.slice(0, -3)) ? label : shown);
        assert.deepEqual(rows.map((r, row) => asCut(r[0], want.labels[row])), want.labels, query);
        want.series.forEach((cells, column) => assert.deepEqual(rows.map((r) => r[column + 1]), cells, `${query} series ${column}`));
        assert.ok(want.labels.length > 0, query);
    }
    await screenshot(page, "reports-berlin-autumn");
    assert.deepEqual(seen.consoleErrors.filter((e) => !/404|Not Found/i.test(e)), []);
    await context.close();
});
