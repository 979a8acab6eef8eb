/*
 * Turns an empty database into a complete one from constant SQL text, and answers questions about
 * column sizes from that same text. CreateSchema runs the statement arrays in order of dependence:
 * tables, indices, generators with insert triggers, delete triggers, stored procedures, and last
 * the caller's default rows. TextColumnSize asks no database: it finds the create statement of a
 * table and parses the column out of it, so a width changed in the SQL changes the answer too.
 * Databases that already exist are changed by the steps in SchemaUpgrade.cpp, so a change here
 * needs a step there.
 */
#include "database/schema/Schema.h"

#include "database/connection/SmtpDB.h"
#include "database/fb/FbDatabase.h"
#include "database/fb/FbException.h"
#include "database/fb/FbService.h"
#include "database/schema/StoredProcedures.h"

#include <cctype>
#include <cstdlib>
#include <iterator>

namespace {

// Tables in creation order; each unique constraint follows its table.
const char* const
    kTableStatements
        [] =
            {
                R"sql(create table settings (id bigint not null primary key,domainid bigint,section varchar(32),name varchar(32),val varchar(1024)))sql",
                R"sql(create table domains (id bigint not null primary key,name varchar(256),maxusers bigint default -1,authpwd varchar(32), nouvs smallint default 0))sql",
                R"sql(alter table domains add constraint unq_name_domains unique (name) using index i_domain_name;)sql",
                R"sql(create table users (id bigint not null primary key,datetime timestamp default current_timestamp,isvalid smallint,isenabled smallint,mailbox varchar(256),realname varchar(256),comments varchar(256),pwd varchar(32)))sql",
                R"sql(create table externaladmins (id bigint not null primary key,userid bigint,email varchar(256),constraint fk_externaladmins_user foreign key(userid) references users(id) on delete cascade))sql",
                R"sql(create table aliases (id bigint not null primary key,userid bigint,domainid bigint,mailbox varchar(256),constraint fk_aliases_user foreign key(userid) references users(id) on delete cascade,constraint fk_aliases_domain foreign key(domainid) references domains(id) on delete cascade))sql",
                R"sql(create table usersettings (id bigint not null primary key,userid bigint,section varchar(32),name varchar(32),val varchar(1024),constraint fk_usersettings_user foreign key(userid) references users(id) on delete cascade))sql",
                R"sql(create table domainusers (id bigint not null primary key,domainid bigint,userid bigint,constraint fk_domainusers_user foreign key(userid) references users(id) on delete cascade,constraint fk_domainusers_domain foreign key(domainid) references domains(id) on delete cascade))sql",
                R"sql(create table domainadmins (id bigint not null primary key,domainid bigint,userid bigint,constraint fk_domainadmins_user foreign key(userid) references users(id) on delete cascade))sql",
                R"sql(create table domainaliases (id bigint not null primary key,domainid bigint,name varchar(256),constraint fk_domainaliases_domain foreign key(domainid) references domains(id) on delete cascade))sql",
                R"sql(alter table domainaliases add constraint unq_name_domainaliases unique (name) using index i_domainaliases_name;)sql",
                R"sql(create table mailservers (id bigint not null primary key,name varchar(256),server varchar(256),requireauth smallint,authlogon varchar(256),authpassword varchar(32),smtpport smallint default 25))sql",
                R"sql(create table domainmailservers (id bigint not null primary key,domainid bigint,mailserverid bigint,preference smallint default 10))sql",
                R"sql(create table filters (id bigint not null primary key,ownerid bigint,scope smallint,editor smallint,reason smallint,name varchar(256),enabled integer,event smallint,ordinal smallint,script blob))sql",
                R"sql(create table messages (id bigint not null primary key,fromdomainid bigint,fromuserid bigint,todomainid bigint,touserid bigint,state smallint,scriptid bigint,msgbodyid bigint,reason smallint,bayes smallint default 0,score float default 0.0,datetime timestamp default current_timestamp,filesize bigint,mailfrom varchar(256),rcptto varchar(256),fromuser varchar(256),fromdomain varchar(256),subject varchar(256),virusname varchar(256),ip varchar(256),logid bigint,outlogid bigint,destination varchar(256),attempts integer,retryat bigint,quarant smallint))sql",
                R"sql(create table messagelogs (id bigint not null primary key,logtxt blob))sql",
                R"sql(create table dnsblhosts (id bigint not null primary key,isenabled smallint,score float,host varchar(256),msg varchar(256)))sql",
                R"sql(create table uriblocklists (id bigint not null primary key,isenabled smallint,bitmask smallint,resolveip smallint,score float,host varchar(256),name varchar(256)))sql",
                R"sql(create table dynamicscreen (id bigint not null primary key,first integer,blocked integer,ip varchar(16),cnt integer))sql",
                R"sql(create table greylist (id bigint not null primary key,first integer,ip varchar(16),cnt integer,sender varchar(256),recipient varchar(256)))sql",
                R"sql(create table authservers (id bigint not null primary key,name varchar(256),host varchar(256),port smallint,authmethod smallint,requirepw smallint,authlogon varchar(256),authpassword varchar(32)))sql",
                R"sql(create table domainauthservers (id bigint not null primary key,authid bigint,domainid bigint,preference smallint default 1,constraint fk_domainauthservers_auth foreign key(authid) references authservers(id) on delete cascade))sql",
                R"sql(create table authserversettings (id bigint not null primary key,authid bigint,name varchar(32),val varchar(1024),constraint fk_authserversettings_auth foreign key(authid) references authservers(id) on delete cascade))sql",
                R"sql(create table lists (id bigint not null primary key,ownerid bigint,listtype smallint,ip varchar(256),val varchar(256),comment blob))sql",
                R"sql(create table bandwidth (id bigint not null primary key,datetime timestamp default current_timestamp,localin bigint,internetin bigint,internetout bigint,localout bigint))sql",
                R"sql(create table selectors (id bigint not null primary key,domainid bigint,name varchar(256),privatekey blob,publickey blob))sql",
                R"sql(create table quarantine_reports (guid varchar(64) not null primary key,userid bigint,datetime timestamp default current_timestamp,constraint fk_quarantine_reports_user foreign key(userid) references users(id) on delete cascade))sql",
                R"sql(create table messagebodies (id bigint not null primary key,txt blob))sql",
                R"sql(create table attachments (id bigint not null primary key,msgbodyid bigint,filename varchar(256)))sql",
                R"sql(create table destinationips (id bigint not null primary key,ip varchar(16),datetime timestamp default current_timestamp,destination varchar(256),result smallint))sql",
                R"sql(create table customdomainstyles (id bigint not null primary key,domainid bigint,file_type int,mime_type varchar(64),file_data blob))sql",
                R"sql(create table disclaimers (id bigint not null primary key,enabled smallint,type smallint,escapehtml smallint,domainid bigint,name varchar(256),template blob))sql",
                R"sql(create table disclaimerrules (id bigint not null primary key,inbound smallint,outbound smallint,internal smallint,disclaimerid bigint,filterid bigint,constraint fk_disclaimerrules_disclaimer foreign key(disclaimerid) references disclaimers(id) on delete cascade, constraint fk_disclaimerrules_filter foreign key(filterid) references filters(id) on delete cascade))sql",
                R"sql(create table disclaimerusage (id bigint not null primary key,disclaimerid bigint,msgid bigint, constraint fk_disclaimerusage_disclaimer foreign key(disclaimerid) references disclaimers(id) on delete cascade, constraint fk_disclaimerusage_msg foreign key(msgid) references messages(id) on delete cascade))sql",
                R"sql(create table disclaimerimgs (id bigint not null primary key,disclaimerid bigint,mime_type varchar(64),file_data blob, constraint fk_disclaimerimgs_disclaimer foreign key(disclaimerid) references disclaimers(id) on delete cascade))sql",
                R"sql(create table externalmailsources (id bigint not null primary key,domainid bigint,enabled smallint,ssl smallint,apop smallint,port smallint,interval smallint,timeout smallint,use_rcpt_received smallint,rcpt_skip_received smallint,use_ip_received smallint,ip_skip_received smallint,use_ip_header smallint,leave_messages smallint,delete_days smallint default 14,lastcheck timestamp,name varchar(256),host varchar(256),authlogin varchar(256),authpassword varchar(32),ip_header varchar(256),rcpt_headers varchar(1024),constraint fk_externalmailsources_domain foreign key(domainid) references domains(id) on delete cascade))sql",
                R"sql(create table externalmailrcpts (id bigint not null primary key,domainid bigint,rcptid varchar(256),msgid varchar(256),received timestamp,constraint fk_externalmailrcpts_domain foreign key(domainid) references domains(id) on delete cascade))sql",
                R"sql(create table externalmailUIDLs (id bigint not null primary key,source bigint,received timestamp,uidl varchar(70),constraint fk_uidls_source foreign key(source) references externalmailsources(id) on delete cascade))sql",
                R"sql(create table passwordresets (tokenhash varchar(64) not null primary key,userid bigint,expires timestamp,constraint fk_passwordresets_user foreign key(userid) references users(id) on delete cascade))sql",
};

const char* const kIndexStatements[] = {
    R"sql(create ASC INDEX I_MESSAGES_DATE_DESC ON MESSAGES (DATETIME))sql",
    R"sql(create ASC INDEX I_MESSAGES_TODOMAIN ON MESSAGES (TODOMAINID))sql",
    R"sql(create ASC INDEX I_MESSAGES_TOUSER ON MESSAGES (TOUSERID))sql",
    R"sql(create ASC INDEX I_MESSAGES_FROMDOMAIN ON MESSAGES (FROMDOMAINID))sql",
    R"sql(create ASC INDEX I_MESSAGES_FROMUSER ON MESSAGES (FROMUSERID))sql",
    R"sql(create ASC INDEX I_MESSAGES_REASON ON MESSAGES (REASON))sql",
    R"sql(create ASC INDEX I_MESSAGES_RETRY ON MESSAGES (STATE, RETRYAT))sql",
    R"sql(create DESC INDEX I_MESSAGES_DATE ON MESSAGES (DATETIME))sql",
    R"sql(create ASC INDEX I_USERS_MAILBOX ON USERS (MAILBOX))sql",
    R"sql(create ASC INDEX I_ALIASES_MAILBOX ON ALIASES (MAILBOX))sql",
    R"sql(create ASC INDEX I_DOMAINADMINS_DOMAINID ON DOMAINADMINS (DOMAINID))sql",
    R"sql(create ASC INDEX I_ATTACHMENTS_MSGBODYID ON ATTACHMENTS (MSGBODYID))sql",
    R"sql(create ASC INDEX I_DOMAINAUTHSERVERS_DOMAINID ON DOMAINAUTHSERVERS (DOMAINID))sql",
    R"sql(create ASC INDEX I_DOMAINMAILSERVERS_DOMAINID ON DOMAINMAILSERVERS (DOMAINID))sql",
    R"sql(create ASC INDEX I_LISTS_OWNER ON LISTS (OWNERID))sql",
    R"sql(create ASC INDEX I_LISTS_TYPE ON LISTS (LISTTYPE))sql",
    R"sql(create ASC INDEX I_LISTS_VAL ON LISTS (VAL))sql",
    R"sql(create ASC INDEX I_LISTS_IP ON LISTS (IP))sql",
    R"sql(create ASC INDEX I_QUARANTINE_REPORT_DATETIME ON QUARANTINE_REPORTS (DATETIME))sql",
    R"sql(create ASC INDEX I_QUARANTINE_REPORT_USER ON QUARANTINE_REPORTS (USERID))sql",
    R"sql(create ASC INDEX I_DESTINATIONIPS_DATE ON DESTINATIONIPS (DATETIME))sql",
    R"sql(create ASC INDEX I_BANDWIDTH_DATE ON BANDWIDTH (DATETIME))sql",
    R"sql(create ASC INDEX I_SETTINGS_IDX1 ON SETTINGS (DOMAINID, SECTION))sql",
    R"sql(create ASC INDEX I_EXTERNALMAILRCPTS_MSGID ON EXTERNALMAILRCPTS (MSGID))sql",
    R"sql(create ASC INDEX I_EXTERNALMAILUIDLS_UIDL ON EXTERNALMAILUIDLS (UIDL))sql",
};

// Doubles as the list of names CreateGeneratorAndTrigger accepts. A table listed here must have a
// column called id for the insert trigger to fill; tables keyed by text stay out. A new table with
// a bigint id needs an entry, or inserts without an id fail on the not null key.
const char* const kGeneratorTables[] = {
    "aliases",
    "authservers",
    "authserversettings",
    "bandwidth",
    "domainadmins",
    "domainauthservers",
    "domainmailservers",
    "domains",
    "domainusers",
    "dynamicscreen",
    "externaladmins",
    "filters",
    "greylist",
    "lists",
    "mailservers",
    "messages",
    "messagelogs",
    "dnsblhosts",
    "uriblocklists",
    "selectors",
    "settings",
    "users",
    "usersettings",
    "messagebodies",
    "attachments",
    "destinationips",
    "customdomainstyles",
    "disclaimers",
    "disclaimerrules",
    "disclaimerusage",
    "disclaimerimgs",
    "externalmailsources",
    "externalmailrcpts",
    "externalmailUIDLs",
    "domainaliases",
};

// These remove dependent rows, among them those no foreign key reaches. The ownerid of filters and
// lists belongs to a domain or a user depending on scope or listtype, so a cascade cannot cover
// it. The domain trigger has to run before the delete, while domainusers still links the users to
// the domain. Deleting those users fires the user trigger in turn: removing domain 7 with user 12
// also removes the lists rows of types 20 and 21 owned by 12.
const char* const kDeleteTriggers[] = {
    R"sql(CREATE trigger TRIG_DOMAIN_DELETE for domains active before delete position 0 as begin delete from settings where domainid=OLD.id; delete from users where id IN (select userid from domainusers where domainid = OLD.id); delete from domainadmins where domainid=OLD.id; delete from domainmailservers where domainid=OLD.id; delete from domainauthservers where domainid=OLD.id; delete from filters where scope=2 AND ownerid=OLD.id; delete from lists where listtype in (10,11,12,13,14,15) and ownerid=OLD.id; delete from selectors where domainid=OLD.id; delete from customdomainstyles where domainid=OLD.id; delete from disclaimers where domainid=OLD.id; end)sql",
    R"sql(CREATE trigger TRIG_USER_DELETE for users active before delete position 0 as begin delete from filters where scope=3 AND ownerid=OLD.id; delete from lists where (listtype=20 or listtype=21) AND ownerid=OLD.id; end)sql",
    R"sql(CREATE trigger TRIG_AUTHSERVER_DELETE for authservers active before delete position 0 as begin delete from domainauthservers where authid=OLD.id; end)sql",
    R"sql(CREATE trigger TRIG_MAILSERVER_DELETE for mailservers active before delete position 0 as begin delete from domainmailservers where mailserverid=OLD.id; end)sql",
};

// The match is exact and case-sensitive: "externalmailUIDLs" passes, "externalmailuidls" does not,
// and neither does "passwordresets", which has no generator.
bool IsSchemaTable(const std::string& table) {
    for (const char* name : kGeneratorTables)
        if (table == name) return true;
    return false;
}

std::string Lower(std::string_view text) {
    std::string lower(text);
    // tolower is undefined for negative values other than EOF, so a char above 127 goes through
    // unsigned char first.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower;
}

// Returns a view into the caller's text, not a copy, so that text must outlive the result. Text of
// nothing but white space gives an empty view.
std::string_view Trimmed(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    return text;
}

// The column list of the table's create statement: the text between its
// outer parentheses; empty when no statement creates the table.
std::string ColumnList(const std::string& table) {
    // The name must already be in lower case, since it is compared with lowered statements;
    // TextColumnSize sees to that.
    const std::string prefix = "create table " + table;
    for (const char* sql : kTableStatements) {
        const std::string statement = Lower(sql);
        if (statement.compare(0, prefix.size(), prefix) != 0) continue;
        const size_t open = statement.find('(', prefix.size());
        // The last parenthesis of the statement closes the column list; the ones before it belong
        // to parts such as varchar(256) or key(userid).
        const size_t close = statement.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close < open) continue;
        // The prefix also fits longer names. Asked for "domain", it matches "create table domains
        // (", but then "s " stands before the parenthesis and the statement is passed over. For
        // the right table only a blank is left there.
        if (!Trimmed(std::string_view(statement).substr(prefix.size(), open - prefix.size())).empty()) continue;
        return statement.substr(open + 1, close - open - 1);
    }
    return {};
}

} // namespace

// Cuts the column list at its top-level commas and stops at the definition whose first word is the
// wanted name. For domains and authpwd the piece "authpwd varchar(32)" has the type "varchar(32)"
// and gives 32. A caller cannot tell from 0 whether the column is unknown or just not a varchar.
std::size_t TextColumnSize(std::string_view table, std::string_view column) {
    const std::string columns = ColumnList(Lower(table));
    const std::string wanted = Lower(column);
    constexpr std::string_view kText = "varchar(";
    // The definitions are separated by the commas outside parentheses.
    int depth = 0;
    size_t start = 0;
    // Runs one position past the end, where a comma is supplied, so that the last definition is
    // handled like the others. An empty list yields one empty definition and then the final 0.
    for (size_t i = 0; i <= columns.size(); ++i) {
        const char c = i < columns.size() ? columns[i] : ',';
        if (c == '(') ++depth;
        if (c == ')') --depth;
        if (c != ',' || depth != 0) continue;
        const std::string_view definition = Trimmed(std::string_view(columns).substr(start, i - start));
        // Moved on before the tests, because they leave by continue and the next piece must begin
        // after this comma.
        start = i + 1;
        const size_t space = definition.find_first_of(" \t");
        // The whole first word is compared, so "name" does not match a longer word that begins
        // with it. Table constraints pass through here too, with "constraint" as their first word.
        if (space == std::string_view::npos || definition.substr(0, space) != wanted) continue;
        const std::string_view type = Trimmed(definition.substr(space));
        // The column is found, so another type ends the search at once. A type shorter than the
        // prefix also compares unequal, which keeps the substr below in range.
        if (type.compare(0, kText.size(), kText) != 0) return 0;
        // strtoul stops at the first non-digit: for tokenhash the rest is "64) not null primary
        // key", which gives 64. The copy is needed because strtoul wants a terminated string and a
        // view does not promise one.
        return static_cast<std::size_t>(std::strtoul(std::string(type.substr(kText.size())).c_str(), nullptr, 10));
    }
    return 0;
}

// Hands out the constant array itself, which lives as long as the program and must not be freed;
// count must point to an int.
const char* const* GeneratorTables(int* count) {
    *count = static_cast<int>(std::size(kGeneratorTables));
    return kGeneratorTables;
}

// Gives a table automatic ids: users gets gen_users and trig_users. Firebird folds unquoted names
// to upper case, so gen_ and GEN_ below mean the same generator.
void CreateGeneratorAndTrigger(CSmtpDB& db, const std::string& table) {
    // The name is formatted into DDL, so only the schema's own names pass.
    if (!IsSchemaTable(table))
        throw fb::LogicException("CreateGeneratorAndTrigger: not a table of the schema: " + table);
    // The generator goes first because the trigger's body refers to it and is compiled when the
    // trigger is created.
    ExecuteDDL(db, "create generator gen_" + table);
    // Only a null id is filled: a row inserted with its own id keeps it and does not advance the
    // generator. A new generator stands at 0, so the first id drawn is 1.
    ExecuteDDL(db, "create trigger trig_" + table + " for " + table +
                       " active before insert position 0 as begin if (NEW.id IS NULL) THEN NEW.id = GEN_ID(GEN_" +
                       table + ", 1); END");
}

// With a null installRoot only the schema is built: forced writes stay as they are and no default
// rows are written. The settings table is then empty, so ReadSchemaVersion gives 0 until a caller
// adds a version row.
void CreateSchema(CSmtpDB& db, const std::string* installRoot, const std::string& databasePath,
                  SchemaDefaultsWriter defaults) {
    if (!db.Handle()) throw fb::LogicException("CreateSchema: no database");
    const fb::ConnectParams& params = db.Handle()->Params();
    // A new database runs with forced writes off. Switching them off first
    // spares a synchronous flush for each of the many DDL commits below.
    if (installRoot) {
        // Forced writes are a property of the database file, changed through the server's service
        // manager with the same server and account as the open connection.
        fb::Service service(params.server, params.user, params.password);
        service.Connect();
        service.SetForcedWrites(databasePath, false);
        service.Disconnect();
    }
    // The array order matters: a foreign key can only name a table that exists, so users and
    // domains come before the tables that refer to them, and disclaimerrules follows both filters
    // and disclaimers.
    for (const char* sql : kTableStatements) ExecuteDDL(db, sql);
    for (const char* sql : kIndexStatements) ExecuteDDL(db, sql);
    for (const char* table : kGeneratorTables) CreateGeneratorAndTrigger(db, table);
    // The trigger bodies name many tables and are compiled on creation, so this has to follow the
    // table loop.
    for (const char* sql : kDeleteTriggers) ExecuteDDL(db, sql);
    int count = 0;
    const StoredProcedure* procedures = StoredProcedures(&count);
    // Created in the order of their table, so a procedure that calls another has to stand after it
    // there.
    for (int i = 0; i < count; ++i) ExecuteDDL(db, procedures[i].createSql);
    if (!installRoot) return;
    // The writer comes last, when tables, id triggers and procedures are in place for its inserts.
    // With a null writer the schema stays empty, though forced writes are off.
    if (defaults) defaults(db, *installRoot, databasePath);
}
