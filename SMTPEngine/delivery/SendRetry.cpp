/*
 * Decides by a message's age whether it is tried again, and when. ScheduleRetry writes the new
 * retry time; DeferDelivery acts on its answer with the failure or delay notice.
 */
#include "SMTPEngine/delivery/SendRetry.h"

#include "database/connection/GlobalSettings.h"
#include "database/connection/SmtpDB.h"
#include "database/messages/Messages.h"

#include <ctime>
#include <filesystem>

namespace {

int PeriodSetting(const char* name, int fallback) {
    int value = GlobalSettings("RemoteDelivery").GetInt(name, fallback);
    // Zero and negative settings become 1, so a retry time lies at least a minute ahead.
    return value < 2 ? 1 : value;
}

void RemoveFile(const std::string& path) {
    if (path.empty()) return;
    std::error_code error;
    std::filesystem::remove(path, error);
}

} // namespace

int FirstHourPeriodMinutes() { return PeriodSetting("FirstHourPeriod", 5); }

int ScheduleRetry(CSmtpDB& db, const MessageRecord& message, int state, int64_t nowSeconds,
                  const std::string& tempFile) {
    const int64_t ageMinutes = (nowSeconds - message.datetime.ToUnixTime()) / 60;
    const int failDays = PeriodSetting("FailDays", 5);
    // With 5 days the limit is 7200 minutes: 7200 is still retried, 7201 expires with nothing
    // written and the file kept for the notice.
    if (ageMinutes > int64_t(failDays) * 1440) return RetryExpired;

    int period = FirstHourPeriodMinutes();
    int result = RetryRescheduled;
    if (ageMinutes >= 60) {
        period = PeriodSetting("RetryPeriod", 240);
        // With a period of 240 the window is 60 to 299 minutes: a try at 62 brings the notice, the
        // next at 302 does not.
        if (ageMinutes < period + 60) result = RetryDelayNoticeDue;
    }
    SetMsgRetryAt(db, message.id, nowSeconds + int64_t(period) * 60, state);
    // Kept when a delay notice is due, since DeferDelivery still passes the file to it.
    if (result == RetryRescheduled) RemoveFile(tempFile);
    return result;
}

int ScheduleRetry(CSmtpDB& db, const MessageRecord& message, int state, const std::string& tempFile) {
    return ScheduleRetry(db, message, state, int64_t(std::time(nullptr)), tempFile);
}

int DeferDelivery(CSmtpDB& db, const CSystemMessageQueue& messages, const MessageRecord& message,
                  const std::string& tempFile, const std::string& transcript, const IMaintenanceClock& clock) {
    const int result = ScheduleRetry(db, message, kMsgDeferred, qm::SystemTimeToUnix(clock.UtcNow()), tempFile);
    if (result == RetryExpired) {
        SendPermFailureDSN(transcript, tempFile, db, messages, message, false, true, true, clock);
    } else if (result == RetryDelayNoticeDue) {
        SendTempFailureDSN(message, tempFile, db, messages, transcript, clock);
        RemoveFile(tempFile);
    }
    return result;
}
