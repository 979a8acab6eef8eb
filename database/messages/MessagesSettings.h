#pragma once
// The few global settings the message data functions read (sections
// Archiving and Directories), read from the stored global rows on the
// caller's connection so that every process and thread sees the saved value.
#include <string>
#include <string_view>

class CSmtpDB;

// The stored global value; empty when the row is missing or unreadable.
std::string ReadGlobalSettingValue(CSmtpDB& db, std::string_view section, std::string_view name);
// A boolean of section Archiving (Y, y or 1 is true); false when missing.
bool ArchivingFlag(CSmtpDB& db, std::string_view name);
// DeleteMsgAfterDelete of section Archiving.
bool DeleteMsgAfterDeleteSet(CSmtpDB& db);
// True when MsgTScriptRetention of section Archiving is 2 (no transcripts).
bool TranscriptsSwitchedOff(CSmtpDB& db);
// The Attachments folder (Directories/Attachments), ending in "/";
// "Attachments/" under the installation root when the setting is empty.
std::string AttachmentsFolder(CSmtpDB& db);
