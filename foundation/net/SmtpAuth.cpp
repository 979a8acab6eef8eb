/*
 * Picks the log-on mechanism and builds the client's base64 answers. Begin records its choice in
 * inUse_ and FallBack relies on it, so FallBack yields a command only after Begin chose CRAM-MD5.
 * Answer is static: it takes the mechanism from its caller and does not look at inUse_.
 */
#include "foundation/net/SmtpAuth.h"

#include "foundation/text/Md5.h"
#include "foundation/text/TextFunctions.h"

#include <cstring>

namespace {

constexpr size_t kMaxChallenge = 511;

std::string Base64(const std::string& bytes) {
    // The encoding is done in place, so the buffer gets the encoded size plus one byte beforehand:
    // 5 bytes need 4 * ((5 + 2) / 3) + 1 = 9.
    std::string buffer(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    std::memcpy(buffer.data(), bytes.data(), bytes.size());
    buffer.resize(size_t(Base64Encode(int(bytes.size()), buffer.data())));
    return buffer;
}

} // namespace

std::string CramMd5Answer(const std::string& user, const std::string& password, const std::string& challengeBase64) {
    std::string challenge = challengeBase64.substr(0, kMaxChallenge);
    challenge.push_back('\0');
    Base64Decode(challenge.data());
    char digest[kHmacMd5HexSize];
    HmacMd5Hex(password.c_str(), challenge.c_str(), digest);
    return Base64(user + " " + digest);
}

CSmtpAuth::Mechanism CSmtpAuth::Preferred(const CSmtpCapabilities& offers) const {
    if (offers.CramMd5() && cramUsable_) return Mechanism::CramMd5;
    if (offers.Login()) return Mechanism::Login;
    return Mechanism::None;
}

std::string CSmtpAuth::Begin(const CSmtpCapabilities& offers) {
    inUse_ = Preferred(offers);
    switch (inUse_) {
        case Mechanism::CramMd5:
            return "AUTH CRAM-MD5";
        case Mechanism::Login:
            return "AUTH LOGIN";
        default:
            return {};
    }
}

std::string CSmtpAuth::FallBack(const CSmtpCapabilities& offers) {
    if (inUse_ != Mechanism::CramMd5 || !offers.Login()) return {};
    // Makes a later Begin pick LOGIN as well, until Reset.
    cramUsable_ = false;
    inUse_ = Mechanism::Login;
    return "AUTH LOGIN";
}

std::string CSmtpAuth::Answer(Mechanism mechanism, const std::string& line, const std::string& user,
                              const std::string& password, bool nameSent) {
    switch (mechanism) {
        case Mechanism::CramMd5:
            // Skips the code and the blank; a line of four characters or fewer gives an empty
            // challenge.
            return CramMd5Answer(user, password, line.size() > 4 ? line.substr(4) : std::string());
        case Mechanism::Login:
            return Base64(nameSent ? password : user);
        default:
            return {};
    }
}
