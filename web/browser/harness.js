// The browser tests' harness: a scratch installation root with the repo's
// Templates, a fresh Firebird database, the host program on free loopback
// ports, and Debian's headless Chromium driven by playwright-core.
// Everything it starts it ends by process id.
"use strict";

const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const net = require("node:net");
const { spawn, execFileSync } = require("node:child_process");
const readline = require("node:readline");
const { SqlLink } = require("./sql_link.js");

const SOURCE = process.env.QM_SOURCE_DIR || path.resolve(__dirname, "../..");
const HOST_PROGRAM = process.env.QM_BROWSER_HOST;
const SCREENSHOTS = process.env.QM_WEB_SCREENSHOTS || path.join(os.tmpdir(), "web-screenshots");
// The headless shell, not the full browser: it draws no browser interface,
// so it starts and renders with a fraction of the full browser's CPU.
const CHROMIUM = "/usr/lib/chromium/chromium-headless-shell";
const CHROMIUM_ARGS = [
    "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
    "--disable-background-networking", "--disable-component-update", "--disable-sync",
];

// How long a step (a navigation, a click, a wait for an element) may take
// before it fails. Playwright's own 30 seconds is too short for a page of
// the sanitized host while the rest of the test run keeps the machine busy.
// A peer's start (the host, a mail sink, a daemon) is a step as well.
const STEP_TIMEOUT_MS = 120000;

// How long a child that was asked to end may take before it is killed.
const END_GRACE_MS = 5000;

// Resolves as `settle(resolve, reject)` settles it; fails with "waited
// <limit> for <what>" when that takes longer than limitMs.
function withinStep(what, settle, limitMs = STEP_TIMEOUT_MS) {
    return new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error(`waited ${limitMs / 1000} s for ${what}`)), limitMs);
        settle((value) => {
            clearTimeout(timer);
            resolve(value);
        }, (error) => {
            clearTimeout(timer);
            reject(error);
        });
    });
}

// Ends a child process (SIGTERM, then SIGKILL after graceMs) and resolves
// with how it ended: {code, signal}.
function endChild(child, graceMs = END_GRACE_MS) {
    return new Promise((resolve) => {
        if (child.exitCode !== null || child.signalCode !== null) {
            resolve({ code: child.exitCode, signal: child.signalCode });
            return;
        }
        const timer = setTimeout(() => child.kill("SIGKILL"), graceMs);
        child.once("exit", (code, signal) => {
            clearTimeout(timer);
            resolve({ code, signal });
        });
        child.kill("SIGTERM");
    });
}

// Waits for a child that a set-up started to say it is ready: resolves with
// the match of `pattern` in the lines it writes to `stream` (its stdout
// unless told). When it ends first, or says nothing of the kind within a
// step's limit, the child is ended and the promise fails saying what it
// waited for, with the last of the child's output: a failed set-up leaves
// nothing running.
async function childReady(child, what, pattern, stream = child.stdout) {
    let output = "";
    let watched = "";
    const listeners = [];
    const listen = (emitter, event, listener) => {
        emitter.on(event, listener);
        listeners.push([emitter, event, listener]);
    };
    try {
        return await withinStep(`${what} to be ready`, (resolve, reject) => {
            for (const source of [child.stdout, child.stderr].filter(Boolean)) {
                listen(source, "data", (chunk) => {
                    output = (output + chunk).slice(-4000);
                    if (source !== stream) return;
                    watched += chunk;
                    // Whole lines only: a long line may come in parts.
                    const found = pattern.exec(watched.slice(0, watched.lastIndexOf("\n") + 1));
                    if (found) resolve(found);
                });
            }
            const ended = (code, signal) => reject(new Error(`${what} ended (${signal || code}) before it was ready`));
            listen(child, "exit", ended);
            listen(child, "error", (error) => reject(new Error(`${what} could not start: ${error.message}`)));
            if (child.exitCode !== null || child.signalCode !== null) ended(child.exitCode, child.signalCode);
        });
    } catch (error) {
        await endChild(child);
        error.message += output ? `; its last output:\n${output}` : "";
        throw error;
    } finally {
        for (const [emitter, event, listener] of listeners) emitter.off(event, listener);
    }
}

// The next port of the turn that the C++ tests' UnusedLoopbackPort keeps
// (testsupport/TestSupport.cpp): below the kernel's ephemeral range, in turn
// across all test processes through the counter file, under its lock. A port
// from listen(0) lies in the ephemeral range, where another test's bind or
// an outgoing connection can take it before the host binds it.
const PORT_COUNTER = "/tmp/quillmere-test-ports";
function nextPortOfTheTurn() {
    const [low] = fs.readFileSync("/proc/sys/net/ipv4/ip_local_port_range", "utf8").trim().split(/\s+/).map(Number);
    const high = low > 2048 ? low : 32768;
    const first = high > 16384 + 1024 ? high - 16384 : 1024;
    const count = high - first;
    const turn = `n=$(cat "$1" 2>/dev/null); n=\${n:-$$}; echo $(( (n + 1) % $2 )) > "$1"; echo $(( n % $2 ))`;
    const taken = execFileSync("flock", [PORT_COUNTER, "sh", "-c", turn, "turn", PORT_COUNTER, String(count)]);
    return first + Number(String(taken).trim());
}

function listensAt(port, address) {
    return new Promise((resolve) => {
        const server = net.createServer();
        server.once("error", () => resolve(false));
        server.listen(port, address, () => server.close(() => resolve(true)));
    });
}

async function freePort(address = "127.0.0.1") {
    for (let tried = 0; tried < 100; ++tried) {
        const port = nextPortOfTheTurn();
        if (await listensAt(port, address)) return port;
    }
    throw new Error(`no free port of the turn at ${address}`);
}

// The test account the programs use, as scripts/test.sh passes it.
function databaseAccount() {
    const user = process.env.QM_TEST_DB_USER || process.env.ISC_USER;
    const password = process.env.QM_TEST_DB_PASSWORD || process.env.ISC_PASSWORD;
    if (!user || !password) throw new Error("no Firebird test account: set ISC_USER/ISC_PASSWORD or QM_TEST_DB_*");
    return { user, password };
}

// A copy of Languages.ini whose [de] section also holds the German test texts.
function germanLanguageFile(file) {
    const text = fs.readFileSync(file, "utf8");
    const german = fs.readFileSync(path.join(__dirname, "de-phrases.ini"), "utf8");
    return text.replace(/^\[de\]\r?\n/m, (section) => section + german);
}

// The domain alpha.test's mail server: aiosmtpd on a loopback port,
// storing what it receives; message(n) answers the file of the n-th.
class MailSink {
    static async start() {
        const sink = new MailSink();
        sink.folder = fs.mkdtempSync(path.join(os.tmpdir(), "qmmail-"));
        sink.child = spawn("/usr/bin/python3", [path.join(__dirname, "mail_sink.py"), sink.folder], { stdio: ["ignore", "pipe", "inherit"] });
        sink.delivered = [];
        sink.waiters = [];
        readline.createInterface({ input: sink.child.stdout }).on("line", (line) => {
            if (!line.startsWith("DELIVERED ")) return;
            sink.delivered.push(line.slice(10));
            for (const wake of sink.waiters.splice(0)) wake();
        });
        try {
            sink.port = Number((await childReady(sink.child, "the mail sink", /^READY (\d+)$/m))[1]);
        } catch (error) {
            fs.rmSync(sink.folder, { recursive: true, force: true });
            throw error;
        }
        return sink;
    }

    // The file of the n-th message (1-based), once it has arrived.
    message(n) {
        return withinStep(`message ${n} at the mail sink`, (resolve) => {
            const arrived = () => (this.delivered.length >= n ? resolve(this.delivered[n - 1]) : this.waiters.push(arrived));
            arrived();
        });
    }

    // Resolves once the sink has ended and its folder is gone.
    async stop() {
        await endChild(this.child);
        fs.rmSync(this.folder, { recursive: true, force: true });
    }
}

// Site options (as withSite and useSite take them) that start alpha.test's
// mail server, a MailSink, before the host and hand the host its port with
// `env` besides; `sink` is the sink once started.
function withMailSink(env = {}) {
    const options = {
        sink: null,
        prepare: async () => {
            options.sink = await MailSink.start();
            return { env: { ...env, QM_TEST_MAIL_PORT: String(options.sink.port) } };
        },
        cleanUp: () => options.sink && options.sink.stop(),
    };
    return options;
}

// The file of the host program's new database for this build of the
// program: a rebuilt schema gets a template of its own.
function databaseTemplate(dbRoot) {
    const folder = path.join(dbRoot, "templates");
    fs.mkdirSync(folder, { recursive: true });
    const program = fs.statSync(HOST_PROGRAM);
    const key = require("node:crypto").createHash("sha256")
        .update(`${path.resolve(HOST_PROGRAM)}|${program.size}|${program.mtimeMs}`).digest("hex").slice(0, 16);
    return path.join(folder, `browser-${key}.fdb`);
}

class Host {
    // Starts the host; resolves when the engine reported READY. options.env
    // adds to the host's environment (QM_TEST_MAIL_PORT: alpha.test's mail
    // server; QM_TEST_LOW_DISK: a disk-space limit above what any disk has).
    // A start that fails ends what it started and removes its folders.
    static async start(options = {}) {
        if (!HOST_PROGRAM || !fs.existsSync(HOST_PROGRAM)) throw new Error("QM_BROWSER_HOST names no program");
        const host = new Host();
        try {
            await host.launch(options);
        } catch (error) {
            if (host.child) await endChild(host.child);
            host.removeFolders();
            throw error;
        }
        return host;
    }

    // The start's steps; whatever it started is on the object.
    async launch(options) {
        const host = this;
        const root = fs.mkdtempSync(path.join(os.tmpdir(), "qmbrowser-"));
        host.root = root;
        fs.mkdirSync(path.join(root, "App"));
        fs.copyFileSync(HOST_PROGRAM, path.join(root, "App", "QuillmereBrowserHost"));
        fs.chmodSync(path.join(root, "App", "QuillmereBrowserHost"), 0o755);
        // The engine does not start without its signature libraries beside it.
        for (const library of [process.env.QM_SEALMARK_LIBRARY, process.env.QM_DOMAINKEYS_LIBRARY]) {
            if (!library || !fs.existsSync(library)) throw new Error("a signature library is missing: " + library);
            fs.copyFileSync(library, path.join(root, "App", path.basename(library)));
        }
        fs.cpSync(path.join(SOURCE, "app"), path.join(root, "App"), { recursive: true });
        const templates = path.join(root, "Templates");
        fs.cpSync(path.join(SOURCE, "Templates"), templates, { recursive: true });
        fs.cpSync(path.join(__dirname, "static"), templates, { recursive: true });
        fs.writeFileSync(path.join(templates, "Languages.ini"), germanLanguageFile(path.join(SOURCE, "Templates", "Languages.ini")));

        const dbRoot = process.env.QM_TEST_DB_DIR || "/var/tmp/quillmere-tests";
        fs.mkdirSync(dbRoot, { recursive: true });
        host.dbFolder = fs.mkdtempSync(path.join(dbRoot, "browser-"));
        fs.chmodSync(host.dbFolder, 0o777);
        host.dbFile = path.join(host.dbFolder, "Quillmere.fbd");
        // The new database of the run's first host, kept by it (see the
        // host program): the others start from a copy.
        const template = databaseTemplate(dbRoot);
        if (fs.existsSync(template)) {
            fs.copyFileSync(template, host.dbFile);
            fs.chmodSync(host.dbFile, 0o666);
        }
        const account = databaseAccount();
        const config = path.join(root, "quillmere.conf");
        // options.config: more lines of the configuration file.
        fs.writeFileSync(config, `[Quillmere]\nDBPath=${host.dbFolder}\nDBUser=${account.user}\nDBPassword=${account.password}\nRunAsService=1\n${options.config || ""}`);

        host.port = await freePort();
        const smtpPort = await freePort();
        host.smtpPort = smtpPort;
        // options.https: the web server also listens for HTTPS on a port of its own.
        host.httpsPort = options.https ? await freePort() : 0;
        const httpsEnv = options.https ? { QM_TEST_HTTPS_PORT: String(host.httpsPort) } : {};
        const env = { ...process.env, ...(options.env || {}), ...httpsEnv, QUILLMERE_CONFIG: config, QM_TEST_DB_TEMPLATE: template };
        delete env.NOTIFY_SOCKET;
        host.child = spawn(path.join(root, "App", "QuillmereBrowserHost"), [String(host.port), String(smtpPort)], {
            env, stdio: ["ignore", "pipe", "pipe"],
        });
        host.errors = "";
        host.errorWaiters = [];
        host.child.stderr.on("data", (chunk) => {
            if (host.errors.length < 200000) host.errors += chunk;
            for (const wake of host.errorWaiters.splice(0)) wake();
        });
        host.fixture = JSON.parse((await childReady(host.child, "the host", /^READY (.*)$/m))[1]);
        host.base = `http://127.0.0.1:${host.port}/`;
    }

    // Resolves once the host's stderr (its System log among it) holds text.
    output(text) {
        return this.outputWhere((errors) => errors.includes(text), `"${text}" in the host's output`);
    }

    // Resolves once holds(the host's stderr) is true; `what` names it, should
    // it not come within a step's limit.
    outputWhere(holds, what) {
        return withinStep(what, (resolve) => {
            const check = () => (holds(this.errors) ? resolve() : this.errorWaiters.push(check));
            check();
        });
    }

    url(query = "") {
        return this.base + "Quillmere.dll" + query;
    }

    // What Firebird's own client prints for sql (list mode), through the
    // host's one attached client, started at the first query.
    query(sql) {
        if (!this.sql) {
            const account = databaseAccount();
            this.sql = new SqlLink(`localhost:${this.dbFile}`, {
                user: process.env.ISC_USER || account.user, password: process.env.ISC_PASSWORD || account.password,
            });
        }
        return this.sql.query(sql);
    }

    // The column N of the first row sql answers, trimmed; empty without a row.
    value(sql) {
        const found = /^\s*N\s+(.*)$/m.exec(this.query(sql));
        return found ? found[1].trim() : "";
    }

    // Ends the host and answers how it ended ({code, signal}); a clean stop
    // is code 0. A host that has not ended within a step's limit is killed.
    async stop() {
        if (this.sql) await this.sql.close();
        const how = await endChild(this.child, STEP_TIMEOUT_MS);
        if (how.code !== 0) how.errors = this.errors.slice(-4000);
        this.removeFolders();
        return how;
    }

    removeFolders() {
        for (const folder of [this.root, this.dbFolder]) if (folder) fs.rmSync(folder, { recursive: true, force: true });
    }
}

// A Chromium of the test file's own; closing it ends what the file opened.
async function newBrowser() {
    const { chromium } = require("playwright-core");
    return chromium.launch(chromiumLaunchOptions());
}

// extraArgs: more of Chromium's switches, after the harness's own.
function chromiumLaunchOptions(extraArgs = []) {
    if (!fs.existsSync(CHROMIUM)) throw new Error(CHROMIUM + " is missing: run scripts/setup.sh");
    return { executablePath: CHROMIUM, headless: true, args: [...CHROMIUM_ARGS, ...extraArgs] };
}

// Records what a page asks for and says: hosts of requests, console
// errors and dialogs.
function watch(page) {
    const seen = { hosts: new Set(), consoleErrors: [], dialogs: [] };
    page.on("request", (request) => {
        const url = new URL(request.url());
        if (url.protocol === "http:" || url.protocol === "https:" || url.protocol === "ws:") seen.hosts.add(url.hostname);
    });
    page.on("console", (message) => {
        if (message.type() === "error") seen.consoleErrors.push(message.text());
    });
    page.on("pageerror", (error) => seen.consoleErrors.push(String(error)));
    page.on("dialog", (dialog) => {
        seen.dialogs.push(dialog.message());
        dialog.dismiss();
    });
    return seen;
}

// The bytes of a finished download (read through the browser's connection).
async function downloadedBytes(download) {
    const chunks = [];
    for await (const chunk of await download.createReadStream()) chunks.push(chunk);
    return Buffer.concat(chunks);
}

async function screenshot(page, name) {
    fs.mkdirSync(SCREENSHOTS, { recursive: true });
    await page.screenshot({ path: path.join(SCREENSHOTS, name + ".png"), fullPage: true });
}

async function logOn(page, host, account) {
    await page.goto(host.url("?view=login"));
    await page.fill("#username", account.user);
    await page.fill("#password", account.password);
    await Promise.all([page.waitForURL(/view=main/), page.click("#qm-login button[type=submit]:not([formaction])")]);
}

// The hooks of a test file that uses one host and one browser: started
// before its tests (handed to ready), ended after them, the host's stop
// checked to be clean. `prepare` may start the host's peers first and
// answers the host's options; `cleanUp` ends those peers.
function withSite(ready, { prepare = async () => ({}), cleanUp = () => {} } = {}) {
    const test = require("node:test");
    const assert = require("node:assert/strict");
    let host;
    let browser;
    test.before(async () => {
        host = await Host.start(await prepare());
        browser = await newBrowser();
        ready(host, browser);
    });
    test.after(async () => {
        if (browser) await browser.close();
        await cleanUp();
        if (host) {
            const how = await host.stop();
            assert.equal(how.code, 0, "the host did not stop cleanly: " + JSON.stringify(how));
        }
    });
}

// A new browser context whose steps wait STEP_TIMEOUT_MS; options as
// Playwright's newContext.
async function newContext(browser, options = {}) {
    const context = await browser.newContext(options);
    context.setDefaultTimeout(STEP_TIMEOUT_MS);
    return context;
}

// A new context and page, watched; options as Playwright's newContext,
// in US English unless they say otherwise.
async function freshPage(browser, options = {}) {
    const context = await newContext(browser, { locale: "en-US", ...options });
    const page = await context.newPage();
    return { context, page, seen: watch(page) };
}

// The site of one test file, as withSite starts it: `host` and `browser`
// on the answer once the tests run; freshPage(options) as above, and
// signedIn(role, query, options) a fresh page logged on as the fixture's
// account of that role (or an account {user, password}) and, with a
// query, showing that page; logsOn(user, password) whether the account
// can log on now, on the sign-in form of a page of its own.
function useSite(options) {
    const site = { host: null, browser: null };
    withSite((startedHost, startedBrowser) => {
        site.host = startedHost;
        site.browser = startedBrowser;
    }, options);
    site.freshPage = (pageOptions) => freshPage(site.browser, pageOptions);
    site.signedIn = async (role, query, pageOptions) => {
        const fresh = await site.freshPage(pageOptions || undefined);
        await logOn(fresh.page, site.host, typeof role === "string" ? site.host.fixture[role] : role);
        if (query) await fresh.page.goto(site.host.url(query));
        return fresh;
    };
    site.logsOn = async (user, password) => {
        const { context, page } = await site.freshPage();
        await page.goto(site.host.url("?view=login"));
        await page.fill("#username", user);
        await page.fill("#password", password);
        await Promise.all([page.waitForLoadState(), page.click("#qm-login button[type=submit]:not([formaction])")]);
        const done = /view=main/.test(page.url());
        await context.close();
        return done;
    };
    return site;
}

// python3-aiosmtpd taking AUTH LOGIN for one user; answers its port.
async function startSmtpPeer(user, password) {
    const child = spawn("/usr/bin/python3", [path.join(SOURCE, "screening/tests/peers/auth_smtpd.py"), "login", user, password],
        { stdio: ["ignore", "pipe", "inherit"] });
    const ready = await childReady(child, "the SMTP peer", /READY (\d+)/);
    return { child, port: Number(ready[1]) };
}

// Whether the host's SMTP listener answers with its banner.
function smtpAnswers(host) {
    const { spawnSync } = require("node:child_process");
    const run = spawnSync("swaks", ["--quit-after", "banner", "--server", `127.0.0.1:${host.smtpPort}`, "--timeout", "10"], { encoding: "utf8" });
    return run.status === 0;
}

// axe-core's serious and critical findings on the page shown, as
// "rule: elements" lines (the page's context must bypass the CSP to load axe).
async function seriousAxeViolations(page) {
    await page.addScriptTag({ path: require.resolve("axe-core/axe.min.js") });
    const result = await page.evaluate(() => window.axe.run(document, { resultTypes: ["violations"] }));
    return result.violations
        .filter((v) => v.impact === "serious" || v.impact === "critical")
        .map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(" ")).join(", ")}`);
}

// What Python's email package makes of a stored message.
function readMail(file) {
    const out = execFileSync("/usr/bin/python3", [path.join(SOURCE, "SMTPEngine/tests/peers/read_mail.py"), file], { encoding: "utf8" });
    const fields = {};
    for (const line of out.split("\n")) {
        const at = line.indexOf("=");
        if (at > 0 && !(line.slice(0, at) in fields)) fields[line.slice(0, at)] = line.slice(at + 1);
    }
    return fields;
}

module.exports = {
    STEP_TIMEOUT_MS, withinStep, childReady, endChild,
    Host, MailSink, withMailSink, newBrowser, newContext, chromiumLaunchOptions, withSite, useSite, freshPage, smtpAnswers, seriousAxeViolations, watch, screenshot, downloadedBytes, logOn, readMail, freePort, startSmtpPeer, SCREENSHOTS, SOURCE,
};
