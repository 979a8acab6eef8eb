#pragma once
// What the DKIM and DomainKeys tests share: files, keys made with the
// openssl tool, TXT records for the loopback DNS server, and the
// independent signers and verifiers (dkimpy, Mail::DKIM) run as programs.
#include "platform/tests/TestDnsServer.h"
#include "screening/SignatureLibraries.h"
#include "testsupport/ChildProcess.h"
#include "testsupport/TestSupport.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace qmtest {

inline const std::string kDkimpyData = "/usr/lib/python3/dist-packages/dkim/tests/data/";
inline const std::string kDkimTools = std::string(QM_SOURCE_DIR) + "/screening/tests/dkim/";

inline std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void WriteAll(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline std::string RunCommand(const std::string& command) { return qmtest::ShellOutput(command); }

inline std::string TrimEnd(std::string text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    return text;
}

// The value of tag `tag` of a signature field, whitespace removed.
inline std::string Tag(const std::string& field, const std::string& tag) {
    std::string value = GetTagValue(0, "", field.substr(field.find(':') + 1), tag);
    std::erase_if(value, [](unsigned char c) { return std::isspace(c); });
    return value;
}

// A new RSA key in `<dir><name>.pem`; answers its public key, base64 DER.
inline std::string MakeRsaKey(const std::string& dir, const std::string& name, int bits) {
    const std::string pem = dir + name + ".pem";
    RunCommand("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:" + std::to_string(bits) + " -out " + pem +
               " 2>/dev/null");
    return TrimEnd(RunCommand("openssl pkey -in " + pem + " -pubout -outform DER 2>/dev/null | base64 -w0"));
}

// A TXT record in strings of at most 255 characters.
inline void AddTxt(TestDnsServer& dns, const std::string& name, const std::string& text) {
    std::vector<std::string> strings;
    for (size_t i = 0; i < text.size() || strings.empty(); i += 255) strings.push_back(text.substr(i, 255));
    dns.Add(name, 16, {0, {TestDnsServer::Txt(strings)}, {}});
}

struct DkimpySignRequest {
    std::string key; // private key file
    std::string selector;
    std::string canon = "relaxed/relaxed";
    bool length = false;
    std::string algorithm = "rsa-sha256";
    std::string domain = "example.com";
    std::string headers;  // colon-separated; dkimpy's default list when empty
    std::string extraTag; // "name=value" put before d=
};

// dkimpy_tool.py started once per test program: a start of Python with
// dkimpy costs seconds, a signature or check milliseconds. Requests and
// answers go through pipes (see the tool's "serve").
class DkimpyOracle {
public:
    static DkimpyOracle& Shared() {
        static DkimpyOracle oracle;
        return oracle;
    }
    ~DkimpyOracle() {
        if (to_ >= 0) ::close(to_);
        if (from_ >= 0) ::close(from_);
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    }

    // What `dkimpy_tool.py <arguments>` prints (with DKIMPY_EXTRA_TAG=`extra`);
    // empty when the tool is not running.
    std::string Ask(const std::string& extra, const std::vector<std::string>& arguments) {
        if (!Running()) return {};
        std::string request = extra;
        for (const std::string& argument : arguments) request += "\t" + argument;
        request += "\n";
        if (!WriteAllTo(to_, request)) return Broken();
        std::string length;
        for (char c = 0; c != '\n'; length += c)
            if (::read(from_, &c, 1) != 1) return Broken();
        std::string answer(std::stoul(length), '\0');
        for (size_t got = 0; got < answer.size();) {
            const ssize_t n = ::read(from_, answer.data() + got, answer.size() - got);
            if (n <= 0) return Broken();
            got += size_t(n);
        }
        return answer;
    }

private:
    bool Running() {
        if (pid_ == 0) Start();
        return to_ >= 0;
    }
    void Start() {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0) return;
        if (::pipe2(out, O_CLOEXEC) != 0) {
            ::close(in[0]);
            ::close(in[1]);
            return;
        }
        // A test must see a gone tool as an empty answer, not end on SIGPIPE.
        ::signal(SIGPIPE, SIG_IGN);
        const std::string tool = kDkimTools + "dkimpy_tool.py";
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            qmtest::KeepInheritedDescriptorsBehind();
            ::execl("/usr/bin/python3", "python3", tool.c_str(), "serve", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        to_ = in[1];
        from_ = out[0];
        if (pid_ < 0) Broken();
    }
    static bool WriteAllTo(int fd, const std::string& text) {
        for (size_t done = 0; done < text.size();) {
            const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
            if (n <= 0) return false;
            done += size_t(n);
        }
        return true;
    }
    std::string Broken() {
        if (to_ >= 0) ::close(to_);
        to_ = -1;
        return {};
    }

    pid_t pid_ = 0;
    int to_ = -1;
    int from_ = -1;
};

// dkimpy's DKIM-Signature field for the message (no final CR LF).
inline std::string DkimpySign(const std::string& dir, const std::string& message, const DkimpySignRequest& r) {
    WriteAll(dir + "dkimpy-in.eml", message);
    std::vector<std::string> arguments = {"sign",  dir + "dkimpy-in.eml", r.key,      r.selector, r.domain,
                                          r.canon, r.length ? "1" : "0",  r.algorithm};
    if (!r.headers.empty()) arguments.push_back(r.headers);
    return DkimpyOracle::Shared().Ask(r.extraTag, arguments);
}

// dkimpy's verdict ("pass" or "fail") on signature `index` of the file
// `message`, with the TXT records of the file `records` as its only DNS.
inline std::string DkimpyVerifyFile(const std::string& message, const std::string& records, int index = 0) {
    return DkimpyOracle::Shared().Ask("", {"verify", message, records, std::to_string(index)});
}

// Mail::DKIM's DomainKey-Signature field for the message.
inline std::string MailDkimSignDomainKeys(const std::string& dir, const std::string& message, const std::string& key,
                                          const std::string& selector, const std::string& domain,
                                          const std::string& method) {
    WriteAll(dir + "maildkim-in.eml", message);
    return TrimEnd(RunCommand("perl " + kDkimTools + "maildkim_tool.pl sign-dk " + dir + "maildkim-in.eml " + key +
                              " " + selector + " " + domain + " " + method));
}

} // namespace qmtest
