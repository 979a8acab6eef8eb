#pragma once
// A private Postfix instance: its own configuration folder, queue and log
// in a scratch folder, smtpd only on loopback ports, started with
// `postfix -c` and never as the system's service. It needs root, as Postfix
// does. The default one serves the verification-client tests: smtpd on two
// loopback ports (the second with soft_bounce), a virtual domain
// example.test with two mailboxes, and the null sender refused by an access
// rule at MAIL. Other roles give their own main.cf lines and services.
#include "testsupport/PortHolders.h"
#include "testsupport/ScriptedPeer.h"
#include "testsupport/TestSupport.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace qmtest {

class PostfixInstance {
public:
    // The verification tests' instance.
    PostfixInstance() : dir_("qmpostfix") {
        const std::string d = dir_.Str();
        port_ = UnusedLoopbackPort();
        do softPort_ = UnusedLoopbackPort();
        while (softPort_ == port_);
        dir_.WriteFile("etc/mailboxes", "alice@example.test x\nbob@example.test x\n");
        dir_.WriteFile("etc/senders", "<> REJECT null sender refused here\n");
        Start(
            "myhostname = mx.example.test\n"
            "mydomain = example.test\n"
            "mydestination =\n"
            "virtual_mailbox_domains = example.test\n"
            "virtual_mailbox_maps = texthash:" +
                d +
                "/etc/mailboxes\n"
                "virtual_transport = discard\n"
                "smtpd_delay_reject = no\n"
                "smtpd_sender_restrictions = check_sender_access texthash:" +
                d +
                "/etc/senders\n"
                "smtpd_recipient_restrictions = reject_unauth_destination\n",
            "127.0.0.1:" + std::to_string(port_) +
                " inet n - n - - smtpd\n"
                "127.0.0.1:" +
                std::to_string(softPort_) +
                " inet n - n - - smtpd -o soft_bounce=yes\n"
                "cleanup unix n - n - 0 cleanup\n"
                "rewrite unix - - n - - trivial-rewrite\n"
                "proxymap unix - - n - - proxymap\n"
                "anvil unix - - n - 1 anvil\n"
                "discard unix - - n - - discard\n");
    }
    // A relay: smtpd on 127.0.0.1:`port` takes mail from loopback clients
    // for any recipient and passes it on to `host` ("[127.0.0.1]:2525")
    // through the queue manager and the smtp client.
    struct RelayTo {
        int port = 0;
        std::string host;
    };
    explicit PostfixInstance(const RelayTo& relay) : dir_("qmpostfix"), port_(relay.port) {
        Start(
            "myhostname = relay.bench.test\n"
            "mydestination =\n"
            "relayhost = " +
                relay.host + "\n",
            "127.0.0.1:" + std::to_string(relay.port) +
                " inet n - n - - smtpd\n"
                "pickup unix n - n 60 1 pickup\n"
                "cleanup unix n - n - 0 cleanup\n"
                "qmgr unix n - n 300 1 qmgr\n"
                "rewrite unix - - n - - trivial-rewrite\n"
                "bounce unix - - n - 0 bounce\n"
                "defer unix - - n - 0 bounce\n"
                "trace unix - - n - 0 bounce\n"
                "verify unix - - n - 1 verify\n"
                "flush unix n - n 1000? 0 flush\n"
                "proxymap unix - - n - - proxymap\n"
                "smtp unix - - n - - smtp\n"
                "relay unix - - n - - smtp\n"
                "error unix - - n - - error\n"
                "retry unix - - n - - error\n"
                "anvil unix - - n - 1 anvil\n"
                "scache unix - - n - 1 scache\n");
    }
    ~PostfixInstance() {
        if (started_) Postfix("stop");
    }
    PostfixInstance(const PostfixInstance&) = delete;
    PostfixInstance& operator=(const PostfixInstance&) = delete;

    bool Started() const { return started_; }
    int Port() const { return port_; }
    int SoftBouncePort() const { return softPort_; }
    std::string Log() const {
        return problem_ + ReadFile(dir_.Path() / "maillog") + ReadFile(dir_.Path() / "postfix.out");
    }

private:
    // Writes main.cf (the common lines, then the role's) and master.cf (the
    // role's services and the log service) and starts the master.
    void Start(const std::string& roleMain, const std::string& roleServices) {
        namespace fs = std::filesystem;
        const std::string d = dir_.Str();
        fs::permissions(dir_.Path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                         fs::perms::others_read | fs::perms::others_exec);
        fs::create_directories(dir_.Path() / "etc");
        fs::create_directories(dir_.Path() / "queue");
        fs::create_directories(dir_.Path() / "data");
        // The daemons run as postfix and keep their caches in data_directory.
        if (const passwd* pw = ::getpwnam("postfix"))
            if (::chown((dir_.Path() / "data").c_str(), pw->pw_uid, pw->pw_gid) != 0) return;
        // Logging goes to a file of its own: there may be no syslog daemon,
        // and a maillog_file needs the postlog service in master.cf.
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
                           "syslog_name = " +
                           dir_.Path().filename().string() +
                           "\n"
                           "mail_owner = postfix\n"
                           "setgid_group = postdrop\n"
                           "inet_interfaces = 127.0.0.1\n"
                           "inet_protocols = ipv4\n"
                           "mynetworks = 127.0.0.0/8\n" +
                           roleMain);
        dir_.WriteFile("etc/master.cf", roleServices + "postlog unix-dgram n - n - 1 postlogd\n");
        // "start" checks the configuration, makes the queue folders with
        // their owners, and returns once the master has its listeners.
        started_ = Postfix("start") == 0 && HoldsItsPorts();
    }
    // Whether the master (or its daemons) holds the smtpd ports; else the
    // problem names who does.
    bool HoldsItsPorts() {
        const pid_t master = pid_t(std::atoi(ReadFile(dir_.Path() / "queue/pid/master.pid").c_str()));
        for (int port : {port_, softPort_}) {
            if (port == 0 || HeldWithin(master, Transport::Tcp, "127.0.0.1", port)) continue;
            const std::string where = "127.0.0.1:" + std::to_string(port);
            const auto listeners = ListenersFor(Transport::Tcp, "127.0.0.1", port);
            problem_ = "[test] " +
                       (listeners.empty() ? "postfix's master does not hold " + where
                                          : DescribeForeignHolder(where, listeners.front())) +
                       "\n";
            return false;
        }
        return true;
    }
    int Postfix(const std::string& command) {
        const std::string line =
            "postfix -c '" + dir_.Str() + "/etc' " + command + " >>'" + dir_.Str() + "/postfix.out' 2>&1 </dev/null";
        return std::system(line.c_str());
    }

    TempDir dir_;
    int port_ = 0;
    int softPort_ = 0;
    bool started_ = false;
    std::string problem_;
};

} // namespace qmtest
