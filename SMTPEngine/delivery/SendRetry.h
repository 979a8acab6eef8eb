#pragma once
// The retry schedule of deferred deliveries and the final state of a failed
// one. Quick retries while a message is younger than an hour, slow ones
// afterwards, failure after RemoteDelivery/FailDays days.
#include "SMTPEngine/notices/DeliveryNotices.h"
#include "database/messages/MessageRecord.h"
#include "services/MaintenanceClock.h"

#include <cstdint>
#include <string>

class CSmtpDB;

enum RetryResult {
    RetryRescheduled = 0,
    RetryExpired = 1,       // too old: not rescheduled, the caller fails it
    RetryDelayNoticeDue = 2 // rescheduled, and the sender is told of the delay
};

// RemoteDelivery/FirstHourPeriod in minutes (below 2 counts as 1).
int FirstHourPeriodMinutes();

// Writes `state`, the next retry time and one more attempt. `nowSeconds` is
// the current UNIX time (tests pass their own). On RetryRescheduled the
// message's temporary file (`tempFile`) is deleted.
int ScheduleRetry(CSmtpDB& db, const MessageRecord& message, int state, int64_t nowSeconds,
                  const std::string& tempFile);
int ScheduleRetry(CSmtpDB& db, const MessageRecord& message, int state, const std::string& tempFile);

// A deferral of the send session: the retry is scheduled by the clock's
// time; an expired message fails with the failure notice, and the delay
// notice goes when it is due, built through `messages`. The message file
// goes once no notice needs it. Answers the retry result.
int DeferDelivery(CSmtpDB& db, const CSystemMessageQueue& messages, const MessageRecord& message,
                  const std::string& tempFile, const std::string& transcript,
                  const IMaintenanceClock& clock = SystemMaintenanceClock());
