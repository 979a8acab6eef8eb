#pragma once
// CUserVerify: one question to the verification sources of a domain (does
// this address exist; is this password right), with the log it writes to and
// whether a source gave a definitive answer. While the error flag is set the
// boolean result does not count: the address is unverifiable.
#include "database/connection/Records.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CAuthServerSettingMap;
class CDirectorySession;
class CEventSocket;
class CSessionLog;
class CSmtpDB;

enum VerificationSourceType : int16_t {
    SourceVetto = 1,
    SourceSmtp = 3,
    SourceLdap = 4,
    SourceActiveDirectory = 5,
};

class CUserVerify {
public:
    // Lines go to the session log when there is one, else to the System log.
    explicit CUserVerify(CSessionLog* sessionLog = nullptr) : sessionLog_(sessionLog) {}
    virtual ~CUserVerify() = default;

    bool ErrorFlag() const { return errorFlag_; }
    void SetErrorFlag(bool set) { errorFlag_ = set; }

    void Log(const std::string& text);
    // Language text `id` formatted with the arguments, through Log.
    void LogText(int id, ...);

    bool VerifyVetto(std::vector<std::string>& aliases, const AuthServerRecord& source, const std::string& address,
                     UserRecord& user);
    bool VerifySmtp(const std::string& address, const AuthServerRecord& source, unsigned ownerThread, CSmtpDB& db);
    bool VerifyLdap(UserRecord& user, const std::string& address, CSmtpDB& db, const AuthServerRecord& source);
    bool VerifyActiveDirectory(std::vector<std::string>& aliases, CSmtpDB& db, const AuthServerRecord& source,
                               const std::string& address, UserRecord& user);
    // The log-on check: does the directory accept this password for the
    // address's entry. An empty password is refused before any bind.
    bool GetDistinguishedName(const std::string& address, CSmtpDB& db, const AuthServerRecord& source,
                              const std::string& password);

    // A session bound at the source's host and port; none (logged) on failure.
    std::unique_ptr<CDirectorySession> BindActiveDirectory(const AuthServerRecord& source, const std::string& name,
                                                           const std::string& password);
    bool SearchActiveDirectory(UserRecord& user, std::vector<std::string>& aliases, const std::string& address,
                               CDirectorySession& directory, const AuthServerRecord& source,
                               const CAuthServerSettingMap& settings);
    // "distinguishedName" is the entry's own name.
    bool ReadDirectoryAttribute(const std::string& address, std::string& value, CSmtpDB& db,
                                const AuthServerRecord& source, const std::string& attribute);
    // `code` is the directory library's result code.
    void LogDirectoryError(int code, const AuthServerRecord& source);

    // Drives an event socket in the calling thread until it closes or clears
    // the running flag; a temporary log collects its lines when the verifier
    // has none, and goes to the System log afterwards.
    void RunSocketToCompletion(CEventSocket& socket, char& running);

    // Asks the sources in order until one knows the address. Each asked
    // source has its own error flag: one that could not answer leaves the
    // outcome unverifiable. Types other than 1, 3, 4 and 5 are skipped.
    struct Outcome {
        bool found = false;
        bool unverifiable = false;
    };
    Outcome VerifyAtSources(const std::vector<AuthServerRecord>& sources, const std::string& address, UserRecord& user,
                            std::vector<std::string>& aliases, CSmtpDB& db, unsigned ownerThread);

    void SetVettoReplyWaitForTesting(uint32_t ms) { vettoReplyWaitMs_ = ms; }

private:
    bool errorFlag_ = true;
    CSessionLog* sessionLog_ = nullptr;
    uint32_t vettoReplyWaitMs_ = 0; // 0: the client's own
};

// An SMTP verification source as the mail server the SMTP client talks to.
MailServerRecord MailServerOfSource(const AuthServerRecord& source);

// The source's port as a number (the column is a 16-bit signed field).
inline int SourcePort(const AuthServerRecord& source) { return int(uint16_t(source.port)); }

// The text before the first "@", or the whole address without one.
std::string AddressLocalPart(const std::string& address);
