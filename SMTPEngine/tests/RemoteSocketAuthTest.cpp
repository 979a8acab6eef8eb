// The SMTP log-on pieces that need no connection: the password check, the
// CRAM-MD5 challenges and what the session log keeps of AUTH lines.
#include "SMTPEngine/RemoteSocket.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

// RFC 2195's example exchange.
const char* kRfcChallenge = "<1896.697170952@postoffice.reston.mci.net>";
// The secret for the challenge above. CRAM-MD5 keys an MD5 HMAC of the challenge with it, so
// secret, challenge and digest only match as a set.
const char* kRfcSecret = "tanstaaftanstaaf";

// With cram set, the given text is a user name, a blank and 32 hex digits, and the digest is
// recomputed from the stored secret and the challenge. Hex case does not matter there, while a
// plain password must match exactly, case and length included. An empty stored password matches
// nothing, not even an empty given one.
TEST(SmtpAuthPassword, CramAndPlainComparisons) {
    struct Case {
        const char* name;
        const char* stored;
        const char* given;
        bool cram;
        bool match;
    };
    const Case cases[] = {
        {"RFC 2195 example", kRfcSecret, "tim b913a602c7eda7a495b4e6e7334d3890", true, true},
        {"digest in upper case", kRfcSecret, "tim B913A602C7EDA7A495B4E6E7334D3890", true, true},
        {"wrong digest", kRfcSecret, "tim b913a602c7eda7a495b4e6e7334d3891", true, false},
        {"digest cut short", kRfcSecret, "tim b913a602c7eda7a495b4e6e7334d389", true, false},
        {"no blank before the digest", kRfcSecret, "tisn591u740b5jhi0u118t0c8i4531u8324", true, false},
        {"wrong secret", "other", "tim b913a602c7eda7a495b4e6e7334d3890", true, false},
        {"empty stored secret, CRAM", "", "tim 00000000000000000000000000000000", true, false},
        {"empty response", kRfcSecret, "", true, false},
        {"plain equal", "Secret-1", "Secret-1", false, true},
        {"plain differs in case", "Secret-1", "secret-1", false, false},
        {"plain longer", "Secret-1", "Secret-12", false, false},
        {"empty stored password", "", "anything", false, false},
        {"empty given password", "Secret-1", "", false, false},
        {"both empty", "", "", false, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CRemoteSocket::CheckPassword(c.stored, c.given, c.cram, kRfcChallenge), c.match) << c.name;
}

TEST(SmtpAuthPassword, ChallengesAreDistinctMessageIds) {
    std::set<std::string> seen;
    // The loop is tight, so many challenges share a clock tick; one built from the time alone
    // would repeat.
    for (int i = 0; i < 10000; ++i) {
        const std::string challenge = CRemoteSocket::MakeCramChallenge("mx.example.com");
        ASSERT_EQ(challenge.front(), '<');
        ASSERT_NE(challenge.find("MD"), std::string::npos);
        ASSERT_NE(challenge.find("@mx.example.com>"), std::string::npos) << challenge;
        seen.insert(challenge);
    }
    // The set drops duplicates, so a single repeat would leave 9999 entries.
    EXPECT_EQ(seen.size(), 10000u);
}

// Whatever follows the mechanism name becomes six asterisks, whatever its length, and the rest
// stays as typed, lower case included. AUTH must be a whole word: "AUTHX secret" passes unchanged.
// The session needs no database or socket for this.
TEST(SmtpAuthLog, SecretsNeverReachTheLog) {
    CRemoteSocket session;
    struct Case {
        const char* line;
        const char* logged;
    };
    const Case cases[] = {
        {"AUTH LOGIN", "AUTH LOGIN"},
        {"AUTH CRAM-MD5", "AUTH CRAM-MD5"},
        {"AUTH LOGIN YWxpY2U=", "AUTH LOGIN ******"},
        {"auth plain AGFsaWNlAHNlY3JldA==", "auth plain ******"},
        {"MAIL FROM:<a@example.com>", "MAIL FROM:<a@example.com>"},
        {"AUTHX secret", "AUTHX secret"},
    };
    for (const Case& c : cases) EXPECT_EQ(session.LoggedCommandLine(c.line), c.logged) << c.line;
}

} // namespace
