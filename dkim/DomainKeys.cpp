// DomainKeys.so: DomainKeys signatures (RFC 4870: rsa-sha1, "simple" and
// "nofws") behind the gateway's open, close, verify and sign entry points.
// The gateway looks the key record up itself and passes its text.
#include "dkim/Crypto.h"
#include "dkim/MailText.h"
#include "foundation/text/TextFunctions.h"
#include "screening/DkimContract.h"

#include <cstring>
#include <fstream>
#include <iterator>

using namespace sigmail;

namespace {

// A fresh DomainKeysHandle carries this value, and close, verify and sign compare it before they
// use a handle.
constexpr uint32_t kHandleMagic = 0x444B4559; // "DKEY"

// Holds no message and no key. Verify and sign work from their own arguments, so one call leaves
// nothing behind for the next.
struct DomainKeysHandle {
    uint32_t magic = kHandleMagic;
};

// Zero is the one success value, for signing as for verifying. In Verify, kBad comes only from the
// final VerifySignature call; the other failures mean that it stopped earlier.
enum DkCode {
    kGood = 0,
    kBad = 1,
    kNotSigned = 2,
    kNoKey = 3,
    kBadKey = 4,
    kBadFormat = 6,
    kRevoked = 9,
    kInternal = 10,
    kFileError = 11
};

// Binary mode leaves the line ends as stored, since ParseMessage does its own conversion of them.
// An empty file is read as empty text, not as a failure.
bool ReadFile(const char* path, std::string& text) {
    if (!path) return false;
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

// Compares name with each colon-separated part, trimmed. For "To: From" the parts are "To" and
// "From"; the last one runs to the end of the list, which moves pos past the size and ends the
// loop.
bool Named(const std::string& list, const std::string& name) {
    size_t pos = 0;
    while (pos <= list.size()) {
        size_t colon = list.find(':', pos);
        if (colon == std::string::npos) colon = list.size();
        if (StringEquals(TrimWsp(list.substr(pos, colon - pos)), name)) return true;
        pos = colon + 1;
    }
    return false;
}

// The signed data: the chosen header fields, the empty line, the body.
std::string SignedData(const std::vector<HeaderField>& headers, size_t first, const std::string* names,
                       const std::string& body, Canon canon) {
    // Fields are added in message order, whatever order the list names them in.
    std::string data;
    for (size_t i = first; i < headers.size(); ++i)
        if (!names || Named(*names, headers[i].name)) data += CanonHeader(headers[i], canon);
    std::string canonical = CanonBody(body, canon);
    // CanonBody gives a lone CR LF for an empty simple body. It is cleared here, so the data then
    // ends with the separator line.
    if (canon == Canon::Simple && canonical == "\r\n") canonical.clear();
    return data + "\r\n" + canonical;
}

// Works in the order signature field, its tags, key record, signature bytes. A message without a
// signature therefore gives kNotSigned even when the key record is missing too.
int Verify(const char* path, const char* keyRecord, const char* signatureValue) {
    std::string text;
    if (!ReadFile(path, text)) return kFileError;
    const ParsedMessage message = ParseMessage(text);
    // The caller may hold the value unfolded: compared without whitespace.
    const std::string wanted = RemoveWhitespace(signatureValue ? signatureValue : "");
    size_t at = message.headers.size();
    for (size_t i = 0; i < message.headers.size(); ++i) {
        if (!StringEquals(message.headers[i].name, "DomainKey-Signature")) continue;
        // The first signature field is the fallback; a field whose value equals the wanted one
        // replaces it. With fields at 2 and 5 and a match at 5, `at` goes from 2 to 5.
        if (at == message.headers.size()) at = i;
        if (RemoveWhitespace(message.headers[i].value) == wanted) {
            at = i;
            break;
        }
    }
    if (at == message.headers.size()) return kNotSigned;
    const auto tags = ParseTagList(message.headers[at].value);
    if (!tags || !tags->count("b") || !tags->count("d") || !tags->count("s")) return kBadFormat;
    // The fallback stands in for a missing tag only. A tag that is present but empty stays empty,
    // so "c=" ends in kBadFormat while no c= at all means simple.
    auto tag = [&](const char* name, const char* fallback) {
        auto it = tags->find(name);
        return it == tags->end() ? std::string(fallback) : it->second;
    };
    if (!StringEquals(tag("a", "rsa-sha1"), "rsa-sha1")) return kBadFormat;
    const std::string c = tag("c", "simple");
    Canon canon;
    if (StringEquals(c, "simple"))
        canon = Canon::Simple;
    else if (StringEquals(c, "nofws"))
        canon = Canon::Nofws;
    else
        return kBadFormat;

    const std::string record = TrimWsp(keyRecord ? keyRecord : "");
    if (record.empty()) return kNoKey;
    const auto key = ParseTagList(record);
    if (!key) return kBadKey;
    auto it = key->find("p");
    if (it == key->end()) return kBadKey;
    const std::string p = RemoveWhitespace(it->second);
    // An empty p= is a withdrawn key, whereas a record with no p= at all was refused above as
    // kBadKey.
    if (p.empty()) return kRevoked;
    if (key->count("k") && !StringEquals(key->at("k"), "rsa")) return kBadKey;
    const auto der = Base64Decode(p);
    if (!der) return kBadKey;
    Pkey publicKey = PublicKeyFromDer(*der, false);
    if (!publicKey) return kBadKey;
    const auto signature = Base64Decode(tag("b", ""));
    if (!signature) return kBadFormat;
    const std::string h = tag("h", "");
    // Signing covers the fields below the signature, hence at + 1. Without h= the null pointer
    // selects all of them.
    const std::string data = SignedData(message.headers, at + 1, tags->count("h") ? &h : nullptr, message.body, canon);
    return VerifySignature(publicKey.get(), "SHA1", data, *signature) ? kGood : kBad;
}

} // namespace

extern "C" {

// The caller owns the handle and gives it back through DomainKeysClose.
__attribute__((visibility("default"))) void* DomainKeysOpen(int* status) {
    if (status) *status = 0;
    return new DomainKeysHandle();
}

__attribute__((visibility("default"))) void DomainKeysClose(void* handle) {
    auto* h = static_cast<DomainKeysHandle*>(handle);
    if (h && h->magic == kHandleMagic) delete h;
}

__attribute__((visibility("default"))) int DomainKeysVerify(void* handle, const char* path, const char* keyRecord,
                                                            const char* signatureValue) {
    auto* h = static_cast<DomainKeysHandle*>(handle);
    if (!h || h->magic != kHandleMagic) return kInternal;
    // No exception crosses into the C caller: any failure is an internal error.
    try {
        return Verify(path, keyRecord, signatureValue);
    } catch (...) {
        return kInternal;
    }
}

// Writes the bare base64 signature, not a header field, so the caller has to build the
// DomainKey-Signature field around it.
__attribute__((visibility("default"))) int DomainKeysSign(void* handle, const char* path, const char* privateKeyPem,
                                                          int canonicalization, const char* headers, char* out,
                                                          int outSize) {
    auto* h = static_cast<DomainKeysHandle*>(handle);
    if (!h || h->magic != kHandleMagic || !out || outSize <= 0) return kInternal;
    std::string text;
    if (!ReadFile(path, text)) return kFileError;
    Pkey key = PrivateKeyFromPem(privateKeyPem ? privateKeyPem : "");
    if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) return kBadKey;
    const ParsedMessage message = ParseMessage(text);
    const std::string names = headers ? headers : "";
    const Canon canon = canonicalization == kDkCanonSimple ? Canon::Simple : Canon::Nofws;
    // Starts at field 0 because the new signature will stand above the whole message. Null or
    // empty `headers` signs every field.
    const auto signature =
        Sign(key.get(), "SHA1", SignedData(message.headers, 0, names.empty() ? nullptr : &names, message.body, canon));
    if (!signature) return kBadKey;
    const std::string b = Base64Encode(*signature);
    // One more byte for the terminating NUL. A 1024-bit RSA key gives 128 bytes, so 172
    // characters, and needs outSize of at least 173.
    if (b.size() + 1 > size_t(outSize)) return kInternal;
    std::memcpy(out, b.c_str(), b.size() + 1);
    return kGood;
}

} // extern "C"
