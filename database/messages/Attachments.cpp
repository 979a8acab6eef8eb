#include "database/messages/Attachments.h"

#include "database/connection/GlobalSettings.h"
#include "database/connection/MessagesSettings.h"
#include "database/connection/RecordsDb.h"
#include "database/connection/SmtpDB.h"
#include "database/fb/FbStatement.h"

#include <cstdio>

bool InsertAttachment(fb::Statement& st, CSmtpDB& db, std::int64_t bodyId, const std::string& fileName) {
    return RunDbStep(db, [&] {
        st.Prepare("execute procedure insert_attachment(?,?)");
        ExecuteWith(st, bodyId, fileName);
        return true;
    });
}

// The procedure lists its rows in no stated order; the join puts them back in
// the order they were stored, so the rows are read by their ids instead.
bool ReadAttachmentNamesByMsgId(DbCall& call, std::vector<std::string>& names, CSmtpDB& db, std::int64_t messageId) {
    return RunDbStep(db, [&] {
        auto& st = ExecuteWith(call.Prepared("select a.filename from attachments a join messages m on "
                                             "a.msgbodyid=m.msgbodyid where m.id=? and m.msgbodyid<>0 order by a.id"),
                               messageId);
        while (st.Fetch()) names.push_back(st.GetString(1));
        return true;
    });
}

bool ReadAttachmentNames(CSmtpDB& db, std::int64_t bodyId, std::vector<std::string>& names) {
    return RunDbRead(db, [&](DbCall& call) {
        auto& st = ExecuteWith(call.Prepared("select filename from attachments where msgbodyid=? order by id"), bodyId);
        while (st.Fetch()) names.push_back(st.GetString(1));
        return true;
    });
}

void DeleteAttachmentFiles(CSmtpDB& db, const std::vector<std::string>& fileNames) {
    if (fileNames.empty()) return;
    const std::string folder = AttachmentsFolder(db);
    for (const auto& name : fileNames) std::remove((folder + name).c_str());
}

// Names the read missed would stay on disk for good, so a failed read
// removes nothing. Run for each delivered message that has a stored body
// (RemoveMsgBodyWhenArchivingAsks), so both statements are the connection's
// prepared ones.
bool RemoveMsgBodyInTx(DbCall& call, CSmtpDB& db, std::int64_t messageId, std::vector<std::string>& fileNames) {
    if (!ReadAttachmentNamesByMsgId(call, fileNames, db, messageId)) return false;
    return RunDbStep(db, [&] {
        ExecuteWith(call.Prepared("execute procedure remove_message_body(?)"), messageId);
        return true;
    });
}

bool RemoveMsgBody(CSmtpDB& db, std::int64_t messageId) {
    std::vector<std::string> fileNames;
    const bool removed = RunDbCall(db, [&](DbCall& call) {
        if (!RemoveMsgBodyInTx(call, db, messageId, fileNames)) return false;
        call.Commit();
        return true;
    });
    if (!removed) return false;
    DeleteAttachmentFiles(db, fileNames);
    return true;
}

void RemoveMsgBodyWhenArchivingAsks(CSmtpDB& db, const char* setting, std::int64_t messageId, std::int64_t bodyId) {
    if (bodyId != 0 && GlobalSettings("Archiving").GetBool(setting, false)) RemoveMsgBody(db, messageId);
}
