// Every row of the method table describes its parameters twice: in its help
// text, and in its example, which names them in the same order. Each
// example is run here as it stands against the row's handler, by a global
// administrator, in a world where the objects it names exist: a help or an
// example that names the parameters in another order than the handler takes
// them fails the call.
#include "xmlrpc/tests/RpcDbFixture.h"

#include "xmlrpc/XmlRpcMethodTable.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace rpctest {
namespace examples {

// The example's arguments: words, and text in single quotes as one.
std::vector<std::string> ExampleArguments(const std::string& example, const std::string& name) {
    const std::string head = "Example: " + name;
    EXPECT_EQ(example.rfind(head, 0), 0u) << example;
    std::vector<std::string> args;
    for (size_t at = head.size(); at < example.size();) {
        if (example[at] == ' ') {
            ++at;
        } else if (example[at] == '\'') {
            const size_t end = example.find('\'', at + 1);
            args.push_back(example.substr(at + 1, end - at - 1));
            at = end == std::string::npos ? example.size() : end + 1;
        } else {
            const size_t end = std::min(example.find(' ', at), example.size());
            args.push_back(example.substr(at, end - at));
            at = end;
        }
    }
    return args;
}

const XmlRpcMethodRow& ExampleRow(const std::string& name) {
    xmlrpc::EnsureTableFilled();
    return xmlrpc::MethodRow(size_t(xmlrpc::FindMethod(name)));
}

// The row that makes what a row needs to exist before it runs.
std::vector<std::string> Prerequisites(const std::string& name, const std::vector<std::string>& args) {
    std::vector<std::string> first;
    auto names = [&](const char* text) {
        for (const std::string& arg : args)
            if (arg.find(text) != std::string::npos) return true;
        return false;
    };
    if (name != "CreateUser" && names("jane@")) first.push_back("CreateUser");
    if (name != "CreateAlias" && names("sales@")) first.push_back("CreateAlias");
    if (name != "CreateExternalAdmin" && names("helpdesk@")) first.push_back("CreateExternalAdmin");
    // What a removal takes away, the matching addition makes first.
    static const std::map<std::string, std::string> counterparts = {
        {"DeleteUser", "CreateUser"},
        {"DeleteAlias", "CreateAlias"},
        {"DeleteDMSForDomain", "AddDMSForDomain"},
        {"DeleteUVSForDomain", "AddUVSForDomain"},
        {"RemoveDomainAdmin", "AddDomainAdmin"},
        {"RemoveGlobalAdmin", "AddGlobalAdmin"},
        {"DeleteExternalAdmin", "CreateExternalAdmin"},
    };
    if (auto found = counterparts.find(name); found != counterparts.end()) first.push_back(found->second);
    if (name.rfind("DeleteFrom", 0) == 0) first.push_back("AddTo" + name.substr(10));
    return first;
}

class MethodExamplesDb : public RpcDatabaseTest {
protected:
    // The example's names in this test's world.
    std::vector<std::string> Arguments(const XmlRpcMethodRow& row) {
        const std::string name = row.name;
        std::vector<std::string> args = ExampleArguments(row.example, name);
        for (std::string& arg : args) {
            for (const auto& [sample, real] : samples_)
                for (size_t at; (at = arg.find(sample)) != std::string::npos;) arg.replace(at, sample.size(), real);
            if (arg == "12" && name.find("DMS") != std::string::npos) arg = std::to_string(mailServer_);
            if (arg == "7" && name.find("UVS") != std::string::npos) arg = std::to_string(source_);
        }
        return args;
    }
    // Runs a row's example, after the rows that make what it names (each
    // once in a world).
    std::string RunExample(const std::string& name, const char* session) {
        const std::vector<std::string> args = Arguments(ExampleRow(name));
        for (const std::string& before : Prerequisites(name, args)) {
            if (!ran_.insert(before).second) continue;
            const std::string answer = RunExample(before, session);
            EXPECT_EQ(FaultCode(answer), -1) << before << " before " << name << ": " << FaultString(answer);
        }
        return Run(name, args, session);
    }

    std::map<std::string, std::string> samples_;
    std::set<std::string> ran_;
    int64_t mailServer_ = 0;
    int64_t source_ = 0;
};

TEST_F(MethodExamplesDb, EveryExampleRunsAsItsHelpSays) {
    MakeCallers();
    // A session of its own for log-on and log-off, which end the caller's.
    const char* kVisitor = "RPCVISITRPCVISIT";
    for (size_t i = 0; i < xmlrpc::kMethodCount; ++i) {
        const XmlRpcMethodRow& row = xmlrpc::MethodRow(i);
        const std::string name = row.name;
        SCOPED_TRACE(name + ": " + row.example);
        // A world of its own for each example.
        ran_.clear();
        samples_ = {{"example.com", Unique("ex") + ".test"},
                    {"example.org", Unique("org") + ".test"},
                    {"partner.net", Unique("partner") + ".test"}};
        if (name != "CreateDomain") {
            DomainRecord domain;
            domain.Name = samples_["example.com"];
            ASSERT_TRUE(WriteDomain(Db(), domain, 0));
            UserRecord admin;
            admin.Mailbox = "admin";
            admin.Password = "secret";
            int64_t id = 0;
            ASSERT_TRUE(WriteUser(Db(), id, admin, domain.id));
        }
        const std::string serverName = Unique("dms");
        mailServer_ = CreateRow("CreateDMS", "mailservers", serverName, {serverName, "192.0.2.25"});
        const std::string sourceName = Unique("uvs");
        source_ = CreateRow("CreateUVS", "authservers", sourceName, {sourceName, "192.0.2.26", "25", "SMTP"});
        const bool session = name == "Logon" || name == "Logout";
        const std::string answer = RunExample(name, session ? kVisitor : kAdmin);
        EXPECT_EQ(FaultCode(answer), -1) << FaultString(answer);
    }
}

} // namespace examples
} // namespace rpctest
