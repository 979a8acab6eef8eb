#pragma once
// The schema of the gateway's database (version 53): tables, indices,
// generators with insert triggers, delete triggers and stored procedures.
#include <cstddef>
#include <string>
#include <string_view>

class CSmtpDB;

// Numbers of schema objects a new database holds.
inline constexpr int kSchemaVersion = 54;
inline constexpr int kSchemaTableCount = 37;
inline constexpr int kSchemaIndexCount = 25;     // the named indices, not the key indices
inline constexpr int kSchemaGeneratorCount = 35; // one per table but quarantine_reports and passwordresets
inline constexpr int kSchemaDeleteTriggerCount = 4;

// Fills a new database with its default settings, default rows and system
// rules (WriteSchemaDefaults of DefaultRows.h, or a test's stand-in).
using SchemaDefaultsWriter = void (*)(CSmtpDB& db, const std::string& installRoot, const std::string& databasePath);
void WriteSchemaDefaults(CSmtpDB& db, const std::string& installRoot, const std::string& databasePath);

// Builds the whole schema in the connected database of db (an empty one), each statement in its own
// transaction. With an installation root it switches forced writes off and
// then has `defaults` (when not null) write the default rows. Nothing is
// caught: the first failing statement ends it, and what was built stays.
void CreateSchema(CSmtpDB& db, const std::string* installRoot, const std::string& databasePath,
                  SchemaDefaultsWriter defaults = &WriteSchemaDefaults);

// The generator and insert trigger of one table. The table name must be one
// of the schema's own names (a program constant), never outside input.
void CreateGeneratorAndTrigger(CSmtpDB& db, const std::string& table);

// The size of a text column (varchar(n): n bytes, the database naming no
// character set) as the schema creates it; 0 for a column of another type
// or one the schema has not. Table and column in any case.
std::size_t TextColumnSize(std::string_view table, std::string_view column);

// The table names that have a generator and insert trigger, in creation order.
const char* const* GeneratorTables(int* count);
