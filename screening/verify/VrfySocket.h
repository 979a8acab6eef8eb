#pragma once
// CVrfySocket: a small SMTP client that asks a mail server about one
// address without sending a message (EHLO/HELO, optional AUTH, VRFY or MAIL
// FROM and RCPT TO, QUIT; never DATA). It serves the callback check of an
// envelope sender (the hosts come from the untrusted sender's domain), the
// call-forward check of a recipient at a verification source, and the
// log-on check of a user at a verification source. The owner runs it in
// its own wait (RunHelperSocket) until the busy flag is 0.
#include "database/connection/Records.h"
#include "foundation/net/EventSocket.h"
#include "foundation/net/SmtpClient.h"

#include <cstdint>
#include <string>
#include <vector>

class CSmtpDB;

class CVrfySocket : public CEventSocket {
public:
    static constexpr unsigned int kIdleTimeout = 60; // seconds
    // The longest address a command carries (an RFC 5321 path of 256
    // octets, brackets included).
    static constexpr size_t kMaxAddress = 254;

    CVrfySocket();

    // Loads the dialogue's settings: for a call-forward check (callForward)
    // the verification source `id`'s own settings, else section CBV of the
    // domain `id` with the global rows filling the gaps.
    bool Prepare(unsigned int ownerThread, CSmtpDB* db, bool callForward, char* busyFlag, int64_t id,
                 const std::string& domainPart);
    void SetHeloName(const std::string& name) { client_.SetHeloName(name); }

    // Each start answers false, and ends at once with the address
    // unverifiable, when a text it would send cannot go into a command.
    bool StartAddressCheck(const std::string& address, const MailServerRecord& server);
    bool StartWithHosts(const std::string& address, const std::vector<std::string>& hosts);
    bool StartLogonCheck(const MailServerRecord& server, const std::string& user, const std::string& password);

    bool Exists() const { return exists_; }
    // True while no definitive answer about the address came.
    bool Unverifiable() const { return unverifiable_; }
    bool Accepted() const { return accepted_; }
    // The last command sent (CSmtpClient::Step).
    int Step() const { return client_.CurrentStep(); }
    const std::string& FromAddress() const { return fromAddress_; }

    void OnConnect(bool ok, int error) override;
    void OnReceive(int fill) override;
    void OnWritable() override {}
    void OnClose(int error) override;
    // Callback hosts are named by the sender's domain: private, loopback and
    // other special addresses are refused unless the configuration allows them.
    bool AcceptAddress(uint32_t address) override;

private:
    void ResetForStart();
    bool RefuseUnsendable(const std::string& text);
    void ParseReply(const std::string& line);
    void NextAfterEhlo(const std::string& line);
    void NextAfterAuth();
    void MailStep();
    void GoOn();
    void End();

    std::string fromAddress_;
    std::string address_;
    CSmtpClient client_{*this, 1, CReplyLineAssembler::Overflow::RestStartsNewLine};
    bool accepted_ = false;
    bool exists_ = false;
    bool rcptSent_ = false;
    bool useVrfy_ = true;
    bool tryNullFromFirst_ = true;
    MailServerRecord server_;
    int port_ = 25;
    std::vector<std::string> hosts_;
    bool logonMode_ = false;
    bool callbackMode_ = false;
    bool answered_ = false; // a definitive answer came
    bool ended_ = false;
    bool unverifiable_ = true;
    std::string user_;
    std::string password_;
    char* busyFlag_ = nullptr;
};

// The port callbacks use: CallbackPort of the configuration file, else 25.
int CallbackPort();
// Whether callbacks may reach private and loopback addresses
// (CallbackAllowPrivateAddresses of the configuration file; off when missing).
bool CallbackMayUsePrivateAddresses();
// Whether an address (network order) lies in a range a callback must not
// reach: loopback, RFC 1918, link-local, CGNAT, unspecified, multicast,
// broadcast.
bool IsSpecialPurposeAddress(uint32_t networkOrder);
