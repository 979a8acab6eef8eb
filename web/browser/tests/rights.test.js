// The rights matrix: caller x view x parameters -> what the server answers,
// through Playwright's request context. Page issues add their rows to ROWS.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const { request } = require("playwright-core");
const { Host } = require("../harness.js");

// expect: "page" (the view's own page), "login" (the log-on page or a
// redirect to it), "denied" (text 1141), "missing" (the error page for an
// unknown view), "forbidden" (403); marker/absent: text the page holds or
// must not hold; has/lacks: elements of the raw page XML.
const ROWS = [
    { caller: "anonymous", view: "main", expect: "login" },
    { caller: "anonymous", view: "blank", expect: "login" },
    { caller: "anonymous", view: "login", expect: "login" },
    ...["global", "domainAdmin", "user", "external"].flatMap((caller) => [
        { caller, view: "main", expect: "page", marker: 'id="rightpane"' },
        { caller, view: "blank", expect: "page", marker: 'class="qm-blank"' },
        { caller, view: "logout", expect: "forbidden" },
        { caller, view: "no_such_view", expect: "missing" },
    ]),
    { caller: "domainAdmin", view: "blank", params: (f) => `domain=${f.domains.alpha}`, xml: { has: "<Domain" } },
    { caller: "domainAdmin", view: "blank", params: (f) => `domain=${f.domains.beta}`, xml: { lacks: "<Domain" } },
    { caller: "domainAdmin", view: "blank", params: (f) => `user=${f.user.id}`, xml: { lacks: "<User" } },
    { caller: "global", view: "blank", params: (f) => `user=${f.user.id}`, xml: { has: "<User" } },
    { caller: "user", view: "blank", params: (f) => `domain=${f.domains.beta}`, xml: { lacks: "<Domain" } },
    // The status pages and landing pages: every logged-on caller; the
    // server's controls, counts and gauge for the global administrator only.
    { caller: "anonymous", view: "dashboard", expect: "login" },
    ...["global", "domainAdmin", "user", "external"].flatMap((caller) => [
        { caller, view: "about", expect: "page", marker: 'id="qm-version"' },
        { caller, view: "dashboard", expect: "page", marker: 'class="qm-welcome"', absent: caller === "global" ? undefined : 'id="qm-smtp-state"' },
        { caller, view: "myaccount", expect: "page", marker: 'id="qm-account-email"' },
        { caller, view: "security_landing", expect: "page", marker: 'id="qm-landing"' },
    ]),
    { caller: "global", view: "dashboard", expect: "page", marker: 'id="qm-smtp-state"' },
    { caller: "global", view: "dashboard", params: () => "StartSMTPServer=1", expect: "forbidden" },
    { caller: "global", view: "dashboard", params: () => "StopSMTPServer=1", expect: "forbidden" },
    ...["domainAdmin", "user", "external"].map((caller) => (
        { caller, view: "dashboard", params: () => "StopSMTPServer=1", expect: "page", marker: 'class="qm-welcome"', absent: 'id="qm-smtp-state"' })),
    { caller: "global", view: "dashboard", params: () => "Type=UserGraph", expect: "page", marker: "<chart upperLimit=" },
    ...["domainAdmin", "user", "external"].map((caller) => ({ caller, view: "dashboard", params: () => "Type=UserGraph", expect: "denied" })),
    // The reports page: an end user sees only his own charts; a domain
    // administrator only his domains'; the overview mail's settings are
    // the global administrator's.
    { caller: "user", view: "reports", params: () => "Type=Inbound&MyAccount=1", expect: "page", marker: 'id="qm-report-form"' },
    { caller: "user", view: "reports", params: () => "Type=Inbound&MyAccount=1&Chart=1", expect: "page", marker: "<ChartType>Line.swf</ChartType>" },
    { caller: "user", view: "reports", params: () => "Type=Inbound", expect: "denied" },
    { caller: "user", view: "reports", params: (f) => `Type=Inbound&user=${f.domainAdmin.id}`, expect: "denied" },
    { caller: "user", view: "reports", params: (f) => `Type=Senders&Chart=1&user=${f.global.id}`, expect: "denied" },
    { caller: "domainAdmin", view: "reports", params: (f) => `Type=Inbound&domain=${f.domains.alpha}`, expect: "page", marker: 'id="qm-report-form"' },
    { caller: "domainAdmin", view: "reports", params: (f) => `Type=Inbound&domain=${f.domains.beta}`, expect: "denied" },
    { caller: "domainAdmin", view: "reports", params: (f) => `Type=Senders&Chart=1&domain=${f.domains.beta}`, expect: "denied" },
    { caller: "global", view: "reports", params: (f) => `Type=Inbound&domain=${f.domains.beta}`, expect: "page", marker: 'id="qm-report-form"' },
    { caller: "global", view: "report_schdeuled_overview", expect: "page", marker: 'id="qm-overview-form"' },
    ...["domainAdmin", "user", "external"].map((caller) => ({ caller, view: "report_schdeuled_overview", expect: "denied" })),
    { caller: "domainAdmin", view: "report_schdeuled_overview", params: (f) => `domain=${f.domains.alpha}`, expect: "denied" },
    // Last: the log-on page always starts a new session, ending the caller's.
    ...["global", "domainAdmin", "user", "external"].map((caller) => ({ caller, view: "login", expect: "login" })),
];

let host;
const callers = {};

test.before(async () => {
    host = await Host.start();
    callers.anonymous = { context: await request.newContext(), token: "" };
    for (const role of ["global", "domainAdmin", "user", "external"]) {
        const context = await request.newContext();
        await context.get(host.url("?view=login"));
        const account = host.fixture[role];
        const logged = await context.post(host.url("?view=login"), { form: { username: account.user, password: account.password } });
        assert.match(logged.url(), /view=main/, role);
        const token = /name="qm-token" content="([0-9a-f]+)"/.exec(await logged.text())[1];
        callers[role] = { context, token };
    }
});

test.after(async () => {
    for (const caller of Object.values(callers)) await caller.context.dispose();
    if (host) {
        const how = await host.stop();
        assert.equal(how.code, 0, "the host did not stop cleanly: " + JSON.stringify(how));
    }
});

test("rights matrix", async () => {
    for (const row of ROWS) {
        const caller = callers[row.caller];
        const params = row.params ? "&" + row.params(host.fixture) : "";
        const what = `${row.caller} ${row.view}${params}`;
        if (row.xml) {
            const answer = await caller.context.post(host.url(`?view=${row.view}${params}&POSTXML=1`), {
                headers: { "Content-Type": "text/xml", "X-QM-Token": caller.token }, data: "<root/>",
            });
            const text = await answer.text();
            const document = /<Document>[\s\S]*<\/Document>/.exec(text);
            assert.ok(document, what + ": " + text.slice(0, 300));
            if (row.xml.has) assert.ok(document[0].includes(row.xml.has), what);
            if (row.xml.lacks) assert.ok(!document[0].includes(row.xml.lacks), what);
            continue;
        }
        const answer = await caller.context.get(host.url(`?view=${row.view}${params}`));
        const body = await answer.text();
        switch (row.expect) {
        case "login":
            assert.ok(body.includes('id="qm-login"'), what);
            break;
        case "page":
            assert.equal(answer.status(), 200, what);
            assert.ok(body.includes(row.marker), what);
            if (row.absent) assert.ok(!body.includes(row.absent), what);
            break;
        case "forbidden":
            assert.equal(answer.status(), 403, what);
            break;
        case "missing":
            assert.ok(body.includes("File not found"), what);
            break;
        case "denied":
            assert.ok(body.includes("Access denied"), what);
            break;
        default:
            assert.fail("unknown expectation " + row.expect);
        }
    }
});
