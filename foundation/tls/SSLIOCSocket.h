#pragma once
// CSSLIOCSocket: a completion-port connection that can speak TLS in the
// server role (the web server's HTTPS connections). Reads land in the TLS
// input and are decrypted before OnReadComplete sees them; the plain send
// buffer is encrypted a record at a time as it is written. Bytes the TLS
// layer writes by itself (handshake messages, session tickets) go out
// between the subclass's writes without being reported to it, so the
// subclass keeps its one-write-at-a-time rule unchanged.
#include "foundation/net/IOCSocket.h"
#include "foundation/tls/SSLSocketGlobals.h"
#include "foundation/tls/TlsSession.h"

#include <openssl/ssl.h>

#include <string>

class CSSLIOCSocket : public CIOCSocket {
public:
    static constexpr int kRecordPlainBytes = TlsSession::kRecordPlainBytes;

    explicit CSSLIOCSocket(qm::UniqueFd socket);
    // Cancels and closes a socket still open before the TLS state goes.
    ~CSSLIOCSocket() override;

    void OnIoComplete(int bytes, int operation) override;
    void IssueRead() override;
    void IssueWrite() override;
    // Called once the handshake has completed; writes the cipher line.
    virtual void OnTlsEstablished();

    // The credentials of the loaded server certificate; false without one.
    bool AcquireCredentials();
    // TLS in the server role from the next byte read.
    void StartTls();
    bool Handshake();
    void DecryptData();
    void LogCipher();

    int LastTlsStatus() const { return m_lastTlsStatus; }
    bool ServerRole() const { return m_serverRole; }
    bool TlsActive() const { return m_tlsActive; }
    bool HandshakeDone() const { return m_handshakeDone; }
    // The connection must be closed.
    bool Failed() const { return m_failed; }
    // The running write carries TLS messages only.
    bool TokenWritten() const { return m_tokenWritten; }

protected:
    TlsSession& Tls() { return m_tls; }

private:
    bool CreateTls();
    void FeedInput();
    void TakeOutput();
    // Starts writing the TLS output when no write runs; true when one runs.
    bool StartTlsWrite(bool subclassData);
    void Fail(int status);

    int m_lastTlsStatus = 0;
    bool m_serverRole = true;
    bool m_tlsActive = false;
    bool m_handshakeDone = false;
    ByteBuffer m_tlsInput;   // ciphertext read and not yet handed to the library
    std::string m_tlsOutput; // ciphertext waiting for the next write
    TlsCredentialsPtr m_credentials;
    TlsSession m_tls;
    bool m_failed = false;
    bool m_tokenWritten = false;
    bool m_ioIssued = false; // a read or write was issued during a completion
    std::string m_writing;   // the bytes of the running write (stable until it completes)
    bool m_writeRunning = false;
    bool m_readRunning = false;
    bool m_writingData = false; // the running write carries the subclass's record
};
