// The XML form of the row records: element, attribute order, children, and
// the secrets that pages never receive.
#include "database/connection/Records.h"
#include "foundation/xml/XmlDocument.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

namespace {

// The document text without the line breaks between elements.
std::string Xml(const std::function<void(CXmlDocument&)>& write) {
    CXmlDocument doc;
    write(doc);
    std::string text = doc.GetDocumentText();
    std::string out;
    for (char c : text)
        if (c != '\r' && c != '\n') out += c;
    return out;
}

// Days from 31 December 1899 counted with the standard calendar.
int ReferenceDayNumber(int y, unsigned m, unsigned d) {
    using namespace std::chrono;
    const sys_days day = year_month_day{year{y}, month{m}, std::chrono::day{d}};
    const sys_days zero = year_month_day{year{1899}, December, std::chrono::day{31}};
    return static_cast<int>((day - zero).count());
}

} // namespace

TEST(RecordsXml, DefaultsOfEveryRecord) {
    struct Case {
        const char* name;
        std::function<void(CXmlDocument&)> write;
        const char* xml;
    };
    const Case cases[] = {
        {"user", [](CXmlDocument& d) { WriteUserXml(d, UserRecord()); },
         R"(<User id="0" domainid="0" isvalid="1" isenabled="1"><DomainName/><Mailbox/><RealName/><Comment/></User>)"},
        {"admin", [](CXmlDocument& d) { WriteAdministratorXml(d, AdministratorRecord()); },
         R"(<Administrator id="0" enabled="1" local="1"><UserName/><RealName/><Email/><Password/><Comments/></Administrator>)"},
        {"domain", [](CXmlDocument& d) { WriteDomainXml(d, DomainRecord()); },
         R"(<Domain id="0" users="0" maxusers="-1" nouvs="0"><Name/><AuthPwd/></Domain>)"},
        {"domain alias", [](CXmlDocument& d) { WriteDomainAliasXml(d, DomainAliasRecord()); },
         R"(<DomainAlias id="0" domainid="0"><Name/></DomainAlias>)"},
        {"auth server", [](CXmlDocument& d) { WriteAuthServerXml(d, AuthServerRecord()); },
         R"(<AuthServer id="0" type="0" requireauth="0" port="0" default="0"><Name/><Host/><AuthLogon/><AuthPassword/></AuthServer>)"},
        {"mail server", [](CXmlDocument& d) { WriteMailServerXml(d, MailServerRecord()); },
         R"(<MailServer id="0" requireauth="0" smtpport="25" preference="10" default="0"><Name/><Server/><AuthLogon/><AuthPassword/></MailServer>)"},
        {"list entry", [](CXmlDocument& d) { WriteListEntryXml(d, ListEntryRecord()); },
         R"(<Entry id="0" ownerid="0" type="0"><Value/><Comments/></Entry>)"},
        {"script", [](CXmlDocument& d) { WriteScriptXml(d, ScriptRecord()); },
         R"(<Script id="0" domainid="0" userid="0" scope="1" editor="0" enabled="1" event="0" ordinal="0"><Name/><Script/></Script>)"},
        {"disclaimer", [](CXmlDocument& d) { WriteDisclaimerXml(d, DisclaimerRecord()); },
         R"(<Disclaimer id="0" domainid="0" enabled="1" type="0" escapehtml="1"><name/><htmltemplate/></Disclaimer>)"},
        {"disclaimer rule", [](CXmlDocument& d) { WriteDisclaimerRuleXml(d, DisclaimerRuleRecord()); },
         R"(<DisclaimerRule id="0" disclaimerid="0" filterid="0" inbound="0" outbound="0" internal="0"/>)"},
        {"dns blocklist", [](CXmlDocument& d) { WriteDnsBlocklistXml(d, DnsBlocklistRecord()); },
         R"(<DNSBlocklist id="0" isenabled="1"><Host/><Message/></DNSBlocklist>)"},
        {"uri blocklist", [](CXmlDocument& d) { WriteUriBlocklistXml(d, UriBlocklistRecord()); },
         R"(<URIBlocklist id="0" isenabled="1" resolveip="0" bitmask="0" score="8.00"><Host/><Name/></URIBlocklist>)"},
        {"selector", [](CXmlDocument& d) { WriteDkimSelectorXml(d, DkimSelectorRecord()); },
         R"(<Selector id="0"><Name/><PrivateKey/><PublicKey/></Selector>)"},
        {"pop source", [](CXmlDocument& d) { WritePopSourceXml(d, PopSourceRecord()); },
         R"(<POPSource id="0" domainid="0" enabled="1" port="110" ssl="1" apop="0" interval="5" timeout="60" )"
         R"(use_rcpt_received="1" rcpt_skip_received="0" use_ip_received="1" ip_skip_received="0" use_ip_header="0" )"
         R"(leave_messages="1" delete_days="7" lastcheck="-693595"><Name/><Host/><AuthLogon/><AuthPassword/>)"
         R"(<IPHeader>X-ORIGINATING-IP</IPHeader><RCPTHeader>APPARENTLY-TO</RCPTHeader><RCPTHeader>DELIVERED-TO</RCPTHeader>)"
         R"(<RCPTHeader>ENVELOPE-TO</RCPTHeader><RCPTHeader>X-APPARENTLY-TO</RCPTHeader><RCPTHeader>X-POP3-RCPT</RCPTHeader>)"
         R"(<RCPTHeader>X-RCPT-TO</RCPTHeader><RCPTHeader>TO</RCPTHeader><RCPTHeader>CC</RCPTHeader></POPSource>)"},
    };
    for (const auto& c : cases) EXPECT_EQ(Xml(c.write), c.xml) << c.name;
}

TEST(RecordsXml, FilledRecords) {
    UserRecord user;
    user.id = 7;
    user.domainid = 3;
    user.DomainName = "example.com";
    user.isvalid = 0;
    user.isenabled = 0;
    user.Mailbox = "ann";
    user.Password = "secret";
    user.RealName = "Ann & <Bo>";
    user.Comment = "c";
    EXPECT_EQ(Xml([&](CXmlDocument& d) { WriteUserXml(d, user); }),
              R"(<User id="7" domainid="3" isvalid="0" isenabled="0"><DomainName>example.com</DomainName>)"
              R"(<Mailbox>ann</Mailbox><RealName>Ann &amp; &lt;Bo&gt;</RealName><Comment>c</Comment></User>)");

    AdministratorRecord admin;
    static_cast<UserRecord&>(admin) = user;
    admin.local = 0;
    admin.Email = "boss@outside.org";
    EXPECT_EQ(
        Xml([&](CXmlDocument& d) { WriteAdministratorXml(d, admin); }),
        R"(<Administrator id="7" enabled="0" local="0"><UserName>ann</UserName><RealName>Ann &amp; &lt;Bo&gt;</RealName>)"
        R"(<Email>boss@outside.org</Email><Password>********</Password><Comments>c</Comments></Administrator>)");

    DomainRecord domain;
    domain.id = 4;
    domain.users = 2;
    domain.maxusers = 10;
    domain.nouvs = 1;
    domain.Name = "example.com";
    domain.AuthPwd = "pw";
    EXPECT_EQ(
        Xml([&](CXmlDocument& d) { WriteDomainXml(d, domain); }),
        R"(<Domain id="4" users="2" maxusers="10" nouvs="1"><Name>example.com</Name><AuthPwd>********</AuthPwd></Domain>)");

    MailServerRecord server;
    server.id = 9;
    server.requireauth = 2; // any non-zero value reads as 1
    server.Server = "mx.example.com";
    server.Default = 1;
    server.preference = 30;
    server.AuthPassword = "x";
    EXPECT_EQ(Xml([&](CXmlDocument& d) { WriteMailServerXml(d, server); }),
              R"(<MailServer id="9" requireauth="1" smtpport="25" preference="30" default="1"><Name/>)"
              R"(<Server>mx.example.com</Server><AuthLogon/><AuthPassword>********</AuthPassword></MailServer>)");

    AuthServerRecord source;
    source.id = 5;
    source.type = 4;
    source.requireauth = 1;
    source.port = 389;
    source.Default = 1;
    source.Name = "ldap";
    source.Host = "dc";
    source.AuthLogon = "cn=x";
    source.AuthPassword = "y";
    EXPECT_EQ(Xml([&](CXmlDocument& d) { WriteAuthServerXml(d, source); }),
              R"(<AuthServer id="5" type="4" requireauth="1" port="389" default="1"><Name>ldap</Name><Host>dc</Host>)"
              R"(<AuthLogon>cn=x</AuthLogon><AuthPassword>********</AuthPassword></AuthServer>)");

    ScriptRecord script;
    script.enabled = 5;
    script.ownerId = 12;
    script.scope = ScriptScope::User;
    EXPECT_NE(Xml([&](CXmlDocument& d) {
                  WriteScriptXml(d, script);
              }).find(R"(domainid="12" userid="0" scope="3" editor="0" enabled="1")"),
              std::string::npos);

    DkimSelectorRecord selector;
    selector.id = 2;
    selector.Name = "s1";
    selector.PrivateKey = "-----BEGIN PRIVATE KEY-----";
    selector.PublicKey = "-----BEGIN PUBLIC KEY-----";
    EXPECT_EQ(Xml([&](CXmlDocument& d) { WriteDkimSelectorXml(d, selector); }),
              R"(<Selector id="2"><Name>s1</Name><PrivateKey>********</PrivateKey>)"
              R"(<PublicKey>-----BEGIN PUBLIC KEY-----</PublicKey></Selector>)");

    UriBlocklistRecord uri;
    uri.score = 2.5f;
    EXPECT_NE(Xml([&](CXmlDocument& d) { WriteUriBlocklistXml(d, uri); }).find(R"(score="2.50")"), std::string::npos);
}

TEST(RecordsXml, ListEntryValueIsTheAddressOrTheIp) {
    ListEntryRecord ipEntry;
    ipEntry.listtype = ListType::WhiteIp;
    ipEntry.IP = "10.0.0.1";
    ipEntry.Value = "ignored";
    EXPECT_NE(Xml([&](CXmlDocument& d) { WriteListEntryXml(d, ipEntry); }).find("<Value>10.0.0.1</Value>"),
              std::string::npos);
    ListEntryRecord address;
    address.Value = "*@example.com";
    EXPECT_NE(Xml([&](CXmlDocument& d) { WriteListEntryXml(d, address); }).find("<Value>*@example.com</Value>"),
              std::string::npos);
}

TEST(RecordsXml, DayNumbersAgreeWithTheCalendar) {
    struct Case {
        int y;
        unsigned m, d;
    };
    for (const Case c : {Case{1899, 12, 31}, Case{1900, 1, 1}, Case{1970, 1, 1}, Case{2024, 2, 29}, Case{1, 1, 1}}) {
        const auto t = fb::Timestamp::FromParts(c.y, static_cast<int>(c.m), static_cast<int>(c.d), 13, 30, 15);
        EXPECT_EQ(XmlDayNumber(t), ReferenceDayNumber(c.y, c.m, c.d)) << c.y << "-" << c.m << "-" << c.d;
        EXPECT_EQ(XmlTimeOfDay(t), (13u * 3600 + 30 * 60 + 15) * 10000u);
    }
    EXPECT_EQ(XmlDayNumber(fb::Timestamp()), -693595);
    EXPECT_EQ(XmlTimeOfDay(fb::Timestamp()), 0u);

    PopSourceRecord pop;
    pop.lastcheck = fb::Timestamp::FromParts(2024, 2, 29);
    EXPECT_NE(Xml([&](CXmlDocument& d) {
                  WritePopSourceXml(d, pop);
              }).find("lastcheck=\"" + std::to_string(ReferenceDayNumber(2024, 2, 29)) + "\""),
              std::string::npos);
}

TEST(RecordsXml, WriterLeavesTheRecordAsCurrentElement) {
    CXmlDocument doc;
    doc.AddElement("Users");
    doc.EnterElement();
    WriteUserXml(doc, UserRecord());
    EXPECT_EQ(doc.GetTagNameAt(doc.GetCurrent()), "User");
    WriteDisclaimerRuleXml(doc, DisclaimerRuleRecord());
    EXPECT_EQ(doc.GetTagNameAt(doc.GetCurrent()), "DisclaimerRule");
    WriteDisclaimerDirectionAttribs(doc, {1, 0, 1});
    EXPECT_EQ(doc.GetAttribute(doc.GetCurrent(), "internal"), "1");
}

TEST(RecordsXml, CopiesKeepEveryField) {
    PopSourceRecord a;
    a.RCPTHeaders = {"TO"};
    a.AuthPassword = "p";
    PopSourceRecord b = a;
    EXPECT_EQ(b.RCPTHeaders, a.RCPTHeaders);
    EXPECT_EQ(b.AuthPassword, "p");
    UserRecord u;
    u.Mailbox = "x";
    u.isvalid = 0;
    u.Clear();
    EXPECT_EQ(u.Mailbox, "");
    EXPECT_EQ(u.isvalid, 1);
}
