#pragma once
// Data functions of the filter scripts (table filters): the rule manager's
// loader of one stage, the per-domain copies of the built-in rules, the
// editor's reads and writes, ordinals and reordering. Database errors are
// reported (ReportDBException) and give false (GetSystemScriptEvent: 0).
#include "database/connection/DbUtilities.h"
#include "database/screendata/RuleData.h"

#include <cstdint>
#include <vector>

class CSmtpDB;

// Built-in rules that stay last in the DATA stage with fixed ordinals and are
// never renumbered: message signing, message score, Bayesian auto-learning.
inline constexpr int16_t kOrdinalMessageSigning = 32767;
inline constexpr int16_t kOrdinalMessageScore = 32766;
inline constexpr int16_t kOrdinalBayesianLearning = 32765;
// New scripts take ordinals from the rows below this one, and at least 1000.
inline constexpr int32_t kReservedOrdinalsStart = 32667;
inline constexpr int16_t kFirstScriptOrdinal = 1000;

// The enabled scripts (enabled exactly 1) of a stage in evaluation order:
// global scripts and every built-in rule by ordinal (global before domain
// for equal ordinals), then written domain and user scripts, domains first,
// each by ordinal. Entries are appended with an empty parsed block; those
// appended before a database error stay.
bool ReadEventScripts(CSmtpDB& db, SieveScriptList& list, int event);
// Every domain copy of a built-in rule into the table (rule number e at
// entry e-1); a domain already present keeps its value; rule numbers outside
// the table are skipped.
bool ReadDomainSystemScripts(CSmtpDB& db, BuiltInRuleTable& table);
// The stage of an enabled built-in rule: the global row for domain 0, else
// the domain's copy. 0 when there is none.
int16_t GetSystemScriptEvent(CSmtpDB& db, int64_t domainId, int64_t rule);

// True unless the database fails; a missing id leaves the record as it was.
bool ReadScript(CSmtpDB& db, ScriptRecord& record, int64_t id);
// Every row, by event and ordinal.
bool ReadAllScripts(CSmtpDB& db, std::vector<ScriptRecord>& list);
// Id 0 inserts and stores the new id in the record; otherwise updates the row.
bool WriteScript(CSmtpDB& db, ScriptRecord& record);
// True also when another connection updated the row at the same moment.
bool WriteScriptIsEnabled(CSmtpDB& db, int64_t id, bool enabled);
// The ordinal for a new script of the record's event, scope and owner: the
// largest below the reserved ones (or the record's own when there is none),
// at least 1000.
bool GetMaxScriptOrdinalBelow(CSmtpDB& db, ScriptRecord& record);
// Gives the scripts their position in the list as ordinal, all or none. The
// fixed last rules and domain copies are left alone; a global built-in
// rule's domain copies move with it.
bool WriteScriptOrder(CSmtpDB& db, const std::vector<int64_t>& ids);
// Deletes the script and marks its stage for compiling again. False when
// there is no such row.
bool DeleteScript(CSmtpDB& db, int64_t id);
// Deletes a domain's copy of a built-in rule (the domain returns to the
// global rule) and marks the stage it ran in.
bool DeleteEditorScript(CSmtpDB& db, int64_t ownerId, int64_t rule);
