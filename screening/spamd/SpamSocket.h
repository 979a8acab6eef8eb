#pragma once
// CSpamSocket: asks the spam daemon (spamd, protocol SPAMC/1.3) for its
// verdict on one message. It sends "PROCESS" with the message, reads the
// "Spam:" verdict and keeps the X-Spam- header lines of the message the
// daemon sends back. The owner runs it in its own wait (RunHelperSocket)
// until the done flag is 0 and then reads the results; when LastError() is
// 10053 (the daemon dropped the connection) it may repeat the check once.
#include "foundation/net/EventSocket.h"
#include "foundation/net/ReplyLineAssembler.h"

#include <string>
#include <vector>

class CSpamSocket : public CEventSocket {
public:
    // The local daemon's port when the configuration file names none.
    static constexpr int kDefaultLocalPort = 783;
    // The body goes out in pieces of this size while fewer bytes wait.
    static constexpr int kBodyChunk = 4096;

    CSpamSocket();

    void Prepare(unsigned int ownerThread, void* owner, char* doneFlag);
    void Reset();
    // Starts the check of the message (kept by the caller until the done
    // flag is 0). With the global SpamDConfig/LocalSpamD the local daemon is
    // asked, else SpamDConfig/Host and Port. Always true: the outcome comes
    // through the done flag.
    bool Connect(const char* message, int length);

    void* Owner() const { return owner_; }
    bool Error() const { return error_; }
    const std::string& ErrorText() const { return errorText_; }
    // True while no valid "Spam:" line was read: no verdict, not "not spam".
    bool NoResult() const { return noResult_; }
    int IsSpam() const { return isSpam_; }
    float Score() const { return score_; }
    float Threshold() const { return threshold_; }
    const std::vector<std::string>& SpamHeaders() const { return spamHeaders_; }
    int LastError() const { return lastError_; }
    const std::string& Host() const { return host_; }
    int Port() const { return port_; }

    void OnConnect(bool ok, int error) override;
    void OnReceive(int fill) override;
    void OnWritable() override;
    void OnClose(int error) override;

protected:
    // Queues one piece of the body (a seam to watch the pieces).
    virtual void QueueBodyChunk(const char* bytes, int count);

private:
    void ParseLine(const std::string& line);
    void ParseStatusLine(const std::string& line);
    void ParseReplyHeader(const std::string& line);
    void ParseMessageLine(const std::string& line);
    void Fail(const std::string& text);
    void Finish();

    void* owner_ = nullptr;
    char* doneFlag_ = nullptr;
    CReplyLineAssembler lines_;
    std::string host_;
    int port_ = kDefaultLocalPort;
    const char* message_ = nullptr;
    int length_ = 0;
    int queued_ = 0;
    bool sendingShut_ = false;
    bool noResult_ = true;
    bool statusRead_ = false;
    bool responseOk_ = false;
    bool inMessage_ = false;
    bool inSpamHeader_ = false;
    bool messageHeadersEnded_ = false;
    std::vector<std::string> spamHeaders_;
    std::string errorText_;
    bool error_ = false;
    int isSpam_ = 0;
    float score_ = 0;
    float threshold_ = 0;
    int lastError_ = 0;
};

// The local daemon's port: LocalSpamDPort of the configuration file (the
// daemon manager starts spamd there), else 783.
int LocalSpamDPort();
