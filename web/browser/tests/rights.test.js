// The rights matrix: caller x view x parameters -> what the server answers,
// through Playwright's request context. A page's cases are rows of ROWS.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const { request } = require("playwright-core");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { Host } = require("../harness.js");

// The refusals by the caller's rights, each with its reason.
const GLOBAL_ONLY = "Access denied: this action needs a global administrator";
const OTHER_DOMAIN = "This belongs to another domain.";
const ADMINS_ACTION = "Your account may not do this: it needs an administrator.";
const ADMINS_PAGE = "Your account may not open this page: it needs an administrator.";
const OTHER_ACCOUNT = "Your account may not reach another account's data.";
// Any of them, where the matrix checks the refusal but not its reason.
const REFUSAL = new RegExp([GLOBAL_ONLY, OTHER_DOMAIN, ADMINS_ACTION, ADMINS_PAGE, OTHER_ACCOUNT]
    .map((text) => text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")).join("|"));

// The settings pages and who may use them: "domain" pages for a domain's
// administrators, "tarpit" shown to them but changed globally, "global"
// pages for the global administrator.
const SETTINGS_PAGES = [
    ["greylisting", "domain"], ["spam_scoring", "domain"], ["smtp_authentication", "domain"],
    ["callback_verification", "domain"], ["blocklist_actions", "domain"], ["bandwidth_throttling", "domain"],
    ["dk_dkim", "domain"], ["virus_checking", "domain"], ["spf", "domain"], ["senderid", "domain"],
    ["outbound_footer", "domain"], ["attachment_filtering", "domain"], ["user_options_config", "domain"],
    ["quarantine_options", "domain"], ["tarpitting", "tarpit"], ["reverse_lookups", "global"],
    ["http_config", "global"], ["relay_control", "global"], ["virus_updates", "global"], ["batv", "global"],
];
// A save that changes no value (the lists the attachment page requires).
const SETTINGS_POST = '<root><list name="AttachmentsToBlock"/><list name="AttachmentsToQuarantine"/></root>';

// The signing, blocklist, spam-daemon, certification and outbreak pages:
// view, marker of its page, whether a domain's administrator may use it
// (host views, host lists and the local daemon are the global
// administrator's), and its status where it is not 200. Without the
// outbreak scanner its page is inert for all.
const SPAM_PAGES = [
    ["sign_messages", "", 'id="qm-settings-scope"', true],
    ["sign_selector", "", 'id="qm-new-selector"', true],
    // A selector that does not exist: the page says so, answered as 404.
    ["sign_view_key", "Selector=none", 'id="qm-key-missing"', true, 404],
    ["dnsbl", "", 'id="qm-settings-scope"', true],
    ["dnsbl", "List=1", 'id="qm-hosts"', false],
    ["dnsbl_host", "", 'id="qm-host-form"', false],
    ["uribl", "", 'id="qm-settings-scope"', true],
    ["uribl", "List=1", 'id="qm-hosts"', false],
    ["uribl_host", "", 'id="qm-host-form"', false],
    ["spamd", "", 'id="qm-settings-scope"', true],
    ["local_spamd_config", "", 'id="qm-local-spamd"', false],
    ["vbr", "", 'id="qm-settings-scope"', true],
];
// The server pages: view, query and the marker of its page.
const SERVER_PAGES = [
    ["verify_source_list", "List=1", 'id="qm-server-list"'],
    ["verify_source_edit", "", 'id="qm-server-form"'],
    ["mail_server_list", "List=1", 'id="qm-server-list"'],
    ["mail_server_edit", "", 'id="qm-server-form"'],
    ["pop_accounts_list", "List=1", 'id="qm-server-list"'],
    ["pop_account_edit", "", 'id="qm-server-form"'],
];
// expect: "page" (the view's own page), "login" (the log-on page or a
// redirect to it), "denied" (a refusal by the caller's rights, whatever its
// reason), "missing" (the error page for an unknown view), "forbidden"
// (403), "refused" (such a refusal answered as 403: a
// view above the caller's level); marker/absent: text the page holds or
// must not hold; has/lacks: elements of the raw page XML.
// The single-message pages, for a message from amy@alpha.test to
// bob@beta.test: its sender's and recipient's side see it, others are refused;
// no temporary file stays behind (a download's goes once its connection is
// done: message_view.test.js waits for that).
const MESSAGE_ROWS = [["global", true], ["domainAdmin", true], ["cleo", true], ["gus", false], ["user", true], ["amy", true], ["otto", false]]
    .flatMap(([caller, sees]) => [
        ["view_message", "", 'id="qm-mail-body"'], ["message_source", "", 'id="qm-message-source"'],
        ["message_source", "&transcript=1", "<h1>Session transcript</h1>"], ["message_download", "", "Subject: Between users"],
    ].map(([view, extra, marker]) => ({
        caller, view, params: (f) => `id=${f.messages["l-local"]}${extra}`, expect: sees ? "page" : "denied", marker, tempEmpty: view !== "message_download",
    })));
const ROWS = [
    ...MESSAGE_ROWS,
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
    // The status pages for every logged-on caller, the landing pages for
    // administrators; the server's controls, counts and gauge for the global
    // administrator only.
    { caller: "anonymous", view: "dashboard", expect: "login" },
    ...["global", "domainAdmin", "user", "external"].flatMap((caller) => [
        { caller, view: "about", expect: "page", marker: 'id="qm-version"' },
        { caller, view: "dashboard", expect: "page", marker: 'class="qm-welcome"', absent: caller === "global" ? undefined : 'id="qm-smtp-state"' },
        { caller, view: "myaccount", expect: "page", marker: 'id="qm-account-email"' },
        { caller, view: "security_landing", ...(caller === "user" ? { expect: "refused" } : { expect: "page", marker: 'id="qm-landing"' }) },
    ]),
    // A view above the caller's level is refused before the page runs.
    ...["domainAdmin", "user"].flatMap((caller) => ["ip_shield_editor", "logs_landing"].map((view) => ({ caller, view, expect: "refused" }))),
    ...["content_filter_condition", "message_queue_landing", "reports_landing", "setup_landing", "outbreak_protection", "user_import"].map((view) => (
        { caller: "user", view, expect: "refused" })),
    { caller: "user", view: "user_list", params: () => "List=1", expect: "refused" },
    { caller: "global", view: "dashboard", expect: "page", marker: 'id="qm-smtp-state"' },
    { caller: "global", view: "dashboard", params: () => "StartSMTPServer=1", expect: "forbidden" },
    { caller: "global", view: "dashboard", params: () => "StopSMTPServer=1", expect: "forbidden" },
    ...["domainAdmin", "user", "external"].map((caller) => (
        { caller, view: "dashboard", params: () => "StopSMTPServer=1", expect: "page", marker: 'class="qm-welcome"', absent: 'id="qm-smtp-state"' })),
    { caller: "global", view: "dashboard", params: () => "Type=UserGraph", expect: "page", marker: "<chart upperLimit=" },
    ...["domainAdmin", "user", "external"].map((caller) => ({ caller, view: "dashboard", params: () => "Type=UserGraph", expect: "denied" })),
    // The settings pages: every page x role x (show, save, reset). Domain
    // pages for their domain's administrators, global ones (and every
    // change of the one Tarpit section) for the global administrator only.
    ...settingsRows(),
    // The user pages: lists and forms by the caller's reach, list actions
    // (with the caller's token) refused where he lacks the right.
    ...[["user_list", 'id="qm-user-list"'], ["user_list_ajax", 'id="qm-rows"']].flatMap(([view, marker]) => [
        ...["global", "domainAdmin", "external"].map((caller) => ({ caller, view, params: (f) => `List=1&domain=${f.domains.alpha}`, expect: "page", marker })),
        { caller: "user", view, params: (f) => `List=1&domain=${f.domains.alpha}`, expect: "denied" },
        ...["domainAdmin", "external", "user"].map((caller) => ({ caller, view, params: (f) => `List=1&domain=${f.domains.beta}`, expect: "denied" })),
    ]),
    { caller: "global", view: "user_edit", params: (f) => `user=${f.user.id}`, expect: "page", marker: 'id="qm-user-form"' },
    // The user form saves for administrators only: a plain user is refused it, his own too.
    { caller: "user", view: "user_edit", params: (f) => `user=${f.user.id}`, expect: "refused" },
    { caller: "global", view: "user_settings", params: (f) => `user=${f.user.id}`, expect: "page", marker: 'id="qm-user-settings"' },
    { caller: "user", view: "user_settings", params: (f) => `user=${f.user.id}`, expect: "page", marker: 'id="qm-user-settings"' },
    ...["domainAdmin", "external"].flatMap((caller) => [
        { caller, view: "user_edit", params: (f) => `user=${f.user.id}`, expect: "denied" },
        { caller, view: "user_settings", params: (f) => `user=${f.user.id}`, expect: "denied" },
        { caller, view: "user_list", params: (f) => `List=1&Action=Delete&Selected=${f.user.id}`, token: true, expect: "denied" },
        { caller, view: "user_list", params: (f) => `List=1&Action=SendReport&Selected=${f.user.id}`, token: true, expect: "denied" },
    ]),
    { caller: "user", view: "user_settings", params: (f) => `user=${f.global.id}`, expect: "denied" },
    { caller: "user", view: "user_edit", params: (f) => `user=${f.global.id}`, expect: "refused" },
    { caller: "user", view: "user_list", params: (f) => `List=1&Action=Delete&Selected=${f.domainAdmin.id}`, token: true, expect: "denied" },
    { caller: "user", view: "user_list", params: (f) => `List=1&Action=SendReport&Selected=${f.domainAdmin.id}`, token: true, expect: "denied" },
    { caller: "domainAdmin", view: "user_list", params: (f) => `List=1&Action=Delete&Selected=${f.global.id}`, token: true, expect: "page", marker: "A domain administrator may not change a global administrator" },
    // A GET action without the token.
    { caller: "global", view: "user_list", params: (f) => `List=1&Action=Delete&Selected=${f.user.id}`, expect: "forbidden" },
    { caller: "global", view: "user_list", params: (f) => `List=1&Action=SendReport&Selected=${f.user.id}`, expect: "forbidden" },
    { caller: "global", view: "user_edit", params: (f) => `Action=check_alias&Account=x@made-by-get.test`, expect: "forbidden" },
    // The message pages: the queues and the administrative quarantine are
    // administrators' pages; a row page without a scope needs an
    // administrator, one with a scope the right to it (the queues' and the
    // administrative quarantine's rows an administrator); every action needs
    // the token (token: the caller's token goes with the request).
    ...["admin_quarantine", "bad_message_queue", "holding_queue", "remote_message_queue"].map((view) => ({ caller: "user", view, expect: "denied" })),
    ...["message_log_ajax", "quarantine_ajax", "admin_quarantine_ajax", "bad_message_queue_ajax", "holding_queue_ajax", "remote_message_queue_ajax"].flatMap((view) => [
        { caller: "user", view, expect: "denied" },
        { caller: "user", view, params: () => "user=0", expect: "denied" },
        { caller: "user", view, params: (f) => `user=${f.global.id}`, expect: "denied" },
        { caller: "domainAdmin", view, params: (f) => `domain=${f.domains.beta}`, expect: "denied" },
        { caller: "global", view, expect: "page", marker: 'id="qm-rows"' },
        { caller: "user", view, params: (f) => `user=${f.user.id}`, ...(["message_log_ajax", "quarantine_ajax"].includes(view)
            ? { expect: "page", marker: 'id="qm-rows"' } : { expect: "refused" }) },
        ...["Release", "Delete", "DeleteAll", "Retry", "RetryBad", "RetryAll", "RetryBadAll", "Reprocess", "ReprocessAll", "Fail", "FailSilent", "FailAll", "Redeliver"].map((action) => (
            { caller: "user", view, params: () => `Action=${action}&Selected=1`, token: true, expect: "denied" })),
        { caller: "user", view, params: (f) => `Action=Whitelist&Selected=1&User=${f.global.id}`, token: true, expect: "denied" },
        { caller: "global", view, params: () => "Action=Release&Selected=1", expect: "forbidden" },
        { caller: "global", view, params: () => "Action=RetryAll", expect: "forbidden" },
    ]),
    { caller: "user", view: "message_log", expect: "page", marker: 'id="qm-msg-frame"' },
    { caller: "user", view: "quarantine_rss", expect: "page", marker: "<rss" },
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
    // The domain and administrator pages: administrators only, each within
    // his domains; the empty domain form for a global administrator; no
    // stored password in any answer.
    ...["domain_list", "admin_list"].map((view) => ({ caller: "user", view, params: () => "List=1", expect: "denied" })),
    { caller: "user", view: "domain_edit", expect: "denied" },
    { caller: "user", view: "admin_edit", expect: "denied" },
    { caller: "user", view: "admin_list", params: (f) => `List=1&Action=Delete&Selected=${f.domainAdmin.id}`, token: true, expect: "denied" },
    { caller: "domainAdmin", view: "domain_edit", expect: "denied" },
    { caller: "domainAdmin", view: "domain_edit", params: (f) => `id=${f.domains.beta}`, expect: "denied" },
    { caller: "domainAdmin", view: "domain_edit", params: (f) => `id=${f.domains.alpha}`, expect: "page", marker: 'id="qm-domain-form"', absent: "Dom-pass-1" },
    // His domain's form offers no account beyond his domains, nor the global administrator.
    ...["root@alpha.test", "cleo@beta.test", "gus@gamma.test"].map((absent) => (
        { caller: "domainAdmin", view: "domain_edit", params: (f) => `id=${f.domains.alpha}`, expect: "page", marker: 'id="qm-domain-form"', absent })),
    { caller: "global", view: "domain_edit", params: (f) => `id=${f.domains.alpha}`, expect: "page", marker: "cleo@beta.test" },
    { caller: "domainAdmin", view: "domain_list", params: () => "List=1", expect: "page", marker: 'id="qm-domain-list"' },
    { caller: "domainAdmin", view: "admin_list", params: () => "List=1", expect: "page", marker: 'id="qm-admin-list"', absent: "Dom-pass-1" },
    { caller: "domainAdmin", view: "admin_list", params: (f) => `List=1&domain=${f.domains.beta}`, expect: "denied" },
    { caller: "domainAdmin", view: "admin_list", params: () => "List=1&domain=-1", expect: "denied" },
    { caller: "domainAdmin", view: "admin_edit", params: (f) => `id=${f.global.id}`, expect: "page", marker: "A domain administrator may not change a global administrator" },
    { caller: "domainAdmin", view: "admin_edit", params: (f) => `id=${f.user.id}`, expect: "denied" },
    { caller: "domainAdmin", view: "admin_list", params: (f) => `List=1&Action=Delete&Selected=${f.global.id}`, token: true, expect: "page", marker: "A domain administrator may not change a global administrator" },
    { caller: "domainAdmin", view: "admin_list", params: (f) => `List=1&Action=Delete&Selected=${f.user.id}`, token: true, expect: "denied" },
    { caller: "domainAdmin", view: "domain_list", params: (f) => `List=1&Action=Delete&Selected=${f.domains.beta}`, token: true, expect: "denied" },
    { caller: "global", view: "domain_edit", expect: "page", marker: 'id="qm-domain-form"', absent: "Dom-pass-1" },
    { caller: "global", view: "setup_landing", expect: "page", marker: 'id="qm-setup-domains"' },
    { caller: "global", view: "admin_edit", params: (f) => `id=${f.domainAdmin.id}`, expect: "page", marker: 'id="qm-admin-form"', absent: "Dom-pass-1" },
    { caller: "global", view: "admin_list", params: () => "List=1&domain=-1", expect: "page", marker: 'id="qm-admin-list"', absent: "Ext-pass-1" },
    { caller: "global", view: "admin_list", params: (f) => `List=1&Action=Delete&Selected=${f.user.id}`, expect: "forbidden" },
    { caller: "global", view: "domain_list", params: (f) => `List=1&Action=Delete&Selected=${f.domains.beta}`, expect: "forbidden" },
    // The verification-source, mail-server and POP account pages: the global
    // administrator's alone; a post without the token and a delete without it
    // are refused before the page runs.
    ...SERVER_PAGES.flatMap(([view, extra, marker]) => ["global", "domainAdmin", "user"].map((caller) => (
        caller === "global"
            ? { caller, view, params: extra ? () => extra : undefined, expect: "page", marker }
            : { caller, view, params: extra ? () => extra : undefined, expect: "denied" }))),
    ...["verify_source_edit", "mail_server_edit", "pop_account_edit"].map((view) => (
        { caller: "global", view, post: "<root/>", noToken: true, expect: "forbidden" })),
    ...["verify_source_list", "mail_server_list", "pop_accounts_list"].map((view) => (
        { caller: "global", view, params: () => "List=1&Action=Delete&Selected=1", expect: "forbidden" })),
    ...spamPageRows(),
    ...certificateAndUpdateRows(),
    ...systemPageRows(),
    ...serverConfigRows(),
    ...csvPageRows(),
    // Last: the log-on page always starts a new session, ending the caller's.
    ...["global", "domainAdmin", "user", "external"].map((caller) => ({ caller, view: "login", expect: "login" })),
];

// The settings rows: those that change nothing run last, together, so
// that one look at the tables before and after covers them all.
function settingsRows() {
    const rows = [
    ...SETTINGS_PAGES.flatMap(([view, kind]) => ["global", "domainAdmin", "external", "user"].flatMap((caller) => {
        const domainOk = caller !== "user" && (kind === "domain" || caller === "global");
        const showOk = caller !== "user" && (kind !== "global" || caller === "global");
        const saveOk = kind === "domain" ? domainOk : caller === "global";
        // Tarpit has no reset: the page is shown and nothing goes.
        const resetOk = kind === "domain" ? domainOk : kind === "tarpit" ? showOk : caller === "global";
        return [
            { caller, view, expect: showOk ? "page" : "denied", marker: 'id="qm-settings-scope"', unchanged: !showOk },
            { caller, view, post: SETTINGS_POST, expect: saveOk ? "saved" : "denied", unchanged: !saveOk },
            { caller, view, withToken: true, params: () => "resetDomainDeviation=0", expect: resetOk ? "page" : "denied",
              marker: kind === "domain" && view !== "outbound_footer" ? 'id="qm-settings-reset-done"' : 'id="qm-settings-scope"',
              unchanged: !resetOk || caller === "global" || kind === "tarpit" },
        ];
    })),
    // Another domain, or the global sections, are not a domain administrator's.
    ...SETTINGS_PAGES.filter(([, kind]) => kind !== "global").flatMap(([view]) => ["domainAdmin", "external"].flatMap((caller) => [
        { caller, view, params: (f) => `domain=${f.domains.beta}`, expect: "denied", unchanged: true },
        { caller, view, params: () => "domain=0", expect: "denied", unchanged: true },
        { caller, view, params: (f) => `domain=${f.domains.beta}`, post: SETTINGS_POST, expect: "denied", unchanged: true },
    ])),
    // A reset names its own domain, checked on its own (the footer page has no reset).
    ...SETTINGS_PAGES.filter(([view, kind]) => kind === "domain" && view !== "outbound_footer").flatMap(([view]) => ["domainAdmin", "external"].map((caller) => (
        { caller, view, withToken: true, params: (f) => `resetDomainDeviation=${f.domains.beta}`, expect: "denied", unchanged: true }))),
    // Without the session's token a save and a reset are refused.
    ...["global", "domainAdmin"].flatMap((caller) => [
        { caller, view: "greylisting", post: SETTINGS_POST, noToken: true, expect: "forbidden", unchanged: true },
        { caller, view: "greylisting", params: () => "resetDomainDeviation=0", expect: "forbidden", unchanged: true },
    ]),
    ];
    return rows.filter((row) => !row.unchanged).concat(rows.filter((row) => row.unchanged));
}

function spamPageRows() {
    const query = (extra) => (extra ? () => extra : undefined);
    const rows = [
        ...SPAM_PAGES.flatMap(([view, extra, marker, forDomains, status]) => ["global", "domainAdmin", "external", "user"].map((caller) => {
            const ok = caller === "global" || (forDomains && caller !== "user");
            return { caller, view, params: query(extra), expect: ok ? "page" : "denied", marker, status, unchanged: true };
        })),
        ...["global", "domainAdmin", "external"].map((caller) => (
            { caller, view: "outbreak_protection", expect: "page", marker: 'id="qm-outbreak-missing"', unchanged: true })),
        // Posts of those refused change nothing (a posted host list is the
        // settings form, his to save).
        ...SPAM_PAGES.flatMap(([view, extra, , forDomains]) => ["domainAdmin", "external", "user"]
            .filter((caller) => caller === "user" || !(forDomains || extra === "List=1"))
            .map((caller) => ({ caller, view, params: query(extra), post: "<root><val>made</val><Host>h</Host></root>", expect: "denied", unchanged: true }))),
        ...["domainAdmin", "external"].flatMap((caller) => [
            { caller, view: "spamd", params: () => "Action=Test&Host=127.0.0.1&Port=783", post: "<root/>", expect: "denied", unchanged: true },
            { caller, view: "sign_messages", params: (f) => `domain=${f.domains.beta}`, expect: "denied", unchanged: true },
            { caller, view: "dnsbl", params: () => "List=1&Action=Delete&Selected=1", withToken: true, expect: "denied", unchanged: true },
        ]),
        // Every post needs the session's token, and so do the deleting GETs.
        ...SPAM_PAGES.concat([["outbreak_protection", ""]]).map(([view, extra]) => (
            { caller: "global", view, params: query(extra), post: "<root><val>made</val></root>", noToken: true, expect: "forbidden", unchanged: true })),
        { caller: "global", view: "uribl", params: () => "List=1&Action=Delete&Selected=1", expect: "forbidden", unchanged: true },
    ];
    return rows;
}

// The server certificate and software update pages: the global
// administrator's alone, every action too; a creation post and a deleting
// GET need the session's token.
function certificateAndUpdateRows() {
    const id = "LocalMachine|Root|" + "AB".repeat(20);
    const views = ["ssl_certificate", "ssl_certificate_ajax", "ssl_config_ajax", "software_update", "software_update_details"];
    const creation = "<root><HostName>made.alpha.test</HostName></root>";
    return [
        ...[["ssl_certificate", 'id="qm-new-certificate"'], ["ssl_certificate_ajax", 'id="qm-rows"'], ["ssl_config_ajax", 'id="qm-rows"'],
            ["software_update", 'id="qm-update-settings"'], ["software_update_details", 'id="qm-progress"']].map(([view, marker]) => (
            { caller: "global", view, expect: "page", marker, unchanged: true })),
        ...["domainAdmin", "user", "external"].flatMap((caller) => [
            ...views.map((view) => ({ caller, view, expect: "denied", unchanged: true })),
            { caller, view: "ssl_certificate", post: creation, expect: "denied", unchanged: true },
            { caller, view: "ssl_certificate", params: () => `Action=Delete&Selected=${encodeURIComponent(id)}`, token: true, expect: "denied", unchanged: true },
            { caller, view: "software_update_details", params: () => "Action=downloadQM", token: true, expect: "denied", unchanged: true },
            { caller, view: "software_update_details", params: () => "Action=downloadCheck", expect: "denied", unchanged: true },
            { caller, view: "software_update", params: () => "Action=UpdateNow", post: '<root><setting id="0" domainid="0"><Section>Updates</Section>' +
                "<Name>CheckForUpdates</Name><Value>NO</Value></setting></root>", expect: "denied", unchanged: true },
        ]),
        { caller: "global", view: "ssl_certificate", post: creation, noToken: true, expect: "forbidden", unchanged: true },
        { caller: "global", view: "ssl_certificate", params: () => `Action=Delete&Selected=${encodeURIComponent(id)}`, expect: "forbidden", unchanged: true },
        { caller: "global", view: "software_update_details", params: () => "Action=downloadQM", expect: "forbidden", unchanged: true },
    ];
}

// The server configuration, working-folder and dynamic-screening pages:
// the global administrator's alone, every view shown, saved or (the
// release of a blocked address) changed by GET; saves and the release need
// the session's token.
function serverConfigRows() {
    const VIEWS = [
        ["smtp_config", 'id="qm-settings-scope"'], ["remote_delivery", 'id="qm-settings-scope"'],
        ["archiving", 'id="qm-keep-messages"'], ["archiving_ajax", 'id="qm-no-archives"'], ["archives", 'id="qm-no-archives"'],
        ["archives_ajax", 'id="qm-no-archives"'], ["ssl_config", 'id="qm-set-active"'], ["domain_auto_create", 'id="qm-auto-create"'],
        ["diskspace", 'id="qm-settings-scope"'], ["directories", 'id="qm-settings-scope"'],
        ["dynamic_screening", 'id="qm-blocked"'], ["dynamic_screening_ajax", 'id="qm-rows"'],
    ];
    // A save that would change something if it were taken.
    const post = '<root><AutoCreate>0</AutoCreate>' + [["Domain", "SmtpIPs", "127.0.0.2"], ["Archiving", "DeleteDays", "3"],
        ["SSLTLS", "SendWithSTARTTLS", "NO"], ["Disk", "LowDiskThreshold", "7"], ["RemoteDelivery", "RetryPeriod", "9"],
        ["Directories", "Backup", "/tmp/qm-rights-made"], ["DynamicScreen", "BadRcptThreshold", "4"]]
        .map(([section, name, value]) => `<setting id="0" domainid="0"><Section>${section}</Section><Name>${name}</Name><Value>${value}</Value></setting>`)
        .join("") + "</root>";
    return [
        ...VIEWS.map(([view, marker]) => ({ caller: "global", view, expect: "page", marker, unchanged: true })),
        ...["domainAdmin", "external", "user"].flatMap((caller) => [
            ...VIEWS.map(([view]) => ({ caller, view, expect: "denied", unchanged: true })),
            ...VIEWS.map(([view]) => ({ caller, view, post, expect: "denied", unchanged: true })),
            { caller, view: "dynamic_screening", params: () => "Delete=1&id=1", token: true, expect: "denied", unchanged: true },
            { caller, view: "ssl_config", params: () => "action=SetActive&id=LocalMachine%7CRoot%7C" + "AB".repeat(20), post: "<root/>", expect: "denied", unchanged: true },
        ]),
        ...VIEWS.map(([view]) => ({ caller: "global", view, post, noToken: true, expect: "forbidden", unchanged: true })),
        { caller: "global", view: "dynamic_screening", params: () => "Delete=1&id=1", expect: "forbidden", unchanged: true },
    ];
}

// The configuration overview, the log pages, the backup views and the
// logo editor: view, parameters and a marker of its page. Changes by GET
// (and every post) need the session's token.
function systemPageRows() {
    const query = (extra) => (extra ? () => extra : undefined);
    const GLOBAL_VIEWS = [
        ["config", "", 'id="qm-config-domains"'],
        ["logfile_list", "", 'id="qm-log-list"'],
        ["logfile_view", "File=current_http.log", 'id="qm-log-name"'],
        ["logfile_view", "File=current_pop.log", 'id="qm-log-name"'],
        ["logs_config", "", 'id="qm-logs-form"'],
        ["backup", "", 'id="qm-backup-jobs"'],
        ["burp_post", "statuscheck=1", 'id="qm-backup-status"'],
        ["restore", "", 'id="qm-restore-file"'],
        ["restore_ajax", "", 'id="qm-rows"'],
        ["restore_progress", "", 'id="qm-restore-state"'],
    ];
    return [
        ...GLOBAL_VIEWS.flatMap(([view, extra, marker]) => ["global", "domainAdmin", "external", "user"].map((caller) => (
            { caller, view, params: query(extra), expect: caller === "global" ? "page" : "denied", marker, unchanged: true }))),
        ...["domainAdmin", "external"].flatMap((caller) => [
            { caller, view: "custom_style_editor", expect: "page", marker: 'id="qm-logo-0"', unchanged: true },
            { caller, view: "custom_style_editor", params: (f) => `domain=${f.domains.beta}`, expect: "denied", unchanged: true },
            { caller, view: "custom_style_editor", params: () => "domain=0", expect: "denied", unchanged: true },
            { caller, view: "custom_style_editor", params: (f) => `resetDomainDeviation=${f.domains.beta}`, withToken: true, expect: "denied", unchanged: true },
        ]),
        { caller: "user", view: "custom_style_editor", expect: "denied", unchanged: true },
        { caller: "global", view: "custom_style_editor", expect: "page", marker: 'id="qm-style-deviants"', unchanged: true },
        ...["global", "domainAdmin", "user"].map((caller) => ({ caller, view: "logs_config", post: "<root/>", noToken: true, expect: "forbidden", unchanged: true })),
        ...[["restore", "restore=Backup0"], ["restore_ajax", "delete=1&Selected=Backup0"], ["burp_post", ""], ["burp_post", "export=1"],
            ["logfile_list", "Action=Delete&Selected=Quillmere-System.log"], ["custom_style_editor", "resetDomainDeviation=0"]].map(([view, extra]) => (
            { caller: "global", view, params: query(extra), expect: "forbidden", unchanged: true })),
        // A name that is no log file of the folder: no rights matter, no such file.
        ...["..%5Cx.log", "./a.log", "a.txt"].map((file) => ({ caller: "global", view: "logfile_view", params: () => `File=${file}`, expect: "page", marker: "No such log file.", unchanged: true })),
    ];
}

// The CSV download and import pages: the domains file and the domain import
// are the global administrator's, a users file goes to the domain's
// administrators; the user import shows its form to administrators, the
// list import to everyone (each line takes the rights of what it writes); an
// import post needs the session's token.
function csvPageRows() {
    const form = 'id="qm-csv-form"';
    const users = (f) => `data=users&format=csv&domain=${f.domains.alpha}`;
    return [
        ...["global", "domainAdmin", "user"].flatMap((caller) => [
            { caller, view: "download", params: () => "data=domains&format=csv", expect: caller === "global" ? "page" : "denied", marker: '"Domain", "MaxUsers"', unchanged: true },
            { caller, view: "download", params: users, expect: caller === "user" ? "denied" : "page", marker: '"Email", "MailBox"', unchanged: true },
            { caller, view: "user_import", expect: caller === "user" ? "refused" : "page", marker: form, unchanged: true },
            { caller, view: "list_import", params: (f) => `domain=${f.domains.alpha}&type=IPs`, expect: "page", marker: form, unchanged: true },
            { caller, view: "domain_import", expect: caller === "global" ? "page" : "denied", marker: form, unchanged: true },
        ]),
        { caller: "global", view: "download", params: () => "data=lists&format=csv&type=Hosts", expect: "page", marker: '"Domain", "User", "IP"', unchanged: true },
        ...["user_import", "list_import", "domain_import"].map((view) => ({ caller: "global", view, post: "<root/>", noToken: true, expect: "forbidden", unchanged: true })),
    ];
}

let host;
const callers = {};
// The message pages' mail, stored by the host at its start.
const messageFolder = fs.mkdtempSync(path.join(os.tmpdir(), "qmrights-"));
fs.writeFileSync(path.join(messageFolder, "l-local.eml"), "From: amy@alpha.test\r\nTo: bob@beta.test\r\nSubject: Between users\r\n\r\nlocal\r\n");
const tempFiles = () => (fs.existsSync(path.join(host.root, "Temp")) ? fs.readdirSync(path.join(host.root, "Temp")) : []);

test.before(async () => {
    host = await Host.start({ env: { QM_TEST_MESSAGES: messageFolder } });
    callers.anonymous = { context: await request.newContext(), token: "" };
    for (const role of ["global", "domainAdmin", "user", "external", "amy", "cleo", "gus", "otto"]) {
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
    fs.rmSync(messageFolder, { recursive: true, force: true });
    for (const caller of Object.values(callers)) await caller.context.dispose();
    if (host) {
        const how = await host.stop();
        assert.equal(how.code, 0, "the host did not stop cleanly: " + JSON.stringify(how));
    }
});

// The settings and filters tables in a few numbers, to see that nothing changed.
function settingsFingerprint() {
    return host.query("select (select count(*) from settings) as settings_count, " +
        "(select sum(mod(hash(domainid || '|' || section || '|' || name || '|' || coalesce(val, '')), 1000000007)) from settings) as settings_hash, " +
        "(select count(*) from filters) as filters_count, " +
        "(select sum(mod(hash(ownerid || '|' || editor || '|' || event || '|' || enabled), 1000000007)) from filters) as filters_hash " +
        "from rdb$database");
}

// The user pages' posted forms: each caller without the right gets the
// reason, a post without the token 403, and nothing changes.
test("user pages: posted changes refused where the caller lacks the right", async () => {
    const value = (sql) => (/^\s*N\s+(.*)$/m.exec(host.query(sql)) || [])[1];
    const f = host.fixture;
    const state = () => ["select count(*) as N from users", "select sum(isenabled) as N from users",
        "select count(*) as N from domainadmins", "select count(*) as N from usersettings",
        "select count(*) as N from users where realname = 'changed'",
        `select pwd as N from users where id = ${f.user.id}`, `select pwd as N from users where id = ${f.global.id}`].map(value).join("|");
    const before = state();
    const post = (caller, query, body, token = true) => callers[caller].context.post(host.url(`?${query}&POSTXML=1`), {
        headers: { "Content-Type": "text/xml", ...(token ? { "X-QM-Token": callers[caller].token } : {}) }, data: body,
    });
    const save = (domain, user) => `<root><Domain>${domain}</Domain><Mailbox>${user}</Mailbox><RealName>changed</RealName>` +
        "<Disabled>1</Disabled><IsAdmin>1</IsAdmin><Type>0</Type></root>";
    const password = "<root><setting id=\"0\" domainid=\"0\"><Section>ChangePassword</Section><Name>Password</Name><Value>Taken-1</Value></setting>" +
        "<setting id=\"0\" domainid=\"0\"><Section>ChangePassword</Section><Name>PasswordConfirm</Name><Value>Taken-1</Value></setting></root>";
    const cases = [
        ...["domainAdmin", "external"].flatMap((caller) => [
            [caller, `view=user_edit&Action=Enable&enabled=0&user=${f.user.id}`, "<root/>", OTHER_DOMAIN],
            [caller, `view=user_edit&user=${f.user.id}`, save(f.domains.beta, "bob"), OTHER_DOMAIN],
            [caller, `view=user_settings&user=${f.user.id}`, password, OTHER_DOMAIN],
        ]),
        ["user", `view=user_edit&Action=Enable&enabled=0&user=${f.domainAdmin.id}`, "<root/>", ADMINS_PAGE],
        ["user", `view=user_edit&user=${f.user.id}`, save(f.domains.beta, "bob"), ADMINS_PAGE],
        ["user", "view=user_edit", save(f.domains.beta, "newcomer"), ADMINS_PAGE],
        ["user", `view=user_settings&user=${f.global.id}`, password, OTHER_ACCOUNT],
    ];
    for (const [caller, query, body, reason] of cases) {
        const text = await (await post(caller, query, body)).text();
        assert.ok(text.includes(reason), `${caller} ${query}: ${text.slice(0, 300)}`);
    }
    for (const [caller, query, body] of [["global", `view=user_edit&Action=Enable&enabled=0&user=${f.user.id}`, "<root/>"],
        ["global", `view=user_edit&user=${f.user.id}`, save(f.domains.beta, "bob")]]) {
        assert.equal((await post(caller, query, body, false)).status(), 403, query);
    }
    assert.equal(state(), before);
});

// The administrator pages' changes: a plain user is refused delete, enable
// and save on another account; alpha's administrator is refused on beta's
// user, on a global administrator (1142) and on a new local administrator
// in beta; nothing changes, the old password still logs on.
test("administrator pages: changes refused where the caller lacks the right", async () => {
    const value = (sql) => (/^\s*N\s+(.*)$/m.exec(host.query(sql)) || [])[1];
    const f = host.fixture;
    const state = () => ["select count(*) as N from users", "select sum(isenabled) as N from users",
        "select count(*) as N from domainadmins", "select count(*) as N from externaladmins",
        "select count(*) as N from users where realname = 'changed'",
        ...[f.user.id, f.global.id, f.domainAdmin.id, f.external.id].map((id) => `select pwd as N from users where id = ${id}`)].map(value).join("|");
    const before = state();
    const post = (caller, query, body, token = true) => callers[caller].context.post(host.url(`?${query}&POSTXML=1`), {
        headers: { "Content-Type": "text/xml", ...(token ? { "X-QM-Token": callers[caller].token } : {}) }, data: body,
    });
    const get = (caller, query) => callers[caller].context.get(host.url(`?${query}&QMToken=${callers[caller].token}`));
    const save = (domain, mailbox, type = 1) => `<root><Local>1</Local><Mailbox>${mailbox}</Mailbox><Domain>${domain}</Domain><Email/>` +
        `<Disabled>1</Disabled><RealName>changed</RealName><Password>Taken-1</Password><Type>${type}</Type>` +
        `<list name="SelectedDomains"><item>${domain}</item></list></root>`;
    const cases = [
        ["user", `view=admin_list&List=1&Action=Delete&Selected=${f.domainAdmin.id}`, null, ADMINS_PAGE],
        ["user", `view=admin_edit&Action=Enable&enabled=0&id=${f.domainAdmin.id}`, "<root/>", ADMINS_PAGE],
        ["user", `view=admin_edit&id=${f.domainAdmin.id}`, save(f.domains.alpha, "dom"), ADMINS_PAGE],
        ["domainAdmin", `view=admin_edit&id=${f.user.id}`, save(f.domains.beta, "bob"), OTHER_DOMAIN],
        ["domainAdmin", `view=admin_edit&Action=Enable&enabled=0&id=${f.user.id}`, "<root/>", OTHER_DOMAIN],
        ["domainAdmin", `view=admin_edit&id=${f.global.id}`, save(f.domains.alpha, "root", 0), "A domain administrator may not change a global administrator"],
        ["domainAdmin", `view=admin_edit&Action=Enable&enabled=0&id=${f.global.id}`, "<root/>", "A domain administrator may not change a global administrator"],
        ["domainAdmin", "view=admin_edit", save(f.domains.beta, "newcomer"), OTHER_DOMAIN],
        ["user", `view=domain_edit&id=${f.domains.beta}`, `<root><DomainName>beta.test</DomainName><AuthPwd/><NoUVS>0</NoUVS></root>`, ADMINS_PAGE],
    ];
    for (const [caller, query, body, expected] of cases) {
        const answer = body === null ? await get(caller, query) : await post(caller, query, body);
        const text = await answer.text();
        assert.ok(text.includes(expected), `${caller} ${query}: ${text.slice(0, 300)}`);
    }
    for (const [query, body] of [[`view=admin_edit&Action=Enable&enabled=0&id=${f.user.id}`, "<root/>"],
        [`view=admin_edit&id=${f.user.id}`, save(f.domains.beta, "bob")],
        [`view=domain_edit&id=${f.domains.beta}`, "<root><DomainName>gone.test</DomainName><AuthPwd/><NoUVS>0</NoUVS></root>"]]) {
        assert.equal((await post("global", query, body, false)).status(), 403, query);
    }
    assert.equal(state(), before);
    const check = await request.newContext();
    await check.get(host.url("?view=login"));
    const logged = await check.post(host.url("?view=login"), { form: { username: f.domainAdmin.user, password: f.domainAdmin.password } });
    assert.match(logged.url(), /view=main/);
    await check.dispose();
});

// The content filter pages: refused list, form, save, delete and enable
// requests get their reason and change nothing, on each of the three pages;
// a save without the token and a deleting GET without it get 403.
test("content filter pages: refused where the caller lacks the right", async () => {
    const f = host.fixture;
    const value = (sql) => (/^\s*N\s+(.*)$/m.exec(host.query(sql)) || [])[1];
    const add = (owner, scope, reason, editor, name) => {
        host.query(`execute procedure insert_filter(${owner}, ${scope}, ${editor}, ${reason}, '${name}', 1, 6, 1000, 'discard;')`);
        return value(`select max(id) as N from filters where name = '${name}'`);
    };
    const rules = {
        global: add(0, 1, 38, 0, "cf rights global"),
        alpha: add(f.domains.alpha, 2, 38, 0, "cf rights alpha"),
        beta: add(f.domains.beta, 2, 38, 0, "cf rights beta"),
        sieve: add(f.domains.alpha, 2, 39, 0, "cf rights sieve"),
        system: add(0, 1, 38, 5, "cf rights system"),
    };
    const state = () => value("select count(*) || '|' || sum(mod(hash(id || '|' || ownerid || '|' || scope || '|' || enabled || '|' || " +
        "ordinal || '|' || name), 1000000007)) || '|' || sum(char_length(script)) as N from filters");
    const escape = (text) => text.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;");
    const ruleXml = (domain) => `<rule><domain>${domain}</domain><enabled>1</enabled><logic>0</logic><name>cf rights new</name>` +
        "<condition><item>5</item><comparator>1</comparator><customHeader/><logic>0</logic><testString>x</testString></condition>" +
        "<action><type>2</type><rejectStr/><to/><from/><subject/><body/></action></rule>";
    const posted = (domain) => `<root><RuleXML>${escape(ruleXml(domain))}</RuleXML></root>`;
    const send = (caller, query, body, token = true) => {
        const c = callers[caller];
        if (body === undefined) return c.context.get(host.url(`?${query}${token ? "&QMToken=" + c.token : ""}`));
        return c.context.post(host.url(`?${query}&POSTXML=1`), {
            headers: { "Content-Type": "text/xml", ...(token ? { "X-QM-Token": c.token } : {}) }, data: body,
        });
    };
    const views = ["content_filter_list", "content_filter_list_ajax", "content_filter_rule"];
    const others = ["global", "beta", "sieve", "system"];
    // The reason: a plain user is refused the pages themselves; an
    // administrator the global rules, beta's, and the rows that are no
    // content filters.
    const notOne = "This rule is not a content filter.";
    const reasons = { global: GLOBAL_ONLY, beta: OTHER_DOMAIN, sieve: notOne, system: notOne };
    const reason = (caller, other) => (caller === "user" ? ADMINS_PAGE : reasons[other]);
    const refused = [];
    for (const caller of ["domainAdmin", "external", "user"]) {
        for (const view of views) {
            refused.push([caller, `view=${view}&List=1&domain=${f.domains.beta}`, undefined, reason(caller, "beta")]);
            refused.push([caller, `view=${view}&List=1&domain=0`, undefined, reason(caller, "global")]);
            for (const other of others) {
                const id = rules[other];
                refused.push([caller, `view=${view}&id=${id}`, undefined, reason(caller, other)]);
                refused.push([caller, `view=${view}&List=1&Action=Delete&Selected=${id}`, undefined, reason(caller, other)]);
                refused.push([caller, `view=${view === "content_filter_list" ? "content_filter_rule" : view}&id=${id}`, posted(f.domains.alpha),
                    reason(caller, other)]);
            }
            if (view !== "content_filter_list") {
                refused.push([caller, `view=${view}`, posted(0), reason(caller, "global")]);
                refused.push([caller, `view=${view}`, posted(f.domains.beta), reason(caller, "beta")]);
            }
        }
        for (const other of others) refused.push([caller, `view=content_filter_list&id=${rules[other]}&enabled=0`, "<root/>", reason(caller, other)]);
    }
    for (const view of views) refused.push(["user", `view=${view}&List=1`, undefined, ADMINS_PAGE]);
    refused.push(["user", "view=content_filter_rule", posted(f.domains.alpha), ADMINS_PAGE]);
    for (const id of [rules.sieve, rules.system]) {
        refused.push(["global", `view=content_filter_rule&id=${id}`, undefined, notOne]);
        refused.push(["global", `view=content_filter_rule&id=${id}`, posted(0), notOne]);
        refused.push(["global", `view=content_filter_list&List=1&Action=Delete&Selected=${id}`, undefined, notOne]);
        refused.push(["global", `view=content_filter_list&id=${id}&enabled=0`, "<root/>", notOne]);
    }
    const before = state();
    for (const [caller, query, body, why] of refused) {
        const text = await (await send(caller, query, body)).text();
        assert.ok(text.includes(why), `${caller} ${query}: ${text.slice(0, 300)}`);
    }
    assert.equal((await send("global", "view=content_filter_rule", posted(0), false)).status(), 403);
    assert.equal((await send("global", `view=content_filter_list&id=${rules.global}&enabled=0`, "<root/>", false)).status(), 403);
    assert.equal((await send("global", `view=content_filter_list&List=1&Action=Delete&Selected=${rules.global}`, undefined, false)).status(), 403);
    assert.equal(state(), before);
    // What they may see: each his own list.
    const list = async (caller, query) => (await send(caller, query)).text();
    for (const caller of ["domainAdmin", "external"]) {
        const own = await list(caller, "view=content_filter_list&List=1");
        assert.ok(own.includes("cf rights alpha") && !own.includes("cf rights global") && !own.includes("cf rights beta"), caller);
        assert.ok((await list(caller, `view=content_filter_rule&id=${rules.alpha}`)).includes('id="qm-cf-form"'), caller);
    }
    const globalList = await list("global", "view=content_filter_list_ajax&List=1");
    assert.ok(globalList.includes("cf rights global") && !globalList.includes("cf rights alpha"));
    assert.ok((await list("global", `view=content_filter_rule&id=${rules.beta}`)).includes('id="qm-cf-form"'));
});

// The block and white list, IP shield, Sieve editor, rules list and
// disclaimer pages: nine pages x three roles; refused lists, forms, saves
// and actions are refused and change nothing; a post without the token
// and an acting GET without it get 403.
test("rule pages: refused where the caller lacks the right", async () => {
    const f = host.fixture;
    const value = (sql) => (/^\s*N\s+(.*)$/m.exec(host.query(sql)) || [])[1];
    host.query("execute procedure insert_list(0, 1, 'rights-global@x.test', '', 'g')");
    host.query(`execute procedure insert_list(${f.domains.beta}, 11, 'rights-beta@x.test', '', 'b')`);
    host.query(`execute procedure insert_list(${f.global.id}, 21, 'rights-root@x.test', '', 'r')`);
    host.query(`execute procedure insert_list(${f.user.id}, 21, 'rights-bob@x.test', '', 'u')`);
    host.query("execute procedure insert_list(0, 7, 'rights.test', '127.0.0.5', 's')");
    host.query("insert into disclaimers (id, enabled, type, escapehtml, domainid, name, template) values (gen_id(gen_disclaimers, 1), 1, 0, 1, 0, 'rights global', 'x')");
    host.query(`insert into disclaimers (id, enabled, type, escapehtml, domainid, name, template) values (gen_id(gen_disclaimers, 1), 1, 0, 1, ${f.domains.beta}, 'rights beta', 'x')`);
    host.query("execute procedure insert_filter(0, 1, 0, 39, 'rights sieve', 1, 5, 1000, 'keep;')");
    const id = (sql) => value(sql);
    const ids = {
        globalEntry: id("select max(id) as N from lists where val = 'rights-global@x.test'"),
        betaEntry: id("select max(id) as N from lists where val = 'rights-beta@x.test'"),
        rootEntry: id("select max(id) as N from lists where val = 'rights-root@x.test'"),
        bobEntry: id("select max(id) as N from lists where val = 'rights-bob@x.test'"),
        shield: id("select max(id) as N from lists where listtype = 7 and val = 'rights.test'"),
        globalDisclaimer: id("select max(id) as N from disclaimers where name = 'rights global'"),
        betaDisclaimer: id("select max(id) as N from disclaimers where name = 'rights beta'"),
        sieve: id("select max(id) as N from filters where name = 'rights sieve'"),
    };
    const hash = (table, columns) => `(select count(*) || ':' || coalesce(sum(mod(hash(${columns}), 1000000007)), 0) from ${table})`;
    const state = () => value(`select ${hash("lists", "id || '|' || ownerid || '|' || listtype || '|' || coalesce(val, '') || '|' || coalesce(ip, '') || '|' || coalesce(comment, '')")} || '/' || ` +
        `${hash("filters", "id || '|' || enabled || '|' || ordinal || '|' || name")} || '/' || ` +
        `${hash("disclaimers", "id || '|' || enabled || '|' || domainid || '|' || name")} || '/' || ` +
        `${hash("settings", "domainid || '|' || section || '|' || name || '|' || coalesce(val, '')")} as N from rdb$database`);
    const send = (caller, query, body, token = true) => {
        const c = callers[caller];
        if (body === undefined) return c.context.get(host.url(`?${query}${token ? "&QMToken=" + c.token : ""}`));
        return c.context.post(host.url(`?${query}&POSTXML=1`), {
            headers: { "Content-Type": "text/xml", ...(token ? { "X-QM-Token": c.token } : {}) }, data: body,
        });
    };
    const entry = "<root><Val>made@rights.test</Val><Comments>made</Comments></root>";
    const pair = "<root><domainname>made.test</domainname><ip>127.0.0.6</ip><comments>made</comments></root>";
    const setting = "<root><setting id=\"0\" domainid=\"0\"><Section>IpShield</Section><Name>ExcludeLocal</Name><Value>YES</Value></setting></root>";
    const script = "<root><script_id>0</script_id><scope>1</scope><domain_id>0</domain_id><event>5</event><ordinal>0</ordinal><enabled>1</enabled><name>made</name><script>keep;</script></root>";
    const disclaimer = (domain) => `<root><Domain>${domain}</Domain><Name>made</Name><Disabled>0</Disabled><Type>0</Type><EscapeHtml>1</EscapeHtml>` +
        "<Template>made</Template><EnableIncoming>1</EnableIncoming><EnableExternal>0</EnableExternal><EnableInternal>0</EnableInternal></root>";
    // view (with its query), marker of its page, and who may see it without parameters.
    const pages = [
        ["block_and_white_lists&List=1", 'id="qm-bw-list"', ["global", "domainAdmin"]],
        ["block_and_white_list_editor", 'id="qm-bw-form"', ["global", "domainAdmin"]],
        ["ip_shielding", 'id="qm-ipshield"', ["global"]],
        ["ip_shielding_ajax", 'id="qm-rows"', ["global"]],
        ["sieve_editor&script_id=0", 'id="qm-sieve-form"', ["global"]],
        ["rules_list", 'id="qm-rules"', ["global"]],
        ["rules_list_ajax", 'id="qm-rows"', ["global"]],
        ["disclaimer_list&List=1", 'id="qm-ds-list"', ["global", "domainAdmin"]],
        ["disclaimer_edit", 'id="qm-ds-form"', ["global", "domainAdmin"]],
    ];
    const before = state();
    for (const [view, marker, allowed] of pages) {
        for (const caller of ["global", "domainAdmin", "user"]) {
            const text = await (await send(caller, `view=${view}`)).text();
            if (allowed.includes(caller)) assert.ok(text.includes(marker), `${caller} ${view}: ${text.slice(0, 300)}`);
            else assert.match(text, REFUSAL, `${caller} ${view}: ${text.slice(0, 300)}`);
        }
    }
    const refused = [
        // Lists of others: shown, opened, saved, deleted.
        ...["domainAdmin", "user"].flatMap((caller) => [
            [caller, "view=block_and_white_lists&List=1&domain=0"],
            [caller, `view=block_and_white_lists&List=1&domain=${f.domains.beta}`],
            [caller, `view=block_and_white_lists&List=1&Action=Delete&Selected=${ids.globalEntry}&domain=0`],
            [caller, `view=block_and_white_lists&List=1&Action=Delete&Selected=${ids.betaEntry}&domain=${f.domains.beta}`],

            [caller, `view=block_and_white_list_editor&id=${ids.betaEntry}&domain=${f.domains.beta}`],
            [caller, `view=block_and_white_list_editor&domain=${f.domains.beta}`, entry],

            [caller, "view=block_and_white_list_editor&domain=0&override=1", entry],
            [caller, `view=ip_shielding&Delete=1&ip_id=${ids.shield}`],
            [caller, "view=ip_shielding&Save=1", pair],
            [caller, "view=ip_shielding", setting],
            [caller, "view=sieve_editor", script],
            [caller, `view=sieve_editor&script_xml=${ids.sieve}`],
            [caller, `view=rules_list&Enable=0&Script=${ids.sieve}`],
            [caller, `view=rules_list&Delete=${ids.sieve}`],
            [caller, `view=rules_list_ajax&RuleOrder=${ids.sieve}`],
            [caller, `view=disclaimer_list&List=1&Action=Delete&Selected=${ids.globalDisclaimer},${ids.betaDisclaimer}`],
            [caller, `view=disclaimer_list&Action=Enable&enabled=0&id=${ids.globalDisclaimer}`, "<root/>"],
            [caller, `view=disclaimer_list&Action=Enable&enabled=0&id=${ids.betaDisclaimer}`, "<root/>"],
            [caller, `view=disclaimer_edit&id=${ids.globalDisclaimer}`],
            [caller, `view=disclaimer_edit&id=${ids.betaDisclaimer}`, disclaimer(f.domains.alpha)],
            [caller, "view=disclaimer_edit", disclaimer(0)],
            [caller, "view=disclaimer_edit", disclaimer(f.domains.beta)],
        ]),
        // Another user's own lists: alpha's administrator reaches no user of
        // beta; a user no other user.
        ["domainAdmin", `view=block_and_white_lists&List=1&Action=Delete&Selected=${ids.bobEntry}&user=${f.user.id}`],
        ["domainAdmin", `view=block_and_white_list_editor&user=${f.user.id}`, entry],
        ["user", `view=block_and_white_lists&List=1&Action=Delete&Selected=${ids.rootEntry}&user=${f.global.id}`],
        ["user", `view=block_and_white_list_editor&user=${f.global.id}`, entry],
        ["user", `view=block_and_white_list_editor&user=${f.domainAdmin.id}&whitelist=1`, entry],
        ["user", `view=disclaimer_list&List=1&domain=${f.domains.alpha}`],
    ];
    for (const [caller, query, body] of refused) {
        const text = await (await send(caller, query, body)).text();
        assert.match(text, REFUSAL, `${caller} ${query}: ${text.slice(0, 300)}`);
    }
    const forbidden = [
        ["view=block_and_white_list_editor", entry],
        ["view=ip_shielding&Save=1", pair],
        ["view=ip_shielding", setting],
        ["view=sieve_editor", script],
        ["view=disclaimer_edit", disclaimer(0)],
        [`view=disclaimer_list&Action=Enable&enabled=0&id=${ids.globalDisclaimer}`, "<root/>"],
        [`view=block_and_white_lists&List=1&Action=Delete&Selected=${ids.globalEntry}`],
        [`view=ip_shielding&Delete=1&ip_id=${ids.shield}`],
        [`view=rules_list&Enable=0&Script=${ids.sieve}`],
        [`view=rules_list&Delete=${ids.sieve}`],
        [`view=rules_list_ajax&RuleOrder=${ids.sieve}`],
        [`view=disclaimer_list&List=1&Action=Delete&Selected=${ids.globalDisclaimer}`],
    ];
    for (const [query, body] of forbidden) assert.equal((await send("global", query, body, false)).status(), 403, query);
    assert.equal(state(), before);
});

// One row of the matrix: its request, and its answer checked.
async function checkRow(row) {
    const caller = callers[row.caller];
    const params = rowParams(row);
    const what = `${row.caller} ${row.view}${params}`;
    if (row.post !== undefined) {
        const headers = { "Content-Type": "text/xml" };
        if (!row.noToken) headers["X-QM-Token"] = caller.token;
        const answer = await caller.context.post(host.url(`?view=${row.view}${params}&POSTXML=1`), { headers, data: row.post });
        const text = await answer.text();
        if (row.expect === "saved") {
            assert.equal(answer.status(), 200, what);
            assert.ok(!text.includes("Error="), what + ": " + text.slice(0, 300));
            return;
        }
        if (row.expect === "forbidden") assert.equal(answer.status(), 403, what);
        else assert.match(text, REFUSAL, what + ": " + text.slice(0, 300));
        return;
    }
    const token = row.withToken ? `&QMToken=${caller.token}` : "";
    if (row.xml) {
        const answer = await caller.context.post(host.url(`?view=${row.view}${params}&POSTXML=1`), {
            headers: { "Content-Type": "text/xml", "X-QM-Token": caller.token }, data: "<root/>",
        });
        const text = await answer.text();
        const document = /<Document>[\s\S]*<\/Document>/.exec(text);
        assert.ok(document, what + ": " + text.slice(0, 300));
        if (row.xml.has) assert.ok(document[0].includes(row.xml.has), what);
        if (row.xml.lacks) assert.ok(!document[0].includes(row.xml.lacks), what);
        return;
    }
    const answer = await caller.context.get(host.url(`?view=${row.view}${params}${token}`));
    const body = await answer.text();
    switch (row.expect) {
    case "login":
        assert.ok(body.includes('id="qm-login"'), what);
        break;
    case "page":
        assert.equal(answer.status(), row.status || 200, what);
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
        assert.match(body, REFUSAL, what);
        break;
    case "refused":
        assert.equal(answer.status(), 403, what);
        assert.match(body, REFUSAL, what);
        break;
    default:
        assert.fail("unknown expectation " + row.expect);
    }
    if (row.tempEmpty) assert.deepEqual(tempFiles(), [], what);
}

// The row's query after its view: its parameters, and its caller's token where it takes one.
function rowParams(row) {
    return (row.params ? "&" + row.params(host.fixture) : "") + (row.token ? "&QMToken=" + callers[row.caller].token : "");
}

// A run of rows that change nothing, side by side: one lane per caller,
// each asking in the rows' order as one session would, the lanes at once.
// The tables before the run and after it show that nothing changed.
async function checkUnchangedRun(rows) {
    const print = settingsFingerprint();
    const lanes = new Map();
    for (const row of rows) lanes.set(row.caller, [...(lanes.get(row.caller) || []), row]);
    const results = await Promise.allSettled([...lanes.values()].map(async (lane) => {
        for (const row of lane) await checkRow(row);
    }));
    const failed = results.find((result) => result.status === "rejected");
    if (failed) throw failed.reason;
    assert.equal(settingsFingerprint(), print, "one of these changed the settings: " + rows.map((row) => `${row.caller} ${row.view}${rowParams(row)}`).join("; "));
}

test("rights matrix", async () => {
    for (let first = 0; first < ROWS.length;) {
        if (!ROWS[first].unchanged) {
            await checkRow(ROWS[first++]);
            continue;
        }
        let end = first;
        while (end < ROWS.length && ROWS[end].unchanged) end++;
        await checkUnchangedRun(ROWS.slice(first, end));
        first = end;
    }
});
