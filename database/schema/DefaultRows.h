#pragma once
// The rows a new database receives besides its settings (first domain, local
// mail server, first administrator, DNS and URI blocklists), and the writer
// that schema creation calls to fill a new database.
#include "foundation/config/Settings.h"

#include <cstdint>
#include <string>
#include <string_view>

class CSmtpDB;
class CSettings;

// The system-rule generators of the screening layer. The database layer sits
// beneath that layer, so schema creation and the upgrade reach them through
// this table, which each program fills at start-up.
struct SystemRuleWriters {
    // Every global system rule from all global sections.
    void (*regenerateAll)(const SettingsSectionMap& sections, CSmtpDB& db) = nullptr;
    // One owner's "SpamAssassin" and "Message Score" rules.
    void (*spamAssassin)(const CSettings* spamD, std::string_view certifiers, bool exemptCertified, int onError,
                         int16_t& stage, CSmtpDB& db, int64_t owner) = nullptr;
    void (*messageScore)(const CSettings* spamScoring, std::string_view certifiers, bool exemptCertified,
                         int16_t& stage, CSmtpDB& db, int64_t owner) = nullptr;
};

// Lets a missing database file be created with the schema, and makes schema
// creation write the default settings, rows and system rules; gives the
// upgrade the generators it needs. Every program that creates
// or upgrades a database calls it once at start-up.
void RegisterSchemaDefaults(const SystemRuleWriters& writers);
// The registered generators; throws fb::LogicException when none are.
const SystemRuleWriters& RegisteredSystemRuleWriters();

struct DefaultDnsBlocklist {
    int16_t enabled;
    const char* zone;
    const char* message;
};
struct DefaultUriBlocklist {
    int16_t enabled;
    int16_t bitmask;
    int16_t resolveIp;
    double score;
    const char* name;
    const char* zone;
};
inline constexpr DefaultDnsBlocklist kDefaultDnsBlocklists[] = {
    {0, "zen.spamhaus.org", "$IP$ listed at spamhaus, see https://www.spamhaus.org"},
    {1, "bl.spamcop.net", "$IP$ listed at spamcop, see https://www.spamcop.net"},
};
inline constexpr DefaultUriBlocklist kDefaultUriBlocklists[] = {
    {0, 0, 1, 4.0, "Spamhaus SBL", "sbl.spamhaus.org"}, {1, 2, 0, 8.0, "SURBL SC", "multi.surbl.org"},
    {1, 4, 0, 9.0, "SURBL WS", "multi.surbl.org"},      {1, 8, 0, 8.0, "SURBL PH", "multi.surbl.org"},
    {1, 16, 0, 9.5, "SURBL OB", "multi.surbl.org"},     {1, 32, 0, 8.0, "SURBL AB", "multi.surbl.org"},
    {1, 64, 0, 8.0, "SURBL JP", "multi.surbl.org"},     {1, 2, 0, 3.0, "URIBL Black", "multi.uribl.com"},
    {1, 4, 0, 0.25, "URIBL Grey", "multi.uribl.com"},
};

// The first domain (id 1), mail server 1 as the server-wide delivery target,
// user 1 "admin" (global administrator, member of domain 1, empty password)
// and the blocklists, in that order. Database errors are not caught.
void WriteDefaultRows(CSmtpDB& db);

// Fills a new database: default settings, working folders, update offsets,
// default rows, then every global system rule from the default settings.
// Database errors are not caught.
void WriteSchemaDefaults(CSmtpDB& db, const std::string& installRoot, const std::string& databasePath);
