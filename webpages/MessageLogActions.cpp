// The actions of the message row pages: on the selected messages or on
// every message of the page's filter.
#include "database/connection/GlobalSettings.h"
#include "database/connection/RecordsDb.h"
#include "database/messages/Attachments.h"
#include "database/messages/MessageBodies.h"
#include "database/messages/MessageMarks.h"
#include "database/messages/MessageRow.h"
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

// What the screening kept from its recipient.
bool IsJunkState(int state) {
    return state == kMsgQuarantined || state == kMsgDeleted || state == kMsgRefused || state == kMsgIncomplete;
}

// The recipient's own quarantine holds the message, or held it until he
// deleted it; the rest of what was kept from him is his administrators'.
bool InOwnQuarantine(const MessageRecord& m) {
    return m.quarant == MessageQuarant::User || m.quarant == MessageQuarant::UserDeleted;
}

// A user sends again only what has not reached its recipient yet.
bool UserMaySendAgain(int state) { return state == kMsgQueued || state == kMsgDeferred || state == kMsgFailed; }

// The page's action names by what they do to a row.
struct OfferedAction {
    const char* name;
    CMessageLog::RowAction action;
};
const OfferedAction kOfferedActions[] = {
    {"Release", CMessageLog::RowAction::Release},
    {"Delete", CMessageLog::RowAction::Delete},
    {"Whitelist", CMessageLog::RowAction::ListSender},
    {"Blacklist", CMessageLog::RowAction::ListSender},
    {"Retry", CMessageLog::RowAction::Requeue},
    {"RetryBad", CMessageLog::RowAction::Requeue},
    {"Redeliver", CMessageLog::RowAction::Requeue},
    {"Reprocess", CMessageLog::RowAction::Reprocess},
    {"Fail", CMessageLog::RowAction::Fail},
    {"FailSilent", CMessageLog::RowAction::Fail},
    {"MarkAsJunk", CMessageLog::RowAction::Learn},
    {"MarkAsNotJunk", CMessageLog::RowAction::Learn},
};

} // namespace

bool CMessageLog::RunAction(const std::string& action) {
    const bool adminPage = IsAdminQuarantinePage();
    const bool logPage = m_request.View() == "message_log_ajax";
    if (action == "Release" || action == "Delete") {
        RequireUserRight(UserRight::ManageQuarantine);
        const QuarantineOutcome outcome = ReleaseSelected(action == "Release");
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

bool CMessageLog::Administers(std::int64_t domainId) {
    const auto known = m_administers.find(domainId);
    if (known != m_administers.end()) return known->second;
    const bool administers = IsAdminOfDomain(domainId);
    m_administers.emplace(domainId, administers);
    return administers;
}

bool CMessageLog::HoldsOwnQuarantineRight() {
    if (m_ownQuarantineRight < 0)
        m_ownQuarantineRight = HoldsUserRight(UserRight::ManageQuarantine, m_request.User().userId) ? 1 : 0;
    return m_ownQuarantineRight == 1;
}

CMessageLog::RowVerdict CMessageLog::DecideRow(const MessageRecord& m, RowAction action) {
    const int64_t caller = m_request.User().userId;
    const bool recipient = caller != 0 && m.touserid == caller;
    // Learning changes nothing of the row: the recipient's side's, whatever its state.
    if (action == RowAction::Learn)
        return recipient || Administers(m.todomainid) ? RowVerdict::Allowed : RowVerdict::Refused;

    // Whose row it is. What the screening kept from its recipient, and the
    // quarantine's own actions, are the recipient's side's, never the
    // sender's; mail for no domain here is its sender domain's
    // administrators'. Other mail is either end's.
    const bool kept = IsJunkState(m.state);
    const bool recipientSide =
        kept || action == RowAction::Release || action == RowAction::Delete || action == RowAction::ListSender;
    bool administers;
    if (recipientSide) {
        administers = Administers(m.todomainid != 0 ? m.todomainid : m.fromdomainid);
        if (!administers && (!recipient || m.todomainid == 0 || !HoldsOwnQuarantineRight())) return RowVerdict::Refused;
    } else {
        administers = Administers(m.todomainid) || Administers(m.fromdomainid);
        if (!administers && !recipient && !(caller != 0 && m.fromuserid == caller)) return RowVerdict::Refused;
    }

    // What the row's state takes from this caller.
    if ((action == RowAction::Release || action == RowAction::Delete) && m.state != kMsgQuarantined)
        return RowVerdict::NotApplicable;
    if (action == RowAction::ListSender) return m.touserid != 0 ? RowVerdict::Allowed : RowVerdict::NotApplicable;
    if (administers) return RowVerdict::Allowed;
    // A user lets go only what his own quarantine keeps; the rest is his
    // administrators'. Delivered mail, the bad messages and what a rule
    // holds go out again only by an administrator's hand.
    if (kept) return InOwnQuarantine(m) ? RowVerdict::Allowed : RowVerdict::NotApplicable;
    if (action == RowAction::Requeue && !UserMaySendAgain(m.state)) return RowVerdict::NotApplicable;
    return RowVerdict::Allowed;
}

bool CMessageLog::RequireActOn(const MessageRecord& m, RowAction action) {
    const RowVerdict verdict = DecideRow(m, action);
    if (verdict == RowVerdict::Refused) ThrowAccessDenied(__LINE__);
    return verdict == RowVerdict::Allowed;
}

std::string CMessageLog::OfferedActions(const MessageRecord& m) {
    std::map<RowAction, bool> allowed;
    std::string names;
    for (const OfferedAction& offered : kOfferedActions) {
        auto it = allowed.find(offered.action);
        if (it == allowed.end())
            it = allowed.emplace(offered.action, DecideRow(m, offered.action) == RowVerdict::Allowed).first;
        if (!it->second) continue;
        if (!names.empty()) names += ' ';
        names += offered.name;
    }
    return names;
}

void CMessageLog::RequireStateFilter() const {
    if (m_stateCondition) return;
    CStr message(GetLanguageText(2451));
    throw CExceptObj(&message, "", kMessageLogActionsSource, __LINE__, false, 0, 0);
}

int CMessageLog::ReleaseOrDelete(std::int64_t id, bool release) {
    CSmtpDB* db = m_request.Database();
    MessageRecord m;
    if (!db || !ReadForAction(id, m)) return 0;
    // Whichever page names it, a quarantined message stays its recipient's side's.
    if (!RequireActOn(m, release ? RowAction::Release : RowAction::Delete)) return 0;
    return (release ? ReleaseFromQuarantine(*db, id) : DeleteFromQuarantine(*db, id)) ? 1 : 0;
}

CMessageLog::QuarantineOutcome CMessageLog::ReleaseSelected(bool release) {
    QuarantineOutcome outcome;
    if (!m_request.Database()) return outcome;
    for (int64_t id : SelectedIds()) {
        const int done = ReleaseOrDelete(id, release);
        outcome.done += done;
        outcome.notDone += 1 - done;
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
        if (db && user != 0 && ReadForAction(id, m) && m.touserid == user &&
            DecideRow(m, RowAction::ListSender) == RowVerdict::Allowed &&
            AddMsgSenderToUserList(sender, *db, id, listType, comment))
            ++added;
        else
            ++failed;
    }
    AddCounts(m_request.Document(), listType == ListType::UserWhite ? "WhiteList" : "BlackList", "Added", added,
              "Failed", failed);
    ReleaseSelected(listType == ListType::UserWhite);
}

void CMessageLog::RetrySelected() {
    CSmtpDB* db = m_request.Database();
    if (!db) return;
    for (int64_t id : SelectedIds()) {
        MessageRecord m;
        if (!ReadForAction(id, m) || !RequireActOn(m, RowAction::Requeue)) continue;
        SetMsgRetryAt(*db, id, 0, kMsgQueued);
    }
}

void CMessageLog::Reprocess(bool wholeFilter) {
    if (wholeFilter) {
        std::string clause;
        BuildFilter(clause);
        RequireStateFilter();
        if (ChangeEachAllowed(clause, {RowAction::Reprocess,
                                       "CMessageLog::Reprocess",
                                       "",
                                       {},
                                       "UPDATE MESSAGES SET RETRYAT=0 WHERE ID=?",
                                       {}}))
            m_request.Document().AddElement("ReprocessAll");
        return;
    }
    CSmtpDB* db = m_request.Database();
    if (!db) return;
    for (int64_t id : SelectedIds()) {
        MessageRecord m;
        if (!ReadForAction(id, m) || !RequireActOn(m, RowAction::Reprocess)) continue;
        ClearMsgRetryAt(*db, id);
    }
}

void CMessageLog::Redeliver() {
    CSmtpDB* db = m_request.Database();
    int64_t success = 0, failed = 0;
    for (int64_t id : SelectedIds()) {
        MessageRecord m;
        std::string body;
        if (db && ReadForAction(id, m) && m.msgbodyid != 0 && DecideRow(m, RowAction::Requeue) == RowVerdict::Allowed &&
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
            if (!ReadForAction(id, m) || !RequireActOn(m, RowAction::Fail)) continue;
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
        if (!db || !ReadForAction(id, m) || DecideRow(m, RowAction::Learn) != RowVerdict::Allowed || m.msgbodyid == 0) {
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

void CMessageLog::RetryAll() {
    std::string clause;
    BuildFilter(clause);
    // Its own state condition: the deferred messages of the filter.
    if (ChangeEachAllowed(clause, {RowAction::Reprocess,
                                   "CMessageLog::RetryAll",
                                   "AND STATE=? ",
                                   {int64_t(kMsgDeferred)},
                                   "UPDATE MESSAGES SET RETRYAT=0 WHERE ID=?",
                                   {}}))
        m_request.Document().AddElement("RetryAll");
}

void CMessageLog::RetryBadAll() {
    std::string clause;
    BuildFilter(clause);
    RequireStateFilter();
    // Back to the queue, as RetryBad does for the selected ones.
    if (ChangeEachAllowed(clause, {RowAction::Requeue,
                                   "CMessageLog::RetryBadAll",
                                   "",
                                   {},
                                   "UPDATE MESSAGES SET STATE=?, RETRYAT=0 WHERE ID=?",
                                   {int64_t(kMsgQueued)}}))
        m_request.Document().AddElement("RetryAll");
}

void CMessageLog::FailAllRemoteQueue() {
    std::string clause;
    BuildFilter(clause);
    RequireStateFilter();
    const bool dropBody = GlobalSettings("Archiving").GetBool("DeleteMsgAfterFailed", false);
    ChangeEachAllowed(clause, {RowAction::Fail,
                               "CMessageLog::FailAllRemoteQueue",
                               "",
                               {},
                               "UPDATE MESSAGES SET STATE=? WHERE ID=?",
                               {int64_t(kMsgFailed)},
                               dropBody});
}

void CMessageLog::DeleteAllFromQuarantine(bool adminPage) {
    std::string clause;
    BuildFilter(clause);
    // A user's view of the administrative quarantine deletes nothing.
    if (adminPage && m_userId != 0) return;
    const bool dropBody = GlobalSettings("Archiving").GetBool("DeleteMsgAfterDelete", false);
    ChangeEachAllowed(clause, {RowAction::Delete,
                               "DeleteAllFromQuarantine",
                               "AND STATE=? AND QUARANT=? ",
                               {int64_t(kMsgQuarantined),
                                int64_t(StoredNumber(adminPage ? MessageQuarant::Admin : MessageQuarant::User))},
                               "UPDATE MESSAGES SET STATE=?,QUARANT=QUARANT+4 WHERE ID=?",
                               {int64_t(kMsgDeleted)},
                               dropBody});
}

bool CMessageLog::ChangeEachAllowed(const std::string& filter, const BulkChange& change) {
    CSmtpDB* db = m_request.Database();
    if (!db) return false;
    const std::string clause = (filter.empty() ? std::string("WHERE ID <> 0 ") : filter) + change.moreConditions;
    std::vector<std::string> files;
    try {
        DbCall call(*db);
        fb::Statement& st = call.St();
        st.Prepare("SELECT " + MessageSelectList() + "," + MessageMarksSelectList() + " FROM MESSAGES " + clause);
        int next = BindFilter(st, 1);
        for (const FilterValue& value : change.moreValues) std::visit([&](const auto& v) { st.Set(next++, v); }, value);
        st.Execute();
        std::vector<MessageRecord> rows;
        while (st.Fetch()) {
            MessageRecord r;
            ReadMessageMarks(st, r, ReadMessageRow(st, r));
            rows.push_back(std::move(r));
        }
        // The filter names the rows; the decision, which of them this caller changes.
        std::vector<int64_t> ids;
        for (const MessageRecord& r : rows)
            if (DecideRow(r, change.action) == RowVerdict::Allowed) ids.push_back(r.id);
        if (m_afterBatchRead) m_afterBatchRead();
        for (int64_t id : ids) {
            StepIgnoringConflict(change.step, [&] {
                fb::Statement& update = call.Prepared(change.update);
                int index = 1;
                for (const FilterValue& value : change.updateValues)
                    std::visit([&](const auto& v) { update.Set(index++, v); }, value);
                update.Set(index, id);
                update.Execute();
                if (change.dropBody) RemoveMsgBodyInTx(call, *db, id, files);
                return true;
            });
        }
        call.Commit();
    } catch (const fb::Exception& e) {
        ReportDBException(e, *db);
        return false;
    }
    DeleteAttachmentFiles(*db, files);
    return true;
}
