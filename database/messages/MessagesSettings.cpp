/*
 * Reads single values of the global settings and turns them into a flag, a yes-or-no test or a
 * folder path. Each reader goes through ReadGlobalSettingValue, which queries the table anew on
 * every call and keeps nothing, so a missing row and a failed read reach them alike as an empty
 * string.
 */
#include "database/messages/MessagesSettings.h"

#include "database/connection/RecordsDb.h"
#include "database/connection/SmtpDB.h"
#include "database/fb/FbStatement.h"
#include "foundation/config/EngineServices.h"
#include "foundation/config/Settings.h"

std::string ReadGlobalSettingValue(CSmtpDB& db, std::string_view section, std::string_view name) {
    if (!db.Handle())
        return {};
    try {
        DbCall call(db, fb::Transaction::Access::ReadOnly);
        auto& st = call.St();
        st.Prepare("select val from settings where domainid=? and section=? and name=?");
        st.Set(1, std::int64_t{0});
        st.Set(2, section);
        st.Set(3, name);
        st.Execute();
        if (st.Fetch())
            return st.GetString(1);
    } catch (const fb::Exception& e) {
        ReportDBException(e, db);
    }
    return {};
}

bool ArchivingFlag(CSmtpDB& db, std::string_view name) {
    return CSettings::ReadsTrue(ReadGlobalSettingValue(db, "Archiving", name));
}

bool DeleteMsgAfterDeleteSet(CSmtpDB& db) { return ArchivingFlag(db, "DeleteMsgAfterDelete"); }

bool TranscriptsSwitchedOff(CSmtpDB& db) {
    return CSettings::ReadsInt(ReadGlobalSettingValue(db, "Archiving", "MsgTScriptRetention")) == 2;
}

std::string AttachmentsFolder(CSmtpDB& db) {
    std::string folder = ReadGlobalSettingValue(db, "Directories", "Attachments");
    if (folder.empty())
        folder = InstallRoot() + "Attachments/";
    // back() needs a non-empty string, which the default above ensures; callers can append a file
    // name directly.
    if (folder.back() != '/')
        folder += '/';
    return folder;
}
