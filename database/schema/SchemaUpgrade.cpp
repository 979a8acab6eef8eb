/*
 * Brings an existing database from the version stored in its settings table up to kSchemaVersion
 * by running a table of steps in order. UpgradeDatabase refuses versions outside the supported
 * range, finds the step the stored version starts at, and runs that one and all later ones. The
 * new version is stored after each step, so a call after a failure begins again at the step that
 * failed. Steps act through Upgrade, which carries the connection and small database helpers.
 * Tables are created in the form of their time, while procedures fetched by name come from the
 * current definitions.
 */
#include "database/schema/SchemaUpgrade.h"

#include "database/connection/DbUtilities.h"
#include "database/connection/RecordsDb.h"
#include "database/connection/SettingsRows.h"
#include "database/connection/SmtpDB.h"
#include "database/fb/FbException.h"
#include "database/fb/FbService.h"
#include "database/fb/FbStatement.h"
#include "database/schema/DefaultRows.h"
#include "database/schema/Schema.h"
#include "database/schema/StoredProcedures.h"
#include "foundation/config/Settings.h"

#include <cstdlib>
#include <iterator>
#include <vector>

namespace {

// Tables and constraints as the versions that introduced them created them;
// later steps bring them to the current form.
constexpr const char* kExternalMailSourcesV39 =
    "create table externalmailsources (id bigint,domainid bigint,enabled smallint,port smallint,ssl smallint,"
    "interval smallint,timeout integer,use_rcpt_received smallint,rcpt_skip_received smallint,"
    "use_ip_received smallint,ip_skip_received smallint,use_ip_header smallint,name varchar(256),"
    "host varchar(256),authlogin varchar(256),authpassword varchar(32),ip_header varchar(256),"
    "rcpt_headers varchar(1024),constraint fk_externalmailsources_domain foreign key(domainid) references "
    "domains(id) on delete cascade)";
// Fails while two domains share a name, so the step that runs it removes duplicates first.
constexpr const char* kDomainNameUnique =
    "alter table domains add constraint unq_name_domains unique (name) using index i_domain_name;";
constexpr const char* kExternalMailRcpts =
    "create table externalmailrcpts (id bigint not null primary key,domainid bigint,rcptid varchar(256),"
    "msgid varchar(256),received timestamp,constraint fk_externalmailrcpts_domain foreign key(domainid) "
    "references domains(id) on delete cascade)";
// The columns enabled, type and escapehtml are added by the steps from 48 and 50.
constexpr const char* kDisclaimersV44 =
    "create table disclaimers (id bigint not null primary key,domainid bigint,name varchar(256),template blob)";
// Refers to disclaimers and messages, so it can only run once both exist.
constexpr const char* kDisclaimerUsage =
    "create table disclaimerusage (id bigint not null primary key,disclaimerid bigint,msgid bigint, constraint "
    "fk_disclaimerusage_disclaimer foreign key(disclaimerid) references disclaimers(id) on delete cascade, "
    "constraint fk_disclaimerusage_msg foreign key(msgid) references messages(id) on delete cascade)";
constexpr const char* kDisclaimerImgs =
    "create table disclaimerimgs (id bigint not null primary key,disclaimerid bigint,mime_type varchar(64),"
    "file_data blob, constraint fk_disclaimerimgs_disclaimer foreign key(disclaimerid) references "
    "disclaimers(id) on delete cascade)";
constexpr const char* kDomainAliases =
    "create table domainaliases (id bigint not null primary key,domainid bigint,name varchar(256),constraint "
    "fk_domainaliases_domain foreign key(domainid) references domains(id) on delete cascade)";
// A statement of its own so that the index behind the constraint gets a chosen name, as in the
// current schema.
constexpr const char* kDomainAliasesUnique =
    "alter table domainaliases add constraint unq_name_domainaliases unique (name) using index "
    "i_domainaliases_name;";
// Its foreign key needs a primary or unique key on externalmailsources(id). The V39 form of that
// table has none, so this cannot run before the step from 49 has added one.
constexpr const char* kExternalMailUidls =
    "create table externalmailUIDLs (id bigint not null primary key,source bigint,received timestamp,"
    "uidl varchar(70),constraint fk_uidls_source foreign key(source) references externalmailsources(id) on "
    "delete cascade)";

// Keyed by the digest itself, so it needs no generator or insert trigger. The cascade removes a
// user's open links along with the user.
constexpr const char* kPasswordResets =
    "create table passwordresets (tokenhash varchar(64) not null primary key,userid bigint,expires timestamp,"
    "constraint fk_passwordresets_user foreign key(userid) references users(id) on delete cascade)";

// Cannot name customdomainstyles yet: a trigger body is compiled when it is created, and that
// table arrives only with the next step, which replaces this trigger by the V27 text.
constexpr const char* kDomainDeleteTriggerV26 =
    "create trigger trig_domain_delete for domains active before delete position 0 as begin delete from "
    "settings where domainid=old.id; delete from users where id in (select userid from domainusers where "
    "domainid = old.id); delete from domainadmins where domainid=old.id; delete from domainmailservers where "
    "domainid=old.id; delete from domainauthservers where domainid=old.id; delete from filters where scope=2 "
    "and ownerid=old.id; delete from lists where (listtype=10 or listtype=11 or listtype=12 or listtype=13 or "
    "listtype=14 or listtype=15) and ownerid=old.id; delete from selectors where domainid=old.id; end";
constexpr const char* kDomainDeleteTriggerV27 =
    "create trigger trig_domain_delete for domains active before delete position 0 as begin delete from "
    "settings where domainid=old.id; delete from users where id in (select userid from domainusers where "
    "domainid = old.id); delete from domainadmins where domainid=old.id; delete from domainmailservers where "
    "domainid=old.id; delete from domainauthservers where domainid=old.id; delete from filters where scope=2 "
    "and ownerid=old.id; delete from lists where (listtype=10 or listtype=11 or listtype=12 or listtype=13 or "
    "listtype=14 or listtype=15) and ownerid=old.id; delete from customdomainstyles where domainid=old.id; "
    "delete from selectors where domainid=old.id; end";

// Holds references only, so it must not outlive the arguments of UpgradeDatabase. Unless a helper
// says otherwise, a database error leaves it as an exception and ends the upgrade.
struct Upgrade {
    CSmtpDB& db;
    const std::string& databasePath;

    // Also used for plain delete statements. Each call is a transaction of its own, so what a step
    // did before a failure stays done.
    void Ddl(const char* sql) { ExecuteDDL(db, sql); }
    // Statements that may already have been done by hand or by an earlier,
    // interrupted run.
    void DdlIgnoringFailure(const char* sql) {
        try {
            ExecuteDDL(db, sql);
        } catch (const fb::Exception&) {
        }
    }
    // If creating the generator fails, for instance because it exists, the exception comes before
    // the trigger statement, which is then not tried.
    void GeneratorIgnoringFailure(const char* table) {
        try {
            CreateGeneratorAndTrigger(db, table);
        } catch (const fb::Exception&) {
        }
    }
    void Set(const char* section, const char* name, const std::string& value) {
        PutGlobalSetting(*db.Handle(), section, name, value);
    }
    void Delete(const char* section, const char* name) { DeleteGlobalSetting(*db.Handle(), section, name); }
    // A plain create fails if the procedure exists, so a step that replaces one this way drops it
    // first.
    void CreateProcedure(const char* name) { Ddl(ProcedureSql(name).c_str()); }
    // Puts "create or alter " in place of the first seven characters, so "create procedure
    // auth_login" becomes "create or alter procedure auth_login". The stored text must therefore
    // begin with exactly "create ". It is the current text, so the columns it uses must exist by
    // the time the step runs.
    void CreateOrAlterProcedure(const char* name) {
        const std::string sql = ProcedureSql(name);
        const std::string prefix = "create ";
        Ddl(("create or alter " + sql.substr(prefix.size())).c_str());
    }
    // An unknown name throws, so a procedure renamed or removed in the table stops the steps that
    // still ask for it.
    static std::string ProcedureSql(const char* name) {
        const StoredProcedure* procedure = FindStoredProcedure(name);
        if (!procedure) throw fb::LogicException(std::string("Unknown stored procedure ") + name);
        return procedure->createSql;
    }
    // Binds the text as a parameter instead of putting it into the SQL, so quotes in it do no
    // harm. The commit is reached only if the statement succeeds.
    void UpdateWithText(const char* sql, const char* text) {
        DbCall call(db);
        call.St().Prepare(sql);
        call.St().Set(1, text);
        call.St().Execute();
        call.Commit();
    }
    // Scope 2 marks rows owned by a domain, as in the domain delete trigger. The ids are gathered
    // before any rule is rewritten, so no cursor is open on filters while the callers change that
    // table.
    std::vector<int64_t> DomainCopiesOfRule(int16_t editor) {
        std::vector<int64_t> owners;
        DbCall call(db);
        auto& st = call.St();
        st.Prepare("select ownerid from filters where editor=? and scope=? and ownerid<>0");
        st.Set(1, editor);
        st.Set(2, static_cast<int16_t>(2));
        st.Execute();
        while (st.Fetch()) owners.push_back(st.GetInt64(1));
        return owners;
    }
    SettingsSectionMap LoadGlobals() {
        SettingsSectionMap sections;
        // Throwing matters here: with a map that failed to load, the look-ups below would give
        // empty text and 0, and steps would write settings and rules from those.
        if (!LoadGlobalSettings(db, sections))
            throw fb::Exception("Unable to read the global settings: " + db.LastError());
        return sections;
    }
};

// A missing section reads as empty text, so callers need no test of their own.
std::string GlobalValue(const SettingsSectionMap& sections, const char* section, const char* name) {
    const CSettings* settings = FindSettingsSection(sections, section);
    return settings ? settings->GetString(name) : std::string();
}

// A missing section and a missing value both read as 0, the same as a stored 0.
int GlobalInt(const SettingsSectionMap& sections, const char* section, const char* name) {
    const CSettings* settings = FindSettingsSection(sections, section);
    return settings ? settings->GetInt(name, 0) : 0;
}

// The domains' own copies of the two scoring rules, regenerated from their
// own settings with the global certification settings.
void RegenerateDomainScoringRules(Upgrade& u) {
    const SystemRuleWriters& writers = RegisteredSystemRuleWriters();
    SettingsSectionMap sections = u.LoadGlobals();
    const std::string certifiers = GlobalValue(sections, "VBR", "TrustedCertifiers");
    // An action of 0 exempts certified mail, and so does a missing setting, because GlobalInt
    // gives 0 for it.
    const bool exemptCertified = GlobalInt(sections, "VBR", "OnCertifiedAction") == 0;
    const int onError = GlobalInt(sections, "SpamDConfig", "OnError");
    int16_t stage = 0;
    // Rules with editor 23 are rebuilt from the domain's SpamD section, those with editor 24 from
    // its SpamScoring section. Domains without a copy of their own are not touched.
    for (int64_t domain : u.DomainCopiesOfRule(23)) {
        // Made anew for each domain, so that values of one domain cannot carry over to the next.
        CSettings spamD;
        ReadSettingsIntoSection(*u.db.Handle(), spamD, "SpamD", domain);
        writers.spamAssassin(&spamD, certifiers, exemptCertified, onError, stage, u.db, domain);
    }
    for (int64_t domain : u.DomainCopiesOfRule(24)) {
        CSettings spamScoring;
        ReadSettingsIntoSection(*u.db.Handle(), spamScoring, "SpamScoring", domain);
        writers.messageScore(&spamScoring, certifiers, exemptCertified, stage, u.db, domain);
    }
}

// Turns numbers into switches, where zero or missing means off: MaxSize 10 with ArchiveAge 0 gives
// LimitFileSize YES and ArchiveLogs NO. The old numbers stay in place.
void FromLogSizesToFlags(Upgrade& u) {
    SettingsSectionMap sections = u.LoadGlobals();
    u.Set("Logs", "LimitFileSize", GlobalInt(sections, "Logs", "MaxSize") != 0 ? "YES" : "NO");
    u.Set("Logs", "LimitRollOverFiles", "YES");
    u.Set("Logs", "ArchiveLogs", GlobalInt(sections, "Logs", "ArchiveAge") != 0 ? "YES" : "NO");
    u.Set("Logs", "DeleteZips", "NO");
    u.Set("Logs", "DeleteZipsAfterDays", "90");
}

// Makes the same change CreateSchema makes for a new database. An error from the service ends the
// upgrade like a failed statement.
void ForcedWritesOff(Upgrade& u) {
    const fb::ConnectParams& params = u.db.Handle()->Params();
    fb::Service service(params.server, params.user, params.password);
    service.Connect();
    service.SetForcedWrites(u.databasePath, false);
    service.Disconnect();
}

// The range covers versions that need the same work. Lambdas without captures convert to the plain
// function pointer, so all a step needs must come through Upgrade.
struct Step {
    int firstFrom; // the versions that start at this step
    int lastFrom;
    int records; // the version stored when it is done
    void (*run)(Upgrade&);
};

// Must stay in ascending order without gaps: the version one step records is the one the next
// starts from, as {31, 32, 33} is followed by {33, 33, 34}. A new schema version needs a step at
// the end and a higher kSchemaVersion.
const Step kSteps[] = {
    {21, 21, 22, [](Upgrade& u) { u.Set("Quarantine", "ReportHours", "4"); }},
    {22, 22, 23,
     [](Upgrade& u) {
         u.Set("BATV", "ExcludeDES", "YES");
         u.Set("BATV", "ExcludeAuth", "YES");
         u.Set("BATV", "ExcludeTrusted", "YES");
     }},
    {23, 24, 25,
     [](Upgrade& u) {
         u.Ddl("ALTER TABLE DOMAINS ADD NOUVS SMALLINT DEFAULT 0");
         // Stored as soon as the column exists, because adding it a second time would fail. The
         // main loop stores the same number again after the step.
         WriteSchemaVersion(u.db, 25);
         u.Ddl("drop procedure insert_domain");
         u.Ddl(
             "create procedure insert_domain (name varchar(256),maxusers bigint,authpwd varchar(256), nouvs "
             "smallint) returns (new_id bigint) as begin new_id=GEN_ID(GEN_domains, 1); INSERT into domains "
             "(id, name, maxusers, authpwd, nouvs) values (:new_id, :name, :maxusers, :authpwd, :nouvs); end");
         u.Ddl("drop procedure get_domain_list");
         u.CreateProcedure("get_domain_list");
     }},
    {25, 25, 26,
     [](Upgrade& u) {
         // Only databases that pass through this step get this index; the step from 27 drops it
         // again.
         u.Ddl("create asc index i_messages_outlogid on messages (outlogid)");
         u.Ddl(
             "create or alter procedure remove_message_log(id bigint)  as  begin   delete from messagelogs "
             "where id=:id;   update messages set logid=0 where logid=:id;   update messages set outlogid=0 "
             "where outlogid=:id;  end");
         // Clears settings whose domain is already gone; rows with domainid 0 belong to no domain
         // and stay. From here on the new trigger removes a domain's settings together with the
         // domain.
         u.Ddl("delete from settings where (domainid <> 0 and domainid not in (select id from domains))");
         u.Ddl("drop trigger trig_domain_delete");
         u.Ddl(kDomainDeleteTriggerV26);
     }},
    {26, 26, 27,
     [](Upgrade& u) {
         u.Ddl(
             "create table customdomainstyles (id bigint not null primary key,domainid bigint,file_type int,"
             "mime_type varchar(64),file_data blob);");
         // The table and its generator come before the new domain trigger, whose body deletes from
         // customdomainstyles.
         CreateGeneratorAndTrigger(u.db, "customdomainstyles");
         u.Ddl("drop trigger trig_domain_delete");
         u.Ddl(kDomainDeleteTriggerV27);
     }},
    {27, 27, 28,
     [](Upgrade& u) {
         // Which of these indices a database has depends on its past, so a missing one is no
         // error.
         u.DdlIgnoringFailure("drop INDEX I_MESSAGES_STATE");
         u.DdlIgnoringFailure("drop INDEX I_MESSAGES_LOGID");
         u.DdlIgnoringFailure("drop INDEX I_MESSAGES_OUTLOGID");
         u.CreateOrAlterProcedure("remove_message");
         u.CreateOrAlterProcedure("remove_message_log");
         ForcedWritesOff(u);
     }},
    {28, 28, 29, [](Upgrade& u) { u.Set("UserRights", "AllowLostPasswordLink", "YES"); }},
    {29, 29, 30, [](Upgrade& u) { u.Set("Updates", "CheckForUpdates", "YES"); }},
    {30, 30, 31,
     [](Upgrade& u) {
         u.CreateOrAlterProcedure("insert_user");
         u.CreateOrAlterProcedure("update_user");
         u.CreateOrAlterProcedure("find_user");
     }},
    {31, 32, 33, &RegenerateDomainScoringRules},
    {33, 33, 34,
     [](Upgrade& u) {
         u.DdlIgnoringFailure("alter table dnsblhosts add isenabled smallint default 0");
         // The row is found by the first entry of the default list, so reordering that list
         // changes what this step switches off. If no row has that host, nothing changes.
         u.UpdateWithText("update dnsblhosts SET isenabled=0 WHERE host=?", kDefaultDnsBlocklists[0].zone);
         u.UpdateWithText("update uriblocklists SET isenabled=0 WHERE host=?", kDefaultUriBlocklists[0].zone);
     }},
    {34, 34, 35,
     [](Upgrade& u) {
         const SystemRuleWriters& writers = RegisteredSystemRuleWriters();
         SettingsSectionMap sections = u.LoadGlobals();
         writers.regenerateAll(sections, u.db);
         // Comes after the rule writer's last use of the sections.
         FreeSettingsSections(sections);
     }},
    {35, 35, 36, &FromLogSizesToFlags},
    {36, 36, 37,
     [](Upgrade& u) {
         // The old value is not carried over: the new setting becomes YES whatever the old one
         // said.
         u.Delete("DKDKIM", "DKIMHonorSSP");
         u.Set("DKDKIM", "DKIMHonorADSP", "YES");
     }},
    {37, 37, 38,
     [](Upgrade& u) {
         u.Delete("Updates", "DownloadedFile");
         u.Delete("Updates", "Downloading");
         u.Delete("Updates", "DownloadError");
         u.Set("Special", "BodyTestMaxBytes", "100");
         u.Set("Special", "BodyTestFileSize", "25");
         u.Set("Special", "BodyTestMaxDepth", "16");
         u.Set("Special", "BodyTestMaxFiles", "1000");
     }},
    {38, 38, 39,
     [](Upgrade& u) {
         u.Ddl(kExternalMailSourcesV39);
         CreateGeneratorAndTrigger(u.db, "externalmailsources");
     }},
    {39, 39, 40, [](Upgrade& u) { u.Ddl("alter table externalmailsources add lastcheck timestamp"); }},
    {40, 40, 41,
     [](Upgrade& u) {
         // Of two names that differ only in case, the row with the higher id goes: with ids 3 and
         // 9, domain 9 is deleted. The delete fires trig_domain_delete, so the users of that
         // domain go with it. It has to come before the unique constraint.
         u.Ddl(
             "delete from domains where id in (select max(id) from domains group by lower(name) having "
             "count(*) > 1)");
         u.Ddl(kDomainNameUnique);
     }},
    {41, 42, 43,
     [](Upgrade& u) {
         u.Ddl(kExternalMailRcpts);
         CreateGeneratorAndTrigger(u.db, "externalmailrcpts");
     }},
    {43, 43, 44,
     [](Upgrade& u) {
         u.Ddl("alter table externalmailsources add apop smallint default 0");
         // disclaimers goes first because the next two tables refer to it. The three get their
         // generators in the step from 48.
         u.Ddl(kDisclaimersV44);
         u.Ddl(kDisclaimerUsage);
         u.Ddl(kDisclaimerImgs);
     }},
    {44, 44, 45,
     [](Upgrade& u) {
         u.Set("SpamDConfig", "SAUpdate", "YES");
         u.Set("Domain", "PopThreadPool", "5");
     }},
    {45, 45, 46,
     [](Upgrade& u) {
         // The generator and insert trigger for this table follow in the next step.
         u.Ddl(kDomainAliases);
         u.Ddl(kDomainAliasesUnique);
         u.Ddl("create ASC INDEX I_EXTERNALMAILRCPTS_MSGID ON EXTERNALMAILRCPTS (MSGID)");
     }},
    {46, 46, 47, [](Upgrade& u) { CreateGeneratorAndTrigger(u.db, "domainaliases"); }},
    {47, 47, 48,
     [](Upgrade& u) {
         u.DdlIgnoringFailure("create ASC INDEX I_LISTS_VAL ON LISTS (VAL)");
         u.DdlIgnoringFailure("create ASC INDEX I_LISTS_IP ON LISTS (IP)");
         // A user's own address on the user's own white or black list.
         u.Ddl(
             "delete from lists where id in (select l.id from lists l join users u on l.ownerid = u.id join "
             "domainusers du on u.id = du.userid join domains d on du.domainid = d.id where l.listtype in "
             "(20,21) and l.val = u.mailbox || '@' || d.name)");
     }},
    {48, 48, 49,
     [](Upgrade& u) {
         u.GeneratorIgnoringFailure("disclaimers");
         u.GeneratorIgnoringFailure("disclaimerimgs");
         u.GeneratorIgnoringFailure("disclaimerusage");
         u.Ddl("alter table DISCLAIMERS add ENABLED smallint default 1");
         u.Ddl("alter table DISCLAIMERS add TYPE smallint default 0");
         // Created without foreign keys; the next step adds them and so reaches the current form.
         u.Ddl(
             "create table disclaimerrules (id bigint not null primary key,inbound smallint,outbound smallint,"
             "internal smallint,disclaimerid bigint,filterid bigint)");
         CreateGeneratorAndTrigger(u.db, "disclaimerrules");
     }},
    {49, 49, 50,
     [](Upgrade& u) {
         // Existing rows are checked when the constraint is added, so a rule that names a missing
         // disclaimer makes the step fail.
         u.Ddl(
             "alter table disclaimerrules add constraint fk_disclaimerrules_disclaimer foreign "
             "key(disclaimerid) references disclaimers(id) on delete cascade");
         u.Ddl(
             "alter table disclaimerrules add constraint fk_disclaimerrules_filter foreign key(filterid) "
             "references filters(id) on delete cascade");
         // The server refuses writes to its system tables; this is the
         // statement that makes the column not null.
         u.Ddl("alter table EXTERNALMAILSOURCES alter ID set not null");
         // A primary key needs a column that is already not null, hence the statement before; the
         // foreign key of externalmailUIDLs below needs this key in turn.
         u.Ddl("alter table EXTERNALMAILSOURCES add primary key (ID)");
         u.Ddl("alter table EXTERNALMAILSOURCES add LEAVE_MESSAGES smallint default 0");
         u.Ddl("alter table EXTERNALMAILSOURCES add DELETE_DAYS smallint default 14");
         u.Ddl(kExternalMailUidls);
         // Spelled as in kGeneratorTables, because the name check there is case-sensitive.
         CreateGeneratorAndTrigger(u.db, "externalmailUIDLs");
         u.Ddl("create ASC INDEX I_EXTERNALMAILUIDLS_UIDL ON EXTERNALMAILUIDLS (UIDL)");
     }},
    {50, 50, 51, [](Upgrade& u) { u.Ddl("alter table DISCLAIMERS add ESCAPEHTML smallint default 1"); }},
    {51, 51, 52,
     [](Upgrade& u) {
         u.CreateOrAlterProcedure("get_msg_destinations");
         u.Set("OutbreakProtection", "MaxScanSize", "0");
     }},
    // The log-on look-up lets an account's own address win over an
    // external administrator's e-mail.
    {52, 52, 53, [](Upgrade& u) { u.CreateOrAlterProcedure("auth_login"); }},
    // Lost-password links, kept as digests.
    {53, 53, 54, [](Upgrade& u) { u.Ddl(kPasswordResets); }},
};

} // namespace

// A database without a version row, or none to read, counts as version 0;
// the callers say what that means.
int ReadSchemaVersion(CSmtpDB& db) {
    int version = 0;
    RunOpenDbCall(
        db,
        [&](DbCall& call) {
            auto& st = call.St();
            st.Execute("SELECT val FROM settings WHERE section='Database' and name='Version'");
            // atoi gives 0 for text that does not begin with a number, so an unreadable value
            // counts like a missing row.
            if (st.Fetch()) version = std::atoi(st.GetString(1).c_str());
            return true;
        },
        DbErrors::Quiet);
    return version;
}

// Updates the existing row and inserts none. During an upgrade that row exists, since the starting
// version was read from it.
bool WriteSchemaVersion(CSmtpDB& db, int version) {
    return CommitWhenOpen(
        db,
        [&](fb::Statement& st) {
            st.Prepare("UPDATE settings SET val=? WHERE section='Database' and name='Version'");
            st.Set(1, std::to_string(version));
            st.Execute();
            return true;
        },
        DbErrors::Quiet);
}

bool UpgradeDatabase(CSmtpDB& db, const std::string& databasePath, CStr& message) {
    const int version = ReadSchemaVersion(db);
    // A missing version row ends here as well and is reported as version 0.
    if (version < kOldestUpgradableSchema) {
        message.Format("Database is too old - Version: %d", version);
        return false;
    }
    if (version > kSchemaVersion) {
        message.Format("Database version %d is newer than this program supports (version %d)", version, kSchemaVersion);
        return false;
    }
    // Nothing to do counts as success, and message is left as the caller passed it.
    if (version == kSchemaVersion) return true;
    Upgrade upgrade{db, databasePath};
    try {
        bool started = false;
        for (const Step& step : kSteps) {
            // Once set, started stays set, so all later steps run too. Version 24 skips the steps
            // from 21 and 22, enters at {23, 24, 25} and goes on to the end; version 52 runs the
            // last two only.
            started = started || (version >= step.firstFrom && version <= step.lastFrom);
            if (!started) continue;
            step.run(upgrade);
            // Stored only once the whole step is done: if the step from 49 throws, 49 stays
            // recorded and the next call starts there.
            WriteSchemaVersion(db, step.records);
        }
    } catch (const fb::Exception& e) {
        // Steps completed before the error keep their effect and their recorded version.
        message = e.what();
        return false;
    }
    // message is filled on success too, so callers must go by the return value and not by whether
    // there is text.
    message.Format("Database successfully upgraded from version %d to %d", version, kSchemaVersion);
    return true;
}
