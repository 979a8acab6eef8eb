#pragma once
// The attachments rows of stored bodies and their files, and the removal of
// a message's body with its files.
#include <cstdint>
#include <string>
#include <vector>

class CSmtpDB;
class DbCall;
namespace fb {
class Statement;
}

bool InsertAttachment(fb::Statement& st, CSmtpDB& db, std::int64_t bodyId, const std::string& fileName);
// Names of the attachment files of a message's body, in the order they were stored.
bool ReadAttachmentNamesByMsgId(DbCall& call, std::vector<std::string>& names, CSmtpDB& db, std::int64_t messageId);
// Names of the attachment files of a body, in the order they were stored.
bool ReadAttachmentNames(CSmtpDB& db, std::int64_t bodyId, std::vector<std::string>& names);
// Deletes the named files from the attachments folder; files already gone are ignored.
void DeleteAttachmentFiles(CSmtpDB& db, const std::vector<std::string>& fileNames);
// Deletes the body row and the attachment rows of a message and sets its
// msgbodyid to 0, on the caller's call. The names of its files are
// added to fileNames: the caller deletes them (DeleteAttachmentFiles) only
// once that transaction has committed, as a rollback keeps the rows.
bool RemoveMsgBodyInTx(DbCall& call, CSmtpDB& db, std::int64_t messageId, std::vector<std::string>& fileNames);
// RemoveMsgBodyInTx on a call of its own, and the files after the commit.
bool RemoveMsgBody(CSmtpDB& db, std::int64_t messageId);
// RemoveMsgBody once a message is done with, when the archive setting
// `setting` (section Archiving, such as "DeleteMsgAfterDelivery") asks for
// it. A message without a stored body (`bodyId`, its msgbodyid, 0) has
// nothing to remove: no call is made for it.
void RemoveMsgBodyWhenArchivingAsks(CSmtpDB& db, const char* setting, std::int64_t messageId, std::int64_t bodyId);
