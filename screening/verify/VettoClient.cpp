/*
 * Asks a server in one UDP datagram whether an address exists and whether a password belongs to
 * it, and turns the numbered answer into flags. CheckVettoLogon runs the whole exchange on a
 * client of its own: SetServer picks the peer, SendQuery builds and sends the request,
 * ReceiveReply fills reply_, and IsAuthenticated reads that text. The order matters, because each
 * step works on what the one before left in the object. Sending, receiving and parsing report
 * their failures through errorText_, which the caller logs.
 */
#include "screening/verify/VettoClient.h"

#include "foundation/text/Md5.h"
#include "foundation/text/Str.h"
#include "foundation/text/TextFunctions.h"
#include "platform/Dns.h"
#include "platform/Socket.h"
#include "platform/SystemError.h"
#include "platform/UdpSocket.h"
#include "platform/WinsockErrors.h"
#include "foundation/log/SessionLogText.h"

#include <cstdlib>
#include <cstring>

std::string VettoDigest(const std::string& secret, const std::string& address) {
    const std::string text = secret + ":" + address;
    MD5Context context;
    MD5Init(&context);
    MD5Update(&context, text.data(), text.size());
    uint8_t digest[16];
    MD5Final(digest, &context);
    char buffer[25] = {};
    // The encoder works in place, so the 16 raw bytes go into the larger buffer first. They become
    // 24 characters (six groups of four), and the 25th byte stays zero to end the string.
    std::memcpy(buffer, digest, sizeof digest);
    Base64Encode(int(sizeof digest), buffer);
    return buffer;
}

CVettoClient::CVettoClient() : socket_(qm::CreateUdpSocket()) { qm::ParseDottedAddress("127.0.0.1", peerAddress_); }

bool CVettoClient::SetServer(const std::string& host, int port, bool signRequests, const std::string& key,
                             const std::string& logonName) {
    logonName_ = logonName;
    key_ = key;
    peerPort_ = uint16_t(port);
    signRequests_ = signRequests;
    serverAddresses_.clear();
    uint32_t address = 0;
    if (qm::ParseDottedAddress(host, address))
        serverAddresses_.push_back(address);
    else if (!host.empty())
        qm::ResolveHostAddresses(host, serverAddresses_);
    if (serverAddresses_.empty()) return false;
    peerAddress_ = serverAddresses_.front();
    return true;
}

std::string CVettoClient::BuildRequest(const std::string& address, const std::string& password) const {
    std::string request = address;
    if (signRequests_) request += " d=" + VettoDigest(key_, address);
    request += " qm=1";
    // Address, signature and flag must fit whole. Signing adds 27 characters and the flag 5, so a
    // signed address may have up to 479. The empty result makes SendQuery refuse.
    if (request.size() > kMaxDatagram) return {};
    if (!password.empty()) {
        request += " pw=" + VettoDigest(password, address);
        // A full password part takes 28 characters. A signed address of 460 gives 492 before it
        // and 520 after, so the cut to 511 leaves 15 of the digest's 24 characters.
        if (request.size() > kMaxDatagram) request.resize(kMaxDatagram);
    }
    return request;
}

bool CVettoClient::SendQuery(const std::string& address, const std::string& password) {
    errorText_.clear();
    const std::string request = BuildRequest(address, password);
    if (request.empty()) {
        errorText_ = "The request is too long";
        return false;
    }
    // A socket the constructor could not create shows up only here, reported as too many open
    // files.
    int error = socket_ ? 0 : qm::WinsockErrorFromErrno(EMFILE);
    // Connected to the server, the socket never reads datagrams of others.
    if (!error) error = qm::ConnectDatagram(socket_.get(), {peerAddress_, qm::HostToNetworkPort(peerPort_)});
    if (!error && qm::SendDatagram(socket_.get(), request.data(), request.size(), &error) >= 0) return true;
    errorText_ = qm::FormatSystemError(error);
    return false;
}

bool CVettoClient::ReceiveReply() {
    reply_.clear();
    errorText_.clear();
    int error = 0;
    const int ready = socket_ ? qm::WaitReadable(socket_.get(), replyWaitMs_, &error) : -1;
    if (ready == 0) {
        errorText_ = CStr().LoadStringId(1475);
        return false;
    }
    // The extra byte leaves room for the terminator when a datagram fills all 511.
    char buffer[kMaxDatagram + 1] = {};
    long n = ready > 0 ? qm::ReceiveDatagram(socket_.get(), buffer, kMaxDatagram, nullptr, &error) : -1;
    if (n < 0) {
        const std::string text = qm::FormatSystemError(error);
        if (text.size() < 512) errorText_ = text;
        return false;
    }
    buffer[n] = 0;
    reply_ = buffer; // up to the first zero byte
    return true;
}

bool CVettoClient::ParseReply(bool& authenticated, bool& valid, bool& confirmed, std::string& canonical) {
    authenticated = valid = confirmed = false;
    const size_t blank = reply_.find(' ');
    if (blank == std::string::npos) {
        errorText_ = CStr().LoadStringId(1406);
        return false;
    }
    const int code = std::atoi(reply_.c_str() + blank + 1);
    // The cases fall from the strongest answer to the weakest: 6 sets all three flags and the
    // canonical address, 5 leaves authenticated false, 4 sets only valid. Code 3 is an answer too
    // and returns true with every flag false, so true means "understood", not "password right".
    switch (code) {
        case 3:
            return true;
        case 6:
            authenticated = true;
            [[fallthrough]];
        case 5:
            confirmed = true;
            canonical = reply_.substr(0, blank);
            [[fallthrough]];
        case 4:
            valid = true;
            return true;
        case 0:
            errorText_ = CStr().LoadStringId(1405);
            return false;
        case 1:
            errorText_ = CStr().LoadStringId(1403);
            return false;
        case 2:
            errorText_ = CStr().LoadStringId(1404);
            return false;
        default:
            errorText_ = CStr().FormatResource(1407, reply_.c_str());
            return false;
    }
}

bool CVettoClient::IsAuthenticated() {
    bool authenticated, valid, confirmed;
    std::string canonical;
    // The result can be ignored because ParseReply clears the flags before it reads anything: a
    // malformed reply gives false.
    ParseReply(authenticated, valid, confirmed, canonical);
    return authenticated;
}

bool CheckVettoLogon(const AuthServerRecord& source, const std::string& address, const std::string& password,
                     CSessionLog& log, uint32_t replyWaitMs) {
    const int port = int(uint16_t(source.port));
    LogLanguageText(log, 2, 1368, source.Host.c_str(), port, address.c_str());
    if (password.empty()) return false;
    CVettoClient client;
    if (replyWaitMs) client.SetReplyWaitForTesting(replyWaitMs);
    if (!client.SetServer(source.Host, port, source.requireauth >= 1, source.AuthPassword, source.AuthLogon)) {
        LogLanguageText(log, 4, 1253, source.Host.c_str());
        return false;
    }
    if (!client.SendQuery(address, password)) {
        LogLanguageText(log, 4, 1254, client.ErrorText().c_str());
        return false;
    }
    if (!client.ReceiveReply()) {
        LogLanguageText(log, 4, 1252, client.ErrorText().c_str());
        return false;
    }
    const bool authenticated = client.IsAuthenticated();
    // ReceiveReply emptied the error text, so what stands here comes from ParseReply. Codes 3 to 5
    // leave it empty and log nothing.
    if (!client.ErrorText().empty()) LogLanguageText(log, 4, 1251, client.ErrorText().c_str());
    return authenticated;
}
