#include "database/messages/Attachments.h"

#include "database/messages/MessagesSettings.h"
#include "database/connection/RecordsDb.h"
#include "database/connection/SmtpDB.h"
#include "database/fb/FbStatement.h"

#include <cstdio>

bool InsertAttachment(fb::Statement& st, CSmtpDB& db, std::int64_t bodyId, const std::string& fileName) {
    try {
        st.Prepare("execute procedure insert_attachment(?,?)");
        st.Set(1, bodyId);
        st.Set(2, fileName);
        st.Execute();
        return true;
    } catch (const fb::Exception& e) {
        ReportDBException(e, db);
        return false;
    }
}

// The procedure lists its rows in no stated order; the join puts them back in
// the order they were stored, so the rows are read by their ids instead.
bool ReadAttachmentNamesByMsgId(fb::Statement& st, std::vector<std::string>& names, CSmtpDB& db,
                                std::int64_t messageId) {
    try {
        st.Prepare("select a.filename from attachments a join messages m on a.msgbodyid=m.msgbodyid "
                   "where m.id=? and m.msgbodyid<>0 order by a.id");
        st.Set(1, messageId);
        st.Execute();
        while (st.Fetch())
            names.push_back(st.GetString(1));
        return true;
    } catch (const fb::Exception& e) {
        ReportDBException(e, db);
        return false;
    }
}

bool ReadAttachmentNames(CSmtpDB& db, std::int64_t bodyId, std::vector<std::string>& names) {
    try {
        DbCall call(db);
        auto& st = call.St();
        st.Prepare("select filename from attachments where msgbodyid=? order by id");
        st.Set(1, bodyId);
        st.Execute();
        while (st.Fetch())
            names.push_back(st.GetString(1));
        return true;
    } catch (const fb::Exception& e) {
        ReportDBException(e, db);
        return false;
    }
}

bool DeleteAttachmentFiles(CSmtpDB& db, fb::Statement& st, std::int64_t messageId) {
    std::vector<std::string> names;
    ReadAttachmentNamesByMsgId(st, names, db, messageId);
    if (names.empty())
        return true;
    const std::string folder = AttachmentsFolder(db);
    for (const auto& name : names)
        std::remove((folder + name).c_str());
    return true;
}

bool RemoveMsgBodyInTx(fb::Statement& st, CSmtpDB& db, std::int64_t messageId) {
    DeleteAttachmentFiles(db, st, messageId);
    try {
        st.Prepare("execute procedure remove_message_body(?)");
        st.Set(1, messageId);
        st.Execute();
        return true;
    } catch (const fb::Exception& e) {
        ReportDBException(e, db);
        return false;
    }
}

bool RemoveMsgBody(CSmtpDB& db, std::int64_t messageId) {
    return CommitWhen(db, [&](fb::Statement& st) { return RemoveMsgBodyInTx(st, db, messageId); });
}
