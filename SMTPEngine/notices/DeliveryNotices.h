#pragma once
// The notices to the sender of a message: the delay notice while delivery
// is still being retried, the failure notice when it is given up (by the
// send session, the router's reject and the message-log page), and the final
// state of a failed message.
#include "database/messages/MessageRecord.h"
#include "services/MaintenanceClock.h"

#include <string>

class CSmtpDB;
class CSystemGeneratedMsg;
class CSystemMessageQueue;
class CXmlDocument;

// The notice data: "root" with "Transcript" and "FailedAddress".
void BuildNoticeXml(CXmlDocument& xml, const std::string& transcript, const MessageRecord& message);

// The notices are built through `messages`, the program's queue.
// The delay notice; true without sending when the message has no sender.
bool SendTempFailureDSN(const MessageRecord& message, const std::string& file, CSmtpDB& db,
                        const CSystemMessageQueue& messages, const std::string& transcript,
                        const IMaintenanceClock& clock = SystemMaintenanceClock());

// The failure notice (unless the sender is empty), then, for a stored row:
// the recipient marked as bad when asked, state 4, the file deleted, the body
// dropped when Archiving/DeleteMsgAfterFailed is set. False when a notice was
// due and not queued; the rest is done all the same.
bool SendPermFailureDSN(const std::string& transcript, const std::string& file, CSmtpDB& db,
                        const CSystemMessageQueue& messages, const MessageRecord& message, bool recordBadRecipient,
                        bool deleteFile, bool setFailed, const IMaintenanceClock& clock = SystemMaintenanceClock());

// The common last step: the notice goes to the sender (its BATV tag
// removed) with an empty return path, from "noreply@" the message's domain.
// True without sending for an empty sender; false for a "noreply" or
// "no-reply" sender, a template that does not render and a notice that was
// not stored.
bool SendDeliveryNotice(const CXmlDocument& xml, CSystemGeneratedMsg& msg, const std::string& templateName,
                        const MessageRecord& message, const IMaintenanceClock& clock = SystemMaintenanceClock());
