#pragma once
// Row records: one table row in memory with its defaults, and the writers
// that append a row to an XML document for the pages and the XML-RPC
// interface. Passwords and private keys never reach a page: their elements
// carry kHiddenSecret (or nothing when none is stored), and a form that posts
// the placeholder back keeps the stored value.
#include "database/connection/DbUtilities.h"
#include "database/connection/ListType.h"
#include "database/fb/FbTimestamp.h"
#include "foundation/config/Settings.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class CXmlDocument;

// What a page shows in place of a stored secret.
inline constexpr std::string_view kHiddenSecret = "********";
// True when a posted value is the placeholder, i.e. the secret is unchanged.
inline bool IsHiddenSecret(std::string_view posted) { return posted == kHiddenSecret; }

// users row with its domain link.
struct UserRecord {
    int64_t id = 0;
    int64_t domainid = 0;
    std::string DomainName;
    fb::Timestamp datetime;
    int16_t isvalid = 1;
    int16_t isenabled = 1;
    std::string Mailbox;
    std::string Password;
    std::string RealName;
    std::string Comment;

    void Clear() { *this = UserRecord(); }
};

// An administrator: a user plus its externaladmins data.
struct AdministratorRecord : UserRecord {
    int16_t local = 1;
    std::string Email;
};

struct DomainRecord {
    int64_t id = 0;
    int64_t users = 0;     // number of valid users
    int64_t maxusers = -1; // -1: no limit
    int16_t nouvs = 0;
    std::string Name;
    std::string AuthPwd;

    void Clear() { *this = DomainRecord(); }
};

struct DomainAliasRecord {
    int64_t id = 0;
    int64_t domainid = 0;
    std::string Name;
};

// authservers row, a verification source. Default: in the global list.
struct AuthServerRecord {
    int64_t id = 0;
    int16_t port = 0;
    int16_t type = 0; // VerificationSourceType (column authmethod)
    int16_t requireauth = 0;
    int16_t Default = 0;
    std::string Name;
    std::string Host;
    std::string AuthLogon;
    std::string AuthPassword;
};

// mailservers row with its link to a domain. Default: a default server.
struct MailServerRecord {
    int64_t id = 0;
    std::string Name;
    std::string Server;
    int16_t requireauth = 0;
    std::string AuthLogon;
    std::string AuthPassword;
    int16_t smtpport = 25;
    int16_t preference = 10;
    int16_t Default = 0;
};

struct ListEntryRecord {
    int64_t id = 0;
    int64_t ownerid = 0;
    ListType listtype = ListType::WhiteAddress;
    std::string IP;
    std::string Value;
    std::string Comments;
};

struct DisclaimerRecord {
    int16_t enabled = 1;
    int16_t type = 0;
    int16_t escapehtml = 1;
    int64_t id = 0;
    int64_t domainid = 0;
    std::string name;
    std::string templ; // column template
};

// The three direction flags of a disclaimer rule.
struct DisclaimerDirections {
    int16_t inbound = 0;
    int16_t outbound = 0;
    int16_t internal = 0;
};

struct DisclaimerRuleRecord {
    int16_t inbound = 0;
    int16_t outbound = 0;
    int16_t internal = 0;
    int64_t id = 0;
    int64_t disclaimerid = 0;
    int64_t filterid = 0;
};

struct DnsBlocklistRecord {
    int64_t id = 0;
    int16_t isenabled = 1;
    std::string Host;
    std::string Message;
};

struct UriBlocklistRecord {
    int64_t id = 0;
    int16_t isenabled = 1;
    int16_t resolveip = 0;
    int16_t bitmask = 0;
    float score = 8.0f;
    std::string Host;
    std::string Name;
};

// selectors row: a domain's DKIM keys, or the BATV keys on domain 0.
struct DkimSelectorRecord {
    int64_t id = 0;
    int64_t domainid = 0;
    std::string Name;
    std::string PrivateKey;
    std::string PublicKey;
};

// externalmailsources row: a POP3 account to collect from.
struct PopSourceRecord {
    int64_t id = 0;
    int64_t domainid = 0;
    int16_t enabled = 1;
    int16_t port = 110;
    int16_t ssl = 1;
    int16_t apop = 0;
    int16_t interval = 5;
    int16_t timeout = 60;
    int16_t use_rcpt_received = 1;
    int16_t rcpt_skip_received = 0;
    int16_t use_ip_received = 1;
    int16_t ip_skip_received = 0;
    int16_t use_ip_header = 0;
    int16_t leave_messages = 1;
    int16_t delete_days = 7;
    fb::Timestamp lastcheck;
    std::string Name;
    std::string Host;
    std::string AuthLogon;
    std::string AuthPassword;
    std::string IPHeader = "X-ORIGINATING-IP";
    std::vector<std::string> RCPTHeaders = {"APPARENTLY-TO", "DELIVERED-TO", "ENVELOPE-TO", "X-APPARENTLY-TO",
                                            "X-POP3-RCPT",   "X-RCPT-TO",    "TO",          "CC"};
};

struct PopUidlRecord {
    int64_t id = 0;
    int64_t source = 0;
    fb::Timestamp received = fb::Timestamp::NowUtc();
    std::string uidl;
};

struct PopRcptRecord {
    int64_t id = 0;
    int64_t domainid = 0;
    fb::Timestamp received = fb::Timestamp::NowUtc();
    std::string rcptid;
    std::string msgid;
};

struct GreyListRecord {
    int64_t id = 0;
    int32_t first = 0;
    std::string ip;
    std::string sender;
    std::string recipient;
};

struct DynamicScreenRecord {
    int64_t id = 0;
    int32_t first = 0;
    int32_t blocked = 0;
    std::string ip;
    int32_t cnt = 1;
};

// The pages' day number of a timestamp (1 = 1 January 1900, 0 = 31 December
// 1899; the unset timestamp gives -693595) and its time of day in
// ten-thousandths of a second.
int32_t XmlDayNumber(const fb::Timestamp& t);
uint32_t XmlTimeOfDay(const fb::Timestamp& t);

// Each writer appends one element at the document's cursor and leaves it as
// the current element.
void WriteUserXml(CXmlDocument& doc, const UserRecord& r);
void WriteAdministratorXml(CXmlDocument& doc, const AdministratorRecord& r);
void WriteDomainXml(CXmlDocument& doc, const DomainRecord& r);
void WriteDomainAliasXml(CXmlDocument& doc, const DomainAliasRecord& r);
void WriteAuthServerXml(CXmlDocument& doc, const AuthServerRecord& r);
void WriteMailServerXml(CXmlDocument& doc, const MailServerRecord& r);
void WriteListEntryXml(CXmlDocument& doc, const ListEntryRecord& r);
void WriteScriptXml(CXmlDocument& doc, const ScriptRecord& r);
void WriteDisclaimerXml(CXmlDocument& doc, const DisclaimerRecord& r);
void WriteDisclaimerRuleXml(CXmlDocument& doc, const DisclaimerRuleRecord& r);
void WriteDisclaimerDirectionAttribs(CXmlDocument& doc, const DisclaimerDirections& d);
void WriteDnsBlocklistXml(CXmlDocument& doc, const DnsBlocklistRecord& r);
void WriteUriBlocklistXml(CXmlDocument& doc, const UriBlocklistRecord& r);
void WriteDkimSelectorXml(CXmlDocument& doc, const DkimSelectorRecord& r);
void WritePopSourceXml(CXmlDocument& doc, const PopSourceRecord& r);
