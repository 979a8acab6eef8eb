#pragma once
// TlsSession: one TLS connection of the library over two memory buffers.
// Ciphertext read from the wire is fed in, and what the library writes
// (handshake messages, records, alerts, the close notice) is taken out; the
// socket that owns the session decides when bytes move on the wire.
#include "foundation/net/ByteBuffer.h"
#include "foundation/tls/SSLSocketGlobals.h"

#include <openssl/ssl.h>

#include <string>

class TlsSession {
public:
    // Plain bytes one record carries at most.
    static constexpr int kRecordPlainBytes = 5663;
    // The most one record decrypts to.
    static constexpr int kPlainRoom = 16384;

    TlsSession() = default;
    ~TlsSession() { Free(); }
    TlsSession(const TlsSession&) = delete;
    TlsSession& operator=(const TlsSession&) = delete;

    // A new session in the credentials' role; false (and none) when the
    // library cannot make it.
    bool Create(const TlsCredentials& credentials);
    void Free();
    SSL* Ssl() const { return ssl_; }
    explicit operator bool() const { return ssl_ != nullptr; }

    void Feed(const char* bytes, int count);
    // Ciphertext fed and not yet consumed (e.g. a request behind the
    // peer's last handshake message).
    bool HasUnreadInput() const;
    // Everything the library wrote since the last call.
    std::string TakeOutput();

    // One handshake step: SSL_ERROR_NONE once it completed, else the
    // library's error code (see WantsMore).
    int Handshake();
    // Decrypts into the room given: bytes (> 0), or <= 0 with *error set.
    int Read(char* into, int room, int* error);
    // Encrypts one record from the front of the plain bytes and consumes
    // what it took: bytes (> 0), or <= 0 with *error set.
    int WriteRecord(ByteBuffer& plain, int* error);
    // Sends the close notice into the output.
    void Shutdown();

    // The error needs only more bytes moved; the session goes on.
    static bool WantsMore(int error) { return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE; }

    // The line that says the negotiation failed, why, and the status it
    // leaves (the library's first queued code, else the given one); takes
    // the library's error queue.
    struct Failure {
        std::string reason;
        int status = 0;
    };
    Failure HandshakeFailure(int status, bool withVerifyResult) const;
    // The text of string resource `resource` for a failed read or write,
    // with the library's first queued code (else `error`); takes the queue.
    static std::string IoFailureText(int resource, int error);
    // The cipher line written once the handshake completed.
    std::string CipherLine(bool serverRole) const;

private:
    SSL* ssl_ = nullptr;
};
