/*
 * Puts one address to a domain's verification sources in turn, each type through its own check,
 * and folds the answers into one outcome. The source loop raises the error flag before each
 * source; the Vetto check lowers it after a parsed reply, and the SMTP check sets it from its
 * socket once that has run in the calling thread. The flag therefore has to be read before a
 * check's boolean result counts.
 */
#include "screening/verify/UserVerify.h"

#include "database/connection/GlobalSettings.h"
#include "foundation/log/Log.h"
#include "foundation/log/LogMessageId.h"
#include "foundation/log/SessionLog.h"
#include "foundation/text/Str.h"
#include "screening/verify/HelperSocketWait.h"
#include "screening/verify/VettoClient.h"
#include "screening/verify/VrfySocket.h"

#include <strings.h>
#include <cstdarg>

// Without an "@", find gives npos, which substr takes as the whole length; "a@b@c" gives "a".
std::string AddressLocalPart(const std::string& address) { return address.substr(0, address.find('@')); }

MailServerRecord MailServerOfSource(const AuthServerRecord& source) {
    MailServerRecord server;
    server.id = source.id; // the call-forward settings are the source's
    server.Name = source.Name;
    server.Server = source.Host;
    server.smtpport = source.port;
    server.requireauth = source.requireauth;
    server.AuthLogon = source.AuthLogon;
    server.AuthPassword = source.AuthPassword;
    return server;
}

void CUserVerify::Log(const std::string& text) {
    if (sessionLog_)
        sessionLog_->Write(text, CSessionLog::Note, 2);
    else
        LogLine(text, LogSystem);
}

void CUserVerify::LogText(int id, ...) {
    va_list args;
    va_start(args, id);
    // An ellipsis carries no types, so callers pass c_str() and plain integers, which must fit the
    // text's placeholders.
    const CStr text = FormatLanguageTextV(id, args);
    va_end(args);
    Log(text);
}

bool CUserVerify::VerifyVetto(std::vector<std::string>& aliases, const AuthServerRecord& source,
                              const std::string& address, UserRecord& user) {
    CVettoClient client;
    if (vettoReplyWaitMs_) client.SetReplyWaitForTesting(vettoReplyWaitMs_);
    // SourcePort undoes the sign of the 16-bit column: port 40000, held as -25536, is 40000 again.
    if (!client.SetServer(source.Host, SourcePort(source), source.requireauth > 0, source.AuthPassword,
                          source.AuthLogon)) {
        LogText(1215, source.Host.c_str());
        return false;
    }
    LogText(1368, source.Host.c_str(), SourcePort(source), address.c_str());
    if (!client.SendAddressQuery(address)) {
        LogText(1254, client.ErrorText().c_str());
        return false;
    }
    if (!client.ReceiveReply()) {
        LogText(1252, client.ErrorText().c_str());
        return false;
    }
    bool authenticated, valid, confirmed;
    std::string canonical;
    if (!client.ParseReply(authenticated, valid, confirmed, canonical)) {
        LogText(1251, client.ErrorText().c_str());
        return false;
    }
    user.isvalid = valid ? 1 : 0;
    if (confirmed) {
        user.Mailbox = AddressLocalPart(canonical);
        if (strcasecmp(canonical.c_str(), address.c_str()) != 0) aliases.push_back(address);
    }
    // The earlier returns leave the flag as the caller set it; from here on an unconfirmed address
    // is a definite no.
    errorFlag_ = false;
    return confirmed;
}

bool CUserVerify::VerifySmtp(const std::string& address, const AuthServerRecord& source, unsigned ownerThread,
                             CSmtpDB& db) {
    const MailServerRecord server = MailServerOfSource(source);
    CVrfySocket socket;
    char running = 1;
    const size_t at = address.find('@');
    const std::string domainPart = at == std::string::npos ? std::string() : address.substr(at + 1);
    socket.Prepare(ownerThread, &db, true, &running, source.id, domainPart);
    const std::string helo = GlobalSettings("Domain").GetString("HeloDomainName");
    socket.SetHeloName(helo.empty() ? "localhost" : helo);
    if (socket.StartAddressCheck(address, server)) RunSocketToCompletion(socket, running);
    // When the check does not start, nothing is run, and the socket's state alone supplies both
    // the flag and the result.
    errorFlag_ = socket.Unverifiable();
    return socket.Exists();
}

void CUserVerify::RunSocketToCompletion(CEventSocket& socket, char& running) {
    CSessionLog temporary;
    HelperSocketWait wait;
    wait.sessionLog = sessionLog_ ? sessionLog_ : &temporary;
    RunHelperSocket(socket, running, wait);
    if (!sessionLog_) temporary.Flush(LogSystem);
}

CUserVerify::Outcome CUserVerify::VerifyAtSources(const std::vector<AuthServerRecord>& sources,
                                                  const std::string& address, UserRecord& user,
                                                  std::vector<std::string>& aliases, CSmtpDB& db,
                                                  unsigned ownerThread) {
    Outcome outcome;
    for (const AuthServerRecord& source : sources) {
        errorFlag_ = true;
        bool found;
        switch (source.type) {
            case SourceVetto:
                found = VerifyVetto(aliases, source, address, user);
                break;
            case SourceSmtp:
                found = VerifySmtp(address, source, ownerThread, db);
                break;
            case SourceLdap:
                found = VerifyLdap(user, address, db, source);
                break;
            case SourceActiveDirectory:
                found = VerifyActiveDirectory(aliases, db, source, address, user);
                break;
            default:
                // The flag is still raised here; going straight to the next source skips the test
                // below, so a skipped type does not make the outcome unverifiable.
                continue;
        }
        if (errorFlag_) outcome.unverifiable = true;
        // An earlier failure stays recorded: if the first source cannot answer and the second
        // knows the address, found and unverifiable are both true. A yes given with the flag
        // raised ends the loop but does not count as found.
        if (found) {
            outcome.found = !errorFlag_;
            break;
        }
    }
    return outcome;
}
