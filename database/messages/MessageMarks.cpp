/*
 * Reads a messages row and its marks with one select made of both column lists.
 */
#include "database/messages/MessageMarks.h"

#include "database/connection/RecordsDb.h"
#include "database/messages/MessageRow.h"

bool ReadMessageWithMarks(MessageRecord& record, CSmtpDB& db, std::int64_t messageId) {
    return RunDbRead(db, [&](DbCall& call) {
        static const std::string sql =
            "select " + MessageSelectList() + "," + MessageMarksSelectList() + " from messages where id=?";
        auto& st = ExecuteWith(call.Prepared(sql), messageId);
        if (!st.Fetch()) return false;
        // The inner call reads places 1 to 24 and answers 25, where the marks start.
        ReadMessageMarks(st, record, ReadMessageRow(st, record));
        return true;
    });
}
