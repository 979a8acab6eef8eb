// The site used by clicking alone: logged on through the form, a global
// administrator, a domain administrator and a plain user each follow every
// link from the main frame's menu, and the page rows they reach are held
// against the page table's "who it is for" column. Then the lists the menu
// opens, a domain made and given its first user by clicking, the reports
// page's default chart and its time axis, and the statuses of pages asked
// for something that is missing.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { request } = require("playwright-core");
const { useSite, screenshot, freePort, SOURCE, SCREENSHOTS } = require("../harness.js");

let folder = null;
const site = useSite({
    // A message between two users, one held in a user's quarantine, and a
    // mail server of alpha.test (nothing is sent to it).
    prepare: async () => {
        folder = fs.mkdtempSync(path.join(os.tmpdir(), "qmnavigation-"));
        const head = (subject) => `From: Eve <eve@evil.example>\r\nTo: amy@alpha.test\r\nSubject: ${subject}\r\nMIME-Version: 1.0\r\nContent-Type: text/plain\r\n\r\n`;
        fs.writeFileSync(path.join(folder, "l-local.eml"), head("Between users") + "local\r\n");
        fs.writeFileSync(path.join(folder, "q-held.eml"), head("Held") + "held\r\n");
        return { env: { QM_TEST_MESSAGES: folder, QM_TEST_MAIL_PORT: String(await freePort()) } };
    },
    cleanUp: () => folder && fs.rmSync(folder, { recursive: true, force: true }),
});

// An entry in the global lists, alpha.test's and bob's own, each opened
// from its list's row, and a signing key of alpha.test; written once the
// host runs.
let seeded = false;
function seedLists() {
    if (seeded) return;
    seeded = true;
    const f = site.host.fixture;
    site.host.query(["execute procedure insert_list(0, 1, 'global-entry@nav.test', '', 'g')",
        `execute procedure insert_list(${f.domains.alpha}, 11, 'alpha-entry@nav.test', '', 'a')`,
        `execute procedure insert_list(${f.user.id}, 21, 'bob-entry@nav.test', '', 'b')`,
        `insert into selectors (id, domainid, name, privatekey, publickey) values (990001, ${f.domains.alpha}, 'nav2026', 'x', 'x')`,
        "commit"].join(";\n") + ";");
}

// Which levels of the page table's column each caller's rights reach.
const LEVELS = {
    global: ["anyone", "user", "admin", "global"],
    domainAdmin: ["anyone", "user", "admin"],
    user: ["anyone", "user"],
};

// Rows a caller's rights allow that no link of the site opens by itself,
// each with why and with what leads to it: an element of a page the crawl
// showed (`from`, `selector`), or the template or script that asks for it
// (`template`, `needs`).
const NOT_CLICKED = [
    // Opened by the links of the quarantine report mail, without a log-on.
    { view: "quarantine_manager", template: "quarantine_report.xsl", needs: "view=quarantine_manager" },
    // Opened by the link of the mail the log-on page sends, without a log-on.
    { view: "password_reset", template: "forgotten_password.xsl", needs: "ResetURL" },
    // An empty page for a frame that has nothing to show yet: no page of
    // the site links it.
    { view: "blank", unlinked: true },
    // The rule page's own template holds the condition controls of this piece.
    { view: "content_filter_condition", template: "content_filter_rule.xsl", needs: 'href="content_filter_condition.xsl"' },
    // The row pages that the lists' scripts ask after an action (delete,
    // switch on or off, send reports).
    { view: "user_list_ajax", from: "user_list", selector: "[data-qm-rows^='user_list_ajax']" },
    // A new signing key is made by the form of the signing page.
    { view: "sign_selector", from: "sign_messages", selector: "form[data-view='sign_selector']" },
    // Answers of actions: a backup run, a restore's progress, a made or
    // chosen certificate.
    { view: "burp_post", template: "backup_pages.js", needs: "view=burp_post" },
    { view: "restore_progress", template: "backup_pages.js", needs: "view=restore_progress" },
    { view: "ssl_certificate_ajax", template: "ssl_certificate.xsl", needs: "view=ssl_certificate_ajax" },
];
// A page's second name, "_ajax" added: the same page class, asked by the
// page's scripts (its rows reloaded after an action) or kept for callers
// of the older site; its first name is clicked.
const TWIN_SUFFIX = "_ajax";

function viewOf(address) {
    let url;
    try {
        url = new URL(address);
    } catch {
        return null;
    }
    if (!url.pathname.endsWith("/Quillmere.dll")) return null;
    for (const [name, value] of url.searchParams) {
        if (name.toLowerCase() === "view") return value.replace(/^\//, "").split(".")[0].toLowerCase() || "login";
    }
    return "login";
}

// A link's target as the crawl counts it: the page and the names of its
// parameters (their values, such as ids, make no other target; another
// page, order or filter of a list, another kind of list or of its file,
// shows no other links).
const SAME_TARGET = new Set(["view", "page", "sortcol", "sortasc", "aliassearch", "file", "whitelist", "type", "transcript", "data", "format"]);
function targetKey(address) {
    const url = new URL(address);
    const names = [...url.searchParams.keys()].map((n) => n.toLowerCase()).filter((n) => !SAME_TARGET.has(n)).sort();
    return [viewOf(address), ...names].join("&");
}

// Links that act rather than show (they carry the session's token or an
// action), leave the site, or reload the whole frame.
function followable(link) {
    if (!link.href || link.target === "_top" || link.target === "_blank") return false;
    const view = viewOf(link.href);
    if (!view) return false;
    return !/[?&](QMToken|Action|Delete|Start\w*|Stop\w*|Enable|Script)=/i.test(link.href) && view !== "main" && view !== "logout";
}

// Links that answer a file rather than a page.
const DOWNLOADS = new Set(["download", "message_download"]);
function isDownload(address) {
    return DOWNLOADS.has(viewOf(address)) || /[?&]download=/i.test(address);
}

// Logs on through the form and follows every link breadth first from the
// menu; answers the rows reached, the pages seen with their links, and
// the errors met on the way.
async function crawl(role) {
    const { host } = site;
    // Tall enough that the frame shows a landing page whole on its screenshot.
    const { context, page, seen } = await site.freshPage({ viewport: { width: 1280, height: 1500 } });
    const reached = new Set();
    let clicks = 0;
    let inFlight = 0;
    context.on("request", (r) => {
        inFlight++;
        const view = viewOf(r.url());
        if (view) reached.add(view);
    });
    const ended = () => inFlight--;
    context.on("requestfinished", ended);
    context.on("requestfailed", ended);
    // A page has settled when what it asked for (its rows, its chart) has come.
    const settled = async () => {
        for (let quiet = 0; quiet < 2;) {
            await new Promise((wake) => setTimeout(wake, 40));
            quiet = inFlight === 0 ? quiet + 1 : 0;
        }
    };
    await page.goto(host.url("?view=login"));
    await page.fill("#username", host.fixture[role].user);
    await page.fill("#password", host.fixture[role].password);
    await Promise.all([page.waitForURL(/view=main/), page.click("#qm-login button[type=submit]:not([formaction])")]);
    const frame = () => page.frame({ name: "rightpane" });

    const errors = [];
    const pages = new Map(); // view -> addresses its links lead to
    const leads = new Set(); // rows of NOT_CLICKED whose page shows the way to them
    const done = new Set();
    const linksOf = (scope, selector = "a[href]") => scope.$$eval(selector, (as) => as.map((a) => ({ href: a.href, raw: a.getAttribute("href"), target: a.getAttribute("target") })));
    const quoted = (text) => text.replace(/\\/g, "\\\\").replace(/"/g, '\\"');
    let wave = [];
    for (const link of (await linksOf(page, "nav.qm-nav a[href]")).filter(followable)) {
        if (done.has(targetKey(link.href))) continue;
        done.add(targetKey(link.href));
        wave.push({ path: [link], menu: true });
    }

    // Shows the page at the end of a path: the menu link, then each link in
    // the frame. Answers false for a download, which shows no page.
    const follow = async (pathOfLinks) => {
        const [first, ...rest] = pathOfLinks;
        clicks += pathOfLinks.length;
        await Promise.all([frame().waitForNavigation(), page.click(`nav.qm-nav a[href="${quoted(first.raw)}"]`)]);
        for (const link of rest) {
            const anchor = frame().locator(`a[href="${quoted(link.raw)}"]`).first();
            if (isDownload(link.href)) {
                await Promise.all([page.waitForEvent("download"), anchor.click()]);
                return false;
            }
            await Promise.all([frame().waitForNavigation(), anchor.click()]);
        }
        return true;
    };

    while (wave.length) {
        const next = [];
        for (const step of wave) {
            const trail = step.path.map((l) => l.raw).join(" > ");
            try {
                if (!(await follow(step.path))) continue;
            } catch (error) {
                errors.push(`${trail}: ${String(error).split("\n")[0]}`);
                continue;
            }
            const pane = frame();
            await pane.waitForLoadState("load");
            await settled();
            const view = viewOf(pane.url());
            if (/^An error occurred/.test(await pane.title())) {
                errors.push(`${trail}: ${await pane.locator("#qm-messages").innerText().catch(() => "")}`);
            }
            if (view && view.endsWith("_landing") && !pages.has(view)) await screenshot(page, `navigation-${role}-${view}`);
            for (const entry of NOT_CLICKED.filter((e) => e.from === view)) {
                if (await pane.locator(entry.selector).count()) leads.add(entry.view);
            }
            const links = await linksOf(pane);
            pages.set(view, [...(pages.get(view) || []), ...links.map((l) => l.href)]);
            for (const link of links.filter(followable)) {
                const key = targetKey(link.href);
                if (done.has(key)) continue;
                done.add(key);
                next.push({ path: [...step.path, link] });
            }
        }
        wave = next;
    }
    // Signing out is a button of the frame's header.
    await Promise.all([page.waitForURL(/view=(login|logout)/), page.click("form[action*='view=logout'] button")]);
    await context.close();
    return { reached, pages, leads, errors, clicks, consoleErrors: seen.consoleErrors };
}

// The three callers click through the site side by side, each in a
// browser context of his own.
test("every page a caller's rights allow is reached by clicking, and none beyond", { concurrency: 3 }, async (t) => {
    seedLists();
    await Promise.all(["global", "domainAdmin", "user"].map((role) => t.test(role, async (t) => {
        const rows = site.host.fixture.pages;
        const { reached, pages, leads, errors, clicks, consoleErrors } = await crawl(role);
        assert.deepEqual(consoleErrors, [], `${role}: console errors`);
        const allowed = Object.keys(rows).filter((name) => rows[name].xslt && LEVELS[role].includes(rows[name].access));
        const beyond = [...reached].filter((view) => rows[view] && !LEVELS[role].includes(rows[view].access));
        assert.deepEqual(beyond, [], `${role} was led to pages beyond his rights`);
        // Nor do the links he was shown and did not follow (actions among them) lead there.
        const shown = new Set([...pages.values()].flat().map(viewOf));
        assert.deepEqual([...shown].filter((view) => rows[view] && !LEVELS[role].includes(rows[view].access)), [], `${role} was shown links beyond his rights`);
        assert.deepEqual(errors, [], `${role} met error pages`);
        const missing = allowed.filter((view) => !reached.has(view));
        const explained = [];
        for (const view of missing) {
            const twin = view.endsWith(TWIN_SUFFIX) && rows[view.slice(0, -TWIN_SUFFIX.length)];
            if (twin && twin.class === rows[view].class && twin.access === rows[view].access && reached.has(view.slice(0, -TWIN_SUFFIX.length))) {
                explained.push(view);
                continue;
            }
            const entry = NOT_CLICKED.find((e) => e.view === view);
            if (!entry) continue;
            if (entry.unlinked) {
                assert.ok(![...pages.values()].some((hrefs) => hrefs.some((href) => viewOf(href) === view)), `a page links ${view}`);
            } else if (entry.template) {
                const text = fs.readFileSync(path.join(SOURCE, "Templates", entry.template), "utf8");
                assert.ok(text.includes(entry.needs), `${entry.template} leads to ${view}`);
            } else {
                assert.ok(leads.has(view), `${role} saw ${entry.from} lead to ${view}`);
            }
            explained.push(view);
        }
        assert.deepEqual(missing.filter((view) => !explained.includes(view)), [], `${role} found no link to these pages`);
        t.diagnostic(`${role}: ${reached.size} rows reached in ${clicks} clicks; not by a link of their own: ${explained.join(", ")}`);
    })));
});

// A fresh page of that role, logged on through the form, on the main frame.
async function mainFrame(role) {
    const fresh = await site.signedIn(role);
    fresh.frame = () => fresh.page.frame({ name: "rightpane" });
    // Clicks a link of the menu and waits for its page in the frame.
    fresh.menu = async (name) => {
        await Promise.all([fresh.frame().waitForNavigation(), fresh.page.locator("nav.qm-nav").getByRole("link", { name, exact: true }).click()]);
    };
    // Clicks a link (or a button that leads to a page) in the frame.
    fresh.click = async (locator) => {
        await Promise.all([fresh.frame().waitForNavigation(), locator.click()]);
    };
    return fresh;
}

function count(sql) {
    return Number(/N\s+(\d+)/.exec(site.host.query(sql))[1]);
}

test("the menu's Domains and Administrators and the setup's Mail servers list the rows present", async () => {
    const { context, page, frame, menu, click } = await mainFrame("global");
    await menu("Domains");
    assert.equal(await frame().locator("#qm-domain-list tbody tr").count(), count("select count(*) as N from domains"));
    await menu("Administrators");
    // Without a domain the list holds the global administrators.
    assert.equal(await frame().locator("#qm-admin-list tbody tr").count(),
        count("select count(*) as N from users u where u.isvalid = 1 and exists (select 1 from domainadmins a where a.userid = u.id and a.domainid = 0)"));
    await menu("Setup");
    await click(frame().getByRole("link", { name: "Mail servers", exact: true }));
    const servers = count("select count(*) as N from mailservers");
    assert.ok(servers > 0);
    assert.equal(await frame().locator(".qm-server-list tbody tr").count(), servers);
    await screenshot(page, "navigation-mail-servers");
    await context.close();
});

test("a domain made by clicking gets its first user by clicking", async () => {
    const { context, page, frame, menu, click } = await mainFrame("global");
    await menu("Domains");
    await click(frame().locator("#qm-new-domain"));
    await frame().fill("#qm-domain-name", "clicked.test");
    await Promise.all([frame().waitForNavigation({ url: /view=domain_list/ }), frame().locator("#qm-domain-form button[type=submit]").click()]);
    await click(frame().getByRole("link", { name: "clicked.test", exact: true }));
    await click(frame().locator("#qm-domain-new-user"));
    await frame().fill("#qm-mailbox", "first");
    await frame().fill("#qm-realname", "First User");
    await frame().fill("#qm-password", "First-pass-1");
    await frame().fill("#qm-password2", "First-pass-1");
    await Promise.all([frame().waitForNavigation({ url: /view=user_list/ }), frame().locator("#qm-user-form button[type=submit]").click()]);
    await frame().locator("#qm-users").getByRole("link", { name: "first@clicked.test", exact: true }).waitFor();
    assert.equal(count("select count(*) as N from users u join domainusers du on du.userid = u.id join domains d on d.id = du.domainid where d.name = 'clicked.test' and u.mailbox = 'first' and u.isvalid = 1"), 1);
    await screenshot(page, "navigation-first-user");
    await context.close();
});

// Each label of a chart's time axis lies inside the drawing and above the
// axis title.
async function assertWholeLabels(chart) {
    const boxes = await chart.locator("svg.qm-chart-svg").evaluate((svg) => {
        const box = (e) => e.getBoundingClientRect();
        return {
            // The axis title: the text that names the data table's first column.
            svg: box(svg), title: box([...svg.querySelectorAll("text")].find((t) => t.textContent === svg.parentElement.querySelector("table thead th").textContent)),
            labels: [...svg.querySelectorAll("text.qm-label")].map(box).map((b) => ({ left: b.left, right: b.right, top: b.top, bottom: b.bottom })),
        };
    });
    assert.ok(boxes.labels.length > 0);
    for (const label of boxes.labels) {
        assert.ok(label.left >= boxes.svg.left - 0.5 && label.right <= boxes.svg.right + 0.5, `label ${JSON.stringify(label)} outside ${JSON.stringify(boxes.svg)}`);
        assert.ok(label.bottom <= boxes.title.top + 0.5, `label ${JSON.stringify(label)} over the title ${JSON.stringify(boxes.title)}`);
    }
}

test("Reports from the menu draws the default report, as the dashboard does, with whole axis labels", async () => {
    const { host } = site;
    // Inbound mail of the last hours, as the default report counts it.
    const rows = [];
    for (let i = 0; i < 5; i++) {
        rows.push(`insert into messages (id, fromdomainid, fromuserid, todomainid, touserid, state, reason, datetime, filesize, mailfrom, rcptto, fromuser, fromdomain) values (${980000 + i}, 0, 0, ${host.fixture.domains.alpha}, 0, 3, 0, dateadd(-${(i % 3) + 1} hour to current_timestamp), 1000, 'out@side.example', 'amy@alpha.test', 'out', 'side.example')`);
    }
    host.query(rows.join(";\n") + ";\ncommit;");
    const { context, page, frame, menu, click } = await mainFrame("global");
    const table = (scope) => scope.locator("table tbody tr").evaluateAll((trs) => trs.map((tr) => [...tr.cells].map((c) => c.textContent)));
    await menu("Dashboard");
    const dashboard = frame().locator("#qm-dashboard-inbound[data-qm-drawn='1']");
    await dashboard.waitFor();
    const expected = await table(dashboard);
    await menu("Reports");
    await click(frame().getByRole("link", { name: "Reports", exact: true }));
    const chart = frame().locator("#qm-report-chart[data-qm-drawn='1']");
    await chart.waitFor();
    const drawn = await table(chart);
    assert.ok(drawn.reduce((sum, row) => sum + Number(row[1]), 0) >= 5);
    assert.deepEqual(drawn, expected);
    await assertWholeLabels(chart);
    // Shown again from the form: the page computes the report and its
    // chart takes it from the session, with the date in every label.
    await click(frame().locator("#qm-report-form button[type=submit]"));
    const shown = frame().locator("#qm-report-chart[data-qm-drawn='1']");
    await shown.waitFor();
    assert.match((await table(shown))[0][0], /^\d{4}-\d{2}-\d{2} - /);
    await assertWholeLabels(shown);
    fs.mkdirSync(SCREENSHOTS, { recursive: true });
    await shown.screenshot({ path: path.join(SCREENSHOTS, "navigation-reports-chart.png") });
    await context.close();
});

test("a page asked without what it needs answers 400, asked for an item that is missing 404, with its page", async () => {
    const { host } = site;
    const context = await request.newContext();
    await context.get(host.url("?view=login"));
    await context.post(host.url("?view=login"), { form: { username: host.fixture.global.user, password: host.fixture.global.password } });
    const alpha = host.fixture.domains.alpha;
    const cases = [
        ["view=user_settings", 400, "Missing request parameter: user"],
        ["view=user_settings&user=999999999", 404, "User not found"],
        [`view=user_settings&user=${host.fixture.user.id}`, 200, 'id="qm-user-settings"'],
        [`view=user_settings&user=${host.fixture.external.id}`, 200, 'id="qm-user-settings"'],
        [`view=sign_view_key&domain=${alpha}`, 400, "Missing request parameter: Selector"],
        [`view=sign_view_key&domain=${alpha}&Selector=none`, 404, 'id="qm-key-missing"'],
        ["view=download", 400, "Missing request parameter: data"],
        ["view=download&data=domains", 400, "Missing request parameter: format"],
        ["view=alert_overview_report", 404, "File not found"],
    ];
    for (const [query, status, marker] of cases) {
        const answer = await context.get(host.url("?" + query));
        assert.equal(answer.status(), status, query);
        assert.ok((await answer.text()).includes(marker), query);
    }
    await context.dispose();
});
