// Logon's refusals against a real database: one fault for a wrong password
// and an unknown address, repeated failures refused unchecked while they
// wait, for that account from that client however the name is written, and
// no verification source deciding a global administrator's log-on.
#include "database/directory/Administrators.h"
#include "screening/tests/LoopbackSource.h"
#include "screening/verify/tests/AcceptAnyAuthPeer.h"
#include "screening/verify/tests/HeldTrySteps.h"
#include "services/tests/LogOnLimitsTestSupport.h"
#include "xmlrpc/tests/XmlRpcTestCall.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

namespace {

using rpctest::Call;
using rpctest::CallXml;
using rpctest::FaultCode;
using rpctest::FaultString;

constexpr const char* kRefused = "Logon failed: Unable to login. Error code 3";

class XmlRpcLogonLimitsDb : public logontest::LogOnLimitsTest {
protected:
    XmlRpcLogonLimitsDb() : LogOnLimitsTest("rpclimits") {}
    // The fault string of a Logon from that client; empty on success.
    // The call's log lines go to `log` when given.
    std::string Logon(const std::string& address, const std::string& password, const char* client = "127.0.0.1",
                      std::string* log = nullptr) {
        Call call(program_.Get(), CallXml("Logon", {address, password}), "", &Db());
        SetField(call.request.http.clientAddress, client);
        const std::string answer = call.Run();
        if (log) *log = call.Log();
        return FaultCode(answer) == -1 ? std::string() : FaultString(answer);
    }
    // Five wrong passwords from each of three clients: the name is held for
    // every client.
    void ThreeClientsFail(const std::string& address, int first = 1) {
        logontest::ThreeClientsFail([&](int c) {
            EXPECT_EQ(Logon(address, "guess", ("203.0.113." + std::to_string(first + c)).c_str()), kRefused) << address;
        });
    }
    // Whether a try from that client was refused unchecked.
    bool RefusedUnchecked(const std::string& address, const std::string& password, const char* client) {
        std::string log;
        const std::string fault = Logon(address, password, client, &log);
        return fault == kRefused && log.find("refused unchecked") != std::string::npos;
    }
};

TEST_F(XmlRpcLogonLimitsDb, OneFaultForAWrongPasswordAndAnUnknownAddress) {
    NewUser("ann", "Ann-pw-1");
    EXPECT_EQ(Logon("ann" + at_, "guess"), kRefused);
    EXPECT_EQ(Logon("nobody" + at_, "guess"), kRefused);
    EXPECT_EQ(Logon("nobody@nowhere.example", "guess"), kRefused);
    EXPECT_EQ(Logon("ann" + at_, "Ann-pw-1"), "");
}

TEST_F(XmlRpcLogonLimitsDb, RepeatedFailuresAreRefusedWhileTheyWait) {
    NewUser("ann", "Ann-pw-1");
    NewUser("bob", "Bob-pw-1");
    struct Step {
        const char* what;
        std::string address;
        std::string password;
        const char* client;
        std::string fault;
        int64_t advanceMs = 0;
    };
    const Step steps[] = {
        {"1", "ann" + at_, "guess", "127.0.0.1", kRefused},
        {"2", "ann" + at_, "guess", "127.0.0.1", kRefused},
        {"3", "ann" + at_, "guess", "127.0.0.1", kRefused},
        {"4", "ann" + at_, "guess", "127.0.0.1", kRefused},
        {"5", "ann" + at_, "guess", "127.0.0.1", kRefused},
        {"the right password while it waits", "ann" + at_, "Ann-pw-1", "127.0.0.1", kRefused},
        // One client's failures hold that client, not the account's owner.
        {"from another client", "ann" + at_, "Ann-pw-1", "198.51.100.9", ""},
        {"another account from another client", "bob" + at_, "Bob-pw-1", "198.51.100.9", ""},
        // Five failures do not yet hold a client address others may share.
        {"another account from that client", "bob" + at_, "Bob-pw-1", "127.0.0.1", ""},
        {"an unknown address from that client", "nobody" + at_, "guess", "127.0.0.1", kRefused},
        {"the wait over", "ann" + at_, "Ann-pw-1", "127.0.0.1", "", 1000},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        now_ += step.advanceMs;
        EXPECT_EQ(Logon(step.address, step.password, step.client), step.fault);
    }
}

// Five failures from one client, each name written another way: every one
// reaches victim's account, so every spelling is held from that client,
// and every spelling logs the owner on from another.
TEST_F(XmlRpcLogonLimitsDb, EverySpellingOfANameCountsAgainstItsAccount) {
    const int64_t victim = NewUser("victim", "Victim-pw-1");
    ASSERT_TRUE(ReplaceUserAliases(Db(), victim, {"valias" + at_}, true));
    std::string shouted = "Victim" + at_ + "   ";
    for (size_t i = 7; i < shouted.size(); ++i) shouted[i] = char(std::toupper(static_cast<unsigned char>(shouted[i])));
    const std::vector<std::string> spellings = {"victim" + at_ + " ", "victim  " + at_, shouted, "valias" + at_,
                                                "victim" + at_};
    for (const std::string& spelling : spellings)
        EXPECT_EQ(Logon(spelling, "guess"), kRefused) << "'" << spelling << "'";
    for (const std::string& spelling : spellings) {
        SCOPED_TRACE("'" + spelling + "'");
        EXPECT_EQ(Logon(spelling, "Victim-pw-1"), kRefused);
        EXPECT_EQ(Logon(spelling, "Victim-pw-1", "198.51.100.9"), "");
    }
}

// One client sends the global administrator's name a wrong password every
// tenth of a second for 150 s; the owner, every two seconds from another
// client, logs on every time.
TEST_F(XmlRpcLogonLimitsDb, OneClientNeverKeepsTheOwnerOut) {
    WriteUserAdminDomains(Db(), NewUser("admin", "Admin-pw-1"), {0});
    int ownerLogOns = 0, ownerTries = 0;
    for (int tenth = 1; tenth <= 1500; ++tenth) {
        now_ += 100;
        EXPECT_EQ(Logon("admin" + at_, "guess", "203.0.113.9"), kRefused);
        if (tenth % 20 != 0) continue;
        ++ownerTries;
        if (Logon("admin" + at_, "Admin-pw-1", "198.51.100.9").empty()) ++ownerLogOns;
    }
    EXPECT_EQ(ownerLogOns, ownerTries);
    EXPECT_EQ(Logon("admin" + at_, "Admin-pw-1", "203.0.113.9"), kRefused) << "the attacker's client stays held";
}

// A source that answers 235 to any password, linked to the domain: it
// still lets the domain's user in, never the global administrator.
TEST_F(XmlRpcLogonLimitsDb, NoSourceDecidesAGlobalAdministratorsLogOn) {
    qmtest::AcceptAnyAuthPeer peer;
    ASSERT_TRUE(peer.Ready()) << "python3-aiosmtpd did not start: " << peer.Output();
    ASSERT_TRUE(qmtest::LinkLoopbackSource(Db(), domain_.id, peer.Port()));
    WriteUserAdminDomains(Db(), NewUser("admin", "Admin-pw-1"), {0});
    NewUser("user", "User-pw-1");
    EXPECT_EQ(Logon("admin" + at_, "guess"), kRefused);
    EXPECT_EQ(Logon("admin" + at_, "Admin-pw-1"), "");
    EXPECT_EQ(Logon("user" + at_, "guess"), "");
    ASSERT_TRUE(peer.WaitForLogOn("user" + at_)) << peer.Output();
    EXPECT_EQ(peer.LogOns("admin" + at_), 0) << peer.Output();
    ASSERT_TRUE(WriteDomainAuthServers(Db(), domain_.id, {}));
}

// One client calls Logon with the same name, wrong passwords, then its right
// one while held: an account's name and names that reach none, however
// spelt, get the same fault at each step, and are refused unchecked from the
// sixth try while the wait lasts.
TEST_F(XmlRpcLogonLimitsDb, KnownAndUnknownNamesAreHeldAlike) {
    NewUser("ann", "Ann-pw-1");
    const std::vector<std::vector<std::string>> kinds = {
        {"ann" + at_, "ANN " + at_},
        {"nobody" + at_, "NoBody " + at_},
        {"nobody@nowhere.example", "nobody@NOWHERE.example "},
    };
    const std::vector<logontest::HeldTryStep> steps = logontest::HeldTrySteps("Ann-pw-1");
    for (const std::vector<std::string>& spellings : kinds) {
        SCOPED_TRACE(spellings.front());
        int index = 0;
        for (const logontest::HeldTryStep& step : steps) {
            // The spellings take turns: they share one count.
            const std::string& name = spellings[size_t(index) % spellings.size()];
            SCOPED_TRACE("try " + std::to_string(++index) + " as '" + name + "'");
            now_ += step.advanceMs;
            std::string log;
            EXPECT_EQ(Logon(name, step.password, "203.0.113.7", &log), kRefused);
            EXPECT_EQ(log.find("refused unchecked") != std::string::npos, step.unchecked) << log;
        }
        now_ += 15 * 60 * 1000; // the client's own count forgotten before the next kind
    }
}

// Fifteen wrong passwords from three clients at an account and at a name
// that reaches none: a fourth client's first try is refused unchecked for
// both alike.
TEST_F(XmlRpcLogonLimitsDb, NamesThatReachNoAccountAreHeldForEveryClientAlike) {
    NewUser("b9", "B9-pw-1");
    for (const char* name : {"b9", "nob9"}) {
        SCOPED_TRACE(name);
        ThreeClientsFail(name + at_);
        EXPECT_TRUE(RefusedUnchecked(name + at_, "B9-pw-1", "198.51.100.4"));
        now_ += 15 * 60 * 1000; // the clients' own counts forgotten before the next name
    }
}

// The global administrator's account held for every client, one new
// address after another trying a wrong password at the end of each hold:
// the address the owner signed in from logs him on at once every time;
// one that never signed in, or signed in to another account, stays held.
TEST_F(XmlRpcLogonLimitsDb, AddressesTakingTurnsNeverKeepTheOwnerOut) {
    WriteUserAdminDomains(Db(), NewUser("admin", "Admin-pw-1"), {0});
    NewUser("bob", "Bob-pw-1");
    EXPECT_EQ(Logon("admin" + at_, "Admin-pw-1", "198.51.100.9"), "");
    EXPECT_EQ(Logon("bob" + at_, "Bob-pw-1", "198.51.100.10"), "");
    ThreeClientsFail("admin" + at_);
    const std::vector<int64_t> holds = logontest::TakingTurnsHolds();
    for (size_t round = 0; round < holds.size(); ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        now_ += holds[round];
        EXPECT_FALSE(RefusedUnchecked("admin" + at_, "guess", ("192.0.2." + std::to_string(round + 1)).c_str()));
        EXPECT_EQ(Logon("admin" + at_, "Admin-pw-1", "198.51.100.9"), "");
        EXPECT_TRUE(RefusedUnchecked("admin" + at_, "Admin-pw-1", "198.51.100.77")) << "never signed in";
        EXPECT_TRUE(RefusedUnchecked("admin" + at_, "Admin-pw-1", "198.51.100.10")) << "signed in to bob";
    }
}

} // namespace
