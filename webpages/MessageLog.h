#pragma once
// The message pages: the frames of the message log, the quarantines and the
// queues, their row pages ("_ajax", one page of rows per request) with the
// filter, sort and paging, and the actions on the listed messages.
#include "database/connection/ListType.h"
#include "database/fb/FbTimestamp.h"
#include "database/messages/MessageRecord.h"
#include "services/XMLDataClass.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace fb {
class Statement;
}

class CMessageLog : public CPagedList {
public:
    // The sort columns of the row pages (the request's SortCol).
    enum SortColumn {
        kSortDate = 2,
        kSortSender = 3,
        kSortRecipient = 4,
        kSortSubject = 5,
        kSortState = 6,
        kSortReason = 7,
        kSortScore = 8,
        kSortSize = 9
    };

    // A value the filter's clause binds in place of a "?".
    using FilterValue = std::variant<std::int64_t, std::string, double, fb::Timestamp>;

    explicit CMessageLog(CISAPIData& request);
    static CXMLDataClass* CreateInstance(CISAPIData& request);

    int HandleRequest(PageDescriptor& page) override;

    // The WHERE clause of the row page and its filter (empty: none), with
    // "?" for every value; the values, in clause order, go to m_filterValues.
    // Writes the scope element; the scope is the one CheckLogRight let
    // through.
    void BuildFilter(std::string& clause);
    // Binds the filter's values from the index on; answers the next index.
    int BindFilter(fb::Statement& st, int firstIndex) const;
    // The two date bounds of the filter (UTC); false when it has none.
    bool BindDateRange(fb::Timestamp& start, fb::Timestamp& end);
    void BuildOrderBy(std::string& orderBy) const;
    void ListMessages();
    void WriteMessageRows(const std::vector<MessageRecord>& rows);

    const std::vector<FilterValue>& FilterValues() const { return m_filterValues; }

    // What an action does to a message, as the rights see it.
    enum class RowAction {
        Release,    // Release, and the release that follows Whitelist
        Delete,     // Delete, DeleteAll, and the deletion that follows Blacklist
        ListSender, // Whitelist, Blacklist: the sender on the recipient's own list
        Requeue,    // Retry, RetryBad, RetryBadAll: back to the queue (a held one released)
        Redeliver,  // Redeliver: back to the queue from the stored body (a held one released)
        Reprocess,  // Reprocess, ReprocessAll, RetryAll: the retry time cleared
        Fail,       // Fail, FailSilent, FailAll
        Learn,      // MarkAsJunk, MarkAsNotJunk
    };
    enum class RowVerdict {
        Allowed,
        // The caller's row, but its state does not take the action from him.
        NotApplicable,
        // Not a row the caller may act on, or his right is not granted.
        Refused,
    };
    // Why a row of the caller's does not take the action: NotApplicable, or
    // Refused for a right he lacks over his own row. The actions add what
    // else leaves a row of his as it was.
    enum class RowReason {
        None,
        NotHeld,           // Release, Delete: the quarantine no longer holds it
        Delivered,         // Fail, Reprocess
        AlreadyFailed,     // Fail
        BodyGone,          // what sends or reads the stored body
        AdminQuarantine,   // a user's action on the administrators' quarantine
        KeptByScreening,   // a user's action on the rest of what the screening kept
        SentAgainByAdmin,  // a user's Retry of delivered, bad or held mail
        NoRecipientUser,   // listing the sender needs a user of ours
        NoQuarantineRight, // Refused: his own row, without his quarantine right
        NotDeferred,       // RetryAll: it does not wait for a retry
        ChangedMeanwhile,  // another hand changed the row after it was read
        OtherQuarantine,   // DeleteAll: held in the quarantine the page is not
        OneUsersAdminView, // DeleteAll: the administrators' quarantine of one user
        NotTheListsUser,   // Whitelist, Blacklist: not for the user whose list it is
        SenderNotListed,   // the list did not take the sender
        NoLearningFolder,  // MarkAsJunk, MarkAsNotJunk: no folder to learn from
        NotCopied,         // the body could not be copied to the learning folder
    };
    struct RowDecision {
        RowVerdict verdict = RowVerdict::Allowed;
        RowReason reason = RowReason::None;
        bool Allowed() const { return verdict == RowVerdict::Allowed; }
        // A row of the caller's that the action leaves as it was, for the
        // reason; a row not his is neither done nor left.
        bool LeavesCallersRow() const { return !Allowed() && reason != RowReason::None; }
    };
    // The one decision of every action, each selected and each "All" form,
    // the view's Release and the actions each listed row offers. What the
    // screening kept from its recipient (held, deleted, refused, incomplete)
    // is its recipient's side's: the user himself, with the quarantine
    // right and only from his own quarantine, his domain's administrators,
    // a global administrator; mail for no domain here, its sender domain's
    // administrators. Other mail is either end's; a user sends again only
    // what has not reached its recipient.
    // What the row's state and stored body take from every caller: no Fail
    // of what was delivered or has failed, no Reprocess of what was
    // delivered, nothing that sends, releases or reads a body that is no
    // longer kept. Sending a held message out is its release, and is
    // decided as Release.
    RowVerdict DecideRow(const MessageRecord& message, RowAction action);
    // The same decision, with the reason of a NotApplicable one.
    RowDecision DecideRowWithReason(const MessageRecord& message, RowAction action);
    // The reason in the request's language.
    std::string ReasonText(RowReason reason, RowAction action) const;
    // The row's state as shown: the state in force, and what the
    // quarantine did with it when that says more (empty otherwise).
    void StateTexts(const MessageRecord& message, std::string& state, std::string& quarantine) const;

    // The single-message pages (MessageView.cpp): the message with the
    // request's "id", as the caller may see it.
    void ViewMessage();
    // The HTML body made safe to show; "BlockedExternalImages" is written
    // when the request does not ask for outside images.
    void SanitizeHtmlBody(std::string& body);
    void ViewSource();
    void ViewTranscript();
    void WriteTranscriptLines(const std::string& transcript);
    void DownloadMessage(PageDescriptor& page);

    // Called by the bulk actions once they hold the ids of their batch and
    // before they change a row: the order in which another writer meets
    // the batch is the caller's to choose.
    std::function<void()> m_afterBatchRead;

private:
    bool IsRowPage() const;
    // Reads the message of "id" (false when there is none) and checks that
    // the caller may see it: its recipient's or else its sender's access.
    bool ReadViewedMessage(MessageRecord& message);
    void AddError(int textId);
    bool IsAdminQuarantinePage() const;
    void WriteFrame();
    void WriteFeedLink();
    // The right and the scope of a list (the account or domain it shows, or
    // everything an administrator may see): its frame and its rows ask the
    // same, before anything is read.
    void CheckLogRight();
    // The right over the account whose messages the page acts on; an
    // administrator's view of his domains is his administration, which
    // the scope checks. A refusal names the missing right, or the account
    // out of the caller's reach.
    void RequireUserRight(UserRight right);
    void AddDirection(std::string& clause, int msgType);
    void AddSearch(std::string& clause);
    bool AddState(std::string& clause);
    void AddReason(std::string& clause);
    void AddScore(std::string& clause);
    double ReadScore(const char* field);

    // Actions (MessageLogActions.cpp). Answers whether the listing follows.
    bool RunAction(const std::string& action);
    // How many rows an action changed, and how many of those it was asked
    // to change it left as they were.
    struct RowsOutcome {
        int64_t done = 0;
        int64_t notDone = 0;
    };
    RowsOutcome ReleaseSelected(bool release);
    void WhitelistSenders();
    void BlacklistSenders();
    void ListSenders(ListType listType);
    void RetrySelected();
    void Reprocess(bool wholeFilter);
    void Redeliver();
    void FailSelected(bool silent);
    void LearnSpam();
    void LearnNonSpam();
    void LearnSelected(bool spam);
    void RetryAll();
    void RetryBadAll();
    void FailAllRemoteQueue();
    void DeleteAllFromQuarantine(bool adminPage);
    // An "All" form: the update of one row, its values bound before the
    // row's id, and what of the rows the decision allows the form itself
    // leaves (none when empty), with the reason.
    struct BulkChange {
        RowAction action;
        const char* step; // named when a concurrent update is passed over
        const char* update;
        std::vector<FilterValue> updateValues;
        bool dropBody = false;
        std::function<RowReason(const MessageRecord&)> formLeaves;
    };
    // Each row of the filter that the decision and the form allow gets the
    // update in its own step of one transaction (a row changed meanwhile is
    // passed over); dropped bodies lose their files after the commit. A row
    // of the caller's left as it was, whatever left it, is noted with its
    // reason; rows not his count neither way. Answers what was done,
    // nothing when the transaction did not commit.
    std::optional<RowsOutcome> ChangeEachAllowed(const std::string& clause, const BulkChange& change);
    // An action's answer: the element with how many rows were done and
    // how many of the caller's were left (their reasons follow as NotDone).
    void WriteOutcome(const char* element, const RowsOutcome& outcome);
    void WriteBulkOutcome(const char* element, const std::optional<RowsOutcome>& outcome);
    // Puts the message back in the queue, due at once; a held message
    // leaves its quarantine as released. False, noted with its reason, when
    // the row is no longer in the state the decision saw.
    bool SendOut(const MessageRecord& message);
    std::vector<std::int64_t> SelectedIds();
    bool ReadForAction(std::int64_t id, MessageRecord& message);
    // Whether the action goes ahead on the message; a refusal ends the
    // request with the page error, a row its state keeps from the action
    // is noted with its reason.
    bool RequireActOn(const MessageRecord& message, RowAction action);
    // The text of a refused row: a user's own message refused for his
    // quarantine right says so; any other is another domain's (for an
    // administrator) or another account's.
    int RefusedRowText(const RowDecision& decision) const;
    // For the forms that go on past a refused row: whether the action goes
    // ahead; a row of the caller's it leaves is noted with its reason and
    // counted as not done, one not his is neither done nor left, as a row
    // the page never listed.
    bool MayActOn(const MessageRecord& message, RowAction action, RowsOutcome& outcome);
    // A row of the caller's left as it was, for the reason; the answer names
    // each reason with its count ("NotDone").
    void NoteNotDone(RowReason reason, RowAction action);
    void WriteNotDone();
    void RequireStateFilter() const;
    // The decision's look-ups, asked once per request.
    bool Administers(std::int64_t domainId);
    bool HoldsOwnQuarantineRight();
    // The names of the actions the caller may take on a listed row.
    std::string OfferedActions(const MessageRecord& message);
    // Releases the message or deletes it from its quarantine when the
    // decision on the row as read allows it: 1 when done, 0 when not, and a
    // refusal ends the request with the page error.
    int ReleaseOrDelete(const MessageRecord& message, bool release);
    void WriteViewedState(const MessageRecord& message);

    std::int64_t m_domainId = 0;
    std::int64_t m_userId = 0;
    std::int32_t m_intervalStart = 0;
    std::int32_t m_summary = 0;
    std::int32_t m_dateRange = 0;
    bool m_customDate = false;
    bool m_stateCondition = false;
    bool m_rssFeed = false;
    bool m_scopeWritten = false;
    std::vector<FilterValue> m_filterValues;
    std::map<std::int64_t, bool> m_administers;
    // The reasons' texts of the rows not done, in the order first met, with their counts.
    std::vector<std::pair<std::string, std::int64_t>> m_notDone;
    int m_ownQuarantineRight = -1; // -1: not asked yet
};

// A pattern for LIKE ... ESCAPE '\': '%', '_' and '\' stand for themselves.
std::string EscapeLikePattern(const std::string& pattern);
// A score value: an optional sign, digits and at most one decimal point.
bool IsDecimalNumber(const std::string& text);
