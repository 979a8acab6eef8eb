#pragma once
// A private OpenLDAP server for the directory tests (scripts/test-slapd.sh):
// loopback only, its own configuration and mdb database in a test folder,
// loaded from screening/tests/ldap/directory.ldif. Stopped with the object.
#include "testsupport/ChildProcess.h"
#include "testsupport/ScriptedPeer.h"
#include "testsupport/TestSupport.h"

#include <cstdio>
#include <string>

namespace qmtest {

class SlapdInstance {
public:
    static constexpr const char* kBase = "dc=test,dc=example";
    static constexpr const char* kAdmin = "cn=admin,dc=test,dc=example";
    static constexpr const char* kAdminPassword = "secret";

    // With a default naming context the root entry names it, as Active
    // Directory's does; without, only slapd's own namingContexts are there.
    explicit SlapdInstance(const std::string& defaultNamingContext = "") : dir_("qmslapd") {
        const std::string source = QM_SOURCE_DIR;
        // The port comes from below the ephemeral range, where nothing but
        // another test's explicit choice could take it; should something hold
        // it anyway, the script sees that the answering server is not its
        // own, and the next attempt takes another port, in a fresh folder.
        for (int attempt = 0; attempt < 3 && !started_; ++attempt) {
            const std::string folder = dir_.Str() + "/" + std::to_string(attempt);
            port_ = UnusedLoopbackPort();
            std::vector<std::string> argv = {"bash", source + "/scripts/test-slapd.sh", folder, std::to_string(port_),
                                             source + "/screening/tests/ldap/directory.ldif"};
            if (!defaultNamingContext.empty()) argv.push_back(defaultNamingContext);
            child_.Stop();
            started_ = child_.Start(argv) && child_.WaitForOutput("slapd ready", std::chrono::seconds(60));
        }
    }

    bool Started() const { return started_; }
    int Port() const { return port_; }
    std::string Url() const { return "ldap://127.0.0.1:" + std::to_string(port_); }
    std::string Output() const { return child_.Output(); }

    // The names of the entries ldapsearch finds with this base, scope and
    // filter, bound as the administrator (no size limit).
    std::vector<std::string> Search(const std::string& filter, const std::string& scope = "sub") const {
        const std::string command = "ldapsearch -x -LLL -o ldif-wrap=no -H " + Url() + " -D " + kAdmin + " -w " +
                                    kAdminPassword + " -b " + kBase + " -s " + scope + " '" + filter + "' 1.1";
        std::vector<std::string> names;
        FILE* pipe = ::popen(command.c_str(), "r");
        if (!pipe) return names;
        char line[1024];
        while (std::fgets(line, sizeof line, pipe)) {
            std::string text(line);
            if (text.rfind("dn: ", 0) == 0) names.push_back(text.substr(4, text.find_last_not_of("\r\n") - 3));
        }
        ::pclose(pipe);
        return names;
    }

private:
    TempDir dir_;
    ChildProcess child_;
    int port_ = 0;
    bool started_ = false;
};

} // namespace qmtest
