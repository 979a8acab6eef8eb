/*
 * Keeps one settings map per section name for the whole process, created at first request. Loading
 * goes through the same lookup, so it fills the very objects callers hold; the lock covers the
 * lookup, not later use of a map.
 */
#include "database/connection/GlobalSettings.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace {

constexpr std::string_view kGlobalSections[] = {
    "Archiving",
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
    "VirusUpdates",
};

std::mutex sectionsLock;

// Maps are never removed, so references handed out stay valid.
std::map<std::string, std::unique_ptr<CGlobalSettingsMap>, std::less<>>& Sections() {
    static std::map<std::string, std::unique_ptr<CGlobalSettingsMap>, std::less<>> sections;
    return sections;
}

} // namespace

CGlobalSettingsMap& GlobalSettings(std::string_view section) {
    std::lock_guard<std::mutex> lock(sectionsLock);
    auto& sections = Sections();
    auto it = sections.find(section);
    if (it == sections.end()) {
        // The section name is set before the map is entered, so no caller can obtain one without
        // it.
        auto map = std::make_unique<CGlobalSettingsMap>();
        map->SetSection(section);
        it = sections.emplace(std::string(section), std::move(map)).first;
    }
    return *it->second;
}

bool LoadGlobalSettingsSections(CSmtpDB* db) {
    bool ok = true;
    // Load stands before "&& ok" so that a failed section does not stop the remaining ones from
    // loading.
    for (std::string_view section : kGlobalSections) ok = GlobalSettings(section).Load(db, section) && ok;
    return ok;
}
