/*
 * Stores greylisting triplets, looks them up and expires them by age. Insertion and both look-ups
 * put sender and recipient in lower case first, so the two sides agree on spelling. The look-ups
 * share one helper that fills in the row id, which UpdateGreyListTime then needs to address the
 * row. Times are whole minutes throughout, from GreyListMinutesNow to the cut-off for expiry.
 */
#include "database/screendata/GreyList.h"

#include "database/connection/RecordsDb.h"
#include "database/directory/Domains.h"
#include "foundation/config/Settings.h"
#include "foundation/text/TextFunctions.h"

#include <algorithm>
#include <climits>
#include <ctime>
#include <string_view>

namespace {

// Text that a LIKE pattern with the escape character backslash matches exactly:
// '%', '_' and the backslash itself each get a backslash before them.
std::string EscapeLikeText(std::string_view text) {
    // For example, a_b% becomes a\_b\%. The result works only in a LIKE that names the backslash
    // as its escape character.
    std::string escaped;
    escaped.reserve(text.size());
    for (char c : text) {
        if (c == '%' || c == '_' || c == '\\') escaped += '\\';
        escaped += c;
    }
    return escaped;
}

// Outside input (the SMTP envelope) meets LIKE here: escaped, a sender such
// as "%@example.com" matches only itself, not every other triplet.
bool FindTriplet(CSmtpDB& db, const std::string* ip, const std::string& sender, const std::string& recipient,
                 GreyListRecord& record) {
    // A null ip drops the address condition. The query sets no order, so with several matching
    // rows whichever comes first is taken. The record changes only when a row is found, and then
    // only in id and first.
    return RunDbCall(db, [&](DbCall& call) {
        auto& st = call.St();
        if (ip) {
            st.Prepare(
                "select id,first from greylist where ip like ? escape '\\' and sender like ? escape '\\' and "
                "recipient like ? escape '\\'");
            BindParameters(st, EscapeLikeText(*ip), EscapeLikeText(sender), EscapeLikeText(recipient));
        } else {
            st.Prepare(
                "select id,first from greylist where sender like ? escape '\\' and recipient like ? escape "
                "'\\'");
            BindParameters(st, EscapeLikeText(sender), EscapeLikeText(recipient));
        }
        st.Execute();
        if (!st.Fetch()) return false;
        record.id = st.GetInt64(1);
        record.first = st.GetInt32(2);
        return true;
    });
}

} // namespace

// The division is done in 64 bits before narrowing: 1700000000 seconds become 28333333 minutes,
// well within 32 bits.
int32_t GreyListMinutesNow() { return static_cast<int32_t>(static_cast<int64_t>(std::time(nullptr)) / 60); }

// The address is compared as given; only the two mail addresses are put in lower case, and the
// caller's strings stay that way afterwards.
bool FindGreyList(std::string& recipient, CSmtpDB& db, const std::string& ip, std::string& sender,
                  GreyListRecord& record) {
    MakeLowerUtf8(sender);
    MakeLowerUtf8(recipient);
    return FindTriplet(db, &ip, sender, recipient, record);
}

bool FindGreyListBySender(std::string& recipient, CSmtpDB& db, std::string& sender, GreyListRecord& record) {
    MakeLowerUtf8(sender);
    MakeLowerUtf8(recipient);
    return FindTriplet(db, nullptr, sender, recipient, record);
}

// The new row's id is not read back, so the record has to go through a look-up before
// UpdateGreyListTime can use it.
bool InsertGreyList(GreyListRecord& record, CSmtpDB& db) {
    MakeLowerUtf8(record.sender);
    MakeLowerUtf8(record.recipient);
    ExecuteCommitted(db, "insert into greylist (first,ip,sender,recipient) values (?,?,?,?)", record.first, record.ip,
                     record.sender, record.recipient);
    return true;
}

bool UpdateGreyListTime(const GreyListRecord& record, CSmtpDB& db) {
    return ExecuteCommittedIgnoringConflict(db, "UpdateGreyListTime", "update greylist set first=? where id=?",
                                            record.first, record.id);
}

void ExpireGreyList(CSmtpDB& db) {
    std::string passInterval = "10";
    ReadSetting(db, 0, "GreyListing", "PassInterval", passInterval);
    // A day has 1440 minutes, so the default of 10 days puts the cut-off 14400 minutes back. The
    // product is formed in 64 bits and limited before the cast to the column's 32 bits.
    const int64_t days = CSettings::ReadsInt(passInterval);
    // An absurdly long interval keeps everything rather than wrapping round.
    const int64_t cutOff = std::max<int64_t>(int64_t{GreyListMinutesNow()} - days * 1440, INT32_MIN);
    // The comparison is strict: a triplet first seen exactly at the cut-off minute stays.
    ExecuteCommitted(db, "delete from greylist where first < ?", static_cast<int32_t>(cutOff));
}
