/*
 * Wraps OpenSSL for loading keys, hashing, signing and checking signatures. A key comes from
 * PublicKeyFromDer or PrivateKeyFromPem and is then lent to VerifySignature or Sign, which don't
 * take ownership. OpenSSL failures come back as a null key, an empty string, false or nullopt.
 */
#include "dkim/Crypto.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

namespace sigmail {

namespace {
struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// Returns the raw bytes, not hex: 32 for SHA256 and 20 for SHA1. Empty input still has a full
// digest, so an empty result means failure.
std::string Digest(const char* name, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
    if (!md) return {};
    const bool ok = EVP_Digest(data.data(), data.size(), out, &length, md, nullptr) == 1;
    EVP_MD_free(md);
    return ok ? std::string(reinterpret_cast<char*>(out), length) : std::string();
}

bool IsEd25519(EVP_PKEY* key) { return EVP_PKEY_get_base_id(key) == EVP_PKEY_ED25519; }
} // namespace

Pkey PublicKeyFromDer(std::string_view der, bool ed25519) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(der.data());
    if (ed25519) {
        // A raw Ed25519 key is exactly 32 bytes, with no DER structure around it.
        if (der.size() != 32) return nullptr;
        return Pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes, der.size()));
    }
    const unsigned char* p = bytes;
    Pkey key(d2i_PUBKEY(nullptr, &p, long(der.size())));
    // d2i_PUBKEY moves p past what it read, so this accepts the first form just when no bytes are
    // left over, and then only for RSA. Otherwise p goes back to the start and the bare RSA key
    // form is tried.
    if (key && p == bytes + der.size())
        return EVP_PKEY_get_base_id(key.get()) == EVP_PKEY_RSA ? std::move(key) : nullptr;
    p = bytes;
    key.reset(d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, long(der.size())));
    return key;
}

Pkey PrivateKeyFromPem(std::string_view pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
    if (!bio) return nullptr;
    Pkey key(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
    BIO_free(bio);
    return key;
}

std::string Sha256(std::string_view data) { return Digest("SHA256", data); }
std::string Sha1(std::string_view data) { return Digest("SHA1", data); }

bool VerifySignature(EVP_PKEY* key, const char* digest, std::string_view data, std::string_view signature) {
    MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx) return false;
    // Ed25519 does its own hashing, and OpenSSL refuses a digest name for it.
    if (EVP_DigestVerifyInit_ex(ctx.get(), nullptr, IsEd25519(key) ? nullptr : digest, nullptr, nullptr, key,
                                nullptr) != 1)
        return false;
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                            reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
}

std::optional<std::string> Sign(EVP_PKEY* key, const char* digest, std::string_view data) {
    MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx) return std::nullopt;
    if (EVP_DigestSignInit_ex(ctx.get(), nullptr, IsEd25519(key) ? nullptr : digest, nullptr, nullptr, key, nullptr) !=
        1)
        return std::nullopt;
    size_t length = 0;
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    // With no buffer this call just reports the largest possible size; the second call signs and
    // sets the real length.
    if (EVP_DigestSign(ctx.get(), nullptr, &length, bytes, data.size()) != 1) return std::nullopt;
    std::string out(length, '\0');
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &length, bytes, data.size()) != 1)
        return std::nullopt;
    out.resize(length);
    return out;
}

} // namespace sigmail
