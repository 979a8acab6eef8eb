// A domain administrator against a global administrator of his own domain,
// on the real engine: no alias of his through XML-RPC, the password mail
// asked for an alias goes to the account's own address at alpha.test's mail
// server (aiosmtpd on loopback) and once in a while only, the CSV files of
// that account are out of reach; and a message held in another domain's
// quarantine is not its sender's side's to push out.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { withMailSink, withSite, freshPage: harnessFreshPage, logOn, readMail } = require("../harness.js");

let host;
let browser;
let folder;
const mailServer = withMailSink();

// One message of the host's message fixture: "l-" is sent by amy of alpha
// to bob of beta.
function writeFixture() {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), "qmrights-"));
    fs.writeFileSync(path.join(dir, "l-local.eml"), "From: amy@alpha.test\r\nTo: bob@beta.test\r\nSubject: Held\r\n\r\nheld\r\n");
    return dir;
}

withSite(
    (startedHost, startedBrowser) => {
        host = startedHost;
        browser = startedBrowser;
    },
    {
        prepare: async () => {
            folder = writeFixture();
            const { env } = await mailServer.prepare();
            return { env: { ...env, QM_TEST_MESSAGES: folder } };
        },
        cleanUp: () => {
            mailServer.cleanUp();
            if (folder) fs.rmSync(folder, { recursive: true, force: true });
        },
    },
);

const freshPage = (options) => harnessFreshPage(browser, options);

const value = (sql) => host.value(sql);

// One XML-RPC call in the context's session: its fault code (null for an answer).
async function rpc(context, method, ...params) {
    const values = params.map((p) => `<param><value><string>${p}</string></value></param>`).join("");
    const answer = await context.request.post(host.url("?view=xmlrpc"), {
        headers: { "Content-Type": "text/xml" },
        data: `<?xml version="1.0"?><methodCall><methodName>${method}</methodName><params>${values}</params></methodCall>`,
    });
    const fault = /faultCode<\/name>\s*<value>\s*<int>(\d+)<\/int>/.exec(await answer.text());
    return fault ? Number(fault[1]) : null;
}

async function signedIn(account) {
    const fresh = await freshPage();
    await logOn(fresh.page, host, account);
    fresh.token = await fresh.page.locator('meta[name="qm-token"]').first().getAttribute("content");
    return fresh;
}

async function ask(page, name) {
    await page.goto(host.url("?view=login"));
    await page.fill("#username", name);
    await Promise.all([page.waitForLoadState(), page.click("#qm-login button[formaction]")]);
    return page.locator("main").innerText();
}

test("no alias of a global administrator for his domain's administrator; the password mail goes to the account's own address", async () => {
    const f = host.fixture;
    const root = f.global;
    const rows = () => value("select count(*) as N from aliases") + "|" + value("select count(*) as N from messages where mailfrom like 'noreply@%'");
    const anonymous = await freshPage();
    await rpc(anonymous.context, "Logon", f.domainAdmin.user, f.domainAdmin.password);
    const before = rows();
    assert.equal(await rpc(anonymous.context, "CreateAlias", root.user, "da-drop@alpha.test"), 2);
    assert.equal(await rpc(anonymous.context, "ListAliases", root.user), 2);
    assert.equal(rows(), before);
    // The global administrator's own alias, in a domain of its own.
    assert.equal(await rpc(anonymous.context, "Logon", root.user, root.password), null);
    assert.equal(await rpc(anonymous.context, "CreateAlias", root.user, "root-elsewhere@beta.test"), null);

    // Asked for by the alias, the mail goes to root@alpha.test, at alpha's own mail server.
    const answer = /a link to set a new password has been mailed/;
    assert.match(await ask(anonymous.page, "root-elsewhere@beta.test"), answer);
    const mail = readMail(await mailServer.sink.message(1));
    assert.match(mail.to, /^(.*<)?root@alpha\.test>?$/);
    assert.ok(!mail.text.includes(root.password), mail.text);
    assert.match(mail.links, /view=password_reset&ResetToken=/);
    assert.equal(value("select count(*) as N from messages where rcptto containing 'root-elsewhere'"), "0");
    assert.equal(value(`select count(*) as N from messages where rcptto = 'root@alpha.test' and destination = 'L:${f.domains.alpha}'`), "1");
    // Once in a while: the same account asked again, by any name, gets none; the answer is the same.
    assert.match(await ask(anonymous.page, "root"), answer);
    assert.equal(value("select count(*) as N from messages where rcptto = 'root@alpha.test'"), "1");
    await anonymous.context.close();
});

test("a message held in beta's quarantine is not its sender's side's to retry, redeliver, fail or release", async () => {
    const f = host.fixture;
    const id = f.messages["l-local"];
    host.query(`update messages set state = 6, quarant = 1, retryat = 99, attempts = 3 where id = ${id}`);
    const row = () => value(`select state || ':' || quarant || ':' || retryat || ':' || attempts as N from messages where id = ${id}`);
    const held = row();
    assert.equal(held, "6:1:99:3");
    // The refusal's reason: another account's for the sender, another
    // domain's for his administrator.
    const otherAccount = /Your account may not reach another account's data\./;
    const otherDomain = /This belongs to another domain\./;
    const cases = [
        [f.amy, `user=${f.amy.id}`, "message_log_ajax", "Retry", otherAccount],
        [f.amy, `user=${f.amy.id}`, "message_log_ajax", "Redeliver"],
        [f.amy, `user=${f.amy.id}`, "message_log_ajax", "FailSilent", otherAccount],
        [f.domainAdmin, `domain=${f.domains.alpha}`, "remote_message_queue_ajax", "Retry", otherDomain],
        [f.domainAdmin, `domain=${f.domains.alpha}`, "message_log_ajax", "Redeliver"],
        [f.domainAdmin, `domain=${f.domains.alpha}`, "remote_message_queue_ajax", "Fail", otherDomain],
        [f.domainAdmin, `domain=${f.domains.alpha}`, "admin_quarantine_ajax", "Release", otherDomain],
    ];
    for (const [account, scope, view, action, refusal] of cases) {
        const { context, token } = await signedIn(account);
        const answer = await context.request.get(host.url(`?view=${view}&${scope}&Action=${action}&Selected=${id}&QMToken=${token}`));
        const text = await answer.text();
        // Another's row counts neither way: nothing sent, nothing failed or left.
        if (action === "Redeliver") {
            assert.match(text, /Redeliver: 0, Failed: 0/, `${action} by ${account.user}`);
            assert.doesNotMatch(text, /Not done/, `${action} by ${account.user}`);
        }
        else assert.match(text, refusal, `${action} by ${account.user}`);
        assert.equal(row(), held, `${view} ${action} by ${account.user}`);
        await context.close();
    }
    // The recipient's side takes it out.
    const { context, token } = await signedIn(f.cleo);
    await context.request.get(host.url(`?view=message_log_ajax&domain=${f.domains.beta}&Action=Retry&Selected=${id}&QMToken=${token}`));
    assert.notEqual(value(`select state as N from messages where id = ${id}`), "6");
    await context.close();
});

test("a global administrator's CSV files are not his domain administrator's; a line that is not UTF-8 is refused", async () => {
    const f = host.fixture;
    const root = f.global;
    host.query(`insert into lists (id, ownerid, listtype, ip, val) values ((select coalesce(max(id), 0) + 1 from lists), ${root.id}, 20, '', 'kept@x.test')`);
    const dom = await signedIn(f.domainAdmin);
    const users = await (await dom.context.request.get(host.url(`?view=download&data=users&format=csv&domain=${f.domains.alpha}`))).text();
    assert.ok(users.includes('"dom@alpha.test"'), users);
    assert.ok(!users.includes("root@alpha.test") && !users.includes(root.password), users);
    const list = await (await dom.context.request.get(host.url(`?view=download&data=lists&format=csv&user=${root.id}&whitelist=1`))).text();
    assert.equal(list, "");
    await dom.page.goto(host.url(`?view=list_import&user=${root.id}&whitelist=1`));
    await dom.page.setInputFiles("#qm-csv-file", { name: "list.csv", mimeType: "text/csv", buffer: Buffer.from("x@evil.test\r\n") });
    await Promise.all([dom.page.waitForURL(/view=list_import/), dom.page.click("#qm-csv-submit")]);
    assert.equal(await dom.page.locator("#qm-csv-lists-skipped").innerText(), "1");
    assert.equal(value(`select count(*) as N from lists where ownerid = ${root.id}`), "1");
    assert.equal(value(`select val as N from lists where ownerid = ${root.id}`), "kept@x.test");
    await dom.context.close();

    const global = await signedIn(root);
    await global.page.goto(host.url("?view=user_import"));
    const file = Buffer.concat([
        Buffer.from("Email,FullName\r\nlatin@alpha.test,Ren"), Buffer.from([0xe9]), Buffer.from("\r\nutf@alpha.test,Ren\u00e9\r\n"),
    ]);
    await global.page.setInputFiles("#qm-csv-file", { name: "users.csv", mimeType: "text/csv", buffer: file });
    await Promise.all([global.page.waitForURL(/view=user_import/), global.page.click("#qm-csv-submit")]);
    assert.equal(await global.page.locator("#qm-csv-users-imported").innerText(), "1");
    assert.equal(await global.page.locator("#qm-csv-users-skipped").innerText(), "1");
    assert.equal(value("select count(*) as N from users where mailbox = 'latin'"), "0");
    assert.equal(value("select realname as N from users where mailbox = 'utf'"), "Ren\u00e9");
    await global.context.close();
});
