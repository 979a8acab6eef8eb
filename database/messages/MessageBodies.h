#pragma once
// Stored message texts: a kept message is one messagebodies row; its large
// top-level MIME parts lie as files in the Attachments folder, recorded in
// table attachments, with a marker line in their place in the stored text
// (the stored form is foundation/mail/AttachmentSplit.h's).
#include <cstdint>
#include <string>
#include <string_view>

class CSmtpDB;
class DbCall;
struct MessageRecord;
namespace fb {
class Statement;
class Transaction;
} // namespace fb

// Stores the record's message file as a new body on the caller's transaction;
// the new body id, or 0 (reported) after a database error or when the record
// has no message file or the file cannot be read.
std::int64_t InsertMsgBodyInTx(const MessageRecord& record, fb::Statement& st, CSmtpDB& db, fb::Transaction& tr);
// Stores the file's bytes as a new body on the call; the new body id. Errors,
// and a file that cannot be read, leave it.
std::int64_t InsertMsgBody(DbCall& call, const std::string& messageFile);
// Stores the text as a new body on the call; the new body id.
std::int64_t InsertMsgBodyText(DbCall& call, std::string_view text);

// Writes the body to a new file at `path` with its parts joined back.
bool ReadMsgBodyToFile(CSmtpDB& db, std::int64_t bodyId, const std::string& path);
// The stored text, markers included (not joined back).
bool ReadMsgBody(std::string& text, CSmtpDB& db, std::int64_t bodyId);
