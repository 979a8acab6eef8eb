#pragma once
// Quarantine reports: users whose spam is kept for them get, on their own or
// their domain's schedule, a mail listing their newest quarantined messages
// with links to release or delete them on the web pages.
#include "database/connection/Records.h"
#include "database/messages/MessageRecord.h"
#include "services/MaintenanceClock.h"

#include <cstdint>
#include <string>
#include <vector>

class CSmtpDB;
class CSystemMessageQueue;

class CQuarantineReport {
public:
    static constexpr int kMaxListed = 50;

    // Chooses "custom_quarantine_report.xsl" when the Templates folder has
    // one, else "quarantine_report.xsl". The reports are built through
    // `messages`, the program's queue.
    CQuarantineReport(CSmtpDB& db, const CSystemMessageQueue& messages,
                      const IMaintenanceClock& clock = SystemMaintenanceClock());
    virtual ~CQuarantineReport() = default;

    // Sets the server address and sends the due reports; text 1229 when the
    // users could not be read. `nightly`: the nightly pass, else hourly.
    bool RunReports(bool nightly);
    // False after a database error reading the users.
    bool SendDueReports(bool nightly);
    // Builds and queues one user's report (id, domainid, DomainName,
    // Mailbox, RealName); true as well when the user has nothing in
    // quarantine.
    bool SendReport(const UserRecord& user);
    // The user's own quarantine: the newest kMaxListed rows and the count.
    bool ReadUserQuarantine(int64_t userId, std::vector<MessageRecord>& rows, int64_t& total);

    const std::string& TemplateName() const { return templateName_; }
    void SetServerURL(const std::string& url) { serverURL_ = url; }

private:
    // Whether the user's schedule makes a report due now.
    bool IsDue(int interval, int hours, const std::string& lastSent, bool nightly) const;

    CSmtpDB& db_;
    const CSystemMessageQueue& messages_;
    const IMaintenanceClock& clock_;
    std::string templateName_;
    std::string serverURL_;
};
