// The actions of the message row pages: on the selected messages or on
// every message of the page's filter.
#include "database/connection/GlobalSettings.h"
#include "database/connection/RecordsDb.h"
#include "database/messages/Attachments.h"
#include "database/messages/MessageBodies.h"
#include "database/messages/MessageMarks.h"
#include "database/messages/Messages.h"
#include "database/messages/Quarantine.h"
#include "database/messages/Transcripts.h"
#include "foundation/files/QueueFiles.h"
#include "foundation/files/Utils.h"
#include "foundation/text/ExceptObj.h"
#include "services/Services.h"
#include "webpages/MessageLog.h"

#include <cstdio>

namespace {

constexpr const char* kMessageLogActionsSource = "MessageLogActions.cpp";

void AddCounts(CXmlDocument& doc, const char* element, const char* first, int64_t firstCount, const char* second,
               int64_t secondCount) {
    doc.AddElement(element);
    doc.EnterElement();
    doc.AddElementInt64(first, firstCount);
    doc.AddElementInt64(second, secondCount);
    doc.LeaveElement();
}

std::string WithSlash(std::string folder) {
    if (!folder.empty() && folder.back() != '/') folder += '/';
    return folder;
}

} // namespace

bool CMessageLog::RunAction(const std::string& action) {
    const bool adminPage = IsAdminQuarantinePage();
    const bool logPage = m_request.View() == "message_log_ajax";
    if (action == "Release" || action == "Delete") {
        RequireUserRight(UserRight::ManageQuarantine);
        const QuarantineOutcome outcome = ReleaseSelected(adminPage, action == "Release");
        // What was done, for the page to confirm as other actions do.
        AddCounts(m_request.Document(), action.c_str(), "Success", outcome.done, "Failed", outcome.notDone);
    } else if (action == "DeleteAll") {
        RequireUserRight(UserRight::ManageQuarantine);
        DeleteAllFromQuarantine(adminPage);
    } else if (action == "Whitelist" || action == "Blacklist") {
        RequireUserRight(UserRight::ManageQuarantine);
        if (action == "Whitelist")
            WhitelistSenders();
        else
            BlacklistSenders();
        return !logPage;
    } else if (action == "Retry" || action == "RetryBad") {
        RetrySelected();
    } else if (action == "RetryAll") {
        RetryAll();
    } else if (action == "RetryBadAll") {
        RetryBadAll();
    } else if (action == "Reprocess") {
        Reprocess(false);
    } else if (action == "ReprocessAll") {
        Reprocess(true);
    } else if (action == "Fail" || action == "FailSilent") {
        FailSelected(action == "FailSilent");
    } else if (action == "FailAll") {
        FailAllRemoteQueue();
    } else if (action == "MarkAsJunk" || action == "MarkAsNotJunk") {
        if (action == "MarkAsJunk")
            LearnSpam();
        else
            LearnNonSpam();
        return false;
    } else if (action == "Redeliver") {
        Redeliver();
    }
    return true;
}

std::vector<std::int64_t> CMessageLog::SelectedIds() {
    std::string text;
    m_request.GetString("Selected", text);
    CStr list(text);
    std::vector<std::int64_t> ids;
    int64_t id = 0;
    while (list.NextInt64(id)) ids.push_back(id);
    return ids;
}

bool CMessageLog::ReadForAction(std::int64_t id, MessageRecord& message) {
    CSmtpDB* db = m_request.Database();
    return db && ReadMessageWithMarks(message, *db, id);
}

bool CMessageLog::MayActOn(const MessageRecord& m) {
    // CanAccessUser never takes user id 0 for the caller's own.
    const bool recipientSide = CanAccessUser(m.touserid, m.todomainid);
    // A quarantined message is its recipient's side's: whatever releases,
    // re-sends or withdraws it needs the rights that release it. Outbound
    // mail held administratively is also its sender's administrators'.
    if (m.state == kMsgQuarantined)
        return recipientSide || (m.quarant == MessageQuarant::Admin && IsAdminOfDomain(m.fromdomainid));
    return recipientSide || CanAccessUser(m.fromuserid, m.fromdomainid);
}

void CMessageLog::RequireActOn(const MessageRecord& m) {
    if (!MayActOn(m)) ThrowAccessDenied(137);
}

bool CMessageLog::OwnAdminQuarantined(const MessageRecord& m) {
    // Only an administrator takes a message out of the administrative
    // quarantine; its user does not, whatever the action.
    return m.state == kMsgQuarantined && m.quarant == MessageQuarant::Admin && !IsAdminOfDomain(m.todomainid) &&
           !IsAdminOfDomain(m.fromdomainid);
}

void CMessageLog::RequireStateFilter(const std::string&) const {
    if (m_stateCondition) return;
    CStr message(GetLanguageText(2451));
    throw CExceptObj(&message, "", kMessageLogActionsSource, __LINE__, false, 0, 0);
}

CMessageLog::QuarantineOutcome CMessageLog::ReleaseSelected(bool adminPage, bool release) {
    QuarantineOutcome outcome;
    CSmtpDB* db = m_request.Database();
    if (!db) return outcome;
    for (int64_t id : SelectedIds()) {
        MessageRecord m;
        ++outcome.notDone;
        if (!ReadForAction(id, m)) continue;
        if (adminPage) {
            if (!IsAdminOfDomain(m.todomainid) && !IsAdminOfDomain(m.fromdomainid)) ThrowAccessDenied(89);
            // Whichever page names it, a user's quarantined message stays his side's.
            if (!MayActOn(m)) ThrowAccessDenied(89);
        } else {
            // The quarantine is the recipient's.
            if (!CanAccessUser(m.touserid, m.todomainid)) ThrowAccessDenied(154);
            if (OwnAdminQuarantined(m)) continue;
        }
        if (release ? ReleaseFromQuarantine(*db, id) : DeleteFromQuarantine(*db, id)) {
            --outcome.notDone;
            ++outcome.done;
        }
    }
    return outcome;
}

void CMessageLog::WhitelistSenders() { ListSenders(ListType::UserWhite); }

void CMessageLog::BlacklistSenders() { ListSenders(ListType::UserBlack); }

void CMessageLog::ListSenders(ListType listType) {
    int64_t user = 0;
    m_request.GetInt64("User", user);
    const std::vector<int64_t> ids = SelectedIds();
    if (user != 0) RequireAccessToUser(user);
    const std::string comment = GetLanguageText(m_request.View() == "message_log_ajax" ? 1144 : 1145);
    int64_t added = 0, failed = 0;
    CSmtpDB* db = m_request.Database();
    for (int64_t id : ids) {
        MessageRecord m;
        // Only the named user's own messages go to that user's list.
        std::string sender;
        if (db && user != 0 && ReadMessage(m, *db, id) && m.touserid == user &&
            AddMsgSenderToUserList(sender, *db, id, listType, comment))
            ++added;
        else
            ++failed;
    }
    AddCounts(m_request.Document(), listType == ListType::UserWhite ? "WhiteList" : "BlackList", "Added", added,
              "Failed", failed);
    ReleaseSelected(false, listType == ListType::UserWhite);
}

void CMessageLog::RetrySelected() {
    CSmtpDB* db = m_request.Database();
    if (!db) return;
    for (int64_t id : SelectedIds()) {
        MessageRecord m;
        if (!ReadForAction(id, m)) continue;
        RequireActOn(m);
        if (OwnAdminQuarantined(m)) continue;
        SetMsgRetryAt(*db, id, 0, kMsgQueued);
    }
}

void CMessageLog::Reprocess(bool wholeFilter) {
    if (wholeFilter) {
        UpdateFilter("UPDATE MESSAGES SET RETRYAT=0 ", {}, "ReprocessAll");
        return;
    }
    CSmtpDB* db = m_request.Database();
    if (!db) return;
    for (int64_t id : SelectedIds()) {
        MessageRecord m;
        if (!ReadForAction(id, m)) continue;
        RequireActOn(m);
        ClearMsgRetryAt(*db, id);
    }
}

void CMessageLog::Redeliver() {
    CSmtpDB* db = m_request.Database();
    int64_t success = 0, failed = 0;
    for (int64_t id : SelectedIds()) {
        MessageRecord m;
        std::string body;
        if (db && ReadForAction(id, m) && m.msgbodyid != 0 && MayActOn(m) && !OwnAdminQuarantined(m) &&
            ReadMsgBody(body, *db, m.msgbodyid) && SetMsgRetryAt(*db, id, 0, kMsgQueued))
            ++success;
        else
            ++failed;
    }
    AddCounts(m_request.Document(), "Redeliver", "Success", success, "Failed", failed);
}

void CMessageLog::FailSelected(bool silent) {
    CSmtpDB* db = m_request.Database();
    if (!db) return;
    const bool dropBody = GlobalSettings("Archiving").GetBool("DeleteMsgAfterFailed", false);
    const std::vector<int64_t> ids = SelectedIds();
    std::vector<std::string> files;
    try {
        // A rights failure leaves by exception: the call rolls back.
        DbCall call(*db);
        for (int64_t id : ids) {
            MessageRecord m;
            if (!ReadForAction(id, m)) continue;
            RequireActOn(m);
            if (OwnAdminQuarantined(m)) continue;
            if (silent) {
                SetMsgStateInTx(call.St(), *db, id, kMsgFailed);
                if (dropBody) RemoveMsgBodyInTx(call, *db, id, files);
                continue;
            }
            std::string transcript;
            MessageLogText log;
            if (m.outlogid != 0 && ReadMessageLog(*db, m.outlogid, log)) {
                transcript = log.text.substr(0, log.text.find('\0'));
                qm::MaskLogFilePaths(transcript);
            }
            std::string temp;
            if (m.msgbodyid != 0) {
                temp = qm::MakeTempFileName();
                if (!temp.empty() && !ReadMsgBodyToFile(*db, m.msgbodyid, temp)) {
                    std::remove(temp.c_str());
                    temp.clear();
                }
                m.messageFile = temp;
            }
            const Services* services = m_request.ProgramServices();
            if (services && services->failureNotice && services->systemMessages)
                services->failureNotice(transcript, temp, *db, *services->systemMessages, m);
            else
                SetMsgState(*db, id, kMsgFailed);
            // The notice deletes its file; whatever happened, none is left.
            if (!temp.empty()) std::remove(temp.c_str());
        }
        call.Commit();
    } catch (const fb::Exception& e) {
        ReportDBException(e, *db);
        return;
    }
    DeleteAttachmentFiles(*db, files);
}

void CMessageLog::LearnSpam() { LearnSelected(true); }

void CMessageLog::LearnNonSpam() { LearnSelected(false); }

void CMessageLog::LearnSelected(bool spam) {
    CSmtpDB* db = m_request.Database();
    const BayesMark learned = spam ? BayesMark::SpamByPage : BayesMark::HamByPage;
    const std::string folder = WithSlash(GlobalSettings("Directories").GetString(spam ? "BayesSpam" : "BayesHam"));
    int64_t done = 0, failed = 0;
    for (int64_t id : SelectedIds()) {
        MessageRecord m;
        if (!db || !ReadForAction(id, m) || !CanAccessUser(m.touserid, m.todomainid) || m.msgbodyid == 0) {
            ++failed;
            continue;
        }
        if (m.bayes == learned) {
            ++done;
            continue;
        }
        const std::string file = folder.empty() ? "" : qm::CreateQueueFileName(folder, ".msg", "qm");
        if (!file.empty() && ReadMsgBodyToFile(*db, m.msgbodyid, file) && SetMsgBayes(*db, id, StoredNumber(learned))) {
            ++done;
        } else {
            if (!file.empty()) std::remove(file.c_str());
            ++failed;
        }
    }
    AddCounts(m_request.Document(), "BayesLearning", spam ? "Spam" : "NonSpam", done, "Failed", failed);
}

void CMessageLog::UpdateFilter(const char* setClause, const std::vector<FilterValue>& setValues,
                               const char* resultElement) {
    std::string clause;
    BuildFilter(clause);
    RequireStateFilter(clause);
    CSmtpDB* db = m_request.Database();
    if (!db) return;
    try {
        DbCall call(*db);
        fb::Statement& st = call.St();
        st.Prepare(setClause + clause);
        int index = 1;
        for (const FilterValue& value : setValues) std::visit([&](const auto& v) { st.Set(index++, v); }, value);
        BindFilter(st, index);
        st.Execute();
        call.Commit();
    } catch (const fb::Exception& e) {
        ReportDBException(e, *db);
        return;
    }
    m_request.Document().AddElement(resultElement);
}

void CMessageLog::RetryAll() {
    std::string clause;
    BuildFilter(clause);
    CSmtpDB* db = m_request.Database();
    if (!db) return;
    if (clause.empty()) clause = "WHERE ID <> 0 ";
    try {
        DbCall call(*db);
        fb::Statement& st = call.St();
        st.Prepare("UPDATE MESSAGES SET RETRYAT=0 " + clause + "AND STATE = ? ");
        const int next = BindFilter(st, 1);
        st.Set(next, int64_t(kMsgDeferred));
        st.Execute();
        call.Commit();
    } catch (const fb::Exception& e) {
        ReportDBException(e, *db);
        return;
    }
    m_request.Document().AddElement("RetryAll");
}

void CMessageLog::RetryBadAll() {
    // Back to the queue, as RetryBad does for the selected ones.
    UpdateFilter("UPDATE MESSAGES SET STATE=?, RETRYAT=0 ", {int64_t(kMsgQueued)}, "RetryAll");
}

void CMessageLog::FailAllRemoteQueue() {
    std::string clause;
    BuildFilter(clause);
    RequireStateFilter(clause);
    const bool dropBody = GlobalSettings("Archiving").GetBool("DeleteMsgAfterFailed", false);
    ChangeEachFiltered({"SELECT ID FROM MESSAGES " + clause, {}}, "CMessageLog::FailAllRemoteQueue",
                       "UPDATE MESSAGES SET STATE=? WHERE ID=?", kMsgFailed, dropBody);
}

void CMessageLog::DeleteAllFromQuarantine(bool adminPage) {
    std::string clause;
    BuildFilter(clause);
    // A user's view of the administrative quarantine deletes nothing.
    if (adminPage && m_userId != 0) return;
    const bool dropBody = GlobalSettings("Archiving").GetBool("DeleteMsgAfterDelete", false);
    if (clause.empty()) clause = "WHERE ID <> 0 ";
    ChangeEachFiltered(
        {"SELECT ID FROM MESSAGES " + clause + "AND STATE=? AND QUARANT=?",
         {int32_t(kMsgQuarantined), int32_t(StoredNumber(adminPage ? MessageQuarant::Admin : MessageQuarant::User))}},
        "DeleteAllFromQuarantine", "UPDATE MESSAGES SET STATE=?,QUARANT=QUARANT+4 WHERE ID=?", kMsgDeleted, dropBody);
}

void CMessageLog::ChangeEachFiltered(const FilteredSelect& select, const char* step, const char* update, int32_t state,
                                     bool dropBody) {
    CSmtpDB* db = m_request.Database();
    if (!db) return;
    std::vector<std::string> files;
    try {
        DbCall call(*db);
        fb::Statement& st = call.St();
        st.Prepare(select.sql);
        int next = BindFilter(st, 1);
        for (const int32_t value : select.after) st.Set(next++, value);
        st.Execute();
        std::vector<int64_t> ids;
        while (st.Fetch()) ids.push_back(st.GetInt64(1));
        if (m_afterBatchRead) m_afterBatchRead();
        for (int64_t id : ids) {
            StepIgnoringConflict(step, [&] {
                st.Prepare(update);
                ExecuteWith(st, state, id);
                if (dropBody) RemoveMsgBodyInTx(call, *db, id, files);
                return true;
            });
        }
        call.Commit();
    } catch (const fb::Exception& e) {
        ReportDBException(e, *db);
        return;
    }
    DeleteAttachmentFiles(*db, files);
}
