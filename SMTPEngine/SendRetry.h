#pragma once
// The retry schedule of deferred deliveries and the final state of a failed
// one. Quick retries while a message is younger than an hour, slow ones
// afterwards, failure after RemoteDelivery/FailDays days.
#include "database/messages/MessageRecord.h"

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

// The final part of a permanent failure: the recipient marked as bad when
// asked (550, 551, 553 at RCPT), state 4, the file deleted, the body dropped
// when Archiving/DeleteMsgAfterFailed is set. The failure notice to the
// sender is not written here yet: `transcript` is what it will carry.
bool SendPermFailureDSN(const std::string& transcript, const std::string& file, CSmtpDB& db,
                        const MessageRecord& message, bool recordBadRecipient, bool deleteFile, bool setFailed);
