/*
 * Serves the message log, the quarantines and the mail queues. Views of a single message branch
 * off first; other views get either a frame with states, reasons and settings, or the rows. A row
 * request passes the rights check, may run one action, and is then listed: BuildFilter composes a
 * WHERE clause with "?" marks and collects the values in m_filterValues, and ListMessages counts,
 * fetches one page and writes it as XML. The scope in m_userId and m_domainId is shared by the
 * checks, the filter and the rows' inbound flag, so CheckLogRight must run before a filter is
 * built.
 */
#include "webpages/MessageLog.h"

#include "database/connection/GlobalSettings.h"
#include "database/connection/Records.h"
#include "database/connection/RecordsDb.h"
#include "database/connection/SettingsMap.h"
#include "database/directory/Administrators.h"
#include "database/directory/Domains.h"
#include "database/directory/Users.h"
#include "database/fb/FbException.h"
#include "database/messages/Messages.h"
#include "foundation/files/DateTime.h"
#include "foundation/text/ExceptObj.h"
#include "services/MaintenanceClock.h"
#include "services/PageRegistry.h"
#include "services/Services.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <new>

namespace {

constexpr const char* kMessageLogSource = "MessageLog.cpp";
// Stands for "no reason asked for" in AddReason, so that 0 remains a reason one can filter by.
constexpr int kNoReason = 99999;
// Text comparisons take the pattern as a long text: a pattern longer than
// the column then simply matches nothing, instead of being cut to fit.
constexpr const char* kText = "CAST(? AS VARCHAR(1024))";

// The views answered with rows. A view missing here is treated as a single-message view or a
// frame, so a new list page has to be added.
const char* const kRowPages[] = {"message_log_ajax",       "quarantine_ajax",    "admin_quarantine_ajax",
                                 "bad_message_queue_ajax", "holding_queue_ajax", "remote_message_queue_ajax"};

fb::Timestamp ToDbTimestamp(const qm::DbTimestamp& ts) { return fb::Timestamp::FromStored(ts.date, ts.time); }

// The limits of a date range are worked out in local time and go through here before they are
// compared with the DATETIME column.
fb::Timestamp LocalToDb(const qm::SystemTime& local) {
    qm::DbTimestamp ts;
    qm::LocalTimeToTimestamp(ts, local);
    return ToDbTimestamp(ts);
}

// A count of 3 gives "?,?,?". Zero gives an empty text, which callers must not put inside IN ().
std::string Placeholders(size_t count) {
    std::string text;
    for (size_t i = 0; i < count; ++i) text += i ? ",?" : "?";
    return text;
}

// The quarantine holds the message: its state says so, whatever its
// quarantine mark was left saying when it went out.
bool IsHeld(const MessageRecord& m) {
    return m.state == kMsgQuarantined && (m.quarant == MessageQuarant::User || m.quarant == MessageQuarant::Admin);
}

std::string LowerInMessageLog(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

} // namespace

// Makes the wildcards of LIKE literal: "50%_a" becomes "50\%\_a". The backslash is escaped as well
// because the clause in AddSearch names it as the ESCAPE character.
std::string EscapeLikePattern(const std::string& pattern) {
    std::string out;
    for (char c : pattern) {
        if (c == '%' || c == '_' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

// Accepts an optional sign, digits and at most one point, with at least one digit: "-1.5", ".5"
// and "5." pass, while an empty text, "+", ".", "1.2.3", "1e3" and "5 " do not.
bool IsDecimalNumber(const std::string& text) {
    size_t i = 0;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
    bool digits = false, point = false;
    for (; i < text.size(); ++i) {
        if (std::isdigit(static_cast<unsigned char>(text[i]))) {
            digits = true;
        } else if (text[i] == '.' && !point) {
            point = true;
        } else {
            return false;
        }
    }
    return digits;
}

CMessageLog::CMessageLog(CISAPIData& request) : CPagedList(request, kSortDate, false) {
    // The scope of the view.
    request.GetInt64("user", m_userId, true);
    request.GetInt64("domain", m_domainId, true);
    request.GetInt("interval_start", m_intervalStart, true);
    request.GetInt("summary", m_summary, true);
    request.GetInt("date_range", m_dateRange, true);
    // A flag: its presence counts.
    bool flag = false;
    m_customDate = request.GetBool("custom_date", flag, true);
}

CXMLDataClass* CMessageLog::CreateInstance(CISAPIData& request) { return new (std::nothrow) CMessageLog(request); }

bool CMessageLog::IsRowPage() const {
    const std::string& view = m_request.View();
    return std::any_of(std::begin(kRowPages), std::end(kRowPages), [&](const char* name) { return view == name; });
}

bool CMessageLog::IsAdminQuarantinePage() const {
    // The administrative page is told apart by its first five characters.
    return m_request.View().compare(0, 5, "admin") == 0;
}

int CMessageLog::HandleRequest(PageDescriptor& page) {
    const std::string& view = m_request.View();
    if (!IsRowPage()) {
        if (view == "view_message") {
            ViewMessage();
            return 0;
        }
        if (view == "message_source") {
            bool transcript = false;
            // The parameter's presence alone picks the transcript; its value is not looked at.
            if (m_request.GetBool("transcript", transcript, true))
                ViewTranscript();
            else
                ViewSource();
            return 0;
        }
        if (view == "message_download") {
            DownloadMessage(page);
            return 0;
        }
        WriteFrame();
        if (view == "quarantine_rss") {
            // A feed reader runs no script: the feed carries the newest rows
            // of the user quarantine itself.
            page.contentType = "application/rss+xml";
            // The feed overrides the sort order and page the request may have asked for, so that
            // the newest messages come first.
            m_sortColumn = kSortDate;
            m_sortAscending = false;
            m_sortGiven = true;
            m_itemsPerPage = 50;
            m_currentPage = 1;
            // Makes AddState filter as for the user quarantine's rows and WriteMessageRows add a
            // publication date; it must be set before ListMessages.
            m_rssFeed = true;
            WriteFeedLink();
            // WriteFrame has already taken this request through CheckLogRight and, for a user who
            // named no scope, set m_userId to his own account, which the filter now relies on.
            ListMessages();
        }
        return 0;
    }
    // Comes before the action as well as the listing, so that a scope out of reach is refused
    // before anything is changed.
    CheckLogRight();
    std::string action;
    if (m_request.GetString("Action", action, true) && !action.empty()) {
        // Only a request that carries an action needs the token; a plain listing changes nothing
        // and goes without it.
        RequireToken();
        // The result tells whether the rows are to follow. What could not be done is written in
        // either case.
        const bool listed = RunAction(action);
        WriteNotDone();
        if (!listed) return 0;
    }
    ListMessages();
    return 0;
}

void CMessageLog::WriteFeedLink() {
    // Feed readers need whole addresses: this server as the browser named it.
    const HttpRequest* http = m_request.Request();
    std::string host = http ? http->host : "";
    // The host comes from the request and ends up in an address, so only characters of names, IPv4
    // and bracketed IPv6 addresses and ports are let through: "[::1]:8080" passes, "a/b" does not.
    // An empty or refused host is replaced by the loopback address.
    const bool plain = !host.empty() && std::all_of(host.begin(), host.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '.' || c == '-' || c == ':' || c == '[' || c == ']';
    });
    if (!plain) host = "127.0.0.1";
    const bool tls = http && (http->flags & HttpRequest::kTlsEstablished);
    m_request.Document().AddElement("FeedLink", std::string(tls ? "https://" : "http://") + host + "/");
}

namespace {
// The refusal of a missing right names the right.
int MissingRightText(UserRight right) {
    switch (right) {
        case UserRight::ViewMessageLog:
            return 7700;
        case UserRight::ManageQuarantine:
            return 2539;
        default:
            return CXMLDataClass::kTextNeedsAdmin;
    }
}
} // namespace

// Settles whose right is asked about, then checks reach before right. With user=7 in the request
// the account is 7; without it, a plain user's account is his own, and an administrator's is 0,
// which needs administrator rights instead of an account's right.
void CMessageLog::RequireUserRight(UserRight right) {
    const UserSession& caller = m_request.User();
    const int64_t account = m_userId != 0 ? m_userId : caller.isAdmin ? 0 : caller.userId;
    // Without an account the view is an administrator's.
    if (account == 0) {
        RequireAdmin();
        return;
    }
    // Another's account is refused as out of reach before his right counts:
    // the right is the account's, the reach the caller's.
    if (account != caller.userId) RequireAccessToUser(account);
    if (!HoldsUserRight(right, account)) ThrowText(MissingRightText(right), __LINE__);
}

// Both the frames and the rows pass through here, so a frame is refused under the same conditions
// as its list. The user quarantine asks for no log right and rests on the scope check alone; the
// administrative one needs an administrator; the log and the queues need the right to view the
// message log. The scope check at the end applies to every view.
void CMessageLog::CheckLogRight() {
    const std::string& view = m_request.View();
    // The quarantines list what is held; every other list is the log.
    const bool quarantine = view == "quarantine" || view == "quarantine_ajax" || view == "quarantine_rss" ||
                            view == "admin_quarantine" || view == "admin_quarantine_ajax";
    if (quarantine) {
        if (IsAdminQuarantinePage()) RequireAdmin();
    } else {
        RequireUserRight(UserRight::ViewMessageLog);
    }
    RequireScopeAccess(m_userId, m_domainId);
}

void CMessageLog::WriteFrame() {
    const std::string& view = m_request.View();
    // The queues and the administrative quarantine are administrators' pages.
    if (view == "admin_quarantine" || view == "bad_message_queue" || view == "holding_queue" ||
        view == "remote_message_queue")
        RequireAdmin();
    // A user's frame that names no scope is his own account's: its script
    // names him to the rows, and his feed reader names nobody.
    const UserSession& caller = m_request.User();
    // Has to precede CheckLogRight, which checks the scope, and changes the member itself, so that
    // whatever runs later in the request sees the user's own account.
    if (!caller.isAdmin && m_userId == 0 && m_domainId == 0) m_userId = caller.userId;
    // The frame is refused as its rows are, before anything is written.
    CheckLogRight();
    WriteMsgStates();
    WriteMsgReasons();
    GlobalSettings("SpamDConfig").WriteXml(m_request.Document(), "Settings", 0);
    // Whether the frame offers the quarantine's actions: the right over the
    // account shown, which CheckLogRight found in reach (a user's frame
    // always shows his own), else the administrator's view of all he sees.
    const bool manages = m_userId == 0 || HoldsUserRight(UserRight::ManageQuarantine, m_userId);
    m_request.Document().AddElement("ManageQuarantine", manages ? "1" : "0");
}

// Builds the whole WHERE clause. The "?" marks are positional, so each helper must append its text
// and its values in the same order, one value for each mark; otherwise every later condition is
// bound to the wrong value. An empty clause on return means that nothing restricts the list.
void CMessageLog::BuildFilter(std::string& clause) {
    clause.clear();
    m_filterValues.clear();
    m_stateCondition = false;
    CXmlDocument& doc = m_request.Document();
    int32_t msgType = 0;
    m_request.GetInt("msgtype", msgType, true);

    // Scope: a user, a domain, or everything the administrator may see.
    // CheckLogRight has refused a scope out of the caller's reach. An
    // action's filter and the listing after it write the scope once.
    const bool writeScope = !m_scopeWritten;
    m_scopeWritten = true;
    // A user takes precedence over a domain when both are given, as in AddDirection.
    if (m_userId != 0) {
        UserRecord user;
        if (CSmtpDB* db = m_request.Database(); writeScope && db && ReadUser(*db, user, m_userId))
            WriteUserXml(doc, user);
    } else if (m_domainId != 0) {
        DomainRecord domain;
        if (CSmtpDB* db = m_request.Database(); writeScope && db && ReadDomain(*db, domain, m_domainId))
            WriteDomainXml(doc, domain);
    }

    fb::Timestamp start, end;
    if (BindDateRange(start, end)) {
        // The start is included and the end is not, so a message at exactly 15:00 belongs to the
        // hour from 15:00 and not also to the one before.
        clause += "AND DATETIME >= ? AND DATETIME < ? ";
        m_filterValues.emplace_back(start);
        m_filterValues.emplace_back(end);
    }
    AddDirection(clause, msgType);
    AddSearch(clause);
    m_stateCondition = AddState(clause);
    AddReason(clause);
    AddScore(clause);
    std::string virus;
    if (m_request.GetString("virus_name", virus, true) && !virus.empty()) {
        // A virus name is compared only among messages whose reason is a virus, whatever reason
        // the query asks for besides.
        clause += "AND REASON=? AND VIRUSNAME=";
        clause += kText;
        clause += " ";
        m_filterValues.emplace_back(int64_t(StoredNumber(MessageReason::Virus)));
        m_filterValues.emplace_back(virus);
    }
    // Each condition begins with "AND", so a first one is needed for them to follow: "AND STATE=?
    // " becomes "WHERE ID <> 0 AND STATE=? ". An empty clause is left empty, because ListMessages
    // takes that as the sign to skip counting.
    if (!clause.empty()) clause = "WHERE ID <> 0 " + clause;
}

// Limits the rows to the scope and, with msgType 1 or 2, to mail coming in or going out; other
// values take both. For user 7, type 1 asks for TOUSERID 7 and FROMUSERID other than 7, so a
// message he sent to himself is not incoming. The scopes are tried from the narrowest: user,
// domain, everything for a global administrator, and at last the domains of an ordinary
// administrator.
void CMessageLog::AddDirection(std::string& clause, int msgType) {
    auto two = [&](const char* text, int64_t first, int64_t second) {
        clause += text;
        clause += " ";
        m_filterValues.emplace_back(first);
        m_filterValues.emplace_back(second);
    };
    auto one = [&](const char* text, int64_t value) {
        clause += text;
        clause += " ";
        m_filterValues.emplace_back(value);
    };
    if (m_userId > 0) {
        if (msgType == 1)
            two("AND (TOUSERID=? AND FROMUSERID<>?)", m_userId, m_userId);
        else if (msgType == 2)
            one("AND FROMUSERID=?", m_userId);
        else
            two("AND (TOUSERID=? OR FROMUSERID=?)", m_userId, m_userId);
        return;
    }
    if (m_domainId > 0) {
        if (msgType == 1)
            two("AND (TODOMAINID=? AND FROMDOMAINID<>?)", m_domainId, m_domainId);
        else if (msgType == 2)
            one("AND FROMDOMAINID=?", m_domainId);
        else
            two("AND (TODOMAINID=? OR FROMDOMAINID=?)", m_domainId, m_domainId);
        return;
    }
    // For a global administrator a FROMDOMAINID of 0 marks mail that came from none of the
    // domains. With no direction asked for, no condition is added and the clause may stay empty.
    if (m_request.User().isGlobalAdmin) {
        if (msgType == 1) clause += "AND FROMDOMAINID=0 ";
        if (msgType == 2) clause += "AND FROMDOMAINID<>0 ";
        return;
    }
    std::vector<int64_t> ids;
    if (CSmtpDB* db = m_request.Database()) {
        try {
            GetAdminDomainIds(*db, m_request.User().userId, ids);
        } catch (const fb::Exception&) {
            // Ids read before the failure are dropped too, so the list comes out empty and not cut
            // down to some of the domains.
            ids.clear();
        }
    }
    // An administrator of no domain sees nothing (and "IN ()" is no SQL).
    if (ids.empty()) {
        clause += "AND 1=0 ";
        return;
    }
    const std::string list = Placeholders(ids.size());
    // Appends the ids once for every list in the clause. With domains 3 and 9 and type 1 the
    // clause has two lists of two marks, so the values must be 3, 9, 3, 9.
    auto add = [&](int times) {
        for (int i = 0; i < times; ++i)
            for (int64_t id : ids) m_filterValues.emplace_back(id);
    };
    if (msgType == 1) {
        clause += "AND (FROMDOMAINID NOT IN (" + list + ") AND TODOMAINID IN (" + list + ")) ";
        add(2);
    } else if (msgType == 2) {
        clause += "AND FROMDOMAINID IN (" + list + ") ";
        add(1);
    } else {
        clause += "AND (TODOMAINID IN (" + list + ") OR FROMDOMAINID IN (" + list + ")) ";
        add(2);
    }
}

void CMessageLog::AddSearch(std::string& clause) {
    std::string pattern, header;
    m_request.GetString("pattern", pattern, true);
    if (pattern.empty()) return;
    // The subject is compared through LOWER in the STARTING and LIKE kinds, which can match only a
    // pattern in lower case.
    pattern = LowerInMessageLog(pattern);
    m_request.GetString("header", header, true);
    // Flags act on their presence.
    bool flag = false;
    const bool negate = m_request.GetBool("not_header", flag, true);
    struct Kind {
        const char* name;
        const char* column;
        const char* test;    // the comparison, negated form: "NOT " in front
        const char* negTest; // the comparison when negated
        const char* prefix;  // bound in front of the pattern
        const char* suffix;  // bound after it
        bool like;
    };
    // Columns and operators come from this table and the request only picks a row by name, so no
    // text of the request enters the SQL; the pattern itself is bound as a value. A header name
    // not listed here adds no condition.
    static const Kind kKinds[] = {
        {"search_to", "RCPTTO", "=", "<>", "", "", false},
        {"search_to1", "RCPTTO", "CONTAINING", "NOT CONTAINING", "", "", false},
        {"search_to2", "RCPTTO", "STARTING", "NOT STARTING", "", "@", false},
        {"search_to3", "RCPTTO", "LIKE", "NOT LIKE", "%@", "", true},
        {"search_from", "(fromuser||'@'||fromdomain)", "=", "<>", "", "", false},
        {"search_from1", "(fromuser||'@'||fromdomain)", "CONTAINING", "NOT CONTAINING", "", "", false},
        {"search_from2", "FROMUSER", "=", "<>", "", "", false},
        {"search_from3", "FROMDOMAIN", "=", "<>", "", "", false},
        {"search_from4", "IP", "=", "<>", "", "", false},
        {"search_subject1", "SUBJECT", "CONTAINING", "NOT CONTAINING", "", "", false},
        {"search_subject2", "LOWER(SUBJECT)", "STARTING", "NOT STARTING", "", "", false},
        {"search_subject3", "LOWER(SUBJECT)", "LIKE", "NOT LIKE", "%", "", true},
    };
    for (const Kind& kind : kKinds) {
        if (header != kind.name) continue;
        clause += "AND ";
        clause += kind.column;
        clause += " ";
        clause += negate ? kind.negTest : kind.test;
        clause += " ";
        clause += kText;
        if (kind.like) clause += " ESCAPE '\\'";
        clause += " ";
        // Only the pattern is escaped, so the prefix's "%" stays a wildcard: search_to3 with
        // "a_b.org" binds "%@a\_b.org" and finds recipients at that domain. search_to2 with "joe"
        // binds "joe@", which keeps out "joel@".
        m_filterValues.emplace_back(std::string(kind.prefix) + (kind.like ? EscapeLikePattern(pattern) : pattern) +
                                    kind.suffix);
        return;
    }
}

// Adds at most one condition on the state; the order of the branches is their precedence. The
// quarantines and the remote queue come first, so the query's flags cannot widen them, then junk,
// good, the other two queues and at last the result asked for. Returns false only when no
// condition was added.
bool CMessageLog::AddState(std::string& clause) {
    // The feed's own view name has no branch below, so it borrows that of the user quarantine's
    // rows.
    const std::string& view = m_rssFeed ? std::string("quarantine_ajax") : m_request.View();
    bool flag = false;
    const bool junk = m_request.GetBool("junk", flag, true);
    const bool good = m_request.GetBool("good", flag, true);
    const bool notResult = m_request.GetBool("not_result", flag, true);
    auto states = [&](const char* text, std::initializer_list<int64_t> values) {
        clause += text;
        for (int64_t v : values) m_filterValues.emplace_back(v);
    };
    if (view == "remote_message_queue_ajax") {
        states("AND (STATE=? OR STATE=?) ", {kMsgQueued, kMsgDeferred});
    } else if (view == "admin_quarantine_ajax") {
        states("AND STATE=? AND QUARANT=? ", {kMsgQuarantined, 2});
    } else if (view == "quarantine_ajax") {
        // A quarantine lists what it holds, whatever else the query asks.
        states("AND STATE=? AND QUARANT=? ", {kMsgQuarantined, 1});
    } else if (junk) {
        states("AND STATE IN (?,?,?,?) ", {kMsgQuarantined, kMsgRefused, kMsgDeleted, kMsgIncomplete});
    } else if (good) {
        states("AND STATE IN (?,?,?,?) ", {kMsgQueued, kMsgDelivered, kMsgDeferred, kMsgHeld});
    } else if (view == "bad_message_queue_ajax") {
        states(notResult ? "AND STATE<>? " : "AND STATE=? ", {kMsgBad});
    } else if (view == "holding_queue_ajax") {
        states(notResult ? "AND STATE<>? " : "AND STATE=? ", {kMsgHeld});
    } else {
        int32_t result = 0;
        m_request.GetInt("result", result, true);
        // An absent result and a result of 0 both mean any state.
        if (result == 0) return false;
        // Quarantined as a result means the user quarantine alone, mark 1; messages with mark 2
        // are listed by the administrative page.
        if (result == kMsgQuarantined)
            states("AND STATE=? AND QUARANT=? ", {kMsgQuarantined, 1});
        else
            states(notResult ? "AND STATE<>? " : "AND STATE=? ", {result});
    }
    return true;
}

// Adds up to two conditions that apply together: a group of reasons named by junktype, and one
// single reason. The presence of "spam" picks the spam group whatever its value and whatever
// junktype says; an unknown junktype adds nothing. When a group changes, its marks and its numbers
// must change together, as with the seven of each for spam.
void CMessageLog::AddReason(std::string& clause) {
    bool spam = false;
    const bool spamGiven = m_request.GetBool("spam", spam, true);
    std::string junkType;
    m_request.GetString("junktype", junkType, true);
    auto reasons = [&](const char* text, std::initializer_list<int64_t> values) {
        clause += text;
        for (int64_t v : values) m_filterValues.emplace_back(v);
    };
    if (spamGiven || junkType == "spam")
        reasons("AND REASON IN(?,?,?,?,?,?,?) ", {33, 8, 32, 17, 12, 34, 26});
    else if (junkType == "virus")
        reasons("AND REASON=? ", {15});
    else if (junkType == "spoofing")
        reasons("AND (REASON=? OR REASON=? OR REASON=? OR REASON=? OR REASON=? OR REASON=?) ", {13, 14, 7, 1, 3, 4});
    else if (junkType == "abuse")
        reasons("AND REASON IN (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?) ",
                {10, 11, 16, 2, 5, 6, 18, 19, 20, 21, 22, 23, 24, 28, 29});
    else if (junkType == "incomplete")
        reasons("AND (REASON=? OR REASON=?) ", {25, 31});
    else if (junkType == "user")
        reasons("AND REASON IN(?,?,?,?) ", {35, 30, 38, 39});

    int32_t reason = kNoReason;
    m_request.GetInt("reason", reason, true);
    if (reason != kNoReason) {
        bool flag = false;
        const bool negate = m_request.GetBool("not_reason", flag, true);
        reasons(negate ? "AND REASON <> ? " : "AND REASON=? ", {reason});
    }
}

double CMessageLog::ReadScore(const char* field) {
    std::string text;
    m_request.GetString(field, text, true);
    // Checked first because strtod alone would read "12abc" as 12 and an empty text as 0. A
    // missing field is empty and is refused too.
    if (!IsDecimalNumber(text)) {
        // Named by its field, so the page can point at it; nothing is listed.
        char buffer[512];
        std::snprintf(buffer, sizeof buffer, GetLanguageText(2450).c_str(), field);
        CStr message(buffer);
        throw CExceptObj(&message, field, kMessageLogSource, __LINE__, false, 0, 0);
    }
    return std::strtod(text.c_str(), nullptr);
}

// A kind that is not known adds no condition and reads no score field, so the fields are required
// only for the kinds that use them.
void CMessageLog::AddScore(std::string& clause) {
    std::string kind;
    if (!m_request.GetString("score", kind, true) || kind.empty() || kind == "search_score_all") return;
    const char* test = kind == "search_score"      ? "AND (SCORE=?) "
                       : kind == "search_score_lt" ? "AND (SCORE<?) "
                       : kind == "search_score_gt" ? "AND (SCORE>?) "
                                                   : nullptr;
    if (test) {
        const double one = ReadScore("score_one");
        clause += test;
        m_filterValues.emplace_back(one);
    } else if (kind == "search_score_range") {
        const double one = ReadScore("score_one");
        const double two = ReadScore("score_two");
        // BETWEEN includes both ends: 2 and 5 take in scores of 2, 3.5 and 5.
        clause += "AND (SCORE BETWEEN ? AND ?) ";
        m_filterValues.emplace_back(one);
        m_filterValues.emplace_back(two);
    }
}

// Finds the range from the first source that applies: an interval picked from a summary, the last
// one or two days, or the posted dates. Returns false, leaving both ends untouched, when none is
// asked for. The end is the first moment outside the range, as BuildFilter's comparison expects.
bool CMessageLog::BindDateRange(fb::Timestamp& start, fb::Timestamp& end) {
    if (m_intervalStart != 0) {
        qm::SystemTime from = qm::UnixToSystemTime(m_intervalStart);
        qm::SystemTime to = from;
        // The end is rounded down to the full hour before the interval's length is added: a start
        // of 14:00 gives 15:00 for an hourly summary and the next midnight for a daily one.
        to.wMinute = to.wSecond = to.wMilliseconds = 0;
        if (m_summary == 0) {
            qm::AddHours(to, to, 1);
        } else if (m_summary == 1) {
            to.wHour = 0;
            qm::AddDays(to, to, 1);
        } else if (m_summary == 2) {
            // December has to carry into the next year: 1 December 2023 ends at 1 January 2024.
            if (to.wMonth == 12) {
                to.wMonth = 1;
                ++to.wYear;
            } else {
                ++to.wMonth;
            }
        }
        start = LocalToDb(from);
        end = LocalToDb(to);
        return true;
    }
    if (m_dateRange == 0 && !m_customDate) return false;
    // 14 reaches back one day from this moment and 15 two days, so neither starts at midnight.
    // Dates given by hand take precedence over both.
    if (!m_customDate && (m_dateRange == 14 || m_dateRange == 15)) {
        const Services* services = m_request.ProgramServices();
        // The program's clock is preferred, and the system's local time serves where there is
        // none.
        const qm::SystemTime now = services && services->clock ? services->clock->LocalNow() : qm::CurrentLocalTime();
        qm::SystemTime from;
        qm::AddDays(now, from, m_dateRange == 14 ? -1 : -2);
        start = LocalToDb(from);
        end = LocalToDb(now);
        return true;
    }
    int32_t sy = 0, sm = 0, sd = 0, ey = 0, em = 0, ed = 0;
    m_request.GetInt("start_year", sy);
    m_request.GetInt("start_month", sm);
    m_request.GetInt("start_day", sd);
    m_request.GetInt("end_year", ey);
    m_request.GetInt("end_month", em);
    m_request.GetInt("end_day", ed);
    // Forces any numbers into a real date: 31 February 2023 becomes 28 February. The month is
    // clamped before DaysInMonth is asked about it, and the year stops at 9998 so that the day
    // added below still fits in four digits.
    auto day = [](int y, int m, int d) {
        qm::SystemTime t;
        t.wYear = uint16_t(std::clamp(y, 1601, 9998));
        t.wMonth = uint16_t(std::clamp(m, 1, 12));
        t.wDay = uint16_t(std::clamp(d, 1, qm::DaysInMonth(t.wMonth, t.wYear)));
        return t;
    };
    const qm::SystemTime from = day(sy, sm, sd);
    qm::SystemTime last = day(ey, em, ed), to;
    // The last day counts in full, so the range runs to the midnight after it: 3 to 5 March ends
    // at 6 March 00:00.
    qm::AddDays(last, to, 1);
    start = LocalToDb(from);
    end = LocalToDb(to);
    return true;
}

// Binds the collected values from the given index onward and returns the next free one. Each value
// goes to the Set overload of its own type. The count starts at 1, while the page query starts at
// 3, behind its FIRST and SKIP marks.
int CMessageLog::BindFilter(fb::Statement& st, int index) const {
    for (const FilterValue& value : m_filterValues) {
        std::visit([&](const auto& v) { st.Set(index, v); }, value);
        ++index;
    }
    return index;
}

// Turns the column number into fixed SQL text, so a number that is not known sorts by date and
// nothing of the request reaches the statement. Column 0 means none was chosen and takes the
// default; the default direction applies until one is given.
void CMessageLog::BuildOrderBy(std::string& orderBy) const {
    const int column = m_sortColumn ? m_sortColumn : m_defaultSortColumn;
    const char* direction = (m_sortGiven ? m_sortAscending : m_defaultAscending) ? "ASC" : "DESC";
    orderBy = "ORDER BY ";
    switch (column) {
        case kSortSender:
            // SQL applies a direction to one column only, so the first two carry their own and IP
            // gets the one appended at the end: "FROMUSER DESC, FROMDOMAIN DESC, IP DESC".
            orderBy += std::string("FROMUSER ") + direction + ", FROMDOMAIN " + direction + ", IP";
            break;
        case kSortRecipient:
            orderBy += "RCPTTO";
            break;
        case kSortSubject:
            orderBy += "LOWER(SUBJECT)";
            break;
        case kSortState:
            orderBy += "STATE";
            break;
        case kSortReason:
            orderBy += "REASON";
            break;
        case kSortScore:
            orderBy += "SCORE";
            break;
        case kSortSize:
            orderBy += "FILESIZE";
            break;
        default:
            orderBy += "DATETIME";
            break;
    }
    orderBy += " ";
    orderBy += direction;
}

// Counts and fetches with the same clause and the same values, so that the total fits the rows.
// The result is written even without a database or after a failure, so the page always gets its
// paging data.
void CMessageLog::ListMessages() {
    std::string clause;
    BuildFilter(clause);
    std::vector<MessageRecord> rows;
    if (CSmtpDB* db = m_request.Database()) {
        try {
            DbCall call(*db, fb::Transaction::Access::ReadOnly);
            fb::Statement& st = call.St();
            // With no filter the kept estimate serves as the total, which spares counting the
            // whole table; any condition replaces it with an exact count.
            int64_t total = MessageRowEstimate.load();
            if (!clause.empty()) {
                st.Prepare("SELECT COUNT(*) FROM MESSAGES m " + clause);
                BindFilter(st, 1);
                st.Execute();
                total = st.Fetch() ? st.GetInt64(1) : 0;
            }
            SetTotal(total);
            int64_t pageSize = m_itemsPerPage;
            // Page 3 at 50 rows a page skips 100. An explicit page_size or offset in the request
            // replaces the value worked out here.
            int64_t offset = (m_currentPage - 1) * pageSize;
            m_request.GetInt64("page_size", pageSize, true);
            m_request.GetInt64("offset", offset, true);
            std::string orderBy;
            BuildOrderBy(orderBy);
            st.Prepare("SELECT FIRST ? SKIP ? " + MessageSelectList() + "," + MessageMarksSelectList() +
                       " FROM MESSAGES m " + clause + " " + orderBy);
            // Both numbers may come straight from the request, so negative ones are raised to 0
            // before they reach FIRST and SKIP.
            st.Set(1, std::max<int64_t>(pageSize, 0));
            st.Set(2, std::max<int64_t>(offset, 0));
            BindFilter(st, 3);
            st.Execute();
            while (st.Fetch()) {
                MessageRecord r;
                // The two readers follow the order of the two select lists above, and the row
                // reader's result is handed on to the marks reader. Columns added to a list must
                // be read in the same place.
                ReadMessageMarks(st, r, ReadMessageRow(st, r));
                rows.push_back(std::move(r));
            }
        } catch (const fb::Exception& e) {
            // The rows fetched so far are still shown.
            ReportDBException(e, *db);
        }
    }
    // Runs after the block has closed, so the read transaction's call object is gone before the
    // rows are turned into text.
    WriteMessageRows(rows);
}

// Gives the state in words and, where it adds something, the quarantine mark. A release mark is
// shown whatever the state, a held mark only while IsHeld agrees.
void CMessageLog::StateTexts(const MessageRecord& m, std::string& state, std::string& quarantine) const {
    state = GetActionText(0, m.state);
    // A mark of being held says nothing of a message that is no longer held.
    const bool heldMark = m.quarant == MessageQuarant::User || m.quarant == MessageQuarant::Admin;
    const bool detail = m.quarant != MessageQuarant::None && (!heldMark || IsHeld(m));
    quarantine = detail ? GetActionText(StoredNumber(m.quarant), m.state) : std::string();
    // Avoids an answer that says the same twice, since the caller puts this text in brackets
    // behind the state.
    if (quarantine == state) quarantine.clear();
}

// Writes one element for each row, with its flags as attributes and its texts as children. A row
// may be neither success nor failure, for instance one still queued that was never released.
void CMessageLog::WriteMessageRows(const std::vector<MessageRecord>& rows) {
    CXmlDocument& doc = m_request.Document();
    for (const MessageRecord& r : rows) {
        doc.AddElement("Message");
        doc.SetAttributeInt64("id", r.id);
        const bool released = r.quarant == MessageQuarant::UserReleased || r.quarant == MessageQuarant::AdminReleased;
        const bool held = IsHeld(r);
        const bool failedState = r.state == kMsgFailed || r.state == kMsgBad || r.state == kMsgRefused;
        // A release that later failed is marked by the failure in force.
        doc.SetAttribute("success", (released && !failedState) || r.state == kMsgDelivered ? "1" : "0");
        doc.SetAttribute("failure", held || failedState ? "1" : "0");
        // For a user or a domain this follows the rule AddDirection uses for type 1, so a row
        // filtered as incoming is also marked so. Without a scope only a FROMDOMAINID of 0 counts.
        bool inbound;
        if (m_userId > 0)
            inbound = r.touserid == m_userId && r.fromuserid != m_userId;
        else if (m_domainId > 0)
            inbound = r.todomainid == m_domainId && r.fromdomainid != m_domainId;
        else
            inbound = r.fromdomainid == 0;
        doc.SetAttribute("inbound", inbound ? "1" : "0");
        // What the row offers: the actions the caller may take on it.
        doc.SetAttribute("actions", OfferedActions(r));
        doc.EnterElement();
        std::string date;
        // An unset time leaves the Date element empty instead of showing a made-up date.
        if (!r.datetime.IsUnset()) {
            qm::SystemTime utc, local;
            utc.wYear = uint16_t(r.datetime.Year());
            utc.wMonth = uint16_t(r.datetime.Month());
            utc.wDay = uint16_t(r.datetime.Day());
            utc.wHour = uint16_t(r.datetime.Hour());
            utc.wMinute = uint16_t(r.datetime.Minute());
            utc.wSecond = uint16_t(r.datetime.Second());
            // Each row by the zone rules of its own date.
            qm::UtcToLocal(local, utc);
            char buffer[64];
            std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d", local.wYear, local.wMonth, local.wDay,
                          local.wHour, local.wMinute, local.wSecond);
            date = buffer;
        }
        doc.AddElement("Date", date);
        // A message without a sender's name shows the address it was sent from by IP.
        doc.AddElement("From", r.fromuser.empty() ? r.ip : r.fromuser + "@" + r.fromdomain);
        doc.AddElement("To", r.rcptto.empty() ? GetLanguageText(49) : r.rcptto);
        doc.AddElement("Subject", r.subject.empty() ? GetLanguageText(100) : r.subject);
        std::string state, quarantine;
        StateTexts(r, state, quarantine);
        doc.AddElement("Action", quarantine.empty() ? state : state + " (" + quarantine + ")");
        char score[32];
        std::snprintf(score, sizeof score, "%2.1f", double(r.score));
        doc.AddElement("Score", score);
        CStr size;
        size.FormatBytes(r.filesize, true);
        doc.AddElement("Size", size.c_str());
        // The texts of the reasons lie at 100 plus the reason's number, so reason 15 is text 115.
        doc.AddElement("Reason", GetLanguageText(100 + StoredNumber(r.reason)));
        if (m_rssFeed) doc.AddElement("PubDate", qm::FormatDate(r.datetime.ToUnixTime(), false));
        doc.LeaveElement();
    }
    AddPagingInfo();
}
