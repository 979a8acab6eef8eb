// The shared pieces on a list page: paging links, row selection, the row
// loader, a settings form posted as XML with the session's token, and
// errors of XML answers in the message area.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const { withSite, freshPage, seriousAxeViolations, screenshot, logOn } = require("../harness.js");

let host;
let browser;

withSite((startedHost, startedBrowser) => {
    host = startedHost;
    browser = startedBrowser;
});

async function listPage(options = {}) {
    const { context, page, seen } = await freshPage(browser, options);
    await logOn(page, host, host.fixture.global);
    await page.goto(host.url("?view=sample_list"));
    return { context, page, seen };
}

function greeting() {
    const out = host.query("select val as V from settings where section='BrowserTest' and name='Greeting'");
    const found = /V\s+(.*)/.exec(out);
    return found ? found[1].trim() : null;
}

test("paging block: pages, current page, next", async () => {
    const { context, page, seen } = await listPage();
    assert.equal(await page.locator("#qm-rows tr").count(), 50);
    assert.equal(await page.locator('.qm-paging [aria-current="page"]').innerText(), "1");
    await Promise.all([page.waitForURL(/Page=2/), page.click('.qm-paging a[rel="next"]')]);
    assert.equal(await page.locator('.qm-paging [aria-current="page"]').innerText(), "2");
    assert.equal(await page.locator("#qm-rows tr td:nth-child(2)").first().innerText(), "item 51");
    await page.goto(host.url("?view=sample_list&Page=3"));
    assert.equal(await page.locator("#qm-rows tr").count(), 20);
    assert.equal(await page.locator('.qm-paging a[rel="next"]').count(), 0);
    await screenshot(page, "sample-list");
    assert.deepEqual(seen.consoleErrors, []);
    await context.close();
});

test("row selection: one row, all rows, selected ids", async () => {
    const { context, page } = await listPage();
    await page.check('#qm-rows input[value="3"]');
    assert.equal(await page.locator('#qm-rows tr[aria-selected="true"]').count(), 1);
    await page.check("#select-all");
    assert.equal(await page.locator('#qm-rows tr[aria-selected="true"]').count(), 50);
    await page.uncheck('#qm-rows input[value="7"]');
    const ids = await page.evaluate(() => window.QM.selectedIds(document.querySelector("table.qm-select")));
    assert.equal(ids.length, 49);
    assert.ok(!ids.includes("7"));
    await context.close();
});

test("the row loader brings the rows of another page", async () => {
    const { context, page } = await listPage();
    const first = await page.evaluate(async () => {
        const body = document.getElementById("qm-rows");
        body.setAttribute("data-qm-load", "sample_list&Page=2");
        await window.QM.loadRows(body);
        return [body.rows.length, body.rows[0].cells[1].textContent, body.getAttribute("aria-busy")];
    });
    assert.deepEqual(first, [50, "item 51", null]);
    await context.close();
});

test("a settings form is posted as XML with the token and saved", async () => {
    const { context, page, seen } = await listPage();
    const posted = page.waitForRequest((r) => r.url().includes("POSTXML=1"));
    await page.fill("#set-BrowserTest-Greeting", 'good <day> & "bye"');
    await page.click("form.qm-settings button[type=submit]");
    const request = await posted;
    assert.equal(request.headers()["x-qm-token"], await page.locator('meta[name="qm-token"]').getAttribute("content"));
    assert.match(request.postData(), /<setting id="\d+" domainid="0"><Section>BrowserTest<\/Section><Name>Greeting<\/Name><Value>good &lt;day&gt; &amp; "bye"<\/Value><\/setting>/);
    assert.equal(await page.locator(".qm-message-info").innerText(), "Settings saved.");
    assert.equal(greeting(), 'good <day> & "bye"');
    await page.reload();
    assert.equal(await page.locator("#set-BrowserTest-Greeting").inputValue(), 'good <day> & "bye"');
    assert.deepEqual(seen.consoleErrors, []);
    await context.close();
});

test("errors of XML answers show in the message area, as text", async () => {
    const { context, page } = await listPage();
    await page.evaluate(() => window.QM.postXml("no_such_view", { fields: { x: "1" } }));
    assert.match(await page.locator("#qm-messages .qm-message-error").innerText(), /File not found/);
    await page.evaluate(() => window.QM.handleResults(new DOMParser().parseFromString('<root><Results Error="&lt;img src=x&gt;"/></root>', "application/xml")));
    assert.equal(await page.locator("#qm-messages .qm-message-error").innerText(), "<img src=x>");
    assert.equal(await page.locator("#qm-messages img").count(), 0);
    await context.close();
});

test("axe finds no serious or critical violation on the list page", async () => {
    const { context, page } = await listPage({ bypassCSP: true });
    assert.deepEqual(await seriousAxeViolations(page), []);
    await context.close();
});
