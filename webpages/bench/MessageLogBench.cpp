// The message log's row page on 100,000 messages rows through the real
// Firebird server, for scripts/bench/message-log-vs-isql.sh. It makes a
// scratch database with the rows, prints "READY", then answers each query
// line of standard input (a row page's query string, run as a global
// administrator) with one line:
//   <seconds the page took> <rows listed> <the page's statements, values as literals>
// The statements are the page's count (when it has a filter) and its SELECT,
// joined by ";" for isql-fb to run beside it. An empty line ends it.
// Needs ISC_USER, ISC_PASSWORD and QM_TEST_DB_DIR as the tests do.
#include "database/messages/IndexStatistics.h"
#include "database/messages/MessageRow.h"
#include "database/schema/tests/DbTestEnv.h"
#include "foundation/files/DateTime.h"
#include "screening/LayerWiring.h"
#include "services/PageRegistry.h"
#include "services/tests/TestRequest.h"
#include "webpages/MessageLog.h"

#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <regex>
#include <string>
#include <variant>

namespace {

constexpr int kRows = 100000;
constexpr int64_t kPageSize = 50;

// A year of mail, one row every ~5 minutes: two local domains, a third of
// it inbound, states and subjects in turn.
void LoadRows(CSmtpDB& db) {
    ExecuteSQL("insert into domains (id, name) values (1, 'local.example')", db);
    ExecuteSQL("insert into domains (id, name) values (2, 'second.example')", db);
    ExecuteSQL("execute block as declare i integer = 0; begin while (i < " + std::to_string(kRows) +
                   ") do begin insert into messages (id, todomainid, touserid, fromdomainid, fromuserid, state, "
                   "reason, score, datetime, filesize, mailfrom, rcptto, fromuser, fromdomain, subject, ip, quarant) "
                   "values (:i + 1, mod(:i, 2) + 1, 0, iif(mod(:i, 3) = 0, 0, 1), 0, "
                   "decode(mod(:i, 5), 0, 3, 1, 6, 2, 8, 3, 2, 4), 0, mod(:i, 10) + 0.5, "
                   "dateadd(:i * 315 second to timestamp '2025-12-01 00:00:00'), 1000 + mod(:i, 7000), "
                   "'s' || mod(:i, 977) || '@remote.example', 'r' || mod(:i * 7, 5000) || '@local.example', "
                   "'s' || mod(:i, 977), 'remote.example', "
                   "decode(mod(:i, 4), 0, 'Invoice ', 1, 'Weekly report ', 2, 'Meeting ', 'Offer ') || :i, "
                   "'192.0.2.' || (mod(:i, 200) + 1), iif(mod(:i, 5) = 1, 1, 0)); i = i + 1; end end",
               db);
    RefreshMessageIndexStatistics(db);
}

std::string Literal(const CMessageLog::FilterValue& value) {
    if (const auto* number = std::get_if<int64_t>(&value)) return std::to_string(*number);
    if (const auto* real = std::get_if<double>(&value)) return std::to_string(*real);
    if (const auto* stamp = std::get_if<fb::Timestamp>(&value))
        return "timestamp '" + qm::FormatDateTime(qm::UnixToSystemTime(stamp->ToUnixTime())) + "'";
    std::string text = "'";
    for (char c : std::get<std::string>(value)) text += c == '\'' ? std::string("''") : std::string(1, c);
    return text + "'";
}

// The statement with each "?" replaced by the next literal.
std::string WithLiterals(const std::string& sql, const std::vector<std::string>& literals) {
    std::string out;
    size_t next = 0;
    for (char c : sql) {
        if (c == '?' && next < literals.size())
            out += literals[next++];
        else
            out += c;
    }
    return out;
}

// The statements the page ran for the query, as isql-fb takes them.
std::string PageStatements(CSmtpDB& db, const std::string& query, int64_t currentPage) {
    webtest::TestRequest r("GET", query, {}, {}, &db);
    r.data.User().isAdmin = r.data.User().isGlobalAdmin = true;
    r.data.User().userId = 1;
    CMessageLog page(r.data);
    std::string clause, orderBy;
    page.BuildFilter(clause);
    page.BuildOrderBy(orderBy);
    std::vector<std::string> values;
    for (const auto& value : page.FilterValues()) values.push_back(Literal(value));
    std::string statements;
    if (!clause.empty()) statements = WithLiterals("SELECT COUNT(*) FROM MESSAGES m " + clause, values) + ";";
    std::vector<std::string> paged = {std::to_string(kPageSize), std::to_string((currentPage - 1) * kPageSize)};
    paged.insert(paged.end(), values.begin(), values.end());
    statements += WithLiterals("SELECT FIRST ? SKIP ? " + MessageSelectList() + "," + MessageMarksSelectList() +
                                   " FROM MESSAGES m " + clause + " " + orderBy,
                               paged) +
                  ";";
    return statements;
}

} // namespace

int main() {
    WireLayersUpToScreening();
    if (!dbtest::ServerConfigured()) {
        std::fprintf(stderr, "no Firebird test server: set ISC_USER, ISC_PASSWORD and QM_TEST_DB_DIR\n");
        return 77;
    }
    dbtest::TestInstallation install("qmmsglogbench");
    install.CreateBareDatabase();
    CSmtpDB db;
    if (!OpenDatabase(db)) {
        std::fprintf(stderr, "cannot open the database: %s\n", db.LastError().c_str());
        return 1;
    }
    LoadRows(db);
    std::printf("READY %s\n", install.DatabaseFile().c_str());
    std::fflush(stdout);

    static const std::regex message("<Message id=\"");
    static const std::regex current("<Current>([0-9]+)</Current>");
    std::string query;
    while (std::getline(std::cin, query) && !query.empty()) {
        webtest::TestRequest r("GET", query, {}, {}, &db);
        r.data.User().isAdmin = r.data.User().isGlobalAdmin = true;
        r.data.User().userId = 1;
        r.data.Browser().language = "en";
        CMessageLog page(r.data);
        PageDescriptor descriptor;
        descriptor.kind = kPageXslt;
        const auto start = std::chrono::steady_clock::now();
        page.HandleRequest(descriptor);
        const std::string xml = r.data.Document().GetDocumentText().c_str();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const auto listed =
            std::distance(std::sregex_iterator(xml.begin(), xml.end(), message), std::sregex_iterator());
        std::smatch found;
        const int64_t currentPage = std::regex_search(xml, found, current) ? std::stoll(found[1]) : 1;
        std::printf("%.6f %ld %s\n", seconds, long(listed), PageStatements(db, query, currentPage).c_str());
        std::fflush(stdout);
    }
    CloseDatabase(db);
    return 0;
}
