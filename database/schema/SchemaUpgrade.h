#pragma once
// Brings a database of schema version 21 or later up to the current version
// step by step, recording the version reached after each step.
#include "foundation/text/Str.h"

#include <string>

class CSmtpDB;

// The oldest schema the upgrade still knows.
inline constexpr int kOldestUpgradableSchema = 21;

// The number at the start of Database/Version; 0 when the row is missing or
// cannot be read (not reported).
int ReadSchemaVersion(CSmtpDB& db);
// Stores the version in the existing Database/Version row; false on a
// database error (not reported). A missing row is not created.
bool WriteSchemaVersion(CSmtpDB& db, int version);

// Upgrades to the current version. True when already current (message
// untouched) or when every step ran (message: the success text). False with
// the reason in message when the database is older than version 21 or newer
// than this program, or when a step fails; a failed upgrade resumes at the
// failed step on the next call.
bool UpgradeDatabase(CSmtpDB& db, const std::string& databasePath, CStr& message);
