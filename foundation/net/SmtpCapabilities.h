#pragma once
// What a server's EHLO answer offers the SMTP client: SIZE, STARTTLS, VRFY
// and the log-on mechanisms CRAM-MD5 and LOGIN. Each dialogue says which
// keywords it reads from which lines of the answer.
#include <string>

class CSmtpCapabilities {
public:
    enum Keyword : unsigned {
        kSize = 1,
        kAuth = 2,
        kStartTls = 4,
        kVrfy = 8,
    };

    // Reads one line of an EHLO answer ("250-" or "250 " and a keyword,
    // case ignored) for the keywords asked for; any other line is passed
    // over. The mechanisms of "AUTH" follow a blank or "=", blank-separated.
    void Read(const std::string& line, unsigned keywords);
    void Clear() { *this = CSmtpCapabilities{}; }

    bool Size() const { return size_; }
    bool StartTls() const { return startTls_; }
    bool Vrfy() const { return vrfy_; }
    bool CramMd5() const { return cramMd5_; }
    bool Login() const { return login_; }

private:
    void ReadMechanisms(const std::string& list);

    bool size_ = false;
    bool startTls_ = false;
    bool vrfy_ = false;
    bool cramMd5_ = false;
    bool login_ = false;
};
