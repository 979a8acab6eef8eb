/*
 * Converts message bytes to SMTP DATA form in one pass, keeping two flags between Feed calls so
 * that chunk boundaries do not change the output.
 */
#include "SMTPEngine/delivery/SmtpDotStuffer.h"

void SmtpDotStuffer::Feed(const char* bytes, size_t count, std::string& out) {
    for (size_t i = 0; i < count; ++i) {
        const char byte = bytes[i];
        if (pendingCr_) {
            // An LF right after the held CR belongs to the same line end: "a\r" and then "\n.b"
            // give "a\r\n..b".
            pendingCr_ = false;
            out += "\r\n";
            atLineStart_ = true;
            if (byte == '\n') continue;
        }
        if (byte == '\r') {
            pendingCr_ = true;
            continue;
        }
        if (byte == '\n') {
            out += "\r\n";
            atLineStart_ = true;
            continue;
        }
        if (atLineStart_ && byte == '.') out += '.';
        out += byte;
        atLineStart_ = false;
    }
}

void SmtpDotStuffer::Finish(std::string& out) {
    if (pendingCr_) {
        out += "\r\n";
        atLineStart_ = true;
    }
    out += atLineStart_ ? ".\r\n" : "\r\n.\r\n";
    pendingCr_ = false;
    atLineStart_ = true;
}
