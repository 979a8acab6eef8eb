/*
 * Moves message texts between files or memory and rows of messagebodies. Storing fills a blob
 * first and then hands its id to insert_messagebody, which answers the new body id; no insert here
 * commits, so blob and row stand or fall with the caller's transaction. Reading goes by body id:
 * one reader writes a file and joins the stripped parts back, the other appends the text as
 * stored.
 */
#include "database/messages/MessageBodies.h"

#include "database/connection/MessagesSettings.h"
#include "database/connection/RecordsDb.h"
#include "database/connection/SmtpDB.h"
#include "database/fb/FbBlob.h"
#include "database/fb/FbStatement.h"
#include "database/messages/Attachments.h"
#include "database/messages/MessageRecord.h"
#include "foundation/files/FileHelpers.h"
#include "foundation/files/QueueFiles.h"
#include "foundation/files/Utils.h"
#include "foundation/log/Log.h"
#include "foundation/mail/AttachmentSplit.h"
#include "foundation/text/HeaderList.h"
#include "foundation/text/Str.h"
#include "foundation/text/TextFunctions.h"

#include <fstream>
#include <vector>

namespace {

constexpr const char* kInsertBody = "execute procedure insert_messagebody(?)";

} // namespace

std::int64_t InsertMsgBodyInTx(const MessageRecord& record, fb::Statement& st, CSmtpDB& db, fb::Transaction& tr) {
    if (record.messageFile.empty()) return 0;
    std::int64_t bodyId = 0;
    // The step's own answer is not needed: bodyId is set last, so it is still 0 after an
    // unreadable file or a database error.
    RunDbStep(db, [&] {
        fb::Blob blob(tr.Db(), tr);
        if (!qm::ReadFileToStream(record.messageFile, blob)) return false;
        st.Prepare(kInsertBody);
        bodyId = ExecuteWith(st, blob.Id()).GetInt64(1);
        return true;
    });
    return bodyId;
}

std::int64_t InsertMsgBody(DbCall& call, const std::string& messageFile) {
    fb::Blob blob(call.Db(), call.Tr());
    // Thrown rather than answered as 0, so that WriteMessage leaves its call before it inserts
    // attachment rows or a message row, and before the commit.
    if (!qm::ReadFileToStream(messageFile, blob))
        throw fb::LogicException("the message file " + messageFile + " could not be read");
    return ExecuteWith(call.Prepared(kInsertBody), blob.Id()).GetInt64(1);
}

std::int64_t InsertMsgBodyText(DbCall& call, std::string_view text) {
    const fb::BlobId blob = fb::Blob::WriteAll(call.Db(), call.Tr(), text);
    return ExecuteWith(call.Prepared(kInsertBody), blob).GetInt64(1);
}

bool ReadMsgBodyToFile(CSmtpDB& db, std::int64_t bodyId, const std::string& path) {
    std::vector<std::string> names;
    const bool written = RunDbRead(db, [&](DbCall& call) {
        auto& st = ExecuteWith(call.Prepared("select txt from messagebodies where id=?"), bodyId);
        if (!st.Fetch()) return false;
        // A NULL text counts as an empty body: the file is still created, or cut to zero length,
        // and the read goes on.
        if (st.IsNull(1)) {
            std::ofstream empty(path, std::ios::binary | std::ios::trunc);
            if (!empty) return false;
        } else {
            fb::Blob blob(call.Db(), call.Tr());
            if (!qm::WriteStreamToFile(path, blob, st.GetBlobId(1))) return false;
        }
        auto& parts =
            ExecuteWith(call.Prepared("select filename from attachments where msgbodyid=? order by id"), bodyId);
        while (parts.Fetch()) names.push_back(parts.GetString(1));
        return true;
    });
    if (!written) return false;
    // Joining is file work on the finished file, so it waits until the database call is over. When
    // it fails the answer is false, although a file already lies at the path.
    if (!names.empty()) return RejoinAttachments(path, names, AttachmentsFolder(db));
    return true;
}

bool ReadMsgBody(std::string& text, CSmtpDB& db, std::int64_t bodyId) {
    // Id 0 marks a message without a stored body, so no call is made for it.
    if (bodyId == 0) return false;
    return RunDbRead(db, [&](DbCall& call) {
        auto& st = ExecuteWith(call.Prepared("select txt from messagebodies where id=?"), bodyId);
        if (!st.Fetch()) return false;
        // Appended, not assigned: a caller that wants the body alone passes an empty string. A
        // NULL text adds nothing and still counts as read.
        if (!st.IsNull(1)) text += fb::Blob::ReadAll(call.Db(), call.Tr(), st.GetBlobId(1));
        return true;
    });
}
