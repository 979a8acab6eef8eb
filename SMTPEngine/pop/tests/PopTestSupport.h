/*
 * Runs a real Dovecot as a child process for the lifetime of one object and lets a test fill and
 * count its maildirs. The constructor writes passwords, certificate and configuration under one
 * folder before the process starts, and reports failure through Ok() alone, so a test has to ask
 * it before connecting. SetMailbox must come before MailboxSize for a user, as it creates the
 * folders counted there.
 */
#pragma once
// A private Dovecot POP3 server for the retrieval tests: its own base folder,
// pop3 and pop3s on free loopback ports, a passwd-file with plaintext
// passwords and one maildir per user, a throwaway certificate.
#include "testsupport/ChildProcess.h"
#include "testsupport/TestSupport.h"

#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace poptest {

namespace fs = std::filesystem;

class Dovecot {
public:
    // users: name and password.
    // withTls false: no certificate, no STLS, and USER/PASS only (no APOP
    // time stamp in the greeting).
    Dovecot(const fs::path& dir, const std::vector<std::pair<std::string, std::string>>& users, bool withTls)
        : dir_(dir), port_(qmtest::UnusedLoopbackPort()), sslPort_(qmtest::UnusedLoopbackPort()) {
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "run");
        // Mail belongs to an unprivileged user: Dovecot refuses root.
        const passwd* owner = ::geteuid() == 0 ? ::getpwnam("dovecot") : ::getpwuid(::geteuid());
        // owner points into the C library's static storage and its name is read again further
        // down, so no other getpw call may come between. Without an entry the process's own ids
        // serve.
        uid_ = owner ? owner->pw_uid : ::geteuid();
        gid_ = owner ? owner->pw_gid : ::getegid();
        std::ofstream passwdFile(dir_ / "passwd");
        for (const auto& [name, password] : users) passwdFile << name << ":{PLAIN}" << password << "::::::\n";
        passwdFile.close();
        if (withTls) {
            const std::string command =
                "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost -keyout " +
                (dir_ / "key.pem").string() + " -out " + (dir_ / "cert.pem").string() + " >/dev/null 2>&1";
            ok_ = std::system(command.c_str()) == 0;
        }
        std::ofstream conf(dir_ / "dovecot.conf");
        // UIDLs are made from the maildir file names, so the names given to SetMailbox decide
        // them. first_valid_uid is lowered because Dovecot by default refuses low system ids as
        // mail owners.
        conf << "base_dir = " << (dir_ / "run").string() << "\nstate_dir = " << (dir_ / "run").string()
             << "\nlog_path = /dev/stderr\nprotocols = pop3\nlisten = 127.0.0.1\n"
             << "auth_mechanisms = plain" << (withTls ? " apop" : "")
             << "\ndisable_plaintext_auth = no\npop3_uidl_format = %f\n"
             << "first_valid_uid = 1\nmail_location = maildir:" << (dir_ / "mail").string() << "/%u/Maildir\n";
        if (withTls)
            conf << "ssl = yes\nssl_cert = <" << (dir_ / "cert.pem").string() << "\nssl_key = <"
                 << (dir_ / "key.pem").string() << "\n";
        else
            conf << "ssl = no\n";
        // Without root rights Dovecot cannot change to its separate internal users, so both become
        // the running one.
        if (::geteuid() != 0 && owner)
            conf << "default_internal_user = " << owner->pw_name << "\ndefault_login_user = " << owner->pw_name << "\n";
        // The users share one uid and gid and differ in their home folder; port 0 turns the pop3s
        // listener off.
        conf << "passdb {\n  driver = passwd-file\n  args = scheme=PLAIN " << (dir_ / "passwd").string()
             << "\n}\nuserdb {\n  driver = static\n  args = uid=" << uid_ << " gid=" << gid_
             << " home=" << (dir_ / "mail").string() << "/%u\n}\n"
             << "service pop3-login {\n  inet_listener pop3 {\n    port = " << port_ << "\n  }\n"
             << "  inet_listener pop3s {\n    port = " << (withTls ? sslPort_ : 0) << "\n    ssl = yes\n  }\n}\n";
        conf.close();
        // -F keeps Dovecot in the foreground, so it stays the child that Stop ends. If the
        // certificate could not be made, the start is skipped.
        ok_ = (ok_ || !withTls) && process_.Start({"dovecot", "-F", "-c", (dir_ / "dovecot.conf").string()}) &&
              process_.WaitForOutput("starting up", std::chrono::seconds(60)) &&
              process_.WaitForListener("127.0.0.1", port_) &&
              (!withTls || process_.WaitForListener("127.0.0.1", sslPort_));
    }
    ~Dovecot() {
        // Stopped first, so that the server does not write into the folder while it is being
        // removed.
        process_.Stop();
        fs::remove_all(dir_);
    }

    bool Ok() const { return ok_; }
    int Port() const { return port_; }
    int SslPort() const { return sslPort_; }
    const std::string& Output() const { return process_.Output(); }

    // Replaces the user's mailbox by these messages (file name, content),
    // in the order given.
    void SetMailbox(const std::string& user, const std::vector<std::pair<std::string, std::string>>& messages) {
        const fs::path home = dir_ / "mail" / user;
        fs::remove_all(home);
        for (const char* sub : {"new", "cur", "tmp"}) fs::create_directories(home / "Maildir" / sub);
        for (const auto& [name, content] : messages) {
            // ":2," is the maildir suffix of a message without flags: "a" becomes "a:2,".
            std::ofstream file(home / "Maildir" / "cur" / (name + ":2,"), std::ios::binary);
            file << content;
        }
        Chown(dir_ / "mail");
    }
    // The files still in the user's mailbox.
    size_t MailboxSize(const std::string& user) const {
        // Dovecot moves messages from new to cur when it opens a mailbox, so both are counted.
        size_t n = 0;
        for (const char* sub : {"new", "cur"})
            for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir_ / "mail" / user / "Maildir" / sub))
                ++n;
        return n;
    }

private:
    void Chown(const fs::path& path) {
        // The iterator below leaves out path itself, hence this separate call. For an ordinary
        // user uid_ is the process's own and the files already belong to it, so the result is not
        // needed.
        [[maybe_unused]] int ignored = ::chown(path.c_str(), uid_, gid_);
        for (const auto& entry : fs::recursive_directory_iterator(path))
            ignored = ::chown(entry.path().c_str(), uid_, gid_);
    }

    fs::path dir_;
    int port_;
    int sslPort_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    // True from the start, since without TLS nothing sets it before the start condition reads it.
    bool ok_ = true;
    qmtest::ChildProcess process_;
};

} // namespace poptest
