/*
 * Builds the overview report mail and queues it for each recipient, in two passes over the
 * administrators and lists. Run gathers an address-to-user-id map, settles a language for each
 * address, lets BuildOverviewReport fill an XML document with a chart inside it, and hands that to
 * Send, which renders and queues the mail. The global pass shares one document among recipients of
 * the same language; the domain pass builds one for each recipient, since its content depends on
 * the user id. User id 0 means the global view throughout.
 */
#include "webpages/OverviewReports.h"

#include "database/connection/GlobalSettings.h"
#include "database/connection/SettingsMap.h"
#include "database/directory/Administrators.h"
#include "database/directory/Domains.h"
#include "database/directory/Users.h"
#include "database/screendata/Lists.h"
#include "foundation/files/DateTime.h"
#include "foundation/files/Utils.h"
#include "foundation/xml/XmlDocument.h"
#include "services/MaintenanceClock.h"
#include "services/SystemMessage.h"

namespace {

constexpr const char* kOverviewReportsSection = "ScheduledReports";
constexpr const char* kTemplate = "alert_overview_report.xsl";
constexpr int kSunday = 0;
constexpr int kDateRangeOfMail = 3;

qm::SystemTime Midnight(const qm::SystemTime& t) {
    qm::SystemTime day{};
    day.wYear = t.wYear;
    day.wMonth = t.wMonth;
    day.wDay = t.wDay;
    return day;
}

// Midnight leaves wDayOfWeek at zero, which would read as Sunday for any date. The round trip
// through Unix time makes the conversion work the weekday out from the date itself.
int WeekdayOf(const qm::SystemTime& t) {
    return qm::UnixToSystemTime(qm::SystemTimeToUnix(Midnight(t))).wDayOfWeek % 7;
}

} // namespace

// Only adds to and erases from the map it is given, so the caller must pass an empty one. The
// order matters: administrators first, then added addresses, then exclusions, so an exclusion wins
// over both.
void GetOverviewRecipients(const CSettingsMap& settings, CSmtpDB& db, OverviewRecipients& recipients,
                           bool domainScope) {
    const bool admins = settings.GetBool(domainScope ? "OverviewDomainAdmins" : "OverviewGlobalAdmins", false);
    if (admins) {
        std::vector<AdministratorRecord> list;
        GetAdminList(db, domainScope ? -2 : 0, list);
        // emplace keeps the first entry, so two administrators with one address yield one mail,
        // under the id listed first.
        for (const AdministratorRecord& admin : list)
            if (!admin.Email.empty()) recipients.emplace(admin.Email, admin.id);
    }
    if (!domainScope) {
        std::vector<ListEntryRecord> added;
        ReadList(db, 0, ListType::ReportAdded, added);
        // Assignment replaces an administrator's id with 0, so an address on both lists gets the
        // default language.
        for (const ListEntryRecord& entry : added) recipients[entry.Value] = 0;
    }
    std::vector<ListEntryRecord> excluded;
    ReadList(db, 0, ListType::ReportExcluded, excluded);
    for (const ListEntryRecord& entry : excluded) recipients.erase(entry.Value);
}

void BuildOverviewReport(CSmtpDB& db, const std::string& language, int64_t userId, CXmlDocument& doc,
                         const IMaintenanceClock& clock) {
    doc.SetDocument("<root></root>");
    doc.FindElement("root");
    qm::AddURLsNode(doc);
    doc.EnterElement();
    const std::string serverUrl = GetServerURL(db);
    doc.AddElement("BaseURL", serverUrl);
    doc.AddElement("LoginPageURL", serverUrl);
    const qm::SystemTime now = clock.LocalNow();
    // The date part of "YYYY-MM-DD hh:mm:ss".
    doc.AddElement("CurrentDate", qm::FormatDateTime(now).substr(0, 10));
    doc.AddElement("HeloDomainName", GlobalSettings("Domain").GetString("HeloDomainName"));
    doc.AddElement("Global", userId == 0 ? "1" : "0");
    if (userId == 0) {
        doc.AddElementInt64("DomainCount", CountDomains(db));
        doc.AddElementInt64("UserCount", CountActiveUsers(db));
    }

    CXmlDocument chart;
    chart.SetDocument("<chart></chart>");
    chart.FindElement("chart");
    CEmailedReport report(db, chart, language, clock);
    report.m_callerIsGlobalAdmin = userId == 0;
    report.m_callerUserId = userId;
    report.m_dateRange = kDateRangeOfMail;
    report.m_summary = CReportsBase::kDaily;
    report.m_end = Midnight(now);
    // The range ends at today's midnight and starts seven days earlier: a run at 02:00 on the 15th
    // covers the 8th 00:00 to the 15th 00:00, leaving today's partial day out.
    qm::AddDays(report.m_end, report.m_start, -7);
    report.GoodVsJunkReport();
    doc.InsertDocument(std::string(chart.GetDocumentText()));
}

std::string COverviewReportRun::LanguageOf(int64_t userId) const {
    std::string language = m_defaultLanguage;
    if (userId == 0) return language;
    CUserSettingsMap options(&m_db, userId);
    std::string own;
    if (options.Load("UserOptions", false) && options.Lookup("Language", own) && !own.empty()) language = own;
    return language;
}

void COverviewReportRun::Send(const CXmlDocument& doc, const std::string& address, bool global,
                              const std::string& language) {
    CSystemGeneratedMsg message(m_db, m_messages);
    // A recipient whose mail cannot be built is skipped; the others still get theirs.
    if (!message.LoadTemplate(doc, kTemplate, address)) return;
    if (message.Queue(m_db, m_clock)) m_queued.push_back({address, global, language});
}

void COverviewReportRun::Run() {
    m_defaultLanguage = GlobalSettings("Setup").GetString("Language");
    if (m_defaultLanguage.empty()) m_defaultLanguage = "en";
    CSettingsMap settings(&m_db, 0);
    settings.Load(kOverviewReportsSection, 0, false);
    if (settings.GetInt("Schedule", 0) == 1 && WeekdayOf(m_clock.LocalNow()) != kSunday) return;

    OverviewRecipients recipients;
    GetOverviewRecipients(settings, m_db, recipients, false);
    // The global report differs only by language: one build per language.
    std::map<std::string, CXmlDocument> built;
    for (const auto& [address, userId] : recipients) {
        const std::string language = LanguageOf(userId);
        auto found = built.find(language);
        if (found == built.end()) {
            CXmlDocument doc;
            // Passes 0 rather than userId: the recipient decides only the language here, which is
            // what allows the document to be reused.
            BuildOverviewReport(m_db, language, 0, doc, m_clock);
            ++m_globalBuilds;
            found = built.emplace(language, doc).first;
        }
        Send(found->second, address, true, language);
    }

    // Without this, the global recipients would also be sent a domain report.
    recipients.clear();
    GetOverviewRecipients(settings, m_db, recipients, true);
    for (const auto& [address, userId] : recipients) {
        const std::string language = LanguageOf(userId);
        CXmlDocument doc;
        BuildOverviewReport(m_db, language, userId, doc, m_clock);
        Send(doc, address, false, language);
    }
}

void SendOverviewReports(CSmtpDB& db, const CSystemMessageQueue& messages, const IMaintenanceClock& clock) {
    COverviewReportRun(db, messages, clock).Run();
}
