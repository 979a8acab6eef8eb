#include "webpages/QuarantineManager.h"

#include "database/connection/MessageCodes.h"
#include "database/connection/SmtpDB.h"
#include "database/directory/Users.h"
#include "database/messages/MessageMarks.h"
#include "database/messages/MessageRecord.h"
#include "database/messages/Quarantine.h"
#include "database/screendata/Lists.h"
#include "foundation/text/ExceptObj.h"
#include "services/PageRegistry.h"
#include "webpages/PageXml.h"

#include <new>

namespace {

constexpr int kTextReleased = 1443;
constexpr int kTextNotReleased = 1519;
constexpr int kTextBodyGone = 7571;
constexpr int kTextDeleted = 1442;
constexpr int kTextNotDeleted = 1507;
constexpr int kTextWhiteListed = 1444;
constexpr int kTextNotWhiteListed = 1537;
constexpr int kTextBlackListed = 1441;
constexpr int kTextNotBlackListed = 1496;
constexpr int kTextAllDeleted = 1695;
constexpr int kTextNotAllDeleted = 1696;
constexpr int kTextInvalidLink = 1516;
constexpr int kTextNoQuarantineManagement = 2539;
constexpr int kListComment = 1145;

// The language text with its "%s" filled in.
std::string WithValue(std::string text, const std::string& value) {
    const size_t at = text.find("%s");
    if (at != std::string::npos) text.replace(at, 2, value);
    return text;
}

bool IsMessageAction(const std::string& action) {
    return action == "release" || action == "exempt" || action == "block" || action == "delete";
}

} // namespace

CXMLDataClass* CQuarantineManager::CreateInstance(CISAPIData& request) {
    return new (std::nothrow) CQuarantineManager(request);
}

bool CQuarantineManager::ReadLink(Link& link) {
    try {
        m_request.GetInt64("msgid", link.msgId, true);
        const bool user = m_request.GetInt64("userid", link.userId, true);
        const bool guid = m_request.GetString("guid", link.guid, true);
        const bool action = m_request.GetString("action", link.action, true);
        CSmtpDB* db = m_request.Database();
        return user && guid && action && db && ReadQuarantineReportTime(*db, link.guid, link.userId);
    } catch (const CExceptObj&) {
        // A parameter too long for its type: no link of ours.
        return false;
    }
}

bool CQuarantineManager::InUserQuarantine(const Link& link, MessageRecord& message) {
    CSmtpDB* db = m_request.Database();
    return db && link.userId != 0 && ReadMessageWithMarks(message, *db, link.msgId) &&
           message.touserid == link.userId && message.state == kMsgQuarantined &&
           message.quarant == MessageQuarant::User;
}

int CQuarantineManager::HandleRequest(PageDescriptor&) {
    Link link;
    if (!ReadLink(link)) {
        // Nothing is said about whose the link might have been.
        WriteAnswer(true, Text(kTextInvalidLink), 0);
        return 0;
    }
    CSmtpDB& db = *m_request.Database();
    const int64_t domainId = GetUserDomainId(db, link.userId);
    // The link acts for its user, whoever opens it: his right decides.
    if (!UserRightGranted(db, UserRight::ManageQuarantine, link.userId)) {
        WriteAnswer(true, Text(kTextNoQuarantineManagement), domainId);
        return 0;
    }
    if (!m_request.IsPost()) {
        Preview(link);
        WriteAnswer(false, "", domainId);
        return 0;
    }
    const Outcome outcome = Act(link);
    m_request.Document().AddElement("Done", "1");
    WriteAnswer(outcome.error, outcome.text, domainId);
    return 0;
}

void CQuarantineManager::Preview(const Link& link) {
    CXmlDocument& doc = m_request.Document();
    doc.AddElement("Pending");
    doc.SetAttribute("action", link.action);
    doc.EnterElement();
    doc.AddElementInt64("MsgId", link.msgId);
    doc.AddElementInt64("UserId", link.userId);
    doc.AddElement("Guid", link.guid);
    MessageRecord message;
    if (IsMessageAction(link.action) && InUserQuarantine(link, message)) {
        doc.AddElement("Sender", message.fromuser.empty() ? std::string() : message.fromuser + "@" + message.fromdomain);
        doc.AddElement("Subject", message.subject);
    }
    doc.LeaveElement();
}

// Why a release was refused: a message still held whose body is gone cannot
// be sent, otherwise it has left the quarantine.
int CQuarantineManager::NotReleasedText(const Link& link) {
    MessageRecord message;
    return InUserQuarantine(link, message) && message.msgbodyid == 0 ? kTextBodyGone : kTextNotReleased;
}

CQuarantineManager::Outcome CQuarantineManager::Act(const Link& link) {
    CSmtpDB& db = *m_request.Database();
    if (link.action == "release") {
        if (ReleaseFromQuarantine(db, link.msgId, link.userId, link.guid)) return {false, Text(kTextReleased)};
        return {true, Text(NotReleasedText(link))};
    }
    if (link.action == "exempt")
        return ListSenderThen(link, ListType::UserWhite, kTextWhiteListed, kTextNotWhiteListed, true);
    if (link.action == "block")
        return ListSenderThen(link, ListType::UserBlack, kTextBlackListed, kTextNotBlackListed, false);
    if (link.action == "delete") {
        if (DeleteFromQuarantine(db, link.msgId, link.userId, link.guid)) return {false, Text(kTextDeleted)};
        return {true, Text(kTextNotDeleted)};
    }
    if (link.action == "deleteall") {
        if (DeleteAllFromUserQuarantine(db, link.userId, link.guid)) return {false, Text(kTextAllDeleted)};
        return {true, Text(kTextNotAllDeleted)};
    }
    return {};
}

CQuarantineManager::Outcome CQuarantineManager::ListSenderThen(const Link& link, ListType listType, int listedText,
                                                               int failedText, bool release) {
    CSmtpDB& db = *m_request.Database();
    Outcome outcome;
    // Only a message of the user's own quarantine may put its sender on
    // the user's list.
    MessageRecord message;
    std::string sender;
    if (InUserQuarantine(link, message) &&
        AddMsgSenderToUserList(sender, db, link.msgId, listType, Text(kListComment))) {
        outcome.text = WithValue(Text(listedText), sender);
    } else {
        outcome.text = Text(failedText);
        outcome.error = true;
    }
    outcome.text += " ";
    if (release)
        outcome.text += Text(ReleaseFromQuarantine(db, link.msgId, link.userId, link.guid) ? kTextReleased
                                                                                           : NotReleasedText(link));
    else
        outcome.text += Text(DeleteFromQuarantine(db, link.msgId, link.userId, link.guid) ? kTextDeleted
                                                                                          : kTextNotDeleted);
    return outcome;
}

void CQuarantineManager::WriteAnswer(bool error, const std::string& text, int64_t domainId) {
    CXmlDocument& doc = m_request.Document();
    doc.AddElementInt("Error", error ? 1 : 0);
    doc.AddElement("Message", text);
    doc.AddElementInt64("Domain", domainId);
    AddUrlsElement(doc);
}
