/*
 * Keeps the SQL text of the database's stored procedures in one constant table and hands it out
 * either whole, in table order, or one entry at a time by name. Nothing here talks to the
 * database: the caller runs the text it gets. The key beside each text repeats the name in its
 * create procedure statement, so the two must change together. Procedures whose names start with
 * insert_ draw the id from a generator and return it as new_id. Texts that loop with suspend are
 * read by a select, while those without it hand back at most one set of output values.
 */
#include "database/schema/StoredProcedures.h"

#include <cstring>
#include <iterator>

namespace {

// auth_login looks up an account's own address and its aliases first, so
// that no external administrator's e-mail shadows them; an address that
// names a valid account, enabled or not, never logs on as an external one.
const StoredProcedure kProcedures[] = {
    {"maintenance_selectivity",
     R"sql(create procedure maintenance_selectivity as declare variable s varchar(256); begin for select rdb$index_name from rdb$indices into :s do begin s = 'set statistics index ' || s || ';'; execute statement :s; end suspend; end)sql"},
    {"insert_domain_admin",
     R"sql(create procedure insert_domain_admin (realname varchar(256), mailbox varchar(32), pwd varchar(32), isenabled smallint) returns (new_id bigint) as begin new_id=GEN_ID(GEN_users, 1); INSERT INTO users (id, mailbox, realname, pwd, isenabled) VALUES (:new_id, :mailbox, :realname, :pwd, :isenabled); end)sql"},
    {"insert_domain",
     R"sql(create procedure insert_domain (name varchar(256),maxusers bigint,authpwd varchar(32), nouvs smallint) returns (new_id bigint) as begin new_id=GEN_ID(GEN_domains, 1); INSERT into domains (id, name, maxusers, authpwd, nouvs) values (:new_id, :name, :maxusers, :authpwd, :nouvs); end)sql"},
    {"insert_mailserver",
     R"sql(create procedure insert_mailserver (name varchar(256),server varchar(256),requireauth smallint,authlogon varchar(256),authpassword varchar(32),smtpport smallint) returns (new_id bigint) as begin new_id=GEN_ID(GEN_mailservers, 1); INSERT INTO mailservers (id, name,server,requireauth,authlogon,authpassword,smtpport) values (:new_id,:name,:server,:requireauth,:authlogon,:authpassword,:smtpport); end)sql"},
    {"insert_authserver",
     R"sql(create procedure insert_authserver (name varchar(256),host varchar(256),port smallint,authmethod smallint,requirepw smallint,authlogon varchar(256),authpassword varchar(32)) returns (new_id bigint) as begin new_id=GEN_ID(GEN_authservers, 1); INSERT INTO authservers (id,name,host,port,authmethod,requirepw,authlogon,authpassword) values (:new_id,:name,:host,:port,:authmethod,:requirepw,:authlogon,:authpassword); end)sql"},
    {"update_authserver",
     R"sql(create procedure update_authserver (id bigint,name varchar(256),host varchar(256),port smallint,authmethod smallint,requirepw smallint,authlogon varchar(256),authpassword varchar(32)) as begin UPDATE authservers SET name=:name,host=:host,port=:port,authmethod=:authmethod,requirepw=:requirepw,authlogon=:authlogon,authpassword=:authpassword WHERE id=:id; end)sql"},
    {"insert_filter",
     R"sql(create procedure insert_filter (ownerid bigint,scope smallint,editor smallint,reason smallint,name varchar(256),enabled integer,event smallint,ordinal smallint,script blob) returns (new_id bigint) as begin new_id=GEN_ID(GEN_filters, 1); INSERT INTO filters (id,ownerid,scope,editor,reason,name,enabled,event,ordinal,script)  values (:new_id,:ownerid,:scope,:editor,:reason,:name,:enabled,:event,:ordinal,:script); end)sql"},
    {"auth_login",
     R"sql(create procedure auth_login (email varchar(256), name varchar(256), dmn varchar(256)) returns (id bigint, realname varchar(256), psswrd varchar(32), islocal smallint, isadmin smallint, isglobaladmin smallint) as begin id=0; islocal=0; isadmin=0; isglobaladmin=0; select first 1 1,users.id,realname,pwd from users  join domainusers on users.id=domainusers.userid join domains on domainusers.domainid=domains.id  where domains.name = :dmn and mailbox = :name and users.isenabled=1 and users.isvalid=1  into :islocal,:id,:realname,:psswrd;)sql"
     R"sql( if (id = 0) then begin  select first 1 1,users.id,realname,pwd from users  join aliases on users.id=aliases.userid join domains on aliases.domainid=domains.id  where domains.name = :dmn and aliases.mailbox = :name and users.isenabled=1 and users.isvalid=1  into :islocal,:id,:realname,:psswrd; end)sql"
     R"sql( if (id = 0 and email != '' and not exists(select 1 from users  join domainusers on users.id=domainusers.userid join domains on domainusers.domainid=domains.id  where domains.name = :dmn and mailbox = :name and users.isvalid=1) and not exists(select 1 from users  join aliases on users.id=aliases.userid join domains on aliases.domainid=domains.id  where domains.name = :dmn and aliases.mailbox = :name and users.isvalid=1)) then begin  select first 1 1,u.id,u.realname,u.pwd from externaladmins a  join users u on a.userid = u.id  where u.isenabled=1 and u.isvalid=1 and a.email = :email  into :isadmin,:id,:realname,:psswrd; end)sql"
     R"sql(  select 1 FROM rdb$database where  exists(select 1 from domainadmins where userid=:id) into :isadmin; if (isadmin = 1) then  select 1 FROM rdb$database where  exists(select 1 from domainadmins where userid=:id and domainid=0) into :isglobaladmin; end)sql"},
    {"get_next_msg",
     R"sql(create procedure get_next_msg (retryat bigint,destination varchar(256),state smallint,statetwo smallint) returns (id bigint,datetime timestamp,mailfrom varchar(256),rcptto varchar(256),msgbodyid bigint,attempts integer,outstate smallint) as begin id=0; select first 1 id,datetime,mailfrom,rcptto,msgbodyid,attempts,state from messages where retryat < :retryat and destination=:destination and (state=:state or state=:statetwo) order by retryat into :id,:datetime,:mailfrom,:rcptto,:msgbodyid,:attempts,:outstate; end)sql"},
    {"get_msg_destinations",
     R"sql(create procedure get_msg_destinations (retryat bigint, state smallint, statetwo smallint) returns (destination varchar(256), msgcount integer) as begin for select destination, count(*) from messages where retryat < :retryat and (state=:state or state=:statetwo) group by destination into :destination, :msgcount do suspend; end)sql"},
    {"get_domain_list",
     R"sql(create procedure get_domain_list (userid bigint) returns (id bigint,name varchar(256), maxusers bigint, nouvs smallint, usercount bigint) as declare variable isglobaladmin smallint; begin select 1 FROM rdb$database where exists(select 1 from domainadmins where userid=:userid and domainid=0) into :isglobaladmin; if (isglobaladmin = 1) then begin  for select d.id, d.name, d.maxusers, d.nouvs,  (select count(*)  from users u  join domainusers du on du.userid = u.id  where du.domainid = d.id and u.isvalid=1)  from domains d  order by d.name  into :id, :name, :maxusers, :nouvs, :usercount  do suspend; end else begin  for select d.id, d.name, d.maxusers, d.nouvs,  (select count(*)  from users u  join domainusers du on du.userid = u.id  where du.domainid = d.id and u.isvalid=1)  from domainadmins da  join domains d on d.id = da.domainid  where da.userid = :userid order by d.name  into :id, :name, :maxusers, :nouvs, :usercount  do suspend; end end)sql"},
    {"insert_user",
     R"sql(create procedure insert_user (datetime timestamp,isvalid smallint,isenabled smallint,mailbox varchar(256),pwd varchar(32),realname varchar(256),comments varchar(256)) returns (new_id bigint) as begin new_id=GEN_ID(GEN_users, 1); INSERT INTO users (id,datetime,isvalid,isenabled,mailbox,pwd,realname,comments)  values (:new_id,:datetime,:isvalid,:isenabled,:mailbox,:pwd,:realname,:comments); end)sql"},
    {"update_user",
     R"sql(create procedure update_user (id bigint, datetime timestamp,isvalid smallint,isenabled smallint,mailbox varchar(256),pwd varchar(32),realname varchar(256),comments varchar(256)) as begin update users set datetime=:datetime,isvalid=:isvalid,isenabled=:isenabled,mailbox=:mailbox,pwd=:pwd,realname=:realname,comments=:comments  where id=:id; end)sql"},
    {"insert_list",
     R"sql(create procedure insert_list (ownerid bigint,ltype smallint,val varchar(256),ip varchar(256),comment blob) returns (new_id bigint)  as begin new_id=GEN_ID(GEN_lists, 1); INSERT INTO lists (id, ownerid, listtype, val, ip, comment) VALUES (:new_id, :ownerid, :ltype, :val, :ip, :comment); end)sql"},
    {"update_list",
     R"sql(create procedure update_list (id bigint, ownerid bigint, ltype smallint,val varchar(256), ip varchar(256),comment blob) as begin UPDATE lists SET ownerid=:ownerid, listtype=:ltype, val=:val, ip=:ip, comment=:comment WHERE id=:id;end)sql"},
    {"insert_messagebody",
     R"sql(create procedure insert_messagebody (txt blob)returns (new_id bigint) as begin new_id=GEN_ID(GEN_messagebodies, 1); INSERT INTO messagebodies (id,txt) values (:new_id,:txt); end)sql"},
    {"insert_attachment",
     R"sql(create procedure insert_attachment (msgbodyid bigint,filename varchar(256))returns (new_id bigint) as begin new_id=GEN_ID(GEN_attachments, 1); INSERT INTO attachments (id,msgbodyid,filename) values (:new_id,:msgbodyid,:filename); end)sql"},
    {"insert_messages",
     R"sql(create procedure insert_messages (todomainid bigint,touserid bigint,fromdomainid bigint,fromuserid bigint,state smallint,scriptid bigint,reason smallint,bayes smallint,score float,datetime timestamp,filesize bigint,mailfrom varchar(256),rcptto varchar(256),fromuser varchar(256),fromdomain varchar(256),subject varchar(256),virusname varchar(256),ip varchar(256),logid bigint,quarant smallint,destination varchar(256),msgbodyid bigint,attempts integer,retryat bigint )returns (new_id bigint) as begin new_id=GEN_ID(GEN_messages, 1); INSERT INTO messages (id,todomainid,touserid,fromdomainid,fromuserid,state,scriptid,reason,bayes,score,datetime,filesize,mailfrom,rcptto,fromuser,fromdomain,subject,virusname,ip,logid,quarant,destination,msgbodyid,attempts,retryat) values (:new_id,:todomainid,:touserid,:fromdomainid,:fromuserid,:state,:scriptid,:reason,:bayes,:score,:datetime,:filesize,:mailfrom,:rcptto,:fromuser,:fromdomain,:subject,:virusname,:ip,:logid,:quarant,:destination,:msgbodyid,:attempts,:retryat); end)sql"},
    {"log_bandwidth", R"sql(create procedure log_bandwidth (datetime timestamp,localin bigint,internetin bigint,internetout bigint,localout bigint) as declare variable newid bigint = 0; declare variable newlocalin bigint = 0; declare variable newinternetin bigint = 0; declare variable newinternetout bigint = 0; declare variable newlocalout bigint = 0; begin select id,localin,internetin,internetout,localout from bandwidth where datetime=:datetime into :newid,:newlocalin,:newinternetin,:newinternetout,:newlocalout;if (newid > 0) then   begin   update bandwidth set    localin=:localin+:newlocalin,     internetin=:internetin+:newinternetin,     internetout=:internetout+:newinternetout,     localout=:localout+:newlocalout   where id=:newid;   end else   begin    insert into bandwidth (datetime,localin,internetin,internetout,localout)    values (:datetime,:localin,:internetin,:internetout,:localout);   end end)sql"},
    {"update_filter",
     R"sql(create procedure update_filter (ownerid bigint,scope smallint,editor smallint,reason smallint,name varchar(256),enabled integer,event smallint,ordinal smallint,script blob) returns (newid bigint) as begin select id from filters where editor=:editor and scope=:scope and ownerid=:ownerid into :newid;if (newid > 0) then   begin     update filters set scope=:scope,reason=:reason,name=:name,enabled=:enabled,    event=:event,script=:script where id=:newid;   end else   begin     newid=GEN_ID(GEN_filters, 1);     INSERT INTO filters     (id,ownerid,scope,editor,reason,name,enabled,event,ordinal,script)      values     (:newid,:ownerid,:scope,:editor,:reason,:name,:enabled,:event,:ordinal,:script);   end end)sql"},
    {"remove_message_body",
     R"sql(create procedure remove_message_body (id bigint) returns (msgbodyid bigint)  as  begin  msgbodyid = 0; select msgbodyid from messages where id=:id into :msgbodyid; if (msgbodyid <> 0) then   begin   delete from messagebodies where id=:msgbodyid;   update messages set msgbodyid=0 where id=:id;   delete from attachments where msgbodyid=:msgbodyid;   end end)sql"},
    {"find_user",
     R"sql(create procedure find_user (inmailbox varchar(256),domainid bigint) returns (id bigint,datetime timestamp,isvalid smallint,isenabled smallint,mailbox varchar(256),pwd varchar(32),realname varchar(256),comments varchar(256))  as  begin   id=0;   select first 1 users.id,datetime,isvalid,isenabled,mailbox,pwd,realname,comments   from users join domainusers on users.id=domainusers.userid   where domainusers.domainid=:domainid and mailbox=:inmailbox   into :id,:datetime,:isvalid,:isenabled,:mailbox,:pwd,:realname,:comments;   if (id = 0) then     begin      select first 1 users.id,datetime,isvalid,isenabled,users.mailbox,pwd,realname,comments      from users join aliases on users.id=aliases.userid      where aliases.domainid=:domainid and aliases.mailbox=:inmailbox      into :id,:datetime,:isvalid,:isenabled,:mailbox,:pwd,:realname,:comments;     end  end)sql"},
    {"remove_message",
     R"sql(create procedure remove_message (id bigint)  as declare variable msgbodyid bigint = 0; declare variable inlogid bigint = 0; declare variable outlogid bigint = 0; declare variable cnt bigint = 0;  begin  select msgbodyid,logid,outlogid from messages where id=:id  into :msgbodyid,:inlogid,:outlogid;  if (msgbodyid <> 0) then   begin    delete from messagebodies where id=:msgbodyid;    delete from attachments where msgbodyid=:msgbodyid;   end  if (inlogid <> 0) then   begin     delete from messagelogs where id=:inlogid;   end  if (outlogid <> 0) then   begin     delete from messagelogs where id=:outlogid;    end  delete from messages where id=:id; end)sql"},
    {"get_attachments_by_msgid",
     R"sql(create procedure get_attachments_by_msgid (msgid bigint) returns (filename varchar(256)) as begin  for select filename from attachments a  join messages m on a.msgbodyid=m.msgbodyid  where m.id=:msgid  into :filename  do suspend; end)sql"},
    {"get_section_settings",
     R"sql(create procedure get_section_settings(section varchar(32),domainid bigint) returns (id bigint,name varchar(32),val varchar(1024)) as begin for select id, name, val from settings where section=:section and domainid=:domainid into :id, :name, :val do suspend; end)sql"},
    {"get_user_section_settings",
     R"sql(create procedure get_user_section_settings(section varchar(32),userid bigint) returns (id bigint,name varchar(32),val varchar(1024)) as begin for select id, name, val from usersettings where section=:section and userid=:userid into :id, :name, :val do suspend; end)sql"},
    {"get_next_holdingq_msg",
     R"sql(create procedure get_next_holdingq_msg(retryat bigint,state smallint) returns (id bigint) as begin for select first 1 id from messages where retryat<:retryat and state=:state order by retryat into :id do suspend; end)sql"},
    {"remove_message_log",
     R"sql(create procedure remove_message_log(id bigint)  as  begin   delete from messagelogs where id=:id;  end)sql"},
};

} // namespace

// Gives the caller a view of the table itself, not a copy. The entries and their strings are
// constants that live as long as the program, so the pointer can be kept and must not be freed.
// The count is written without a check, so it must point to a real int. There is no end marker
// after the last entry, so a loop has to stop at the count: with 28 entries the valid indexes run
// from 0, maintenance_selectivity, to 27, remove_message_log. The count follows the table by
// itself when an entry is added or removed.
const StoredProcedure* StoredProcedures(int* count) {
    *count = static_cast<int>(std::size(kProcedures));
    // The array turns into a plain pointer to its first entry here and loses its length, which is
    // why the count has to be taken from the array itself and passed separately. A caller that
    // walks from this pointer sees the entries in the order they are written above. None of the
    // present texts calls another procedure, so none depends on an earlier one; a new text that
    // does should stand after the procedure it calls, because Firebird resolves the called name
    // when it compiles the caller.
    return kProcedures;
}

// Searches the same table from the top and returns the address of the matching entry, so the
// result equals the pointer a caller would reach by index through StoredProcedures and follows the
// same lifetime rule. For example, get_next_msg is found at the ninth comparison and yields the
// entry at index 8. The name must be a zero-terminated string and not null, since strcmp reads it
// at once. Firebird stores unquoted names in upper case, so a name read from its system tables,
// such as AUTH_LOGIN, has to be lowered and stripped of padding before it can match.
const StoredProcedure* FindStoredProcedure(const char* name) {
    // The loop variable has to stay a reference: its address is returned, and with a copy per
    // round that address would be dead as soon as the function returned. The whole name is
    // compared, not a prefix, which matters because some names begin with another one: a search
    // for remove_message passes over remove_message_body, which comes earlier in the table, and
    // stops at its own entry. Names should be unique, as the first match ends the search; a second
    // entry of the same name could never be found here, yet would still be part of the table that
    // StoredProcedures returns.
    for (const StoredProcedure& p : kProcedures)
        if (std::strcmp(p.name, name) == 0) return &p;
    // Reached only after every entry has been compared without a match, which is also what an
    // empty name leads to. Callers must test for this before they read createSql. The answer
    // concerns the table alone: null means that this program has no text for the name, not that
    // the database lacks such a procedure, and a found entry does not show that the procedure has
    // been created there.
    return nullptr;
}
