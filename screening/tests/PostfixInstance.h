/*
 * Runs a real Postfix for the lifetime of one object, so that a test can hold SMTP conversations
 * with a genuine server. The constructor works in a fixed order: folders, then two ports, then the
 * configuration files that name the ports and folders, then the start command. It reports failure
 * through Started() alone, so a caller asks that before using Port() or SoftBouncePort(). Log()
 * joins what the server logged with what the postfix command printed, which explains a start that
 * failed before any mail log existed.
 */
#pragma once
// A private Postfix instance for the verification-client tests: its own
// configuration folder, queue and log in a test folder, smtpd on two
// loopback ports (the second with soft_bounce), a virtual domain
// example.test with two mailboxes, and the null sender refused by an
// access rule at MAIL. Nothing else is served; it needs root, as Postfix does.
#include "screening/tests/ScriptedPeer.h"
#include "testsupport/TestSupport.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace qmtest {

class PostfixInstance {
public:
    PostfixInstance() : dir_("qmpostfix") {
        namespace fs = std::filesystem;
        const std::string d = dir_.Str();
        // Mode 0755, replacing whatever the folder had: processes running as the postfix account
        // must pass through it to reach the queue, the data and the lookup tables.
        fs::permissions(dir_.Path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                         fs::perms::others_read | fs::perms::others_exec);
        fs::create_directories(dir_.Path() / "etc");
        fs::create_directories(dir_.Path() / "queue");
        fs::create_directories(dir_.Path() / "data");
        // Postfix wants its data_directory owned by mail_owner. A failed chown ends the
        // constructor with started_ still false and both ports 0.
        if (const passwd* pw = ::getpwnam("postfix"))
            if (::chown((dir_.Path() / "data").c_str(), pw->pw_uid, pw->pw_gid) != 0) return;
        port_ = UnusedLoopbackPort();
        // Nothing has bound port_ yet, so a second call may return the same number; two services
        // on one address and port could not both listen.
        do softPort_ = UnusedLoopbackPort();
        while (softPort_ == port_);
        // The texthash tables are read as plain text, so no postmap run is needed. The empty
        // mydestination leaves example.test to the virtual maps alone, and the discard transport
        // drops accepted mail. With smtpd_delay_reject at no, the sender rule answers MAIL itself
        // instead of waiting for RCPT.
        dir_.WriteFile("etc/main.cf",
                       "compatibility_level = 3.6\n"
                       "queue_directory = " +
                           d +
                           "/queue\n"
                           "data_directory = " +
                           d +
                           "/data\n"
                           "maillog_file_prefixes = " +
                           d +
                           "\n"
                           "maillog_file = " +
                           d +
                           "/maillog\n"
                           "mail_owner = postfix\n"
                           "setgid_group = postdrop\n"
                           "myhostname = mx.example.test\n"
                           "mydomain = example.test\n"
                           "mydestination =\n"
                           "inet_interfaces = 127.0.0.1\n"
                           "inet_protocols = ipv4\n"
                           "mynetworks = 127.0.0.0/8\n"
                           "virtual_mailbox_domains = example.test\n"
                           "virtual_mailbox_maps = texthash:" +
                           d +
                           "/etc/mailboxes\n"
                           "virtual_transport = discard\n"
                           "smtpd_delay_reject = no\n"
                           "smtpd_sender_restrictions = check_sender_access texthash:" +
                           d +
                           "/etc/senders\n"
                           "smtpd_recipient_restrictions = reject_unauth_destination\n");
        dir_.WriteFile("etc/mailboxes", "alice@example.test x\nbob@example.test x\n");
        dir_.WriteFile("etc/senders", "<> REJECT null sender refused here\n");
        // The fifth column, chroot, is n throughout, so the absolute paths into the test folder
        // resolve. The soft_bounce override on the second service turns its 5xx replies into 4xx;
        // postlog is what lets maillog_file work.
        dir_.WriteFile("etc/master.cf", "127.0.0.1:" + std::to_string(port_) +
                                            " inet n - n - - smtpd\n"
                                            "127.0.0.1:" +
                                            std::to_string(softPort_) +
                                            " inet n - n - - smtpd -o soft_bounce=yes\n"
                                            "cleanup unix n - n - 0 cleanup\n"
                                            "rewrite unix - - n - - trivial-rewrite\n"
                                            "proxymap unix - - n - - proxymap\n"
                                            "anvil unix - - n - 1 anvil\n"
                                            "discard unix - - n - - discard\n"
                                            "postlog unix-dgram n - n - 1 postlogd\n");
        // "start" returns once the master has its listeners.
        started_ = Postfix("start") == 0;
    }
    // The body runs before dir_ is destroyed, so the stop command still finds its configuration.
    ~PostfixInstance() {
        if (started_) Postfix("stop");
    }
    PostfixInstance(const PostfixInstance&) = delete;
    PostfixInstance& operator=(const PostfixInstance&) = delete;

    bool Started() const { return started_; }
    int Port() const { return port_; }
    int SoftBouncePort() const { return softPort_; }
    std::string Log() const { return ReadFile(dir_.Path() / "maillog") + ReadFile(dir_.Path() / "postfix.out"); }

private:
    // Returns the raw status of std::system, which is 0 when the command succeeded. Output is
    // appended, so start and stop share postfix.out.
    int Postfix(const std::string& command) {
        const std::string line =
            "postfix -c '" + dir_.Str() + "/etc' " + command + " >>'" + dir_.Str() + "/postfix.out' 2>&1 </dev/null";
        return std::system(line.c_str());
    }

    TempDir dir_;
    int port_ = 0;
    int softPort_ = 0;
    bool started_ = false;
};

} // namespace qmtest
