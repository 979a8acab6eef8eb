#pragma once
// Small database services shared by schema creation, the upgrade, the rule
// generators, the key store and the configuration export.
#include <cstdint>
#include <string>

class CSmtpDB;
class CSettings;

// One filters row: a Sieve script, written by hand (editor 0) or generated
// from settings (editor = the system rule's number).
struct ScriptRecord {
    int64_t id = 0;
    int64_t ownerId = 0;   // domain, user or 0, according to scope
    int16_t scope = 1;     // 1 global, 2 domain, 3 user
    int16_t editor = 0;
    int16_t reason = 0;    // MessageReason recorded when the rule acts
    int16_t enabled = 1;
    int16_t event = 0;     // SmtpStage the script runs in
    int16_t ordinal = 0;   // order within the stage
    std::string name;
    std::string script;
};

// Stores a system rule through update_filter: the row of the same editor,
// scope and owner is updated (keeping its ordinal) or a new one inserted.
// Database errors are not caught.
bool WriteSystemScript(CSmtpDB& db, const ScriptRecord& record);
