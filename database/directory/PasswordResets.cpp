/*
 * Issues, checks and redeems the links for setting a new password. Before the database is asked, a
 * token is checked for its form and turned into its digest, so a malformed one is refused without
 * a query. WritePasswordReset stores digest, user and expiry; FindPasswordReset and
 * SpendPasswordReset then look the digest up with the same query, so a link that passes the first
 * is judged by the same conditions again in the second. Finding leaves the link usable, spending
 * deletes it. The caller supplies the clock as `now`.
 */
#include "database/directory/PasswordResets.h"

#include "database/connection/RecordsDb.h"
#include "database/directory/PasswordChange.h"
#include "database/fb/FbTimestamp.h"
#include "foundation/text/TextFunctions.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cctype>

namespace {

constexpr size_t kTokenBytes = 32;

// The user of a link that is still good: not expired, and its account not
// switched off since the mail (switched on again, the link works as before).
constexpr const char* kGoodLink =
    "select r.userid from passwordresets r join users u on u.id = r.userid"
    " where r.tokenhash=? and r.expires>? and u.isenabled=1";

// The length must be exactly 64 for 32 bytes. The cast matters because isxdigit is undefined for
// negative char values.
bool IsToken(const std::string& token) {
    if (token.size() != 2 * kTokenBytes) return false;
    for (char c : token)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

// What the table keeps of a token; empty for anything that is none.
std::string Digest(std::string token) {
    if (!IsToken(token)) return {};
    // NewPasswordResetToken writes lower case; a link whose digits were turned to upper case must
    // still give the same digest.
    for (char& c : token) c = char(std::tolower(static_cast<unsigned char>(c)));
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!EVP_Digest(token.data(), token.size(), digest, &length, EVP_sha256(), nullptr)) return {};
    return LowerHex(digest, length);
}

} // namespace

std::string NewPasswordResetToken() {
    unsigned char bytes[kTokenBytes];
    // Without a return of 1 the buffer holds no random bytes. The empty string given instead is
    // refused by WritePasswordReset.
    if (RAND_bytes(bytes, sizeof bytes) != 1) return {};
    return LowerHex(bytes, sizeof bytes);
}

bool WritePasswordReset(CSmtpDB& db, int64_t userId, const std::string& token, const fb::Timestamp& now,
                        const fb::Timestamp& expires) {
    const std::string digest = Digest(token);
    if (digest.empty() || userId == 0) return false;
    return RunDbCall(db, [&](DbCall& call) {
        auto& st = call.St();
        st.Prepare("delete from passwordresets where userid=? or expires<?");
        BindParameters(st, userId, now);
        st.Execute();
        st.Prepare("insert into passwordresets (tokenhash, userid, expires) values (?, ?, ?)");
        BindParameters(st, digest, userId, expires);
        st.Execute();
        call.Commit();
        return true;
    });
}

int64_t FindPasswordReset(CSmtpDB& db, const std::string& token, const fb::Timestamp& now) {
    const std::string digest = Digest(token);
    if (digest.empty()) return 0;
    return QueryId(db, kGoodLink, digest, now);
}

bool SpendPasswordReset(CSmtpDB& db, const std::string& token, const fb::Timestamp& now, const std::string& password,
                        int64_t& userId) {
    userId = 0;
    const std::string digest = Digest(token);
    std::string stored;
    // The password is encoded before the transaction starts, so one that cannot be stored leaves
    // the link unspent.
    if (digest.empty() || !EncodeStoredPassword(db, password, stored)) return false;
    int64_t found = 0;
    const bool done = RunDbCall(db, [&](DbCall& call) {
        auto& st = call.St();
        st.Prepare(kGoodLink);
        BindParameters(st, digest, now);
        st.Execute();
        if (!st.Fetch()) return false;
        found = st.GetInt64(1);
        // Two uses at once: only one deletes the row.
        st.Prepare("delete from passwordresets where tokenhash=?");
        BindParameters(st, digest);
        st.Execute();
        if (st.AffectedRows() != 1) return false;
        // Switched off meanwhile: nothing is set.
        if (!StoreUserPassword(st, found, stored, PasswordOwner::SwitchedOn)) return false;
        call.Commit();
        return true;
    });
    // `found` is already set when a later step fails, so it reaches the caller only after the
    // commit.
    if (done) userId = found;
    return done;
}
