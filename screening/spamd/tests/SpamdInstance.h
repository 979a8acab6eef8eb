#pragma once
// Debian's spamd on a free loopback port with a site folder of its own (the
// system's plug-in loaders, no Bayes, plus the test's lines), and spamc
// against it.
#include "testsupport/ChildProcess.h"
#include "testsupport/ScriptedPeer.h"
#include "testsupport/TestSupport.h"

#include <cstdio>
#include <filesystem>
#include <string>

namespace qmtest {

class SpamdInstance {
public:
    explicit SpamdInstance(const std::string& extraConfig = "") : siteConfig_("qmspamd") {
        namespace fs = std::filesystem;
        for (const auto& entry : fs::directory_iterator("/etc/spamassassin"))
            if (entry.path().extension() == ".pre")
                fs::copy_file(entry.path(), siteConfig_.Path() / entry.path().filename());
        siteConfig_.WriteFile("local.cf", "use_bayes 0\n" + extraConfig);
        // spamd's children run as nobody and read the folder too.
        fs::permissions(siteConfig_.Path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                                fs::perms::others_read | fs::perms::others_exec);
        for (const auto& entry : fs::directory_iterator(siteConfig_.Path()))
            fs::permissions(entry.path(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                              fs::perms::others_read);
        port_ = UnusedLoopbackPort();
        const std::string pidFile = (siteConfig_.Path() / "spamd.pid").string();
        ready_ = spamd_.Start({"spamd", "-L", "--siteconfigpath", siteConfig_.Str(), "-i", "127.0.0.1", "-p",
                               std::to_string(port_), "-A", "127.0.0.1", "-m", "2", "--syslog=stderr", "--pidfile",
                               pidFile}) &&
                 spamd_.WaitForOutput("server started") && spamd_.WaitForListener("127.0.0.1", port_);
    }

    bool Ready() const { return ready_; }
    int Port() const { return port_; }
    const std::string& Output() const { return spamd_.Output(); }

    // What spamc prints for the message with these options ("-c": the score).
    std::string Spamc(const std::string& message, const std::string& options = "") const {
        TempDir dir("qmspamc");
        const auto file = dir.WriteFile("message.eml", message);
        const std::string command =
            "spamc " + options + " -d 127.0.0.1 -p " + std::to_string(port_) + " < " + file.string();
        return ShellOutput(command);
    }

private:
    TempDir siteConfig_;
    ChildProcess spamd_;
    int port_ = 0;
    bool ready_ = false;
};

} // namespace qmtest
