#pragma once
// CSSLSocket: an event socket that can speak TLS, as a server (STARTTLS or a
// port that is TLS from the first byte) or as a client. OpenSSL works on two
// memory buffers: ciphertext read from the socket goes in, records to send
// come out, and the socket's own buffers carry only plain text, so the
// subclasses see the same receive and send buffers with or without TLS.
#include "foundation/net/EventSocket.h"
#include "foundation/tls/SSLSocketGlobals.h"
#include "foundation/tls/TlsSession.h"

#include <openssl/ssl.h>

#include <string>

class CSSLSocket : public CEventSocket {
public:
    // Plain bytes one record carries at most.
    static constexpr int kRecordPlainBytes = TlsSession::kRecordPlainBytes;

    CSSLSocket();
    // Frees the TLS state; does not close the socket.
    ~CSSLSocket() override;

    // One read per read event; with TLS on, the bytes feed the handshake or
    // are decrypted before OnReceive sees them.
    void Receive() override;
    // Sends the rest of the current record, then the next one; without TLS
    // (or while the handshake runs) the send buffer goes out as it is.
    void Send() override;
    // Called once the handshake has completed; writes the cipher line.
    virtual void OnTlsEstablished();

    // Server role: the credentials of the loaded server certificate (false
    // without one). Client role: credentials that check the server's
    // certificate only when verification is asked for (VerifyServer).
    bool AcquireCredentials(bool server);
    // Switches the socket to TLS in that role with the handshake pending.
    // Until the handshake completes, bytes queued go out as they are.
    void StartTls(bool server);
    // Back to plain text with no TLS state, for a socket object that serves
    // a new connection.
    void ResetTls();
    // One handshake step over the bytes received; true when it completed.
    bool Handshake();
    // Decrypts and delivers everything complete that was received.
    void DecryptData();
    void LogCipher();

    // The library's code of the last failed handshake.
    int LastTlsStatus() const { return m_lastTlsStatus; }
    // The host a client presents and, when verifying, expects.
    const std::string& TargetName() const { return m_targetName; }
    void SetTargetName(const std::string& host) { m_targetName = host; }
    // -1: the configuration file decides (TLSVerifyServer); 0 no; 1 yes.
    int VerifyServer() const { return m_verifyServer; }
    void SetVerifyServer(int verify) { m_verifyServer = verify; }
    bool ServerRole() const { return m_serverRole; }
    bool TlsActive() const { return m_tlsActive; }
    bool HandshakeDone() const { return m_handshakeDone; }

protected:
    TlsSession& Tls() { return m_tls; }
    bool HasDataToSend() const override { return QueuedSendBytes() > 0 || !m_tlsOutput.empty(); }
    // Sends the close notice of an established TLS session, as far as the
    // socket takes it at once.
    void BeforeClose() override;

private:
    void FreeTls();
    bool CreateTls();
    void FeedInput();
    // Takes what the library wrote: before the handshake is done it joins
    // the send buffer, afterwards the TLS output.
    void CollectOutput();
    void HandshakeFailed(int status);
    void DropSent(long count, bool record);
    void PeerEndedTls();

    int m_lastTlsStatus = 0;
    std::string m_targetName;
    bool m_serverRole = true;
    bool m_tlsActive = false;
    bool m_handshakeDone = false;
    int m_verifyServer = -1;
    ByteBuffer m_tlsInput;   // ciphertext read and not yet handed to the library
    std::string m_tlsOutput; // ciphertext to send before anything else
    TlsCredentialsPtr m_credentials;
    TlsSession m_tls;
};
