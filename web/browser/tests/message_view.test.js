// The single-message pages against hostile mail, and the quarantine
// report's links tried as a new user would: the view in headless Chromium
// with and without outside images (no script runs, nothing is fetched but
// images when asked for, nothing changes), and the report's links opened
// without a session and by another user (a GET changes nothing, the button
// acts, a link reaches nothing but its own user's quarantine).
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const readline = require("node:readline");
const { spawn, execFileSync } = require("node:child_process");
const { withMailSink, withSite, freshPage: harnessFreshPage, screenshot, logOn, freePort, childReady, endChild } = require("../harness.js");

let host;
let browser;
const mailServer = withMailSink({ QM_TEST_SYSTEM_MAIL: "1" });
let probe;
let folder;

// A web server on 127.0.0.2 that every outside reference of the fixture
// names: what it was asked for is what the page fetched.
class Probe {
    static async start() {
        const p = new Probe();
        p.port = await freePort("127.0.0.2");
        p.hits = [];
        p.waiters = [];
        p.child = spawn("/usr/bin/python3", ["-u", "-m", "http.server", "--bind", "127.0.0.2", String(p.port)], {
            cwd: os.tmpdir(), stdio: ["ignore", "pipe", "pipe"],
        });
        const lines = readline.createInterface({ input: p.child.stderr });
        lines.on("line", (line) => {
            const found = /"[A-Z]+ (\S+) HTTP/.exec(line);
            if (!found) return;
            p.hits.push(found[1]);
            p.waiters = p.waiters.filter((waiter) => !waiter(found[1]));
        });
        // It listens before it says so.
        await childReady(p.child, "the probe web server", /^Serving HTTP/m);
        return p;
    }
    // Resolves once the server has logged a request for `target` (its log
    // line reaches this process after the answer may have reached the page);
    // fails when none comes within the limit.
    waitForHit(target, limitMs = 120000) {
        if (this.hits.includes(target)) return Promise.resolve();
        return new Promise((resolve, reject) => {
            const timer = setTimeout(() => reject(new Error(`no request for ${target}: ${this.hits.join(" ")}`)), limitMs);
            this.waiters.push((hit) => hit === target && (clearTimeout(timer), resolve(), true));
        });
    }
    get url() {
        return `http://127.0.0.2:${this.port}`;
    }
    stop() {
        return endChild(this.child);
    }
}

// Hostile mail: every way of running script or reaching outside.
function hostileHtml(probeUrl) {
    return `<html><head>
<meta http-equiv="refresh" content="0;url=${probeUrl}/refresh">
<base href="${probeUrl}/base/">
<link rel="stylesheet" href="${probeUrl}/link.css"><link rel="prefetch" href="${probeUrl}/prefetch">
<style>@import url(${probeUrl}/import.css); #styled { background: url(${probeUrl}/cssurl.png); }</style>
</head>
<body onload="window.__pwned=1;alert('pwned')">
<p id="styled" style="color: rgb(0, 128, 0); font-weight: bold">Styled text</p>
<script>window.__pwned=1; console.log('pwned script'); alert('pwned')</script>
<SCRIPT>window.__pwned=2; console.log('pwned SCRIPT')</SCRIPT>
<ScRiPt src="${probeUrl}/script.js"></ScRiPt>
<svg onload="window.__pwned=3;console.log('pwned svg')"></svg>
<img src=x onerror="window.__pwned=4;console.log('pwned img')">
<img/src=x/onerror="window.__pwned=5;console.log('pwned slash')">
<img src="y"
onerror="window.__pwned=6;console.log('pwned break')">
<img id="outside" src="${probeUrl}/img.png" alt="outside image">
<img srcset="${probeUrl}/srcset.png 1x" alt="srcset image">
<table background="${probeUrl}/bg.png"><tr><td>cell</td></tr></table>
<a id="js" href="javascript:window.__pwned=7">js link</a>
<a href="data:text/html,&lt;script&gt;alert('pwned')&lt;/script&gt;">data link</a>
<iframe src="${probeUrl}/iframe"></iframe>
<object data="${probeUrl}/object"></object>
<embed src="${probeUrl}/embed">
<form action="Quillmere.dll?view=message_log_ajax&amp;Action=Delete&amp;Selected=1" method="post"><input name="x" value="1"><button id="go">go</button></form>
<img src="Quillmere.dll?view=message_log_ajax&amp;Action=Delete&amp;Selected=1,2,3,4,5,6,7,8,9,10">
</iframe><script>window.__pwned=8;console.log('pwned escape')</script>
]]&gt; ]]> done</body></html>`;
}

function writeFixture(probeUrl) {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), "qmmessages-"));
    const head = (subject, type) => `From: Eve <eve@evil.example>\r\nTo: amy@alpha.test\r\nSubject: ${subject}\r\n` +
        `MIME-Version: 1.0\r\nContent-Type: ${type}\r\n\r\n`;
    const hostile = Buffer.concat([
        Buffer.from(head("=?utf-8?q?Gr=C3=BC=C3=9Fe?= </iframe><script>alert(1)</script>", "text/html; charset=utf-8")),
        Buffer.from(hostileHtml(probeUrl)),
        Buffer.from([0x0d, 0x0a, 0x62, 0x61, 0x64, 0x3a, 0xff, 0xfe, 0x20, 0x6e, 0x75, 0x6c, 0x3a, 0x00, 0x0d, 0x0a]),
    ]);
    fs.writeFileSync(path.join(dir, "q-0hostile.eml"), hostile);
    for (const name of ["q-a", "q-b", "q-c", "q-d", "q-e"]) {
        fs.writeFileSync(path.join(dir, `${name}.eml`), head(`Offer ${name}`, "text/plain") + `Held ${name}\r\n`);
    }
    fs.writeFileSync(path.join(dir, "v-virus.eml"), head("Virus", "text/plain") + "X5O!P%@AP\r\n");
    fs.writeFileSync(path.join(dir, "o-bob.eml"), head("For bob", "text/plain") + "bob's\r\n");
    fs.writeFileSync(path.join(dir, "l-local.eml"), head("Between users", "text/plain") + "local\r\n");
    return dir;
}

withSite(
    (startedHost, startedBrowser) => {
        host = startedHost;
        browser = startedBrowser;
    },
    {
        prepare: async () => {
            probe = await Probe.start();
            folder = writeFixture(probe.url);
            const { env } = await mailServer.prepare();
            return { env: { ...env, QM_TEST_MESSAGES: folder } };
        },
        cleanUp: async () => {
            await Promise.all([mailServer.cleanUp(), probe && probe.stop()]);
            if (folder) fs.rmSync(folder, { recursive: true, force: true });
        },
    },
);

const freshPage = (options) => harnessFreshPage(browser, options);
const messageId = (stem) => host.fixture.messages[stem];

const value = (sql) => host.value(sql);
// The messages still held (in a user's or the administrative quarantine),
// how many rows there are and the lists, to see that nothing changed. A row
// out of quarantine is the host's to deliver, so its state may move on while
// a test runs.
function fingerprint() {
    return value("select list(id || ':' || state || ':' || quarant, ',') as N from (select id, state, quarant from messages where quarant in (1, 2) order by id)") +
        "|" + value("select count(*) as N from messages") + "|" + value("select count(*) as N from lists");
}
function state(id) {
    return value(`select state || '/' || quarant as N from messages where id = ${id}`);
}
function tempFiles() {
    const temp = path.join(host.root, "Temp");
    return fs.existsSync(temp) ? fs.readdirSync(temp) : [];
}

// Everything a page asked for, by way of Playwright's routing (each request
// goes on as it was).
async function routeAll(page) {
    const requests = [];
    await page.route("**/*", (route) => {
        requests.push(route.request().url());
        return route.continue();
    });
    return requests;
}

for (const images of [false, true]) {
    test(`view_message of hostile mail ${images ? "with" : "without"} outside images: no script, nothing fetched${images ? " but images" : ""}, nothing changed`, async () => {
        const { context, page, seen } = await freshPage();
        const consoleTexts = [];
        page.on("console", (message) => consoleTexts.push(message.text()));
        await logOn(page, host, host.fixture.global);
        const before = fingerprint();
        probe.hits = [];
        const requests = await routeAll(page);
        const id = messageId("q-0hostile");
        // Not awaited to its load event: once, on a loaded machine, that event
        // of this page (routed, with its sandboxed frame) had not come after
        // two minutes. What the test needs, the frame's content and the
        // network's quiet, is awaited below.
        await page.goto(host.url(`?view=view_message&id=${id}${images ? "&ShowExternalImages=1" : ""}`), { waitUntil: "domcontentloaded" });
        const frameElement = await page.waitForSelector("#qm-mail-body");
        const frame = await frameElement.contentFrame();
        await frame.waitForSelector("#styled");
        await page.waitForLoadState("networkidle");
        // On a busy machine the frame can go quiet before it asks for the
        // image: its request is awaited, not the network's quiet alone.
        if (images) await probe.waitForHit("/img.png");
        // The blocked form and the script link, tried as a reader would.
        await frame.click("#go", { timeout: 2000 }).catch(() => {});
        await page.waitForLoadState("networkidle");

        assert.deepEqual(seen.dialogs, []);
        assert.deepEqual(consoleTexts.filter((text) => text.startsWith("pwned")), []);
        for (const f of page.frames()) {
            const pwned = await f.evaluate(() => typeof window.__pwned).catch(() => "undefined");
            assert.equal(pwned, "undefined", f.url());
        }
        const styled = await frame.$eval("#styled", (p) => getComputedStyle(p).color);
        assert.equal(styled, "rgb(0, 128, 0)");
        const outside = probe.hits.filter((hit) => !hit.endsWith(".png"));
        assert.deepEqual(outside, [], "the probe was asked for more than images");
        if (images) assert.ok(probe.hits.includes("/img.png"), "the outside image was not shown: " + probe.hits.join(" "));
        else assert.deepEqual(probe.hits, []);
        const own = new URL(host.base).host;
        const foreign = requests.filter((url) => {
            if (url.startsWith("data:")) return false;
            const u = new URL(url);
            return u.host !== own && !(images && u.host === `127.0.0.2:${probe.port}` && u.pathname.endsWith(".png"));
        });
        assert.deepEqual(foreign, []);
        assert.equal(await page.locator("#qm-images-blocked").count(), images ? 0 : 1);
        assert.equal(fingerprint(), before, "a message or list changed");
        assert.deepEqual(tempFiles(), []);
        await screenshot(page, images ? "view_message-images" : "view_message");
        await context.close();
    });
}

test("a message log row's subject opens the message", async () => {
    const { context, page } = await freshPage();
    await logOn(page, host, host.fixture.global);
    await page.goto(host.url("?view=message_log"));
    const link = page.locator("#qm-msg-rows td.qm-msg-subject a", { hasText: "l-local" });
    await link.waitFor();
    await Promise.all([page.waitForURL(/view=view_message/), link.click()]);
    assert.equal(new URL(page.url()).searchParams.get("id"), messageId("l-local"));
    await page.locator("#qm-mail-body").waitFor();
    assert.ok((await page.locator("#qm-mail-headers").innerText()).includes("Subject"));
    assert.deepEqual(tempFiles(), []);
    await context.close();
});

test("message_source and its transcript show hostile mail as text", async () => {
    const { context, page, seen } = await freshPage();
    await logOn(page, host, host.fixture.global);
    const before = fingerprint();
    probe.hits = [];
    const id = messageId("q-0hostile");
    await page.goto(host.url(`?view=message_source&id=${id}`));
    const source = await page.locator("#qm-message-source").innerText();
    assert.ok(source.includes("<script>window.__pwned=1;"), source.slice(0, 400));
    assert.ok(source.includes("]]> ]]> done") || source.includes("]]&gt; ]]> done"), source.slice(-400));
    await screenshot(page, "message_source");
    await page.goto(host.url(`?view=message_source&id=${id}&transcript=1`));
    await screenshot(page, "message_source-transcript");
    const cookie = (await context.storageState()).cookies.map((c) => `${c.name}=${c.value}`).join("; ");
    const download = await getUntilClosed(host.url(`?view=message_download&id=${id}`), cookie);
    assert.equal(download.status, 200);
    assert.match(download.headers["content-type"], /^message\/rfc822/);
    assert.match(download.headers["content-disposition"], new RegExp(`QM${id}\\.MSG`));
    const stored = fs.readFileSync(path.join(folder, "q-0hostile.eml"));
    assert.ok(Buffer.compare(download.body, stored) === 0, "the download is not the stored message");
    assert.deepEqual(seen.dialogs, []);
    assert.deepEqual(probe.hits, []);
    assert.equal(fingerprint(), before);
    assert.deepEqual(tempFiles(), []);
    await context.close();
});

// A GET answered once the server has closed its side of the connection:
// by then it has removed a download's temporary file. A plain socket, so
// that nothing closes it from this side first.
function getUntilClosed(url, cookie) {
    const net = require("node:net");
    const target = new URL(url);
    return new Promise((resolve, reject) => {
        const chunks = [];
        const socket = net.connect(Number(target.port), target.hostname, () => {
            socket.write(`GET ${target.pathname}${target.search} HTTP/1.0\r\nHost: ${target.host}\r\nCookie: ${cookie}\r\n\r\n`);
        });
        socket.on("data", (chunk) => chunks.push(chunk));
        socket.on("error", reject);
        socket.on("end", () => {
            socket.destroy();
            const all = Buffer.concat(chunks);
            const split = all.indexOf("\r\n\r\n");
            const head = all.subarray(0, split).toString("latin1").split("\r\n");
            const headers = {};
            for (const line of head.slice(1)) headers[line.slice(0, line.indexOf(":")).toLowerCase()] = line.slice(line.indexOf(":") + 1).trim();
            resolve({ status: Number(head[0].split(" ")[1]), headers, body: all.subarray(split + 4) });
        });
    });
}

// Who may open a message between amy@alpha.test and bob@beta.test.
test("message pages: the sender's and recipient's side see the message, others are refused with the reason", async () => {
    const { request } = require("playwright-core");
    const f = host.fixture;
    const id = messageId("l-local");
    // gamma's administrator and a user of beta who is not bob: the message
    // is another domain's, another account's.
    const callers = [
        ["global", true], ["domainAdmin", true], ["cleo", true], ["gus", false, "This belongs to another domain."],
        ["user", true], ["amy", true], ["otto", false, "Your account may not reach another account's data."],
    ];
    for (const [role, sees, refusal] of callers) {
        const context = await request.newContext();
        await context.get(host.url("?view=login"));
        const logged = await context.post(host.url("?view=login"), { form: { username: f[role].user, password: f[role].password } });
        assert.match(logged.url(), /view=main/, role);
        const cookie = (await context.storageState()).cookies.map((c) => `${c.name}=${c.value}`).join("; ");
        for (const query of [`view=view_message&id=${id}`, `view=message_source&id=${id}`, `view=message_download&id=${id}`]) {
            const answer = await getUntilClosed(host.url(`?${query}`), cookie);
            const body = answer.body.toString("utf8");
            if (sees) assert.doesNotMatch(body, /Access denied|This belongs to another domain|Your account may not/, `${role} ${query}`);
            else assert.ok(body.includes(refusal), `${role} ${query}`);
            if (sees && query.startsWith("view=message_download")) assert.match(answer.headers["content-type"], /^message\/rfc822/);
            assert.deepEqual(tempFiles(), [], `${role} ${query}`);
        }
        await context.dispose();
    }
});

// The report's links from the mail as delivered, parsed with Python's email.
function reportLinks(file) {
    const script = "import email, email.policy, json, re, sys\n" +
        "m = email.message_from_binary_file(open(sys.argv[1], 'rb'), policy=email.policy.default)\n" +
        "html = ''.join(p.get_content() for p in m.walk() if p.get_content_type() == 'text/html')\n" +
        "links = [l.replace('&amp;', '&') for l in re.findall(r'href=\"([^\"]*quarantine_manager[^\"]*)\"', html)]\n" +
        "print(json.dumps({'subject': str(m['subject']), 'links': links}))\n";
    return JSON.parse(execFileSync("/usr/bin/python3", ["-c", script, file], { encoding: "utf8" }));
}

test("quarantine report links: a GET changes nothing, the button acts, only on the link's own user's quarantine", async () => {
    const f = host.fixture;
    const amy = f.amy.id;
    // The report, sent on request by the global administrator.
    const admin = await freshPage();
    await logOn(admin.page, host, f.global);
    const token = await admin.page.locator('meta[name="qm-token"]').first().getAttribute("content");
    const sent = await admin.context.request.get(host.url(`?view=user_list&List=1&Action=SendReport&Selected=${amy}&QMToken=${token}`));
    assert.equal(sent.status(), 200);
    await admin.context.close();
    const report = reportLinks(await mailServer.sink.message(1));
    const guid = value(`select guid as N from quarantine_reports where userid = ${amy}`);
    assert.ok(guid);
    const link = (stem, action) => {
        const found = report.links.find((l) => l.includes(`msgid=${messageId(stem)}&`) && l.endsWith(`action=${action}`));
        assert.ok(found, `no ${action} link for ${stem}: ${report.links.join(" ")}`);
        return host.url(found.slice(found.indexOf("?")));
    };
    const deleteAll = host.url(report.links.find((l) => l.endsWith("action=deleteall")).replace(/^[^?]*/, ""));
    // A message that arrives after the report.
    host.query(`insert into messages (id, fromdomainid, fromuserid, todomainid, touserid, state, scriptid, msgbodyid, reason, bayes, score, datetime, filesize, mailfrom, rcptto, fromuser, fromdomain, subject, virusname, ip, logid, outlogid, destination, attempts, retryat, quarant) values ` +
        `(gen_id(gen_messages, 1), 0, 0, ${f.domains.alpha}, ${amy}, 6, 0, 0, 0, 0, 0, dateadd(hour, 1, current_timestamp), 100, 'late@evil.example', 'amy@alpha.test', 'late', 'evil.example', 'Late', '', '192.0.2.1', 0, 0, 'L:${f.domains.alpha}', 0, 99, 1)`);
    const late = value("select id as N from messages where subject = 'Late'");

    // Without cookies: the link shows what it will do and changes nothing.
    const anon = await freshPage();
    const before = fingerprint();
    await anon.page.goto(link("q-a", "release"));
    assert.equal(await anon.page.locator("#qm-pending-subject").innerText(), "q-a");
    execFileSync("curl", ["-s", "-o", "/dev/null", link("q-a", "release")]);
    assert.equal(fingerprint(), before, "a GET changed something");
    await screenshot(anon.page, "quarantine_manager-pending");
    await Promise.all([anon.page.waitForNavigation(), anon.page.click("#qm-quarantine-action button")]);
    assert.match(await anon.page.locator("#qm-messages").innerText(), /released/);
    assert.notEqual(state(messageId("q-a")).split("/")[0], "6");
    assert.equal(state(messageId("q-a")).split("/")[1], "3");
    await screenshot(anon.page, "quarantine_manager-done");
    // The same link again: text 1519.
    await anon.page.goto(link("q-a", "release"));
    await Promise.all([anon.page.waitForNavigation(), anon.page.click("#qm-quarantine-action button")]);
    assert.match(await anon.page.locator("#qm-messages .qm-message-error").innerText(), /could not be released/);

    // Logged on as another user: the link's key is what counts.
    const otto = await freshPage();
    await logOn(otto.page, host, f.otto);
    const confirm = async (page, url) => {
        await page.goto(url);
        await Promise.all([page.waitForNavigation(), page.click("#qm-quarantine-action button")]);
        return page.locator("#qm-messages").innerText();
    };
    assert.match(await confirm(otto.page, link("q-b", "exempt")), /accepted senders.*released/s);
    assert.equal(value(`select count(*) as N from lists where ownerid = ${amy} and listtype = 20 and val = 'eve@evil.example'`), "1");
    assert.equal(state(messageId("q-b")).split("/")[1], "3");
    assert.match(await confirm(otto.page, link("q-c", "block")), /block list.*deleted/s);
    assert.equal(value(`select count(*) as N from lists where ownerid = ${amy} and listtype = 21 and val = 'eve@evil.example'`), "1");
    assert.equal(state(messageId("q-c")), "7/5");
    // Exempt of a sender on the block list: 1537, still released, flag 1.
    assert.match(await confirm(anon.page, link("q-d", "exempt")), /could not be put on your list of accepted senders.*released/s);
    assert.equal(await anon.page.locator("#qm-messages .qm-message-error").count(), 1);
    assert.equal(state(messageId("q-d")).split("/")[1], "3");

    // Another user's message, a virus-quarantined one, a changed user id, no key.
    // The page's XML as a posted XML request gets it.
    const raw = (url) => anon.context.request.post(url + "&POSTXML=1", { headers: { "Content-Type": "text/xml" }, data: "<root/>" }).then((r) => r.text());
    const fixed = fingerprint();
    const q = (msg, user, key, action) => host.url(`?view=quarantine_manager&msgid=${msg}&userid=${user}${key === null ? "" : `&guid=${key}`}&action=${action}`);
    for (const action of ["release", "exempt", "block", "delete"]) {
        for (const msg of [messageId("o-bob"), messageId("v-virus")]) {
            const answer = await raw(q(msg, amy, guid, action));
            assert.match(answer, /<Error>1<\/Error>/, answer);
        }
    }
    for (const url of [q(messageId("q-e"), f.user.id, guid, "release"), q(messageId("q-e"), amy, null, "release")]) {
        const answer = await raw(url);
        assert.match(answer, /<Domain>0<\/Domain>/, answer);
        assert.match(answer, /not valid or has expired/, answer);
    }
    assert.equal(fingerprint(), fixed, "a foreign or invalid link changed something");

    // Delete all keeps what came after the report.
    await confirm(anon.page, deleteAll);
    assert.equal(state(messageId("q-e")), "7/5");
    assert.equal(state(late), "6/1");
    assert.equal(state(messageId("v-virus")), "6/2");
    assert.equal(state(messageId("o-bob")), "6/1");

    // An expired report: every link is invalid.
    host.query(`delete from quarantine_reports where guid = '${guid}'`);
    const expired = await raw(q(late, amy, guid, "release"));
    assert.match(expired, /not valid or has expired/);
    assert.match(expired, /<Domain>0<\/Domain>/);
    assert.equal(state(late), "6/1");
    await anon.context.close();
    await otto.context.close();
});
