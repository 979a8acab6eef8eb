#pragma once
// The attachments rows of stored bodies and their files, and the removal of
// a message's body with its files.
#include <cstdint>
#include <string>
#include <vector>

class CSmtpDB;
namespace fb {
class Statement;
}

bool InsertAttachment(fb::Statement& st, CSmtpDB& db, std::int64_t bodyId, const std::string& fileName);
// Names of the attachment files of a message's body, in the order they were stored.
bool ReadAttachmentNamesByMsgId(fb::Statement& st, std::vector<std::string>& names, CSmtpDB& db,
                                std::int64_t messageId);
// Names of the attachment files of a body, in the order they were stored.
bool ReadAttachmentNames(CSmtpDB& db, std::int64_t bodyId, std::vector<std::string>& names);
// Deletes the message's attachment files; files already gone are ignored.
bool DeleteAttachmentFiles(CSmtpDB& db, fb::Statement& st, std::int64_t messageId);
// Deletes the files, the body row and the attachment rows of a message and
// sets its msgbodyid to 0; on the caller's transaction.
bool RemoveMsgBodyInTx(fb::Statement& st, CSmtpDB& db, std::int64_t messageId);
bool RemoveMsgBody(CSmtpDB& db, std::int64_t messageId);
