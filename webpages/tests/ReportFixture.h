#pragma once
// The chart fixture (webpages/tests/report_fixture.txt) loaded into a test
// database through the data functions the engine writes with, and one
// report run on it as the reports page runs it: the request's parameters,
// the caller's session, an injected "now", the chart kind by its Type.
#include "database/connection/SmtpDB.h"
#include "database/directory/Administrators.h"
#include "database/directory/Domains.h"
#include "database/directory/Users.h"
#include "database/fb/FbTimestamp.h"
#include "database/messages/Messages.h"
#include "database/messages/TrafficStatistics.h"
#include "foundation/files/DateTime.h"
#include "foundation/text/ExceptObj.h"
#include "foundation/xml/XmlDocument.h"
#include "services/MaintenanceClock.h"
#include "services/PageRegistry.h"
#include "services/XMLDataClass.h"
#include "services/tests/TestRequest.h"
#include "webpages/ReportsBase.h"
#include "webpages/tests/FixedClock.h"

#include <strings.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace reporttest {

inline std::vector<std::string> SplitTabs(const std::string& line) {
    std::vector<std::string> out;
    std::string field;
    std::istringstream in(line);
    while (std::getline(in, field, '\t')) out.push_back(field);
    return out;
}

// "YYYY-MM-DD hh:mm:ss"
inline qm::SystemTime ParseTime(const std::string& text) {
    qm::SystemTime t;
    qm::ParseDateTime(t, text);
    return t;
}

// A local time of the given day, to the minute.
inline qm::SystemTime At(int year, int month, int day, int hour = 0, int minute = 0) {
    qm::SystemTime t{};
    t.wYear = uint16_t(year);
    t.wMonth = uint16_t(month);
    t.wDay = uint16_t(day);
    t.wHour = uint16_t(hour);
    t.wMinute = uint16_t(minute);
    return t;
}

inline fb::Timestamp StoredTime(const std::string& utc) {
    const qm::SystemTime t = ParseTime(utc);
    return fb::Timestamp::FromParts(t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond);
}

struct Account {
    int64_t id = 0;
    int64_t domainId = 0;
    bool isAdmin = false;
    bool isGlobalAdmin = false;
};

// The fixture's domains and users by their names in the file, with the ids
// the database gave them.
struct ChartFixture {
    std::map<std::string, int64_t> domainIds;         // key -> id
    std::map<std::string, std::string> domainNames;   // key -> name
    std::map<std::string, Account> accounts;          // mailbox -> account
    std::map<std::string, std::string> mailboxDomain; // mailbox -> domain key
    int messages = 0;

    // The domain and user ids of an address, 0 for a foreign one.
    // `count` messages at one UTC time, through the writer, their ids
    // resolved as the fixture's own.
    bool WriteMessages(CSmtpDB& db, int count, const std::string& utc, const std::string& from, const std::string& to,
                       int state, int reason) const {
        MessageRecord m;
        m.datetime = StoredTime(utc);
        m.mailfrom = from;
        m.fromuser = from.substr(0, from.find('@'));
        m.fromdomain = from.substr(from.find('@') + 1);
        Resolve(from, m.fromdomainid, m.fromuserid);
        m.rcptto = to;
        Resolve(to, m.todomainid, m.touserid);
        m.state = int16_t(state);
        m.reason = FromStoredNumber<MessageReason>(int16_t(reason));
        for (int i = 0; i < count; ++i) {
            MessageRecord copy = m;
            if (!WriteMessage(copy, db, false, false)) return false;
        }
        return true;
    }

    void Resolve(const std::string& address, int64_t& domainId, int64_t& userId) const {
        domainId = userId = 0;
        const size_t at = address.rfind('@');
        if (at == std::string::npos) return;
        const std::string local = address.substr(0, at), domain = address.substr(at + 1);
        for (const auto& [key, name] : domainNames) {
            if (strcasecmp(name.c_str(), domain.c_str()) != 0) continue;
            domainId = domainIds.at(key);
            const auto user = accounts.find(local);
            if (user != accounts.end() && mailboxDomain.at(local) == key) userId = user->second.id;
        }
    }

    // Loads the file; false with a line on standard error when a line or a
    // write fails.
    // `accountsOnly`: domains and users, no messages or counters.
    bool Load(CSmtpDB& db, const std::string& path, bool accountsOnly = false) {
        std::ifstream in(path);
        if (!in) return Fail("cannot read " + path);
        std::string line;
        while (std::getline(in, line)) {
            if (line.empty() || line[0] == '#') continue;
            const std::vector<std::string> f = SplitTabs(line);
            if (f[0] == "domain" && f.size() == 3) {
                DomainRecord d;
                d.Name = f[2];
                if (!WriteDomain(db, d, 0)) return Fail(line);
                domainIds[f[1]] = d.id;
                domainNames[f[1]] = f[2];
            } else if (f[0] == "user" && f.size() >= 3) {
                UserRecord u;
                u.Mailbox = f[1];
                u.Password = "Pw-" + f[1] + "-42";
                Account a;
                a.domainId = domainIds.at(f[2]);
                if (!WriteUser(db, a.id, u, a.domainId)) return Fail(line);
                std::vector<int64_t> administered;
                for (size_t i = 3; i < f.size(); ++i) {
                    if (f[i] == "global") a.isGlobalAdmin = a.isAdmin = true;
                    if (f[i].rfind("admin:", 0) == 0) {
                        a.isAdmin = true;
                        std::istringstream keys(f[i].substr(6));
                        std::string key;
                        while (std::getline(keys, key, ',')) administered.push_back(domainIds.at(key));
                    }
                }
                if (!administered.empty()) WriteUserAdminDomains(db, a.id, administered);
                accounts[f[1]] = a;
                mailboxDomain[f[1]] = f[2];
            } else if (accountsOnly && (f[0] == "msg" || f[0] == "bw")) {
                continue;
            } else if (f[0] == "msg" && f.size() == 8) {
                MessageRecord m;
                m.datetime = StoredTime(f[1]);
                m.mailfrom = f[2];
                const size_t at = f[2].rfind('@');
                m.fromuser = f[2].substr(0, at);
                m.fromdomain = f[2].substr(at + 1);
                Resolve(f[2], m.fromdomainid, m.fromuserid);
                m.rcptto = f[3];
                Resolve(f[3], m.todomainid, m.touserid);
                m.state = int16_t(std::stoi(f[4]));
                m.reason = FromStoredNumber<MessageReason>(int16_t(std::stoi(f[5])));
                m.filesize = std::stoll(f[6]);
                m.virusname = f[7] == "-" ? "" : f[7];
                m.subject = "chart fixture";
                if (!WriteMessage(m, db, false, false)) return Fail(line);
                ++messages;
            } else if (f[0] == "bw" && f.size() == 6) {
                LogBandwidth(db, std::stoll(f[2]), std::stoll(f[3]), std::stoll(f[4]), std::stoll(f[5]),
                             StoredTime(f[1]));
            } else {
                return Fail("bad fixture line: " + line);
            }
        }
        return true;
    }

    // "{name}" of a domain key or mailbox replaced by its id.
    std::string WithIds(std::string text) const {
        for (const auto& [key, id] : domainIds) Replace(text, "{" + key + "}", std::to_string(id));
        for (const auto& [name, a] : accounts) Replace(text, "{" + name + "}", std::to_string(a.id));
        return text;
    }

private:
    static void Replace(std::string& text, const std::string& from, const std::string& to) {
        for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
            text.replace(at, from.size(), to);
    }
    static bool Fail(const std::string& what) {
        std::fprintf(stderr, "fixture: %s\n", what.c_str());
        return false;
    }
};

using pagetest::FixedClock;

// The rights checks of a page, on the request.
class RightsOnly : public CXMLDataClass {
public:
    using CXMLDataClass::CXMLDataClass;
    int HandleRequest(PageDescriptor&) override { return 0; }
};

// The chart file and member of a Type, as the reports page picks them.
inline void RunKind(CReportsBase& r) {
    const std::string type = r.m_type;
    const bool line = type == "Inbound" || type == "Outbound" || type == "Bandwidth" || type == "InVirus" ||
                      type == "OutVirus" || type.empty();
    const bool multi = type == "InVsOut" || type == "GoodVsJunk" || type == "JunkSpam";
    r.m_chartFile = line ? "Line.swf" : multi ? "MSLine.swf" : "Bar2D.swf";
    if (type == "Outbound") return r.OutboundReport();
    if (type == "InVsOut") return r.InVsOutReport();
    if (type == "GoodVsJunk") return r.GoodVsJunkReport();
    if (type == "Bandwidth") return r.BandwidthReport();
    if (type == "Recipients") return r.RecipientsReport();
    if (type == "RecipientsSize") return r.SizeReport(true);
    if (type == "Senders") return r.SendersReport();
    if (type == "SendersSize") return r.SizeReport(false);
    if (type == "JunkSpam") return r.JunkSpamReport();
    if (type == "SpamDomains") return r.SpamDomainsReport();
    if (type == "SpamRecipients") return r.SpamRecipientsReport();
    if (type == "InVirus") return r.VirusReport(true);
    if (type == "InVirusName") return r.VirusNamesReport(true);
    if (type == "OutVirus") return r.VirusReport(false);
    if (type == "OutVirusName") return r.VirusNamesReport(false);
    r.m_chartFile = "Line.swf";
    r.InboundReport();
}

// The outcome of one report request.
struct ChartRun {
    std::string xml;        // the chart document
    std::string error;      // the CExceptObj's message, empty without one
    std::string errorField; // and its field
    int statements = 0;     // chart statements run
    int points = 0;
};

// Runs the chart of `query` for the caller (an account of the fixture, or
// "" for nobody logged on) at local time `now`.
inline ChartRun RunChart(CSmtpDB& db, const ChartFixture& fixture, const std::string& caller,
                         const std::string& query, const qm::SystemTime& now) {
    ChartRun run;
    webtest::TestRequest request("GET", fixture.WithIds(query), {}, {}, &db);
    const auto account = fixture.accounts.find(caller);
    if (account != fixture.accounts.end()) {
        UserSession& user = request.data.User();
        user.userId = account->second.id;
        user.domainId = account->second.domainId;
        user.isAdmin = account->second.isAdmin;
        user.isGlobalAdmin = account->second.isGlobalAdmin;
    }
    RightsOnly rights(request.data);
    CXmlDocument doc;
    doc.SetDocument("<chart></chart>");
    doc.FindElement("chart");
    FixedClock clock(now);
    CReportsBase report(db, doc, "en", clock);
    report.SetStatementObserver([&run](const std::string&) { ++run.statements; });
    try {
        report.ReadParameters(request.data, rights);
        RunKind(report);
    } catch (const CExceptObj& e) {
        run.error = e.message;
        run.errorField = e.formField;
    }
    run.points = report.m_pointCount;
    run.xml = doc.GetDocumentText();
    return run;
}

} // namespace reporttest
