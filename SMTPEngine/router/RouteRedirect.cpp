// The router's copies for redirect addresses, and the BATV return path of
// mail that local senders send out.
#include "SMTPEngine/router/RouterThread.h"
#include "database/connection/Records.h"
#include "database/connection/SmtpDB.h"
#include "database/directory/Domains.h"
#include "database/directory/Users.h"
#include "database/messages/Messages.h"
#include "foundation/files/QueueFiles.h"
#include "screening/ctl/ActionRecorder.h"
#include "screening/verify/BatvTag.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

// The header, then every line of the message as it is, each ending in
// CR LF. Lines are written whole, however long.
bool WriteRedirectCopy(const std::string& messageFile, const std::string& outFile, const std::string& header) {
    std::ifstream in(messageFile, std::ios::binary);
    if (!in) return false;
    std::ofstream out(outFile, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out << header;
    std::string line;
    while (std::getline(in, line)) {
        // Taking off the CR before writing CR LF gives lines that ended in a bare LF the same
        // ending as the others. A last line without a line end gets one too.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        out << line << "\r\n";
    }
    // Flushed before the test, so that an error in the buffered rest is seen. The input is tested
    // with bad() because reaching the end of the file also sets its fail bit.
    out.flush();
    return !in.bad() && bool(out);
}

// Gives the redirect address a message file and a row of its own, independent of the other
// recipients. Answers false when the copy could not be written or the row not stored.
bool CRouterThread::SendRedirectCopy(const std::string& address, const MessageRecord& message) {
    const CCtlParameters& params = control_.parameters;
    MessageRecord row;
    row.mailfrom = message.mailfrom; // never tagged: the copy is not the sender's own mail
    row.datetime = message.datetime;
    row.messageFile = qm::MakeTempFileName(tempFolder_);
    if (row.messageFile.empty() ||
        !WriteRedirectCopy(message.messageFile, row.messageFile,
                           WriteReceivedHeader(params, address, message.messageFile, rewrite_))) {
        LogFormat(LogRouting, "The copy for the redirect address %s could not be written; it is tried again",
                  address.c_str());
        std::error_code error;
        // Removes a half-written copy; without a name there is no file to remove.
        if (!row.messageFile.empty()) std::filesystem::remove(row.messageFile, error);
        return false;
    }
    row.rcptto = address;
    row.state = kMsgQueued;
    std::error_code sizeError;
    // Measured on the copy, whose added Received header makes it differ from the original.
    const auto size = std::filesystem::file_size(row.messageFile, sizeError);
    row.filesize = sizeError ? 0 : int64_t(size);
    const size_t at = address.rfind('@');
    const std::string domainName = at == std::string::npos ? std::string() : address.substr(at + 1);
    DomainRecord domain;
    // A stored domain makes the copy local: domain id 12 gives the destination "L:12". An unknown
    // mailbox there is still queued, with user id 0. Other addresses, also those without "@", get
    // the remote key.
    if (!domainName.empty() && FindDomain(Db(), domain, domainName)) {
        row.destination = "L:" + std::to_string(domain.id);
        row.todomainid = domain.id;
        UserRecord user;
        user.Mailbox = address.substr(0, at);
        row.touserid = FindUser(Db(), user, domain.id) ? user.id : 0;
    } else {
        row.destination = RemoteDestinationKey(address);
    }
    row.fromdomainid = params.Get(ctl::FromDomainID);
    row.fromuserid = params.Get(ctl::FromUserID);
    row.virusname = params.Get(ctl::VirusName);
    row.fromdomain = params.Get(ctl::FromDomain);
    row.fromuser = params.Get(ctl::FromUser);
    row.subject = params.Get(ctl::Subject);
    row.ip = params.Get(ctl::RemoteIP);
    // The copy shares the log id of the message it was made from.
    row.logid = params.Get(ctl::LogID);
    LogText(1281, row.mailfrom.c_str(), address.c_str(), static_cast<long long>(row.filesize), "Queued;");
    return StoreRow(row, true);
}

// SignAddress changes a character buffer in place, so the address is copied into one and read back
// up to its terminator. An empty address is the null sender and stays empty.
std::string CRouterThread::SignReturnPath(const std::string& address) {
    if (address.empty()) return address;
    // The 64 extra bytes are room for the tag, and the zero fill terminates the copied address.
    std::vector<char> tagged(address.size() + 64, '\0');
    std::memcpy(tagged.data(), address.data(), address.size());
    GetBATV().SignAddress(tagged.data(), tagged.size());
    return tagged.data();
}
