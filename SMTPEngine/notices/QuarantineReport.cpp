/*
 * Decides which users are due a quarantine report, then builds and queues one mail for each.
 * RunReports fetches the server address and starts SendDueReports, which picks the user's own or
 * the domain's options, asks IsDue and calls SendReport. The time of the report is written back to
 * the user's rows, where the next pass reads it for hourly schedules. SendReport can also be
 * called alone, but its links then need SetServerURL first.
 */
#include "SMTPEngine/notices/QuarantineReport.h"

#include "database/connection/GlobalSettings.h"
#include "foundation/log/MaintenanceLog.h"
#include "database/connection/SettingsMap.h"
#include "database/connection/SmtpDB.h"
#include "database/messages/Quarantine.h"
#include "database/messages/TrafficStatistics.h"
#include "foundation/files/DateTime.h"
#include "foundation/files/Utils.h"
#include "foundation/log/Log.h"
#include "foundation/xml/XmlDocument.h"
#include "services/SystemMessage.h"

#include <cstdio>
#include <filesystem>
#include <set>

namespace {

// IsDue parses the same layout with sscanf, so the two patterns must change together.
constexpr const char* kDateForm = "%04d-%02d-%02d %02d:%02d:%02d";

std::string FormatLocal(const qm::SystemTime& t) {
    char text[64];
    std::snprintf(text, sizeof text, kDateForm, t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond);
    return text;
}

// Minutes on one scale for two local times (the zone plays no part).
int64_t MinuteOf(const qm::SystemTime& local) { return qm::SystemTimeToUnix(local) / 60; }

std::string LocalDateOf(const fb::Timestamp& utcStamp) {
    const qm::SystemTime utc = qm::UnixToSystemTime(utcStamp.ToUnixTime());
    qm::SystemTime local;
    qm::UtcToLocal(local, utc);
    return FormatLocal(local);
}

} // namespace

// The database, queue and clock are kept as references and must outlive the report object.
CQuarantineReport::CQuarantineReport(CSmtpDB& db, const CSystemMessageQueue& messages, const IMaintenanceClock& clock)
    : db_(db), messages_(messages), clock_(clock) {
    std::error_code error;
    // An error while looking counts as no custom file. The choice is made once, so a template
    // added later needs a new object.
    templateName_ = std::filesystem::exists(TemplatesFolder() + "custom_quarantine_report.xsl", error)
                        ? "custom_quarantine_report.xsl"
                        : "quarantine_report.xsl";
}

bool CQuarantineReport::RunReports(bool nightly) {
    serverURL_ = GetServerURL(db_);
    const bool done = SendDueReports(nightly);
    if (!done) LogSystemText(1229);
    return done;
}

// Intervals 1 and 2 depend on the nightly pass and ignore lastSent, so a second nightly pass on
// the same day reports again. Interval 3 counts hours and can fall due in either pass. Other
// values, including the default 0, are not due.
bool CQuarantineReport::IsDue(int interval, int hours, const std::string& lastSent, bool nightly) const {
    switch (interval) {
        case 1:
            return nightly;
        case 2: {
            // The weekday from the date itself: a clock need not fill it.
            const qm::SystemTime today = qm::UnixToSystemTime(qm::SystemTimeToUnix(clock_.LocalNow()));
            return nightly && today.wDayOfWeek == 0;
        }
        case 3: {
            if (lastSent.empty()) return true;
            qm::SystemTime last;
            unsigned short y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
            // Four fields are enough: "2026-03-15 10" is accepted, since minutes and seconds are
            // not used.
            if (std::sscanf(lastSent.c_str(), "%4hu-%2hu-%2hu %2hu:%2hu:%2hu", &y, &mo, &d, &h, &mi, &s) < 4)
                return true; // an unreadable time counts as none
            last.wYear = y;
            last.wMonth = mo;
            last.wDay = d;
            last.wHour = h;
            // The last report counts from the start of its hour.
            const int period = hours < 2 ? 1 : hours;
            // With 6 hours and a last report at 10:45, counting starts at 10:00: 15:00 gives 300
            // minutes and is too early, 16:00 gives 360 and is due.
            return MinuteOf(clock_.LocalNow()) - MinuteOf(last) >= int64_t(period) * 60;
        }
        default:
            return false;
    }
}

bool CQuarantineReport::SendDueReports(bool nightly) {
    std::vector<UserRecord> users;
    if (!ReadEnabledUsersWithDomains(db_, users)) return false;

    // One row per domain membership, one report per user: the first
    // membership speaks for the user.
    std::set<int64_t> handled;
    for (const UserRecord& user : users) {
        // The user is marked before any other check, so a later membership is not tried when the
        // first one leads to no report.
        if (!handled.insert(user.id).second) continue;
        CUserSettingsMap rights(&db_, user.id);
        rights.Load("UserRights", true);
        if (!rights.GetBool("AllowManageQuarantine", false)) continue;
        const bool allowConfig = rights.GetBool("AllowQuarantineConfig", false);

        CUserSettingsMap own(&db_, user.id);
        own.Load("Quarantine", false);
        const std::string lastSent = own.GetString("LastReportSent");
        // The user's options count only when the right and the user's own switch are both set;
        // otherwise the domain's rows decide, whatever the user's rows say.
        const bool ownOptions = allowConfig && own.GetBool("OverideOptions", false);
        CSettingsMap domainOptions(&db_, user.domainid);
        if (!ownOptions) domainOptions.Load("Quarantine", user.domainid, true);
        const CSettingsMap& options = ownOptions ? static_cast<const CSettingsMap&>(own) : domainOptions;

        if (!options.GetBool("HoldMsgs", false)) continue;
        if (!IsDue(options.GetInt("ReportInterval", 0), options.GetInt("ReportHours", 0), lastSent, nightly)) continue;

        // Taken before the sending, so the saved time does not move with the time the report
        // takes.
        const qm::SystemTime now = clock_.LocalNow();
        // A failure is logged and the loop goes on. The time is saved all the same, so the next
        // try waits for the next due time.
        if (!SendReport(user))
            LogLine("Quarantine report for " + user.Mailbox + "@" + user.DomainName + " was not sent", LogSystem);
        // The time of the last report always lives in the user's own rows.
        CUserSettingsMap mine(&db_, user.id);
        mine.Load("Quarantine", false);
        mine.SetString("LastReportSent", FormatLocal(now));
        // If the save fails, an hourly schedule still sees the old time and is due again in the
        // next pass.
        if (!mine.Save())
            LogLine(
                "The time of the quarantine report for " + user.Mailbox + "@" + user.DomainName + " could not be saved",
                LogSystem);
    }
    return true;
}

bool CQuarantineReport::ReadUserQuarantine(int64_t userId, std::vector<MessageRecord>& rows, int64_t& total) {
    return ReadUserQuarantined(db_, userId, kMaxListed, rows, total);
}

bool CQuarantineReport::SendReport(const UserRecord& user) {
    std::vector<MessageRecord> rows;
    int64_t total = 0;
    if (!ReadUserQuarantine(user.id, rows, total)) return false;
    // Leaves before a report key is stored, so an empty quarantine creates neither key nor mail.
    if (rows.empty()) return true;
    std::string reportKey;
    // The key must exist before the document is built, which carries it as LoginGUID.
    if (!InsertQuarantineReport(db_, reportKey, user.id)) return false;

    const std::string recipient = user.Mailbox + "@" + user.DomainName;
    CXmlDocument doc;
    doc.AddElement("root");
    doc.EnterElement();
    qm::AddURLsNode(doc);
    doc.AddElement("LoginGUID", reportKey);
    doc.AddElement("BaseURL", serverURL_);
    doc.AddElement("LoginURL", serverURL_);
    doc.AddElement("LoginPageURL", serverURL_ + "?view=login&email=" + recipient);
    const int deleteDays = GlobalSettings("Archiving").GetInt("DeleteDays", 0);
    // Zero leaves the element out instead of writing a 0.
    if (deleteDays != 0) doc.AddElementInt("DeleteDays", deleteDays);
    doc.AddElementInt64("Total", total);
    WriteUserXml(doc, user);
    for (const MessageRecord& row : rows) {
        // Date goes in as a child of the Message element written here, so it has to follow this
        // call directly.
        WriteMessageXml(doc, row);
        doc.AddElement("Date", LocalDateOf(row.datetime), kXmlChild);
    }
    doc.LeaveElement();

    CSystemGeneratedMsg message(db_, messages_);
    if (!message.LoadTemplate(doc, templateName_, recipient)) return false;
    if (!message.Queue(db_, clock_)) return false;
    LogSystemText(1376, recipient.c_str());
    return true;
}
