#pragma once
// What the DKIM and DomainKeys tests share: files, keys made with the
// openssl tool, TXT records for the loopback DNS server, and the
// independent signers and verifiers (dkimpy, Mail::DKIM) run as programs.
#include "platform/tests/TestDnsServer.h"
#include "screening/SignatureLibraries.h"
#include "testsupport/TestSupport.h"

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

// dkimpy's DKIM-Signature field for the message (no final CR LF).
inline std::string DkimpySign(const std::string& dir, const std::string& message, const DkimpySignRequest& r) {
    WriteAll(dir + "dkimpy-in.eml", message);
    return RunCommand((r.extraTag.empty() ? "" : "DKIMPY_EXTRA_TAG='" + r.extraTag + "' ") + "/usr/bin/python3 " +
                      kDkimTools + "dkimpy_tool.py sign " + dir + "dkimpy-in.eml " + r.key + " " + r.selector + " " +
                      r.domain + " " + r.canon + " " + (r.length ? "1" : "0") + " " + r.algorithm +
                      (r.headers.empty() ? "" : " " + r.headers));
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
