/*
 * Turns a delay or a final failure into a mail to the message's sender. Both DSN entry points run
 * through SendNotice, which attaches the message file, builds the XML and hands over to
 * SendDeliveryNotice for rendering, addressing and queueing. After a failure notice,
 * SendPermFailureDSN also updates the stored row and clears up the file and body, whatever the
 * notice's result.
 */
#include "SMTPEngine/notices/DeliveryNotices.h"

#include "database/connection/GlobalSettings.h"
#include "database/connection/SmtpDB.h"
#include "database/directory/Domains.h"
#include "database/messages/Attachments.h"
#include "database/messages/Messages.h"
#include "foundation/log/Log.h"
#include "foundation/text/TextFunctions.h"
#include "foundation/xml/XmlDocument.h"
#include "screening/verify/BatvTag.h"
#include "services/SystemMessage.h"

#include <filesystem>

namespace {

bool SendNotice(const MessageRecord& message, const std::string& file, CSmtpDB& db, const CSystemMessageQueue& messages,
                const std::string& transcript, const char* templateName, const IMaintenanceClock& clock) {
    if (message.mailfrom.empty()) return true;
    CSystemGeneratedMsg msg(db, messages);
    msg.AttachMessageFile(file);
    CXmlDocument xml;
    BuildNoticeXml(xml, transcript, message);
    return SendDeliveryNotice(xml, msg, templateName, message, clock);
}

} // namespace

void BuildNoticeXml(CXmlDocument& xml, const std::string& transcript, const MessageRecord& message) {
    // The document escapes the texts itself: the transcript shows "<" as such.
    xml.AddElement("root");
    xml.EnterElement();
    xml.AddElement("Transcript", transcript);
    xml.AddElement("FailedAddress", message.rcptto);
    xml.LeaveElement();
}

bool SendTempFailureDSN(const MessageRecord& message, const std::string& file, CSmtpDB& db,
                        const CSystemMessageQueue& messages, const std::string& transcript,
                        const IMaintenanceClock& clock) {
    return SendNotice(message, file, db, messages, transcript, "temp_delivery_failure.xsl", clock);
}

bool SendPermFailureDSN(const std::string& transcript, const std::string& file, CSmtpDB& db,
                        const CSystemMessageQueue& messages, const MessageRecord& message, bool recordBadRecipient,
                        bool deleteFile, bool setFailed, const IMaintenanceClock& clock) {
    // This comes before the removal below because the notice attaches the same file.
    const bool result = SendNotice(message, file, db, messages, transcript, "perm_delivery_failure.xsl", clock);
    // Id 0 ends the work here: no row is updated and the file stays, even with deleteFile set.
    if (message.id == 0) return result;
    if (recordBadRecipient) HandleRcptError(db, message.id);
    if (setFailed) SetMsgState(db, message.id, kMsgFailed);
    if (deleteFile && !file.empty()) {
        // With an error_code the removal does not throw, so a file that cannot be deleted does not
        // stop the body step below.
        std::error_code error;
        std::filesystem::remove(file, error);
    }
    if (setFailed) RemoveMsgBodyWhenArchivingAsks(db, "DeleteMsgAfterFailed", message.id, message.msgbodyid);
    return result;
}

bool SendDeliveryNotice(const CXmlDocument& xml, CSystemGeneratedMsg& msg, const std::string& templateName,
                        const MessageRecord& message, const IMaintenanceClock& clock) {
    if (message.mailfrom.empty()) return true;
    // The match is on the start of the address, so "noreply-list@..." is refused too.
    // SendPermFailureDSN then returns false but still completes its row and file steps.
    if (StringStartsWith(message.mailfrom, "noreply") || StringStartsWith(message.mailfrom, "no-reply")) return false;
    std::string recipient = message.mailfrom;
    StripBatvTag(recipient);
    if (!msg.LoadTemplate(xml, templateName, recipient)) return false;
    // A null return path: a notice that fails starts no other notice.
    msg.mailFrom.clear();
    msg.autoSubmitted = "auto-replied";
    int64_t domainId = message.todomainid;
    if (domainId == 0) domainId = GlobalSettings("Domain").GetInt("DefaultDomainID", 0);
    msg.fromdomainid = domainId;
    std::string domainName;
    GetDomainName(msg.Database(), domainId, domainName);
    msg.fromAddress = "noreply@" + domainName;
    if (!msg.Queue(msg.Database(), clock)) {
        LogLine("Delivery notice to " + recipient + " could not be queued", LogSystem);
        return false;
    }
    return true;
}
