#pragma once
// The nightly overview report mail: a global report (domain and user counts
// and the mail of all domains) to the global administrators and the added
// recipients, and a report of his domains to every domain administrator,
// each with the good-versus-junk chart of the seven days before today.
#include "webpages/ReportsBase.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

class CSettingsMap;
class CSmtpDB;
class CSystemMessageQueue;
class CXmlDocument;
class IMaintenanceClock;

// A report built for a mail rather than a page: results always.
class CEmailedReport : public CReportsBase {
public:
    CEmailedReport(CSmtpDB& db, CXmlDocument& chart, const std::string& language, const IMaintenanceClock& clock)
        : CReportsBase(db, chart, language, clock) {
        m_results = true;
    }
};

// Address (exact bytes) to user id; 0 for an added recipient.
using OverviewRecipients = std::map<std::string, int64_t>;

void GetOverviewRecipients(const CSettingsMap& settings, CSmtpDB& db, OverviewRecipients& recipients,
                           bool domainScope);

// userId 0: the global report; otherwise the report of that domain
// administrator's domains.
void BuildOverviewReport(CSmtpDB& db, const std::string& language, int64_t userId, CXmlDocument& doc,
                         const IMaintenanceClock& clock);

// One sending run, its mail built through `messages`, the program's queue;
// remembers what it did for the tests.
class COverviewReportRun {
public:
    COverviewReportRun(CSmtpDB& db, const CSystemMessageQueue& messages, const IMaintenanceClock& clock)
        : m_db(db), m_messages(messages), m_clock(clock) {}
    void Run();

    struct Sent {
        std::string address;
        bool global;
        std::string language;
    };
    const std::vector<Sent>& Queued() const { return m_queued; }
    int GlobalBuilds() const { return m_globalBuilds; }

private:
    std::string LanguageOf(int64_t userId) const;
    void Send(const CXmlDocument& doc, const std::string& address, bool global, const std::string& language);

    CSmtpDB& m_db;
    const CSystemMessageQueue& m_messages;
    const IMaintenanceClock& m_clock;
    std::string m_defaultLanguage;
    std::vector<Sent> m_queued;
    int m_globalBuilds = 0;
};

// The nightly pass's step.
void SendOverviewReports(CSmtpDB& db, const CSystemMessageQueue& messages, const IMaintenanceClock& clock);
