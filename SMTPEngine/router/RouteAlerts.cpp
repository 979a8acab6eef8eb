// The alert mails that rules composed: each alert file beside the message is
// a small template (header lines, an empty line, body lines) whose macros
// name the message; it is queued as a system message and then deleted.
#include "SMTPEngine/router/RouterThread.h"
#include "database/connection/Records.h"
#include "database/connection/SmtpDB.h"
#include "database/directory/Domains.h"
#include "database/directory/Users.h"
#include "foundation/files/DateTime.h"
#include "foundation/log/Log.h"
#include "foundation/text/TextFunctions.h"
#include "foundation/xml/XmlDocumentText.h"
#include "screening/ctl/CtlFile.h"
#include "services/Services.h"
#include "services/SystemMessage.h"

#include <strings.h>

#include <filesystem>
#include <fstream>
#include <utility>

namespace {

// Text made only of the given blanks has no first position to keep and gives an empty string.
std::string TrimmedText(const std::string& text, const char* blanks) {
    const size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// Keeps a macro value from starting a header line of its own in the template.
std::string WithoutLineBreaks(std::string text) {
    std::erase_if(text, [](char c) { return c == '\r' || c == '\n'; });
    return text;
}

// Splits an address at its last "@" (mailbox, domain).
std::pair<std::string, std::string> SplitAtLastAt(const std::string& address) {
    // An address without "@" is all mailbox and has an empty domain.
    const size_t at = address.rfind('@');
    if (at == std::string::npos) return {address, std::string()};
    return {address.substr(0, at), address.substr(at + 1)};
}

// Ids of 0 mean not found. The domain text is filled even when no such domain is stored, because
// SendAlerts uses it as the remote destination.
struct FoundAddress {
    int64_t domainId = 0;
    int64_t userId = 0;
    std::string domain;
};

// The domain is the text after the first "@", the mailbox the text before
// the last one.
FoundAddress LookUp(CSmtpDB& db, const std::string& address) {
    FoundAddress found;
    const size_t first = address.find('@');
    if (first == std::string::npos) return found;
    found.domain = address.substr(first + 1);
    DomainRecord domain;
    if (!FindDomain(db, domain, found.domain)) return found;
    found.domainId = domain.id;
    UserRecord user;
    user.Mailbox = address.substr(0, address.rfind('@'));
    // An unknown mailbox in a known domain keeps userId 0 while domainId is set, so the address
    // still counts as local.
    if (FindUser(db, user, domain.id)) found.userId = user.id;
    return found;
}

} // namespace

// At each "$" the macro names are compared without regard to case and the first match is replaced.
// Since every name in ReadAlertTemplate's list also ends in "$", "$SENDER$" cannot match the start
// of "$SENDERMAILBOX$", and the order of that list does not matter.
std::string ExpandAlertMacros(const std::string& line, const std::vector<std::pair<std::string, std::string>>& macros,
                              bool body) {
    // One pass: a value is never read for macros again.
    std::string out;
    for (size_t i = 0; i < line.size();) {
        bool replaced = false;
        if (line[i] == '$')
            for (const auto& [name, value] : macros)
                if (line.size() - i >= name.size() && strncasecmp(line.c_str() + i, name.c_str(), name.size()) == 0) {
                    // Values come from the message: text in the body, never
                    // a line break in a header.
                    if (body)
                        XmlEscapeAppend(out, value, kXmlEscapeQuotes);
                    else
                        out += WithoutLineBreaks(value);
                    i += name.size();
                    replaced = true;
                    break;
                }
        // A "$" that begins no known macro is copied like any other character.
        if (!replaced) out += line[i++];
    }
    return out;
}

// Fills the alert from its template file. A file that cannot be opened leaves alert.to empty,
// which SendAlerts takes as nobody to tell.
void CRouterThread::ReadAlertTemplate(AlertMessage& alert) {
    const CCtlParameters& params = control_.parameters;
    // Taken once, so that both date macros show the same time on every line of the alert.
    const std::string now = qm::GetRFC822Date();
    std::ifstream in(alert.fileName, std::ios::binary);
    if (!in) return;
    bool header = true;
    std::string line;
    while (std::getline(in, line)) {
        // Without its CR the empty line of a CR LF file reads as empty and can end the header.
        std::erase(line, '\r');
        // Built anew for each line because a "rcpt:" line changes the recipient values. After
        // "rcpt: ann@b" the later lines see "ann" for $RECIPIENTMAILBOX$, while lines above it
        // were expanded with the values from before.
        const std::vector<std::pair<std::string, std::string>> macros = {
            {"$SENDERMAILBOX$", params.Get(ctl::FromUser)},
            {"$SENDERDOMAIN$", params.Get(ctl::FromDomain)},
            {"$SENDER$", params.Get(ctl::EnvelopeSender)},
            {"$CURRENTTIME$", now},
            {"$DATESTAMP$", now},
            {"$SUBJECT$", params.Get(ctl::Subject)},
            {"$MESSAGEID$", params.Get(ctl::MessageID)},
            {"$HELONAME$", params.Get(ctl::Helo)},
            {"$RECIPIENTMAILBOX$", alert.recipientMailbox},
            {"$RECIPIENTDOMAIN$", alert.recipientDomain},
            {"$RECIPIENT$", alert.rcpt},
        };
        // Expansion comes before the header names are looked at, so the parsed fields hold final
        // values. "to: $SENDER$" with a null sender therefore leaves alert.to empty.
        line = ExpandAlertMacros(line, macros, !header);
        if (!header) {
            alert.body += line + "\r\n";
            continue;
        }
        if (line.empty()) {
            header = false;
        } else if (StringStartsWith(line, "to:")) {
            alert.to = TrimmedText(line.substr(3), " \t\r\n");
        } else if (StringStartsWith(line, "from:")) {
            alert.from = TrimmedText(line.substr(5), " \t\r\n");
        } else if (StringStartsWith(line, "subject:")) {
            alert.subject = TrimmedText(line.substr(8), " \t");
        } else if (StringStartsWith(line, "rcpt:")) {
            alert.rcpt = TrimmedText(line.substr(5), " \t");
            std::tie(alert.recipientMailbox, alert.recipientDomain) = SplitAtLastAt(alert.rcpt);
        } else if (StringStartsWith(line, "x-attach-msg:")) {
            // Only the exact word "yes", blanks around it aside, asks for the attachment.
            alert.attachMessage = TrimmedText(line.substr(13), " \t") == "yes";
        }
    }
}

// Handles the alert files numbered 0 to count - 1. Each file is deleted at the end of its turn,
// also when attaching or queueing failed, so an alert is tried once.
void CRouterThread::SendAlerts(const MessageRecord& message) {
    const int count = control_.parameters.Get(ctl::AlertCount);
    for (int i = 0; i < count; ++i) {
        AlertMessage alert;
        alert.fileName = AlertFileName(message.messageFile, size_t(i));
        ReadAlertTemplate(alert);
        // The overloads that take an error code do not throw when the file is missing.
        std::error_code error;
        if (alert.to.empty()) {
            // A macro without value (a null sender) leaves nobody to tell.
            if (std::filesystem::exists(alert.fileName, error))
                LogFormat(LogRouting, "The alert %s names no recipient; not sent", alert.fileName.c_str());
            std::filesystem::remove(alert.fileName, error);
            continue;
        }
        const FoundAddress to = LookUp(Db(), alert.to);
        const FoundAddress from = LookUp(Db(), alert.from);
        CSystemGeneratedMsg mail(Db(), *services_.systemMessages);
        // An empty return path, as bounces have, keeps other mail servers from answering the alert
        // with failure notices.
        mail.mailFrom.clear();
        mail.fromAddress = alert.from;
        mail.rcptTo = mail.toAddress = alert.to;
        mail.subject = alert.subject;
        mail.htmlBody = alert.body;
        // A recipient in a stored domain is addressed by its ids, with user id 0 for an unknown
        // mailbox. Anybody else is addressed by the domain name.
        if (to.domainId != 0) {
            mail.todomainid = to.domainId;
            mail.touserid = to.userId;
        } else {
            mail.recipientDomain = to.domain;
        }
        mail.fromdomainid = from.domainId;
        mail.fromuserid = from.userId;
        // A failed attachment is only logged; the alert still goes out without it.
        if (alert.attachMessage && !mail.AttachMessageFile(message.messageFile))
            LogFormat(LogRouting, "The message could not be attached to the alert for %s", alert.to.c_str());
        if (!mail.Queue(Db())) LogFormat(LogRouting, "The alert for %s could not be queued", alert.to.c_str());
        std::filesystem::remove(alert.fileName, error);
    }
}
