// STARTTLS and the implicit-TLS port on the inbound SMTP session, and the
// EHLO lines that offer AUTH and STARTTLS.
#include "SMTPEngine/inbound/RemoteSocket.h"

#include "database/connection/GlobalSettings.h"
#include "foundation/tls/SSLSocketGlobals.h"
#include "platform/Socket.h"

bool CRemoteSocket::StartTlsOffered() const {
    return GlobalSettings("SSLTLS").GetBool("EnableSSL", false) && !TlsActive() &&
           GetSspiFunctionTable().HasServerCertificate();
}

void CRemoteSocket::SendEhloAuthLine() {
    // Without TLS a password would cross the network readable unless the
    // configuration allows it; then no mechanism is offered at all.
    const bool tlsOn = TlsActive() && HandshakeDone();
    if (!tlsOn && !GlobalSettings("Special").GetBool("AllowPlainTextPasswords", false)) return;
    SendText(GlobalSettings("Special").GetBool("UseCramMD5", true) ? "250-AUTH LOGIN CRAM-MD5\r\n"
                                                                   : "250-AUTH LOGIN\r\n");
}

void CRemoteSocket::SendEhloStartTlsLine() {
    if (StartTlsOffered()) SendText("250-STARTTLS\r\n");
}

bool CRemoteSocket::DoStartTls() {
    if (TlsActive()) {
        Reply(503, 763);
        return true;
    }
    if (!GlobalSettings("SSLTLS").GetBool("EnableSSL", false) || !AcquireCredentials(true)) {
        Reply(454, 764);
        return true;
    }
    // The reply is queued after the switch: bytes queued before the
    // handshake completes still leave in plain text.
    StartTls(true);
    Reply(220, 765);
    // Whatever the client sent after STARTTLS came in plain text and is
    // dropped unread (the caller clears the rest of the buffer).
    return false;
}

bool CRemoteSocket::HoldForImplicitTls() {
    if (!(portWord_ & kImplicitTlsFlag) || (TlsActive() && HandshakeDone())) return false;
    if (AcquireCredentials(true)) {
        StartTls(true);
        return true;
    }
    // A client that expects TLS would read a plain greeting as a broken
    // handshake: without a certificate the connection is not served.
    record_.ip = qm::DottedAddress(RemoteAddress().address);
    Note("No server certificate is loaded: the TLS connection from " + record_.ip + " is closed", 2);
    Close();
    return true;
}

void CRemoteSocket::OnTlsEstablished() {
    LogCipher();
    state_.ResultBits.Set(Finding::Tls);
    if (portWord_ & kImplicitTlsFlag) {
        // The connection stage and the greeting waited for the handshake.
        OnConnected();
        return;
    }
    // What the client said in plain text may have been forged on the way:
    // it starts over with EHLO.
    heloSeen_ = false;
    extended_ = false;
    ResetTransaction();
    authState_ = AuthNone;
    authText_.clear();
    authenticated_ = false;
    authStageDone_ = false;
    state_.envelope.AuthenticatedUser.clear();
    state_.ResultBits.Clear(Finding::Authenticated);
}
