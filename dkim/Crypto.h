#pragma once
// OpenSSL 3 calls of the signature libraries: key decoding, digests,
// signing and verifying.
#include <openssl/evp.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace sigmail {

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// A public key from its DER bytes: SubjectPublicKeyInfo or a bare RSA
// public key ("rsa"), or the 32 raw bytes of an Ed25519 key ("ed25519").
Pkey PublicKeyFromDer(std::string_view der, bool ed25519);
Pkey PrivateKeyFromPem(std::string_view pem);

std::string Sha256(std::string_view data);
std::string Sha1(std::string_view data);

// `digest` names the hash ("SHA256", "SHA1") for RSA; Ed25519 signs the
// data itself.
bool VerifySignature(EVP_PKEY* key, const char* digest, std::string_view data, std::string_view signature);
std::optional<std::string> Sign(EVP_PKEY* key, const char* digest, std::string_view data);

} // namespace sigmail
