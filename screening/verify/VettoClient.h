#pragma once
// CVettoClient: asks one server of the Vetto UDP protocol one question (does
// this address exist, and is this its password) and is discarded. Requests
// are "address [d=digest] qm=1 [pw=digest]"; replies are "address code".
#include "database/connection/Records.h"
#include "platform/UniqueFd.h"

#include <cstdint>
#include <string>
#include <vector>

class CVettoClient {
public:
    static constexpr uint16_t kDefaultPort = 4069;
    static constexpr size_t kMaxDatagram = 511;
    static constexpr uint32_t kReplyWaitMs = 5000;

    CVettoClient();
    virtual ~CVettoClient() = default;

    // A dotted address is taken as it is; a name is resolved and its first
    // address asked. False when no address results.
    bool SetServer(const std::string& host, int port, bool signRequests, const std::string& key,
                   const std::string& logonName);
    // The password part is added only when the password is not empty, and
    // only as far as it fits.
    bool SendQuery(const std::string& address, const std::string& password);
    bool SendAddressQuery(const std::string& address) { return SendQuery(address, ""); }
    // Waits for one datagram from the server's address and port.
    bool ReceiveReply();
    bool ParseReply(bool& authenticated, bool& valid, bool& confirmed, std::string& canonical);
    bool IsAuthenticated();

    // The request SendQuery would send; empty when it would not fit.
    std::string BuildRequest(const std::string& address, const std::string& password) const;
    const std::string& ErrorText() const { return errorText_; }
    const std::string& Reply() const { return reply_; }
    const std::vector<uint32_t>& ServerAddresses() const { return serverAddresses_; }
    // Tests shorten the wait instead of sleeping through it.
    void SetReplyWaitForTesting(uint32_t ms) { replyWaitMs_ = ms; }

private:
    qm::UniqueFd socket_;
    uint32_t peerAddress_ = 0; // network order; 127.0.0.1 until SetServer
    uint16_t peerPort_ = kDefaultPort;
    std::vector<uint32_t> serverAddresses_;
    std::string logonName_;
    std::string key_;
    bool signRequests_ = false;
    std::string reply_;
    std::string errorText_;
    uint32_t replyWaitMs_ = kReplyWaitMs;
};

class CSessionLog;

// The log-on check at a Vetto source: true when the source answers that the
// password is right for the address. Failures go to the log at level 4. The
// password travels as the protocol's unsalted MD5 digest of
// "password:address", which anyone who sees the datagram can attack
// offline: a source belongs on a trusted network. An empty password is
// never sent (it would ask only whether the address exists).
bool CheckVettoLogon(const AuthServerRecord& source, const std::string& address, const std::string& password,
                     CSessionLog& log, uint32_t replyWaitMs = 0);

// Base64 of the MD5 digest of "secret:address" (24 characters).
std::string VettoDigest(const std::string& secret, const std::string& address);
