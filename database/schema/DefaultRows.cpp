/*
 * Fills a newly created database and keeps the rule generators that this needs. Registration
 * stores the generators and installs a builder; when a database is created, the builder passes
 * WriteSchemaDefaults to CreateSchema, which then leads to settings, rows and system rules in that
 * order. The generators are process-wide state without a lock, so they must be registered before a
 * database is built.
 */
#include "database/schema/DefaultRows.h"

#include "database/connection/RecordsDb.h"
#include "database/connection/SmtpDB.h"
#include "database/fb/FbException.h"
#include "database/fb/FbStatement.h"
#include "database/schema/DefaultSettings.h"
#include "database/schema/Schema.h"

namespace {

SystemRuleWriters g_writers;
bool g_registered = false;

// One parameterised statement in a transaction of its own; a database
// error goes to the caller, which stops building the schema.
template <typename... Values>
void ExecuteWithParams(CSmtpDB& db, const char* sql, const Values&... values) {
    DbCall call(db);
    call.St().Prepare(sql);
    BindParameters(call.St(), values...);
    call.St().Execute();
    call.Commit();
}

} // namespace

void RegisterSchemaDefaults(const SystemRuleWriters& writers) {
    g_writers = writers;
    // All three generators must be set; with one missing, the table counts as unregistered.
    g_registered = writers.regenerateAll && writers.spamAssassin && writers.messageScore;
    // The lambda reads g_registered when a database is built, not now, so the latest registration
    // decides.
    SetDatabaseBuilder([](CSmtpDB& db, const std::string& installRoot, const std::string& databasePath) {
        // Without the generators a new database gets its schema only.
        CreateSchema(db, &installRoot, databasePath, g_registered ? &WriteSchemaDefaults : nullptr);
    });
}

const SystemRuleWriters& RegisteredSystemRuleWriters() {
    // A database without its system rules would screen nothing: refuse.
    if (!g_registered) throw fb::LogicException("The system rule generators are not registered");
    return g_writers;
}

void WriteDefaultRows(CSmtpDB& db) {
    const std::string empty;
    ExecuteWithParams(db, "insert into domains (name,authpwd) values (?,?)", std::string(kDefaultFirstDomainName),
                      empty);
    ExecuteDDL(db,
               "insert into mailservers (name,server,requireauth,authlogon,authpassword,smtpport) values "
               "('Postmarrow','localhost',0,'','',26)");
    // The link rows name ids outright: this one needs the mail server above to have received id 1,
    // and the links below need the first domain and user to have id 1. The tables must therefore
    // be new, and the parent rows come first.
    ExecuteDDL(db, "insert into domainmailservers (domainid,mailserverid,preference) values (0,1,10)");
    ExecuteWithParams(db,
                      "insert into users (mailbox,realname,comments,pwd,isenabled, isvalid) values "
                      "('admin','Administrator','',?,1,1)",
                      empty);
    ExecuteDDL(db, "insert into domainusers (domainid,userid) values (1,1)");
    ExecuteDDL(db, "insert into domainadmins (domainid,userid) values (0,1)");
    for (const DefaultDnsBlocklist& list : kDefaultDnsBlocklists)
        ExecuteWithParams(db, "insert into dnsblhosts (isenabled,host,msg) values (?,?,?)", list.enabled,
                          std::string(list.zone), std::string(list.message));
    // The struct lists name before zone, but the statement takes host first, so "multi.surbl.org"
    // goes to host and "SURBL SC" to name. Several rows share a host and differ in bitmask.
    for (const DefaultUriBlocklist& list : kDefaultUriBlocklists)
        ExecuteWithParams(db,
                          "insert into uriblocklists (isenabled,bitmask,resolveip,score,host,name) values "
                          "(?,?,?,?,?,?)",
                          list.enabled, list.bitmask, list.resolveIp, list.score, std::string(list.zone),
                          std::string(list.name));
}

void WriteSchemaDefaults(CSmtpDB& db, const std::string& installRoot, const std::string& /*databasePath*/) {
    // Fetched first, so that missing generators throw before anything is written.
    const SystemRuleWriters& writers = RegisteredSystemRuleWriters();
    std::string root = installRoot;
    // "/srv/mail" becomes "/srv/mail/", and an empty root becomes "/". The empty test must come
    // first, as back() is undefined on an empty string.
    if (root.empty() || root.back() != '/') root += '/';
    // The rules are generated from the table alone, not from the folders and
    // offsets written after it.
    SettingsSectionMap defaults;
    WriteDefaultSettings(db, root, defaults);
    WriteDefaultRows(db);
    writers.regenerateAll(defaults, db);
    FreeSettingsSections(defaults);
}
