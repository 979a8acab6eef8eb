// The remote queue's Fail action as an administrator works it: the message
// of a sender of alpha.test fails, and the failure notice reaches alpha's
// mail server (MailSink), where Python's email package reads it.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const { execFileSync } = require("node:child_process");
const zlib = require("node:zlib");
const { withMailSink, withSite, freshPage: harnessFreshPage, screenshot, logOn } = require("../harness.js");

let host;
let browser;
const mailServer = withMailSink({ QM_TEST_SYSTEM_MAIL: "1" });

withSite((startedHost, startedBrowser) => {
    host = startedHost;
    browser = startedBrowser;
}, mailServer);

const ORIGINAL = "Subject: Quarterly figures\r\nFrom: root@alpha.test\r\nTo: nobody@remote.example\r\n\r\nThe figures.\r\n";
const TRANSCRIPT = "--> RCPT TO:<nobody@remote.example>\r\n<-- 550 5.1.1 <nobody@remote.example> no such user\r\n";

// A deferred message of root@alpha.test to a remote recipient, with its
// stored body and the transcript of the last attempt; not due for a day.
function deferredMessage() {
    const f = host.fixture;
    host.query([
        // Byte literals: isql keeps the line ends as they are.
        `insert into messagebodies (id, txt) values (gen_id(gen_messagebodies, 1), x'${Buffer.from(ORIGINAL).toString("hex")}')`,
        // Transcripts are stored deflated, ending in a NUL.
        `insert into messagelogs (id, logtxt) values (gen_id(gen_messagelogs, 1), x'${zlib.deflateSync(TRANSCRIPT + "\0").toString("hex")}')`,
        "insert into messages (id, fromdomainid, fromuserid, todomainid, touserid, state, scriptid, msgbodyid, reason, datetime, filesize, mailfrom, rcptto, fromuser, fromdomain, subject, outlogid, destination, attempts, retryat, quarant) values " +
            `(gen_id(gen_messages, 1), ${f.domains.alpha}, ${f.global.id}, 0, 0, 10, 0, gen_id(gen_messagebodies, 0), 0, current_timestamp, ${ORIGINAL.length}, 'root@alpha.test', 'nobody@remote.example', 'root', 'alpha.test', 'Quarterly figures', gen_id(gen_messagelogs, 0), 'D:remote.example', 3, ${Math.floor(Date.now() / 1000) + 86400}, 0)`,
    ].join(";\n"));
    const found = /^\s*N\s+(\d+)/m.exec(host.query("select max(id) as N from messages where subject = 'Quarterly figures'"));
    return found[1];
}

// What a mail reader sees of a stored message.
function readMail(file) {
    const script = `
import email, email.policy, json, re, sys
from html.parser import HTMLParser
class Text(HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True); self.parts = []; self.skip = 0
    def handle_starttag(self, tag, attrs):
        if tag in ('style', 'script', 'title'): self.skip += 1
    def handle_endtag(self, tag):
        if tag in ('style', 'script', 'title'): self.skip -= 1
    def handle_data(self, data):
        if not self.skip: self.parts.append(data)
with open(sys.argv[1], 'rb') as f:
    msg = email.message_from_binary_file(f, policy=email.policy.default)
html = msg.get_body(preferencelist=('html',)).get_content()
reader = Text(); reader.feed(html)
parts = [part for part in msg.walk()]
attached = [p for p in parts if p.get_content_disposition() == 'attachment']
print(json.dumps({
    'subject': str(msg['subject']), 'from': str(msg['from']), 'to': str(msg['to']),
    'autoSubmitted': str(msg['auto-submitted']), 'top': msg.get_content_type(),
    'cids': re.findall(r'src="cid:([^"]+)"', html),
    'contentIds': [str(p['content-id']).strip('<>') for p in parts if p['content-id']],
    'text': ''.join(reader.parts),
    'attachments': [[p.get_filename(), p.get_payload(decode=True).decode('latin-1')] for p in attached],
    'defects': sum(len(p.defects) for p in parts),
}))
`;
    return JSON.parse(execFileSync("/usr/bin/python3", ["-c", script, file], { encoding: "utf8" }));
}

test("Fail on the remote queue sends the sender his failure notice", { timeout: 120000 }, async () => {
    const id = deferredMessage();
    const { context, page, seen } = await harnessFreshPage(browser);
    await logOn(page, host, host.fixture.global);
    await page.goto(host.url("?view=remote_message_queue"));
    const box = page.locator(`#qm-msg-rows tbody input[type=checkbox][value="${id}"]`);
    await box.waitFor();
    await box.check();
    await screenshot(page, "remote_message_queue-fail");
    await Promise.all([page.waitForResponse((r) => r.url().includes("Action=Fail")), page.click("button[data-action='Fail']")]);
    await page.waitForFunction(() => !document.getElementById("qm-msg-rows").hasAttribute("aria-busy"));
    assert.match(host.query(`select state as N from messages where id = ${id}`), /^\s*N\s+4\s*$/m);

    // The router hands the queued notice to a send session within seconds;
    // the test's time-out bounds the wait.
    const mail = readMail(await mailServer.sink.message(1));
    assert.equal(mail.subject, "Delivery failed: nobody@remote.example");
    assert.equal(mail.to, "root@alpha.test");
    assert.match(mail.from, /<noreply@alpha\.test>$/);
    assert.equal(mail.autoSubmitted, "auto-replied");
    assert.equal(mail.top, "multipart/mixed");
    assert.equal(mail.cids.length, 1);
    assert.ok(mail.contentIds.includes(mail.cids[0]), "the logo is the related part it refers to");
    assert.ok(mail.text.includes("nobody@remote.example"), mail.text);
    assert.ok(mail.text.includes("550 5.1.1 <nobody@remote.example> no such user"), mail.text);
    assert.equal(mail.attachments.length, 1);
    assert.match(mail.attachments[0][0], /\.eml$/);
    assert.equal(mail.attachments[0][1], ORIGINAL);
    assert.equal(mail.defects, 0);
    assert.deepEqual(seen.consoleErrors, []);
    await context.close();
});
