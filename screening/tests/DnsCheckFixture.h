#pragma once
// What the DNS check tests share: a session with a client and a sender, the
// in-tree responder for tables of answers, and the python3-dnslib responder
// (screening/tests/dns/zone_responder.py) where a server must fail in the
// ways a real one does, dropped queries included.
#include <gtest/gtest.h>

#include "platform/Dns.h"
#include "platform/tests/TestDnsServer.h"
#include "screening/tests/SieveQMTestSession.h"
#include "testsupport/ChildProcess.h"
#include "testsupport/ProjectTexts.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace qmtest {

// Filling the in-tree responder's table, one name and type at a time.
namespace zone {
inline void Txt(TestDnsServer& s, const std::string& name, std::vector<std::string> strings) {
    TestDnsServer::Reply r;
    r.answers.push_back(TestDnsServer::Txt(std::move(strings)));
    s.Add(name, qm::kDnsTypeTxt, r);
}
inline void Spf(TestDnsServer& s, const std::string& name, const std::string& record) { Txt(s, name, {record}); }
inline void Addr(TestDnsServer& s, const std::string& name, const std::vector<std::string>& addresses) {
    TestDnsServer::Reply r;
    for (const std::string& a : addresses) r.answers.push_back(TestDnsServer::A(a));
    s.Add(name, qm::kDnsTypeA, r);
}
inline void Mx(TestDnsServer& s, const std::string& name, const std::vector<std::string>& hosts) {
    TestDnsServer::Reply r;
    uint16_t preference = 10;
    for (const std::string& h : hosts) r.answers.push_back(TestDnsServer::Named(qm::kDnsTypeMx, h, preference++));
    s.Add(name, qm::kDnsTypeMx, r);
}
inline void Ptr(TestDnsServer& s, const std::string& name, const std::vector<std::string>& targets) {
    TestDnsServer::Reply r;
    for (const std::string& t : targets) r.answers.push_back(TestDnsServer::Named(qm::kDnsTypePtr, t));
    s.Add(name, qm::kDnsTypePtr, r);
}
inline void Cname(TestDnsServer& s, const std::string& name, const std::string& target) {
    TestDnsServer::Reply r;
    r.answers.push_back(TestDnsServer::Named(qm::kDnsTypeCname, target));
    s.Add(name, qm::kDnsTypeA, r);
}
// SERVFAIL for the name and type.
inline void Fail(TestDnsServer& s, const std::string& name, uint16_t type) {
    TestDnsServer::Reply r;
    r.rcode = 2;
    s.Add(name, type, r);
}
// The name exists without records of the type.
inline void NoData(TestDnsServer& s, const std::string& name, uint16_t type) { s.Add(name, type, {}); }
// The client 192.0.2.3's reverse name.
inline constexpr const char* kClientReverse = "3.2.0.192.in-addr.arpa";
} // namespace zone

// A rule test as the interpreter hands it over.
inline SieveTest& RuleTest(SieveTest& test, int id, std::vector<std::string> arg1, std::vector<std::string> arg2 = {}) {
    test.id = id;
    test.arg1 = std::move(arg1);
    test.arg2 = std::move(arg2);
    return test;
}

class DnsTestSession : public TestSession {
public:
    explicit DnsTestSession(const std::string& clientIp = "192.0.2.3") { Record().ip = clientIp; }

    void SetSender(const std::string& address) {
        Record().mailfrom = address;
        const size_t at = address.rfind('@');
        state_.envelope.senderLocal = at == std::string::npos ? address : address.substr(0, at);
        state_.envelope.senderDomain = at == std::string::npos ? "" : address.substr(at + 1);
        Record().fromuser = state_.envelope.senderLocal;
        Record().fromdomain = state_.envelope.senderDomain;
    }
    std::string Log() const { return SessionLog().GetText(); }
    bool Logged(const std::string& text) const { return Log().find(text) != std::string::npos; }

    using CSieveQM::ClientInNetwork;
};

// Points the resolver at a server for the test's life, with short time-outs
// so a dropped query costs little.
class UseDnsServer {
public:
    explicit UseDnsServer(uint16_t port) {
        qm::SetDnsServer("127.0.0.1", port);
        // Long enough for a loaded machine's responder to answer; only the
        // cases of a dropped query wait it out.
        qm::SetDnsTimeouts(1500, 1);
    }
    ~UseDnsServer() {
        qm::SetDnsServer("", 0);
        qm::SetDnsTimeouts(2000, 2);
    }
};

// The python3-dnslib responder serving a zone written as JSON.
class ZoneResponder {
public:
    explicit ZoneResponder(const std::string& zoneJson) {
        char path[] = "/tmp/qm-zone-XXXXXX";
        const int fd = ::mkstemp(path);
        if (fd < 0) return;
        ::close(fd);
        zoneFile_ = path;
        std::ofstream(zoneFile_) << zoneJson;
        const std::string script = std::string(QM_SOURCE_DIR) + "/screening/tests/dns/zone_responder.py";
        if (!process_.Start({"/usr/bin/python3", script, zoneFile_}) || !process_.WaitForOutput("ready ")) return;
        const std::string& out = process_.Output();
        const int port = std::atoi(out.c_str() + out.find("ready ") + 6);
        if (process_.WaitForListener("127.0.0.1", port, Transport::Udp) && process_.WaitForListener("127.0.0.1", port))
            port_ = uint16_t(port);
    }
    ~ZoneResponder() {
        process_.Stop();
        if (!zoneFile_.empty()) ::unlink(zoneFile_.c_str());
    }
    uint16_t Port() const { return port_; }
    std::string Output() const { return process_.Output(); }
    // Reads the responder's lines up to the question for `name`, so that
    // Output() holds every question asked before it.
    bool WaitForQuery(const std::string& name) { return process_.WaitForOutput("query " + name + " "); }

private:
    ChildProcess process_;
    std::string zoneFile_;
    uint16_t port_ = 0;
};

// Language texts of the project for every test of a suite.
class DnsCheckTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { UseProjectLanguageTexts(); }
    static void TearDownTestSuite() { ForgetProjectLanguageTexts(); }
};

} // namespace qmtest
