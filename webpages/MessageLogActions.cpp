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

// Carries out the actions of the message row pages. RunAction picks a handler by the action's
// name; the handler works either on the ids in "Selected" or on the clause from BuildFilter, whose
// values ChangeEachAllowed binds. Every row is read from the database and put to
// DecideRowWithReason, which weighs its state, the caller's side of it and his rights before
// anything changes. The handlers count what was done and left, and NoteNotDone gathers the reasons
// in m_notDone. WriteNotDone therefore belongs after the action.
constexpr const char* kMessageLogActionsSource = "MessageLogActions.cpp";
// A user's own row refused for his quarantine right.
constexpr int kRowTextNoQuarantineRight = 2539;

// Writes one element with two counts inside it. LeaveElement must match EnterElement, or the next
// element of the answer would end up nested in this one.
void AddCounts(CXmlDocument& doc, const char* element, const char* first, int64_t firstCount, const char* second,
               int64_t secondCount) {
    doc.AddElement(element);
    doc.EnterElement();
    doc.AddElementInt64(first, firstCount);
    doc.AddElementInt64(second, secondCount);
    doc.LeaveElement();
}

// An empty folder stays empty, so that LearnSelected can still tell that none is set: "data/spam"
// becomes "data/spam/", "" stays "".
std::string WithSlash(std::string folder) {
    if (!folder.empty() && folder.back() != '/') folder += '/';
    return folder;
}

// What the screening kept from its recipient.
bool IsJunkState(int state) {
    // For these states the decision gives the row to the recipient's side whatever the action, so
    // a sender has no say over mail that was kept from its recipient.
    return state == kMsgQuarantined || state == kMsgDeleted || state == kMsgRefused || state == kMsgIncomplete;
}

// The recipient's own quarantine holds the message, or held it until he
// deleted it; the rest of what was kept from him is his administrators'.
bool InOwnQuarantine(const MessageRecord& m) {
    // Says nothing about whose quarantine it is. The decision asks it only once the caller is
    // known to be the message's recipient.
    return m.quarant == MessageQuarant::User || m.quarant == MessageQuarant::UserDeleted;
}

// A user sends again only what has not reached its recipient yet.
bool UserMaySendAgain(int state) { return state == kMsgQueued || state == kMsgDeferred || state == kMsgFailed; }

// What sends the message, out again or out of its quarantine, reads its
// stored body whatever the state: without it the sending fails and tells
// the sender of a failure that never was. The learning reads it too.
bool NeedsStoredBody(CMessageLog::RowAction action) {
    using Action = CMessageLog::RowAction;
    // Delete, Fail, Reprocess and ListSender are not in the list: they go ahead on a message whose
    // body is gone.
    return action == Action::Learn || action == Action::Redeliver || action == Action::Requeue ||
           action == Action::Release;
}

// Sending a held message out is its release.
bool SendsOut(CMessageLog::RowAction action) {
    return action == CMessageLog::RowAction::Requeue || action == CMessageLog::RowAction::Redeliver;
}

// Back to the queue, due at once. A held message leaves its quarantine as
// a release records it (quarant + 2), so that it is shown released. The
// selected forms count the attempt and act only on the state the decision
// saw; the "All" form decides and changes in one transaction.
constexpr const char* kSendOutSelected =
    "UPDATE MESSAGES SET QUARANT=CASE WHEN STATE=? THEN QUARANT+2 ELSE QUARANT END, STATE=?, RETRYAT=0, "
    "ATTEMPTS=ATTEMPTS+1 WHERE ID=? AND STATE=?";
// The values are the held state, the queued state and the row's id, in that order. The CASE looks
// at the state before the update: a held row with QUARANT 1 goes to 3, while a failed one keeps
// its number.
constexpr const char* kSendOutAll =
    "UPDATE MESSAGES SET QUARANT=CASE WHEN STATE=? THEN QUARANT+2 ELSE QUARANT END, STATE=?, RETRYAT=0 WHERE ID=?";

// What the row's state and stored body keep from the action, whoever asks.
CMessageLog::RowReason StateKeepsFrom(const MessageRecord& m, CMessageLog::RowAction action) {
    using Action = CMessageLog::RowAction;
    using Reason = CMessageLog::RowReason;
    // The first reason that fits wins, so the order decides what the caller is told: a Release of
    // a delivered message without a body is NotHeld, not BodyGone.
    if ((action == Action::Release || action == Action::Delete) && m.state != kMsgQuarantined) return Reason::NotHeld;
    // A failure notice for delivered mail would tell its sender a falsehood.
    if (action == Action::Fail && m.state == kMsgDelivered) return Reason::Delivered;
    if (action == Action::Fail && m.state == kMsgFailed) return Reason::AlreadyFailed;
    if (action == Action::Reprocess && m.state == kMsgDelivered) return Reason::Delivered;
    // Only the id is looked at here. Whether the body can really be read shows later, when
    // Redeliver or the learning reads it.
    if (m.msgbodyid == 0 && NeedsStoredBody(action)) return Reason::BodyGone;
    return Reason::None;
}

// The page's action names by what they do to a row.
struct OfferedAction {
    // The name is the one RunAction compares with, so a name changed here must be changed there
    // too.
    const char* name;
    CMessageLog::RowAction action;
};
// The order here is the order of the names in a row's answer. The "All" forms have no entry, as
// they act on a filter and not on one row.
const OfferedAction kOfferedActions[] = {
    {"Release", CMessageLog::RowAction::Release},
    {"Delete", CMessageLog::RowAction::Delete},
    {"Whitelist", CMessageLog::RowAction::ListSender},
    {"Blacklist", CMessageLog::RowAction::ListSender},
    {"Retry", CMessageLog::RowAction::Requeue},
    {"RetryBad", CMessageLog::RowAction::Requeue},
    {"Redeliver", CMessageLog::RowAction::Redeliver},
    {"Reprocess", CMessageLog::RowAction::Reprocess},
    {"Fail", CMessageLog::RowAction::Fail},
    {"FailSilent", CMessageLog::RowAction::Fail},
    {"MarkAsJunk", CMessageLog::RowAction::Learn},
    {"MarkAsNotJunk", CMessageLog::RowAction::Learn},
};

} // namespace

// The quarantine's actions ask for their right before the handler starts; the others rely on the
// decision on each row. An unknown name changes nothing and answers true, so the listing simply
// follows.
bool CMessageLog::RunAction(const std::string& action) {
    const bool adminPage = IsAdminQuarantinePage();
    const bool logPage = m_request.View() == "message_log_ajax";
    if (action == "Release" || action == "Delete") {
        RequireUserRight(UserRight::ManageQuarantine);
        // One handler serves both names, and the action's own name becomes the element of the
        // answer.
        WriteOutcome(action.c_str(), ReleaseSelected(action == "Release"));
    } else if (action == "DeleteAll") {
        RequireUserRight(UserRight::ManageQuarantine);
        DeleteAllFromQuarantine(adminPage);
    } else if (action == "Whitelist" || action == "Blacklist") {
        RequireUserRight(UserRight::ManageQuarantine);
        if (action == "Whitelist")
            WhitelistSenders();
        else
            BlacklistSenders();
        // On the log page the counts are the whole answer. Elsewhere the rows are listed again,
        // since ListSenders may have released or deleted held messages among them.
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

// Keeps the order of the request and does not sort out duplicates. The handlers read the row anew
// for each id, so a repeated id meets the state its first turn left. An empty selection gives an
// empty vector, and the loops then do nothing.
std::vector<std::int64_t> CMessageLog::SelectedIds() {
    std::string text;
    m_request.GetString("Selected", text);
    CStr list(text);
    std::vector<std::int64_t> ids;
    int64_t id = 0;
    while (list.NextInt64(id)) ids.push_back(id);
    return ids;
}

// False without a database as well as without a row. The handlers skip such an id without counting
// it on either side.
bool CMessageLog::ReadForAction(std::int64_t id, MessageRecord& message) {
    CSmtpDB* db = m_request.Database();
    return db && ReadMessageWithMarks(message, *db, id);
}

// The answer is kept by domain: a batch of 200 messages to one domain costs one look-up. It stays
// as first given for as long as the page object lives.
bool CMessageLog::Administers(std::int64_t domainId) {
    const auto known = m_administers.find(domainId);
    if (known != m_administers.end()) return known->second;
    const bool administers = IsAdminOfDomain(domainId);
    m_administers.emplace(domainId, administers);
    return administers;
}

// Asks for the caller's own right, not that of the row's user, so it fits only where the caller is
// the recipient. The field goes from -1 to 0 or 1 at the first call and is not asked again.
bool CMessageLog::HoldsOwnQuarantineRight() {
    if (m_ownQuarantineRight < 0)
        m_ownQuarantineRight = HoldsUserRight(UserRight::ManageQuarantine, m_request.User().userId) ? 1 : 0;
    return m_ownQuarantineRight == 1;
}

// For those who need only yes or no. Nothing is noted in m_notDone on this way.
CMessageLog::RowVerdict CMessageLog::DecideRow(const MessageRecord& m, RowAction action) {
    return DecideRowWithReason(m, action).verdict;
}

// Works in a fixed order: a held message's sending becomes Release, Learn is settled by itself,
// then comes whose row it is, then what the state allows, and last what a plain user may do.
// Ownership goes before state so that a row not the caller's is refused without a reason, and is
// not counted among his.
CMessageLog::RowDecision CMessageLog::DecideRowWithReason(const MessageRecord& m, RowAction action) {
    // Whoever may not release a held message may not send it out either.
    if (SendsOut(action) && m.state == kMsgQuarantined) action = RowAction::Release;
    const RowDecision allowed;
    // The empty reason is what marks a row as not the caller's: LeavesCallersRow answers false for
    // it, and MayActOn then leaves it out of the counts.
    const RowDecision refused{RowVerdict::Refused, RowReason::None};
    auto notApplicable = [](RowReason reason) { return RowDecision{RowVerdict::NotApplicable, reason}; };
    const int64_t caller = m_request.User().userId;
    // The test for 0 matters: a message without a recipient user has touserid 0 and would
    // otherwise match a caller without an id.
    const bool recipient = caller != 0 && m.touserid == caller;
    // Taken after the action may have turned into Release, so that a Redeliver of a held message
    // is judged by the rules of Release. It is used only after the checks of whose row it is.
    const RowReason stateKeeps = StateKeepsFrom(m, action);
    // Learning changes nothing of the row: the recipient's side's, whatever
    // its state, as long as its body is kept.
    if (action == RowAction::Learn) {
        // The recipient needs no quarantine right here, unlike for the actions below.
        if (!recipient && !Administers(m.todomainid)) return refused;
        return stateKeeps == RowReason::None ? allowed : notApplicable(stateKeeps);
    }

    // Whose row it is. What the screening kept from its recipient, and the
    // quarantine's own actions, are the recipient's side's, never the
    // sender's; mail for no domain here is its sender domain's
    // administrators'. Other mail is either end's.
    const bool kept = IsJunkState(m.state);
    // Of a delivered message, Reprocess is thus open to either end as far as ownership goes, while
    // listing its sender is the recipient's side's alone.
    const bool recipientSide =
        kept || action == RowAction::Release || action == RowAction::Delete || action == RowAction::ListSender;
    bool administers;
    if (recipientSide) {
        administers = Administers(m.todomainid != 0 ? m.todomainid : m.fromdomainid);
        // Past this line a caller who does not administer the domain is the recipient himself, in
        // a domain of ours. The checks further down count on that.
        if (!administers && (!recipient || m.todomainid == 0)) return refused;
        // His own row, which his domain does not let him manage.
        if (!administers && !HoldsOwnQuarantineRight()) return {RowVerdict::Refused, RowReason::NoQuarantineRight};
    } else {
        // Either domain is enough, and so is being the user at either end. The quarantine right is
        // not asked for here.
        administers = Administers(m.todomainid) || Administers(m.fromdomainid);
        if (!administers && !recipient && !(caller != 0 && m.fromuserid == caller)) return refused;
    }

    // What the row's state takes from this caller.
    if (stateKeeps != RowReason::None) return notApplicable(stateKeeps);
    // Listing is settled here for users and administrators alike, so the quarantine rules below do
    // not touch it: a user may list the sender of a message that the administrators' quarantine
    // holds.
    if (action == RowAction::ListSender) return m.touserid != 0 ? allowed : notApplicable(RowReason::NoRecipientUser);
    // Administrators leave here, after the state check, so what the state takes away is taken from
    // them too.
    if (administers) return allowed;
    // A user lets go only what his own quarantine keeps; the rest is his
    // administrators'. Delivered mail, the bad messages and what a rule
    // holds go out again only by an administrator's hand.
    if (kept) {
        if (InOwnQuarantine(m)) return allowed;
        // The deleted form counts as well, so a message keeps naming the administrators'
        // quarantine as its reason after they deleted it.
        const bool adminQuarantine = m.quarant == MessageQuarant::Admin || m.quarant == MessageQuarant::AdminDeleted;
        return notApplicable(adminQuarantine ? RowReason::AdminQuarantine : RowReason::KeptByScreening);
    }
    if ((action == RowAction::Requeue || action == RowAction::Redeliver) && !UserMaySendAgain(m.state))
        return notApplicable(RowReason::SentAgainByAdmin);
    // What is left for a user is Fail, Reprocess, and the sending again of queued, deferred or
    // failed mail, at either end.
    return allowed;
}

// A new RowReason needs its own case here. Without one its text is empty, and NoteNotDone would
// count it under an empty text.
std::string CMessageLog::ReasonText(RowReason reason, RowAction action) const {
    switch (reason) {
        case RowReason::None:
            return "";
        case RowReason::BodyGone:
            return GetLanguageText(7560);
        case RowReason::Delivered:
            return GetLanguageText(7561);
        case RowReason::AlreadyFailed:
            return GetLanguageText(7562);
        case RowReason::NotHeld:
            return GetLanguageText(7563);
        case RowReason::AdminQuarantine:
            // Only Release has a text of its own; Delete and the other actions share the second
            // one.
            return GetLanguageText(action == RowAction::Release ? 7564 : 7565);
        case RowReason::KeptByScreening:
            return GetLanguageText(7566);
        case RowReason::SentAgainByAdmin:
            return GetLanguageText(7567);
        case RowReason::NoRecipientUser:
            return GetLanguageText(7568);
        case RowReason::NoQuarantineRight:
            return GetLanguageText(kRowTextNoQuarantineRight);
        case RowReason::NotDeferred:
            return GetLanguageText(7572);
        case RowReason::ChangedMeanwhile:
            return GetLanguageText(7573);
        case RowReason::OtherQuarantine:
            return GetLanguageText(7574);
        case RowReason::OneUsersAdminView:
            return GetLanguageText(7575);
        case RowReason::NotTheListsUser:
            return GetLanguageText(7576);
        case RowReason::SenderNotListed:
            return GetLanguageText(7577);
        case RowReason::NoLearningFolder:
            return GetLanguageText(1219);
        case RowReason::NotCopied:
            return GetLanguageText(7578);
    }
    return "";
}

// Counts by text, not by reason, so the same reason can make two entries when the action changes
// its text. Three rows without a body and then a delivered one give two entries, with 3 and 1.
// None is passed over, so callers may hand in a decision's reason without checking it.
void CMessageLog::NoteNotDone(RowReason reason, RowAction action) {
    if (reason == RowReason::None) return;
    const std::string text = ReasonText(reason, action);
    for (auto& [known, count] : m_notDone)
        if (known == text) {
            ++count;
            return;
        }
    m_notDone.emplace_back(text, 1);
}

// Writes one element for each text, in the order first met. The list is not emptied, so a second
// call would write the reasons again.
void CMessageLog::WriteNotDone() {
    CXmlDocument& doc = m_request.Document();
    for (const auto& [text, count] : m_notDone) {
        doc.AddElement("NotDone", text);
        // Belongs to the element added just before, so nothing may come between the two calls.
        doc.SetAttributeInt64("count", count);
    }
}

// Counts and notes the rows left, but never the rows done: on true the handler must count the
// result itself, and on false it must not count the row again.
bool CMessageLog::MayActOn(const MessageRecord& m, RowAction action, RowsOutcome& outcome) {
    const RowDecision decision = DecideRowWithReason(m, action);
    NoteNotDone(decision.reason, action);
    // Of the refused rows, only the caller's own without his quarantine right is counted, as it
    // alone carries a reason.
    if (!decision.Allowed() && decision.LeavesCallersRow()) ++outcome.notDone;
    return decision.Allowed();
}

// Unlike MayActOn, a refused row ends the whole request here, whatever rows are still to come.
// False means only that the state keeps the action off; the reason is noted by then, but the count
// is left to the handler.
bool CMessageLog::RequireActOn(const MessageRecord& m, RowAction action) {
    const RowDecision decision = DecideRowWithReason(m, action);
    if (decision.verdict == RowVerdict::Refused) ThrowText(RefusedRowText(decision), __LINE__);
    NoteNotDone(decision.reason, action);
    return decision.Allowed();
}

// The missing right goes first, since it is the one refusal about a row of the caller's own. In
// the rest, the wording depends on whether he is an administrator.
int CMessageLog::RefusedRowText(const RowDecision& decision) const {
    if (decision.reason == RowReason::NoQuarantineRight) return kRowTextNoQuarantineRight;
    return m_request.User().isAdmin ? kTextOtherDomain : kTextOtherAccount;
}

// Names that share an action share one decision, kept in the map. For an administrator of the
// recipient's domain, a deferred message to a user of ours whose body is gone gives "Whitelist
// Blacklist Reprocess Fail FailSilent": it is not held, and what needs the body falls away. Using
// DecideRow keeps these trial decisions out of m_notDone.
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

// Ends the request when the filter names no state, which keeps an "All" form from running over
// messages of every state. Each caller builds the filter first.
void CMessageLog::RequireStateFilter() const {
    if (m_stateCondition) return;
    CStr message(GetLanguageText(2451));
    throw CExceptObj(&message, "", kMessageLogActionsSource, __LINE__, false, 0, 0);
}

// Answers a number so that the callers can add it up, with 1 minus it as the rows not done. The
// decision rests on the row as read, so the quarantine call may still find it gone; that case gets
// its own note.
int CMessageLog::ReleaseOrDelete(const MessageRecord& m, bool release) {
    CSmtpDB* db = m_request.Database();
    if (!db) return 0;
    // Whichever page names it, a quarantined message stays its recipient's side's.
    const RowAction action = release ? RowAction::Release : RowAction::Delete;
    // The reason is already noted at this point, so 0 goes back without another note.
    if (!RequireActOn(m, action)) return 0;
    if (release ? ReleaseFromQuarantine(*db, m.id) : DeleteFromQuarantine(*db, m.id)) return 1;
    // Another hand took it out of the quarantine meanwhile.
    NoteNotDone(RowReason::NotHeld, action);
    return 0;
}

// Every row found counts on exactly one side, while a refused one ends the request. Without a
// database both counts stay 0.
CMessageLog::RowsOutcome CMessageLog::ReleaseSelected(bool release) {
    RowsOutcome outcome;
    if (!m_request.Database()) return outcome;
    for (int64_t id : SelectedIds()) {
        // No row, nothing of the caller's.
        MessageRecord m;
        if (!ReadForAction(id, m)) continue;
        const int done = ReleaseOrDelete(m, release);
        outcome.done += done;
        outcome.notDone += 1 - done;
    }
    return outcome;
}

// Whitelisting also releases the held messages of the selection.
void CMessageLog::WhitelistSenders() { ListSenders(ListType::UserWhite); }

// Blacklisting also deletes the held messages of the selection.
void CMessageLog::BlacklistSenders() { ListSenders(ListType::UserBlack); }

// Goes over the selection twice: first the senders go on the list and the held messages are set
// aside, then those are released (white) or deleted (black). The two passes have separate counts
// and separate elements, as a message can fail in one and succeed in the other.
void CMessageLog::ListSenders(ListType listType) {
    int64_t user = 0;
    // Stays 0 when the request names no user. No sender is then listed, yet the held messages are
    // still released or deleted.
    m_request.GetInt64("User", user);
    const std::vector<int64_t> ids = SelectedIds();
    // Asked before the first row is touched, so a caller without access to the user leaves nothing
    // half done.
    if (user != 0) RequireAccessToUser(user);
    const std::string comment = GetLanguageText(m_request.View() == "message_log_ajax" ? 1144 : 1145);
    const bool white = listType == ListType::UserWhite;
    RowsOutcome listed;
    CSmtpDB* db = m_request.Database();
    // What the quarantine holds of the selection is released or deleted
    // with it; nothing is asked of what it no longer holds.
    std::vector<MessageRecord> held;
    for (int64_t id : ids) {
        MessageRecord m;
        if (!db || !ReadForAction(id, m)) continue;
        // Set aside before the listing is decided: whether the sender gets on the list has no
        // bearing on the release or deletion.
        if (m.state == kMsgQuarantined) held.push_back(m);
        if (!MayActOn(m, RowAction::ListSender, listed)) continue;
        // Only the named user's own messages go to that user's list.
        std::string sender;
        // The list is written only when the message's recipient is the named user. With user 12
        // and a message to user 15, the reason is NotTheListsUser and the list is not touched.
        const RowReason left = user == 0 || m.touserid != user ? RowReason::NotTheListsUser
                               : AddMsgSenderToUserList(sender, *db, id, listType, comment)
                                   ? RowReason::None
                                   : RowReason::SenderNotListed;
        NoteNotDone(left, RowAction::ListSender);
        ++(left == RowReason::None ? listed.done : listed.notDone);
    }
    // Four senders listed and one message to another user give "Added" 4 and "Failed" 1.
    AddCounts(m_request.Document(), white ? "WhiteList" : "BlackList", "Added", listed.done, "Failed", listed.notDone);
    RowsOutcome moved;
    for (const MessageRecord& m : held) {
        const int done = ReleaseOrDelete(m, white);
        moved.done += done;
        moved.notDone += 1 - done;
    }
    // Without held messages the element is left out, rather than written with two zeros.
    if (!held.empty()) WriteOutcome(white ? "Release" : "Delete", moved);
}

// Each message is sent out in a transaction of its own, so a refusal at a later row does not undo
// the ones already back in the queue.
void CMessageLog::RetrySelected() {
    CSmtpDB* db = m_request.Database();
    if (!db) return;
    RowsOutcome outcome;
    for (int64_t id : SelectedIds()) {
        MessageRecord m;
        if (!ReadForAction(id, m)) continue;
        // SendOut runs only when the decision allows it. Whichever of the two answers false has
        // noted the reason, so only the count is missing here.
        ++(RequireActOn(m, RowAction::Requeue) && SendOut(m) ? outcome.done : outcome.notDone);
    }
    WriteOutcome("Retry", outcome);
}

// The update itself checks that the row is still as the decision saw it. If the message was read
// as deferred and has been delivered since, the condition on STATE matches no row, none is
// affected, and the message is not sent twice.
bool CMessageLog::SendOut(const MessageRecord& m) {
    CSmtpDB* db = m_request.Database();
    if (!db) return false;
    // Stays false when the update is passed over for a conflict, which then counts like a row that
    // has moved on.
    bool sent = false;
    RunDbCallIgnoringConflict(*db, "CMessageLog::SendOut", [&](DbCall& call) {
        fb::Statement& st = call.Prepared(kSendOutSelected);
        // The values follow the order of the "?": the held state for the CASE, the new state, the
        // id, and last the state as read, which guards the row.
        ExecuteWith(st, int16_t(kMsgQuarantined), int16_t(kMsgQueued), m.id, int16_t(m.state));
        sent = st.AffectedRows() > 0;
        call.Commit();
        return true;
    });
    // Another hand took a held message out of the quarantine meanwhile, or
    // moved another on.
    if (!sent)
        NoteNotDone(m.state == kMsgQuarantined ? RowReason::NotHeld : RowReason::ChangedMeanwhile, RowAction::Release);
    return sent;
}

// The two forms share only the decision: the whole filter is changed in one transaction, the
// selected rows one by one.
void CMessageLog::Reprocess(bool wholeFilter) {
    if (wholeFilter) {
        std::string clause;
        BuildFilter(clause);
        RequireStateFilter();
        // The update has no value besides the row's id, so the list of values is empty. A RETRYAT
        // of 0 makes the message due at once.
        WriteBulkOutcome("ReprocessAll", ChangeEachAllowed(clause, {RowAction::Reprocess,
                                                                    "CMessageLog::Reprocess",
                                                                    "UPDATE MESSAGES SET RETRYAT=0 WHERE ID=?",
                                                                    {}}));
        return;
    }
    CSmtpDB* db = m_request.Database();
    if (!db) return;
    RowsOutcome outcome;
    for (int64_t id : SelectedIds()) {
        MessageRecord m;
        if (!ReadForAction(id, m)) continue;
        // The retry time is cleared only after the decision allows it, and each row read counts on
        // one side.
        ++(RequireActOn(m, RowAction::Reprocess) && ClearMsgRetryAt(*db, id) ? outcome.done : outcome.notDone);
    }
    WriteOutcome("Reprocess", outcome);
}

// Passes over a refused row and goes on, where RetrySelected ends the request.
void CMessageLog::Redeliver() {
    CSmtpDB* db = m_request.Database();
    RowsOutcome outcome;
    for (int64_t id : SelectedIds()) {
        MessageRecord m;
        if (!db || !ReadForAction(id, m)) continue;
        if (!MayActOn(m, RowAction::Redeliver, outcome)) continue;
        std::string body;
        // The text is read only to see that it can be: the decision knew just the body's id.
        // SendOut puts the same message back in the queue and does not take this text.
        const bool bodyRead = ReadMsgBody(body, *db, m.msgbodyid);
        if (!bodyRead) NoteNotDone(RowReason::BodyGone, RowAction::Redeliver);
        // A body that cannot be read keeps the row out of the queue, so its state stays as it was.
        ++(bodyRead && SendOut(m) ? outcome.done : outcome.notDone);
    }
    WriteOutcome("Redeliver", outcome);
}

// The silent form only sets the state and, if so configured, drops the body. The other form
// gathers the transcript of the last log and a copy of the body in a temporary file, and hands
// both to the failure notice service; where that service is not set up, only the state is set.
void CMessageLog::FailSelected(bool silent) {
    CSmtpDB* db = m_request.Database();
    if (!db) return;
    const bool dropBody = GlobalSettings("Archiving").GetBool("DeleteMsgAfterFailed", false);
    const std::vector<int64_t> ids = SelectedIds();
    // Filled while the bodies are dropped and used only after the commit: a rollback brings back
    // rows, but not deleted files.
    std::vector<std::string> files;
    RowsOutcome outcome;
    try {
        // A rights failure leaves by exception: the call rolls back.
        DbCall call(*db);
        for (int64_t id : ids) {
            MessageRecord m;
            if (!ReadForAction(id, m)) continue;
            if (!RequireActOn(m, RowAction::Fail)) {
                // RequireActOn has noted the reason but does not count.
                ++outcome.notDone;
                continue;
            }
            if (silent) {
                ++(SetMsgStateInTx(call.St(), *db, id, kMsgFailed) ? outcome.done : outcome.notDone);
                if (dropBody) RemoveMsgBodyInTx(call, *db, id, files);
                continue;
            }
            std::string transcript;
            MessageLogText log;
            if (m.outlogid != 0 && ReadMessageLog(*db, m.outlogid, log)) {
                // The text ends at its first zero byte; without one, find answers npos and substr
                // keeps all of it.
                transcript = log.text.substr(0, log.text.find('\0'));
                // Done before the transcript goes into the notice, so that the paths of log files
                // do not travel with it.
                qm::MaskLogFilePaths(transcript);
            }
            // Stays empty when there is no body, no temporary name, or the copy fails. The notice
            // is then given an empty file name, and the later clean-up has nothing to remove.
            std::string temp;
            if (m.msgbodyid != 0) {
                temp = qm::MakeTempFileName();
                if (!temp.empty() && !ReadMsgBodyToFile(*db, m.msgbodyid, temp)) {
                    // A copy that broke off may have left part of a file behind.
                    std::remove(temp.c_str());
                    temp.clear();
                }
                m.messageFile = temp;
            }
            // The services and both members may be missing, so each is tested before it is used.
            const Services* services = m_request.ProgramServices();
            const bool failed = services && services->failureNotice && services->systemMessages
                                    ? services->failureNotice(transcript, temp, *db, *services->systemMessages, m)
                                    : SetMsgState(*db, id, kMsgFailed);
            ++(failed ? outcome.done : outcome.notDone);
            // The notice deletes its file; whatever happened, none is left.
            if (!temp.empty()) std::remove(temp.c_str());
        }
        call.Commit();
    } catch (const fb::Exception& e) {
        ReportDBException(e, *db);
        // No counts are written, and the attachment files stay, as the bodies they belong to were
        // not dropped.
        return;
    }
    DeleteAttachmentFiles(*db, files);
    WriteOutcome(silent ? "FailSilent" : "Fail", outcome);
}

void CMessageLog::LearnSpam() { LearnSelected(true); }

void CMessageLog::LearnNonSpam() { LearnSelected(false); }

// Copies the body into the learning folder for its kind and marks the message, whose state stays
// as it is. The mark is what later tells that the message has been handed over.
void CMessageLog::LearnSelected(bool spam) {
    CSmtpDB* db = m_request.Database();
    const BayesMark learned = spam ? BayesMark::SpamByPage : BayesMark::HamByPage;
    const std::string folder = WithSlash(GlobalSettings("Directories").GetString(spam ? "BayesSpam" : "BayesHam"));
    RowsOutcome outcome;
    for (int64_t id : SelectedIds()) {
        MessageRecord m;
        if (!db || !ReadForAction(id, m)) continue;
        if (!MayActOn(m, RowAction::Learn, outcome)) continue;
        // Already marked as this kind by the page: counted as done without a second copy. One
        // marked as the other kind goes on, and its mark is replaced.
        if (m.bayes == learned) {
            ++outcome.done;
            continue;
        }
        // Tested for each row rather than once before the loop, so that the answer counts every
        // message that was left for this reason.
        if (folder.empty()) {
            NoteNotDone(RowReason::NoLearningFolder, RowAction::Learn);
            ++outcome.notDone;
            continue;
        }
        const std::string file = qm::CreateQueueFileName(folder, ".msg", "qm");
        // The mark comes last, so a message is marked only when its copy is there. If the marking
        // fails, the copy is removed again below, and a new try starts clean.
        if (!file.empty() && ReadMsgBodyToFile(*db, m.msgbodyid, file) && SetMsgBayes(*db, id, StoredNumber(learned))) {
            ++outcome.done;
        } else {
            if (!file.empty()) std::remove(file.c_str());
            NoteNotDone(RowReason::NotCopied, RowAction::Learn);
            ++outcome.notDone;
        }
    }
    AddCounts(m_request.Document(), "BayesLearning", spam ? "Spam" : "NonSpam", outcome.done, "Failed",
              outcome.notDone);
}

// For an administrator, a filter that finds six deferred messages, three queued ones and a
// delivered one gives "Success" 6 and "Failed" 4: the form leaves the queued ones as NotDeferred,
// the decision the delivered one.
void CMessageLog::RetryAll() {
    std::string clause;
    BuildFilter(clause);
    // Every row of the filter is read, to count what it leaves.
    RequireStateFilter();
    // Only the deferred messages of the filter wait for a retry.
    WriteBulkOutcome("RetryAll", ChangeEachAllowed(clause, {RowAction::Reprocess,
                                                            "CMessageLog::RetryAll",
                                                            "UPDATE MESSAGES SET RETRYAT=0 WHERE ID=?",
                                                            {},
                                                            false,
                                                            [](const MessageRecord& m) {
                                                                return m.state == kMsgDeferred ? RowReason::None
                                                                                               : RowReason::NotDeferred;
                                                            }}));
}

// The two values fill the first two "?" of kSendOutAll, the held state and the queued one;
// ChangeEachAllowed binds the row's id after them. They are cast to int64_t because that is the
// whole number type FilterValue holds.
void CMessageLog::RetryBadAll() {
    std::string clause;
    BuildFilter(clause);
    RequireStateFilter();
    // Back to the queue, as RetryBad does for the selected ones.
    WriteBulkOutcome("RetryAll", ChangeEachAllowed(clause, {RowAction::Requeue,
                                                            "CMessageLog::RetryBadAll",
                                                            kSendOutAll,
                                                            {int64_t(kMsgQuarantined), int64_t(kMsgQueued)}}));
}

void CMessageLog::WriteOutcome(const char* element, const RowsOutcome& outcome) {
    AddCounts(m_request.Document(), element, "Success", outcome.done, "Failed", outcome.notDone);
}

// Without an outcome the transaction did not commit, and no element is written: two zeros would
// read as a run that found nothing to do.
void CMessageLog::WriteBulkOutcome(const char* element, const std::optional<RowsOutcome>& outcome) {
    if (outcome) WriteOutcome(element, *outcome);
}

// Only the state is set, as FailSilent does; no failure notice goes out from here.
void CMessageLog::FailAllRemoteQueue() {
    std::string clause;
    BuildFilter(clause);
    RequireStateFilter();
    const bool dropBody = GlobalSettings("Archiving").GetBool("DeleteMsgAfterFailed", false);
    WriteBulkOutcome("FailAll", ChangeEachAllowed(clause, {RowAction::Fail,
                                                           "CMessageLog::FailAllRemoteQueue",
                                                           "UPDATE MESSAGES SET STATE=? WHERE ID=?",
                                                           {int64_t(kMsgFailed)},
                                                           dropBody}));
}

// Deleting adds 4 to QUARANT where a release adds 2, so the row still tells which quarantine held
// it and how it left. The row itself stays, with the deleted state; its body goes only when the
// setting asks for it.
void CMessageLog::DeleteAllFromQuarantine(bool adminPage) {
    std::string clause;
    BuildFilter(clause);
    // Every row of the filter is read, to count what it leaves.
    RequireStateFilter();
    const bool dropBody = GlobalSettings("Archiving").GetBool("DeleteMsgAfterDelete", false);
    // The page decides which quarantine is emptied. A message the filter finds in the other one is
    // left, with its reason.
    const MessageQuarant quarantine = adminPage ? MessageQuarant::Admin : MessageQuarant::User;
    // A view of one user's part of the administrators' quarantine deletes nothing.
    const bool oneUsersAdminView = adminPage && m_userId != 0;
    WriteBulkOutcome("DeleteAll", ChangeEachAllowed(clause, {RowAction::Delete,
                                                             "DeleteAllFromQuarantine",
                                                             "UPDATE MESSAGES SET STATE=?,QUARANT=QUARANT+4 WHERE ID=?",
                                                             {int64_t(kMsgDeleted)},
                                                             dropBody,
                                                             [=](const MessageRecord& m) {
                                                                 // Asked first, so in such a view every row the
                                                                 // decision allowed gets this reason, whichever
                                                                 // quarantine holds it.
                                                                 if (oneUsersAdminView)
                                                                     return RowReason::OneUsersAdminView;
                                                                 return m.quarant == quarantine
                                                                            ? RowReason::None
                                                                            : RowReason::OtherQuarantine;
                                                             }}));
}

// Reads all rows of the filter, sorts them by the decision and the form, then updates the allowed
// ones by id, all in one transaction. Counts and reasons are held locally until the commit, so a
// failure leaves nothing in m_notDone. A caller whose update has values must list them in the
// order of its "?", with the id as the last one.
std::optional<CMessageLog::RowsOutcome> CMessageLog::ChangeEachAllowed(const std::string& filter,
                                                                       const BulkChange& change) {
    CSmtpDB* db = m_request.Database();
    if (!db) return std::nullopt;
    RowsOutcome outcome;
    std::vector<RowReason> reasons;
    const std::string clause = filter.empty() ? std::string("WHERE ID <> 0 ") : filter;
    std::vector<std::string> files;
    try {
        DbCall call(*db);
        fb::Statement& st = call.St();
        st.Prepare("SELECT " + MessageSelectList() + "," + MessageMarksSelectList() + " FROM MESSAGES " + clause);
        BindFilter(st, 1);
        st.Execute();
        // All rows are fetched before the first update, so the changes cannot alter what the
        // filter finds.
        std::vector<MessageRecord> rows;
        while (st.Fetch()) {
            MessageRecord r;
            // ReadMessageRow fills the message's columns first and answers the index where the
            // marks begin; the select list must therefore keep that order.
            ReadMessageMarks(st, r, ReadMessageRow(st, r));
            rows.push_back(std::move(r));
        }
        // The filter names the rows; the decision and the form, which of
        // them this caller changes.
        std::vector<int64_t> ids;
        for (const MessageRecord& r : rows) {
            RowDecision decision = DecideRowWithReason(r, change.action);
            // The form is asked only about rows the decision allows, so the decision's reason goes
            // before the form's.
            if (decision.Allowed() && change.formLeaves) {
                const RowReason left = change.formLeaves(r);
                if (left != RowReason::None) decision = {RowVerdict::NotApplicable, left};
            }
            if (decision.Allowed()) {
                ids.push_back(r.id);
            } else if (decision.LeavesCallersRow()) {
                ++outcome.notDone;
                reasons.push_back(decision.reason);
            }
        }
        if (m_afterBatchRead) m_afterBatchRead();
        for (int64_t id : ids) {
            bool changed = false;
            StepIgnoringConflict(change.step, [&] {
                // The statement is used again for each row, so the values are bound anew from
                // index 1. For FailAll, index 1 gets the failed state and index 2 the id.
                fb::Statement& update = call.Prepared(change.update);
                int index = 1;
                for (const FilterValue& value : change.updateValues)
                    std::visit([&](const auto& v) { update.Set(index++, v); }, value);
                update.Set(index, id);
                update.Execute();
                // In the same step as the update, so a row that is passed over keeps its body as
                // well.
                if (change.dropBody) RemoveMsgBodyInTx(call, *db, id, files);
                // Reached only when nothing before it threw, so false afterwards means the step
                // was passed over.
                changed = true;
                return true;
            });
            // A row another hand changed meanwhile stays as that hand left it.
            if (changed) {
                ++outcome.done;
            } else {
                ++outcome.notDone;
                reasons.push_back(RowReason::ChangedMeanwhile);
            }
        }
        call.Commit();
    } catch (const fb::Exception& e) {
        ReportDBException(e, *db);
        // The counts so far are dropped with the transaction, since none of those changes stand.
        return std::nullopt;
    }
    DeleteAttachmentFiles(*db, files);
    // The reasons count once the transaction stands.
    for (RowReason reason : reasons) NoteNotDone(reason, change.action);
    return outcome;
}
