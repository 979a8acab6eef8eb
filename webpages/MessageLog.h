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
#include <string>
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
    // Checks the scope rights and writes the scope element.
    void BuildFilter(std::string& clause);
    // Binds the filter's values from the index on; answers the next index.
    int BindFilter(fb::Statement& st, int firstIndex) const;
    // The two date bounds of the filter (UTC); false when it has none.
    bool BindDateRange(fb::Timestamp& start, fb::Timestamp& end);
    void BuildOrderBy(std::string& orderBy) const;
    void ListMessages();
    void WriteMessageRows(const std::vector<MessageRecord>& rows);

    const std::vector<FilterValue>& FilterValues() const { return m_filterValues; }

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
    void CheckLogRight();
    // The right over the account whose messages the page acts on; an
    // administrator's view of his domains is his administration, which
    // the scope checks.
    void RequireUserRight(UserRight right);
    void AddDirection(std::string& clause, int msgType);
    void AddSearch(std::string& clause);
    bool AddState(std::string& clause);
    void AddReason(std::string& clause);
    void AddScore(std::string& clause);
    double ReadScore(const char* field);

    // Actions (MessageLogActions.cpp). Answers whether the listing follows.
    bool RunAction(const std::string& action);
    // How many selected messages left the quarantine, and how many stayed.
    struct QuarantineOutcome {
        int64_t done = 0;
        int64_t notDone = 0;
    };
    QuarantineOutcome ReleaseSelected(bool adminPage, bool release);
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
    void UpdateFilter(const char* setClause, const std::vector<FilterValue>& setValues, const char* resultElement);
    void RetryAll();
    void RetryBadAll();
    void FailAllRemoteQueue();
    void DeleteAllFromQuarantine(bool adminPage);
    // The filter's statement with the values bound after the filter's own.
    struct FilteredSelect {
        std::string sql;
        std::vector<std::int32_t> after;
    };
    // Each message the select finds gets the new state in its own step of
    // one transaction (a row changed meanwhile is passed over); dropped
    // bodies lose their files after the commit.
    void ChangeEachFiltered(const FilteredSelect& select, const char* step, const char* update, std::int32_t state,
                            bool dropBody);
    std::vector<std::int64_t> SelectedIds();
    bool ReadForAction(std::int64_t id, MessageRecord& message);
    bool MayActOn(const MessageRecord& message);
    void RequireActOn(const MessageRecord& message);
    bool OwnAdminQuarantined(const MessageRecord& message);
    void RequireStateFilter(const std::string& clause) const;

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
};

// A pattern for LIKE ... ESCAPE '\': '%', '_' and '\' stand for themselves.
std::string EscapeLikePattern(const std::string& pattern);
// A score value: an optional sign, digits and at most one decimal point.
bool IsDecimalNumber(const std::string& text);
