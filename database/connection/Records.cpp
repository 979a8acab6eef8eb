#include "database/connection/Records.h"

#include "foundation/text/Str.h"
#include "foundation/xml/XmlDocument.h"

#include <initializer_list>
#include <utility>

namespace {

// Modified Julian day of 31 December 1899, day 0 of the pages' numbering.
constexpr int32_t kMjdOfDayZero = 15019;
constexpr int32_t kUnsetDayNumber = -693595;

std::string Num(int64_t v) { return std::to_string(v); }

std::string Hidden(const std::string& secret) { return secret.empty() ? std::string() : std::string(kHiddenSecret); }

using Attribs = std::initializer_list<std::pair<const char*, std::string>>;
using Children = std::initializer_list<std::pair<const char*, std::string>>;

// Adds the element with its attributes and, when there are children, enters
// it, writes them and leaves it again.
void WriteElement(CXmlDocument& doc, const char* name, Attribs attribs, Children children) {
    doc.AddElement(name);
    for (const auto& a : attribs) doc.SetAttribute(a.first, a.second);
    if (children.size() == 0) return;
    doc.EnterElement();
    for (const auto& c : children) doc.AddElement(c.first, c.second);
    doc.LeaveElement();
}

} // namespace

int32_t XmlDayNumber(const fb::Timestamp& t) { return t.IsUnset() ? kUnsetDayNumber : t.DayNumber() - kMjdOfDayZero; }

uint32_t XmlTimeOfDay(const fb::Timestamp& t) { return t.Ticks(); }

void WriteUserXml(CXmlDocument& doc, const UserRecord& r) {
    WriteElement(
        doc, "User",
        {{"id", Num(r.id)},
         {"domainid", Num(r.domainid)},
         {"isvalid", Num(r.isvalid)},
         {"isenabled", Num(r.isenabled)}},
        {{"DomainName", r.DomainName}, {"Mailbox", r.Mailbox}, {"RealName", r.RealName}, {"Comment", r.Comment}});
}

void WriteAdministratorXml(CXmlDocument& doc, const AdministratorRecord& r) {
    WriteElement(doc, "Administrator", {{"id", Num(r.id)}, {"enabled", Num(r.isenabled)}, {"local", Num(r.local)}},
                 {{"UserName", r.Mailbox},
                  {"RealName", r.RealName},
                  {"Email", r.Email},
                  {"Password", Hidden(r.Password)},
                  {"Comments", r.Comment}});
}

void WriteDomainXml(CXmlDocument& doc, const DomainRecord& r) {
    WriteElement(doc, "Domain",
                 {{"id", Num(r.id)}, {"users", Num(r.users)}, {"maxusers", Num(r.maxusers)}, {"nouvs", Num(r.nouvs)}},
                 {{"Name", r.Name}, {"AuthPwd", Hidden(r.AuthPwd)}});
}

void WriteDomainAliasXml(CXmlDocument& doc, const DomainAliasRecord& r) {
    WriteElement(doc, "DomainAlias", {{"id", Num(r.id)}, {"domainid", Num(r.domainid)}}, {{"Name", r.Name}});
}

void WriteAuthServerXml(CXmlDocument& doc, const AuthServerRecord& r) {
    WriteElement(
        doc, "AuthServer",
        {{"id", Num(r.id)},
         {"type", Num(r.type)},
         {"requireauth", Num(r.requireauth)},
         {"port", Num(r.port)},
         {"default", Num(r.Default)}},
        {{"Name", r.Name}, {"Host", r.Host}, {"AuthLogon", r.AuthLogon}, {"AuthPassword", Hidden(r.AuthPassword)}});
}

void WriteMailServerXml(CXmlDocument& doc, const MailServerRecord& r) {
    WriteElement(
        doc, "MailServer",
        {{"id", Num(r.id)},
         {"requireauth", Num(r.requireauth != 0 ? 1 : 0)},
         {"smtpport", Num(r.smtpport)},
         {"preference", Num(r.preference)},
         {"default", Num(r.Default)}},
        {{"Name", r.Name}, {"Server", r.Server}, {"AuthLogon", r.AuthLogon}, {"AuthPassword", Hidden(r.AuthPassword)}});
}

void WriteListEntryXml(CXmlDocument& doc, const ListEntryRecord& r) {
    WriteElement(doc, "Entry",
                 {{"id", Num(r.id)}, {"ownerid", Num(r.ownerid)}, {"type", Num(StoredNumber(r.listtype))}},
                 {{"Value", r.IP.empty() ? r.Value : r.IP}, {"Comments", r.Comments}});
}

void WriteScriptXml(CXmlDocument& doc, const ScriptRecord& r) {
    WriteElement(doc, "Script",
                 {{"id", Num(r.id)},
                  {"domainid", Num(r.ownerId)},
                  {"userid", "0"},
                  {"scope", Num(StoredNumber(r.scope))},
                  {"editor", Num(r.editor)},
                  {"enabled", r.enabled != 0 ? "1" : "0"},
                  {"event", Num(r.event)},
                  {"ordinal", Num(r.ordinal)}},
                 {{"Name", r.name}, {"Script", r.script}});
}

void WriteDisclaimerXml(CXmlDocument& doc, const DisclaimerRecord& r) {
    WriteElement(doc, "Disclaimer",
                 {{"id", Num(r.id)},
                  {"domainid", Num(r.domainid)},
                  {"enabled", Num(r.enabled)},
                  {"type", Num(r.type)},
                  {"escapehtml", Num(r.escapehtml)}},
                 {{"name", r.name}, {"htmltemplate", r.templ}});
}

void WriteDisclaimerRuleXml(CXmlDocument& doc, const DisclaimerRuleRecord& r) {
    WriteElement(doc, "DisclaimerRule",
                 {{"id", Num(r.id)},
                  {"disclaimerid", Num(r.disclaimerid)},
                  {"filterid", Num(r.filterid)},
                  {"inbound", Num(r.inbound)},
                  {"outbound", Num(r.outbound)},
                  {"internal", Num(r.internal)}},
                 {});
}

void WriteDisclaimerDirectionAttribs(CXmlDocument& doc, const DisclaimerDirections& d) {
    doc.SetAttribute("inbound", Num(d.inbound));
    doc.SetAttribute("outbound", Num(d.outbound));
    doc.SetAttribute("internal", Num(d.internal));
}

void WriteDnsBlocklistXml(CXmlDocument& doc, const DnsBlocklistRecord& r) {
    WriteElement(doc, "DNSBlocklist", {{"id", Num(r.id)}, {"isenabled", Num(r.isenabled)}},
                 {{"Host", r.Host}, {"Message", r.Message}});
}

void WriteUriBlocklistXml(CXmlDocument& doc, const UriBlocklistRecord& r) {
    CStr score;
    score.Format("%.2f", static_cast<double>(r.score));
    WriteElement(doc, "URIBlocklist",
                 {{"id", Num(r.id)},
                  {"isenabled", Num(r.isenabled)},
                  {"resolveip", Num(r.resolveip)},
                  {"bitmask", Num(r.bitmask)},
                  {"score", score}},
                 {{"Host", r.Host}, {"Name", r.Name}});
}

void WriteDkimSelectorXml(CXmlDocument& doc, const DkimSelectorRecord& r) {
    WriteElement(doc, "Selector", {{"id", Num(r.id)}},
                 {{"Name", r.Name}, {"PrivateKey", Hidden(r.PrivateKey)}, {"PublicKey", r.PublicKey}});
}

void WritePopSourceXml(CXmlDocument& doc, const PopSourceRecord& r) {
    WriteElement(doc, "POPSource",
                 {{"id", Num(r.id)},
                  {"domainid", Num(r.domainid)},
                  {"enabled", Num(r.enabled)},
                  {"port", Num(r.port)},
                  {"ssl", Num(r.ssl)},
                  {"apop", Num(r.apop)},
                  {"interval", Num(r.interval)},
                  {"timeout", Num(r.timeout)},
                  {"use_rcpt_received", Num(r.use_rcpt_received)},
                  {"rcpt_skip_received", Num(r.rcpt_skip_received)},
                  {"use_ip_received", Num(r.use_ip_received)},
                  {"ip_skip_received", Num(r.ip_skip_received)},
                  {"use_ip_header", Num(r.use_ip_header)},
                  {"leave_messages", Num(r.leave_messages)},
                  {"delete_days", Num(r.delete_days)},
                  {"lastcheck", Num(XmlDayNumber(r.lastcheck))}},
                 {});
    doc.EnterElement();
    doc.AddElement("Name", r.Name);
    doc.AddElement("Host", r.Host);
    doc.AddElement("AuthLogon", r.AuthLogon);
    doc.AddElement("AuthPassword", Hidden(r.AuthPassword));
    doc.AddElement("IPHeader", r.IPHeader);
    for (const auto& header : r.RCPTHeaders) doc.AddElement("RCPTHeader", header);
    doc.LeaveElement();
}
