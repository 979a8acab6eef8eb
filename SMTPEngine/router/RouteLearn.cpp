// Mail to a learning address: its row is stored as delivered, and the
// messages forwarded inside it go to the Bayesian training folders; a
// sender who attached none is told so.
#include "database/connection/GlobalSettings.h"
#include "SMTPEngine/router/RouterThread.h"
#include "database/connection/MessageCodes.h"
#include "database/connection/SmtpDB.h"
#include "database/messages/Attachments.h"
#include "database/messages/Messages.h"
#include "foundation/config/LanguageStrings.h"
#include "foundation/files/QueueFiles.h"
#include "foundation/mail/MimeMessage.h"
#include "services/Services.h"
#include "services/SystemMessage.h"

#include <filesystem>

// Answers false when the row could not be stored or when its Bayes mark selects no training
// folder. A single attached message that cannot be saved is logged and does not change the answer.
bool CRouterThread::LearnFromForward(CCtlParameters& rcpt, MessageRecord& row) {
    const bool spam = rcpt.Get(ctl::LearnSpam);
    row.state = kMsgDelivered;
    row.reason = spam ? MessageReason::LearnSpam : MessageReason::LearnHam;
    row.bayes = FromStoredNumber<BayesMark>(static_cast<int16_t>(rcpt.Get(ctl::Bayes)));
    row.subject = control_.parameters.Get(ctl::Subject);
    // Storing moves large parts out of the file the other recipients read.
    row.messageFile = CopyToTemp(messagePath_);
    if (row.messageFile.empty()) return false;
    std::error_code error;
    const auto size = std::filesystem::file_size(messagePath_, error);
    // An unreadable size is stored as 0 and does not stop the delivery.
    row.filesize = error ? 0 : int64_t(size);
    // The pending mark has to be in the control file before the row is stored, so that a pass
    // after a crash knows that the row may exist already. If the mark was there on entry, the
    // extra write is skipped.
    const bool marked = rcpt.Get(ctl::Pending); // with the other recipients, before the first row
    rcpt.Set(ctl::Pending, true);
    if ((!marked && !control_.Write(messagePath_)) || !StoreRow(row, true)) {
        // Nothing was stored, so the temporary copy has no row to belong to.
        std::filesystem::remove(row.messageFile, error);
        return false;
    }

    CMimeMessage message;
    // A message that cannot be loaded counts as one without attached messages, and the sender gets
    // the notice below.
    const int attached = message.LoadFile(messagePath_) ? message.AttachedMessageCount() : 0;
    CStr logged;
    logged.FormatResource(1281, row.mailfrom.c_str(), row.rcptto.c_str(), static_cast<long long>(row.filesize),
                          spam ? "Learn Spam" : "Learn Ham");
    LogLine(logged, LogRouting);

    bool known = true;
    if (attached > 0) {
        LogText(1153, attached);
        // The folder follows the mark on the row, whether a page or a rule set it. Any other mark
        // leaves the folder name null; then nothing is saved and the method answers false.
        const bool spamMark = row.bayes == BayesMark::SpamByPage || row.bayes == BayesMark::SpamByRule;
        const bool hamMark = row.bayes == BayesMark::HamByPage || row.bayes == BayesMark::HamByRule;
        const char* folderName = spamMark ? "BayesSpam" : hamMark ? "BayesHam" : nullptr;
        known = folderName != nullptr;
        const std::string folder = known ? GlobalSettings("Directories").GetString(folderName) : std::string();
        for (int i = 0; known && i < attached; ++i) {
            // Each attached message gets a queue file of its own, and a failure leaves the
            // remaining ones to be tried.
            const std::string file = qm::CreateQueueFileName(folder, ".msg", "qm");
            if (file.empty() || !message.SaveAttachedMessage(i, file))
                LogFormat(LogRouting, "A message to learn from could not be saved in %s", folder.c_str());
        }
    } else {
        LogText(1295);
        // A null sender cannot be told: its notice would have no recipient.
        if (!row.mailfrom.empty()) {
            CEmail notice;
            std::string language = GlobalSettings("Setup").GetString("Language");
            if (language.empty()) language = "en";
            notice.fromName = services_.texts->GetString(language, 1580);
            notice.fromAddress = "noreply@" + row.fromdomain;
            notice.rcptTo = row.mailfrom;
            // The envelope sender stands in when no header sender can be read for the stored row.
            if (!ReadMsgSender(Db(), row.id, notice.toAddress)) notice.toAddress = row.mailfrom;
            notice.subject = logged.c_str();
            notice.htmlBody = services_.texts->GetString(language, 1463);
            // The notice travels back, so the sender's ids of the row become its recipient ids.
            notice.todomainid = row.fromdomainid;
            notice.touserid = row.fromuserid;
            const size_t at = row.mailfrom.rfind('@');
            if (at != std::string::npos) notice.recipientDomain = row.mailfrom.substr(at + 1);
            // Marks the notice as an automatic reply, which other automatic responders should not
            // answer.
            notice.autoSubmitted = "auto-replied";
            if (!notice.Queue(Db()))
                LogFormat(LogRouting, "The learning notice to %s could not be queued", row.mailfrom.c_str());
        }
    }
    RemoveMsgBodyWhenArchivingAsks(Db(), "DeleteMsgAfterDelivery", row.id, row.msgbodyid);
    return known;
}
