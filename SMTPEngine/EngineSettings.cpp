#include "SMTPEngine/EngineSettings.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace {

constexpr const char* kSections[] = {"Archiving",
                                     "Backup",
                                     "BATV",
                                     "RemoteDelivery",
                                     "Directories",
                                     "Disk",
                                     "DKDKIM",
                                     "DNSBlacklistOptions",
                                     "Domain",
                                     "DynamicScreen",
                                     "HTTP",
                                     "Logs",
                                     "ReverseLookup",
                                     "Setup",
                                     "SpamDConfig",
                                     "Special",
                                     "SPFSenderIDOptions",
                                     "SSLTLS",
                                     "Tarpit",
                                     "Timeouts",
                                     "VirusUpdates"};

std::mutex g_mutex;
// Maps are never removed, so references stay valid for the process's life.
std::map<std::string, std::unique_ptr<CGlobalSettingsMap>, std::less<>>& Sections() {
    static std::map<std::string, std::unique_ptr<CGlobalSettingsMap>, std::less<>> sections;
    return sections;
}

} // namespace

CGlobalSettingsMap& EngineSection(std::string_view section) {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto& sections = Sections();
    auto found = sections.find(section);
    if (found == sections.end())
        found = sections.emplace(std::string(section), std::make_unique<CGlobalSettingsMap>()).first;
    return *found->second;
}

void LoadEngineSettings(CSmtpDB& db) {
    for (const char* name : kSections) EngineSection(name).Load(&db, name);
    CGlobalSettingsMap& setup = EngineSection("Setup");
    if (setup.GetString("Language").empty()) {
        setup.SetString("Language", "en");
        setup.Save(&db);
    }
    if (setup.GetString("Country").empty()) {
        setup.SetString("Country", "us");
        setup.Save(&db);
    }
}
