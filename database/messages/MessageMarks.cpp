#include "database/messages/MessageMarks.h"

#include "database/connection/RecordsDb.h"
#include "database/messages/Messages.h"

bool ReadMessageWithMarks(MessageRecord& record, CSmtpDB& db, std::int64_t messageId) {
    if (!ReadMessage(record, db, messageId)) return false;
    return RunDbRead(db, [&](DbCall& call) {
        auto& st = ExecuteWith(call.Prepared("select quarant, bayes from messages where id=?"), messageId);
        if (!st.Fetch()) return false;
        record.quarant = FromStoredNumber<MessageQuarant>(st.IsNull(1) ? 0 : st.GetInt16(1));
        record.bayes = FromStoredNumber<BayesMark>(st.IsNull(2) ? 0 : st.GetInt16(2));
        return true;
    });
}
