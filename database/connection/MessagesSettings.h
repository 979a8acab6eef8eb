#pragma once
// The global settings the message store works by (sections Archiving and
// Directories). Each connection reads them once from the stored global rows
// and keeps them until the refresh point, RefreshMessageStoreSettings, so
// that storing a message costs no settings read.
#include "foundation/config/Settings.h"

#include <cstdint>
#include <string>
#include <string_view>

class CSmtpDB;

struct MessageStoreSettings {
    // Refused attempts kept out of the log (Archiving/NoLog...).
    bool noLogInvalidRecipient = false; // NoLogInvalidRCPT
    bool noLogInvalidSender = false;    // NoLogInvalidSender
    bool noLogDynamicScreen = false;    // NoLogDynamicScreen
    bool noLogMailLookup = false;       // NoLogMailLookup
    bool noLogIncomplete = false;       // NoLogIncomplete
    bool deleteMsgAfterDelete = false;  // Archiving/DeleteMsgAfterDelete
    bool transcriptsOff = false;        // Archiving/MsgTScriptRetention is 2
    std::string attachments;            // Directories/Attachments as stored
    std::uint64_t generation = 0;       // the refresh it was read after

    // The Attachments folder, ending in "/"; "Attachments/" under the
    // installation root when the setting is empty.
    std::string AttachmentsFolder() const;

    // From loaded global sections (Y, y or 1 is true; a missing value takes
    // its default).
    static MessageStoreSettings FromSections(const SettingsSectionMap& sections);
};

// The connection's snapshot, read on its first use and after every refresh.
// When the rows cannot be read: the defaults (the error reported), and the
// next use reads again.
MessageStoreSettings MessageStoreSettingsOf(CSmtpDB& db);
// The refresh point: every connection of the process reads the settings
// anew before its next use. Whoever saves or reloads the global settings
// calls it.
void RefreshMessageStoreSettings();

// A stored global value read now; empty when the row is missing or
// unreadable (for the settings not in the snapshot).
std::string ReadGlobalSettingValue(CSmtpDB& db, std::string_view section, std::string_view name);
// The snapshot's values, for callers that need one.
bool DeleteMsgAfterDeleteSet(CSmtpDB& db);
bool TranscriptsSwitchedOff(CSmtpDB& db);
std::string AttachmentsFolder(CSmtpDB& db);
