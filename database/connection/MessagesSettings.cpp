#include "database/connection/MessagesSettings.h"

#include "database/connection/RecordsDb.h"
#include "database/connection/SmtpDB.h"
#include "database/fb/FbStatement.h"
#include "foundation/config/EngineServices.h"
#include "foundation/config/Settings.h"

#include <atomic>
#include <memory>

namespace {

// Starts at 1, so that a snapshot never read (generation 0) is stale.
std::atomic<std::uint64_t> g_generation{1};

constexpr std::string_view kArchiving = "Archiving";
constexpr std::string_view kDirectories = "Directories";

bool LoadSections(CSmtpDB& db, SettingsSectionMap& sections) {
    return RunDbRead(db, [&](DbCall& call) {
        auto& st = call.St();
        st.Prepare("select section,name,val from settings where domainid=? and (section=? or section=?)");
        ExecuteWith(st, std::int64_t{0}, kArchiving, kDirectories);
        while (st.Fetch()) SetSectionValue(sections, st.GetString(1), st.GetString(2), st.GetString(3));
        return true;
    });
}

} // namespace

std::string MessageStoreSettings::AttachmentsFolder() const {
    std::string folder = attachments.empty() ? InstallRoot() + "Attachments/" : attachments;
    if (folder.back() != '/') folder += '/';
    return folder;
}

MessageStoreSettings MessageStoreSettings::FromSections(const SettingsSectionMap& sections) {
    MessageStoreSettings s;
    if (const CSettings* archiving = FindSettingsSection(sections, kArchiving)) {
        s.noLogInvalidRecipient = archiving->GetBool("NoLogInvalidRCPT", false);
        s.noLogInvalidSender = archiving->GetBool("NoLogInvalidSender", false);
        s.noLogDynamicScreen = archiving->GetBool("NoLogDynamicScreen", false);
        s.noLogMailLookup = archiving->GetBool("NoLogMailLookup", false);
        s.noLogIncomplete = archiving->GetBool("NoLogIncomplete", false);
        s.deleteMsgAfterDelete = archiving->GetBool("DeleteMsgAfterDelete", false);
        s.transcriptsOff = archiving->GetInt("MsgTScriptRetention", 0) == 2;
    }
    if (const CSettings* directories = FindSettingsSection(sections, kDirectories))
        s.attachments = directories->GetString("Attachments");
    return s;
}

MessageStoreSettings MessageStoreSettingsOf(CSmtpDB& db) {
    std::unique_ptr<MessageStoreSettings>& kept = db.StoreSettings();
    // Taken before the read: a refresh during it makes the next use read again.
    const std::uint64_t generation = g_generation.load();
    if (kept && kept->generation == generation) return *kept;
    SettingsSectionMap sections;
    const bool read = LoadSections(db, sections);
    MessageStoreSettings settings = MessageStoreSettings::FromSections(sections);
    if (!read) {
        kept.reset();
        return settings;
    }
    settings.generation = generation;
    kept = std::make_unique<MessageStoreSettings>(settings);
    return settings;
}

void RefreshMessageStoreSettings() { ++g_generation; }

std::string ReadGlobalSettingValue(CSmtpDB& db, std::string_view section, std::string_view name) {
    if (!db.Handle()) return {};
    std::string value;
    RunDbRead(db, [&](DbCall& call) {
        auto& st = ExecuteWith(call.Prepared("select val from settings where domainid=? and section=? and name=?"),
                               std::int64_t{0}, section, name);
        if (st.Fetch()) value = st.GetString(1);
        return true;
    });
    return value;
}

bool DeleteMsgAfterDeleteSet(CSmtpDB& db) { return MessageStoreSettingsOf(db).deleteMsgAfterDelete; }

bool TranscriptsSwitchedOff(CSmtpDB& db) { return MessageStoreSettingsOf(db).transcriptsOff; }

std::string AttachmentsFolder(CSmtpDB& db) { return MessageStoreSettingsOf(db).AttachmentsFolder(); }
