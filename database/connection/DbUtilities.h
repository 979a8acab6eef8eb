#pragma once
// Small database services shared by schema creation, the upgrade, the rule
// generators, the key store and the configuration export.
#include "database/connection/MessageCodes.h"
#include "database/connection/StoredNumber.h"

#include <cstdint>
#include <string>
#include <string_view>

class CSmtpDB;
class CSettings;

namespace fb {
class Database;
class Statement;
class Timestamp;
class Transaction;
} // namespace fb

namespace qm {
struct SystemTime;
}

// Whose a filter script is (column scope); ownerid names the domain or the
// user.
enum class ScriptScope : int16_t { Global = 1, Domain = 2, User = 3 };

// One filters row: a Sieve script, written by hand (editor 0) or generated
// from settings (editor = the system rule's number).
struct ScriptRecord {
    int64_t id = 0;
    int64_t ownerId = 0; // domain, user or 0, according to scope
    ScriptScope scope = ScriptScope::Global;
    int16_t editor = 0;
    MessageReason reason = MessageReason::None; // recorded when the rule acts
    int16_t enabled = 1;
    int16_t event = 0;   // SmtpStage the script runs in
    int16_t ordinal = 0; // order within the stage
    std::string name;
    std::string script;
};

// A password of 8 to 10 characters for accounts made without one: letters,
// digits, one of "!$#%" and (almost always) a digit, every part drawn from
// the system's cryptographic generator. False, with an empty text, when
// that generator fails.
bool GenerateRandomPassword(std::string& password);

void TimestampNow(fb::Timestamp& timestamp);
void TimestampFromSystemTime(fb::Timestamp& timestamp, const qm::SystemTime& time);

// Global settings rows (domain 0). Database errors are not caught.
void PutGlobalSetting(fb::Database& db, std::string_view section, std::string_view name, std::string_view value);
void DeleteGlobalSetting(fb::Database& db, std::string_view section, std::string_view name);
// Sets every (name, val) of the owner's section; a database error ends the
// reading silently.
void ReadSettingsIntoSection(fb::Database& db, CSettings& settings, std::string_view section, int64_t owner);

// Stores a system rule through update_filter: the row of the same editor,
// scope and owner is updated (keeping its ordinal) or a new one inserted.
// Database errors are not caught.
bool WriteSystemScript(fb::Database& db, const ScriptRecord& record);

// Stores the key pair "rsa.private" and "rsa.public" of the folder (ending
// in "/") as a selectors row of domain 0 named after the private key file's
// date. False when a file is missing or empty, or on a database error.
bool ImportSelectorKeyFiles(CSmtpDB& db, const std::string& folder);

// Copies every row of a table (a program constant, as the schema names it in
// upper case) into the same, empty table of another database, keeping the
// ids, and sets the destination's generator to the largest id. Runs on the
// caller's source transaction; commits its own on the destination.
// Database errors are not caught.
void CopyTable(fb::Database& source, fb::Database& destination, const std::string& table,
               fb::Transaction& sourceTransaction);
// "SET GENERATOR GEN_<table> TO <value>" on the given statement.
void SetGenerator(const std::string& table, int64_t value, fb::Statement& statement);
