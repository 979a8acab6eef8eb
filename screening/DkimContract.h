#pragma once
// The contract between the gateway and its two signature libraries, both
// shared objects loaded at run time from the installation's App folder:
// "Sealmark.so" (DKIM, eleven entry points bound by name) and
// "DomainKeys.so" (DomainKeys, four). The records keep fixed byte layouts
// (32-bit little-endian integers, packed to 4 bytes), so a library built
// apart from the gateway reads them alike.
#include <cstddef>
#include <cstdint>

extern "C" {

#pragma pack(push, 4)

// One signing or verifying run; the library owns what `state` points to.
struct DKIMContext {
    uint32_t magic;
    void* state;
};

struct DKIMVerifyOptions {
    int32_t reserved0;
    int32_t reserved4;
    int32_t honorBodyLengthTag;
    int32_t checkPractices; // ask the author domain's _adsp._domainkey TXT
    int32_t subjectRequired;
    int32_t reserved20;
    int32_t reserved24;
};

// Canonicalisation values of the sign options' word.
inline constexpr int32_t kDkimCanonSimple = 0;
inline constexpr int32_t kDkimCanonRelaxed = 1;

struct DKIMSignOptions {
    int32_t canonicalization; // (body << 16) | header
    int32_t includeBodyLengthTag;
    int32_t includeTimeStamp;
    int32_t includeQueryMethod;
    char selector[80];
    char domain[256];
    char identity[256]; // left empty
    int64_t expireTime; // seconds since 1970; 0: no x=
    char reserved616[256];
    int32_t hashAlgorithm; // always signed with SHA-256
    int32_t includeCopiedHeaders;
    int32_t bodyHashAlgorithm;
};

struct DKIMVerifyDetails {
    const char* signature; // the whole header line, unfolded as received
    const char* reserved8;
    int32_t result;
};

#pragma pack(pop)

static_assert(sizeof(DKIMVerifyOptions) == 28);
static_assert(sizeof(DKIMSignOptions) == 884);
static_assert(offsetof(DKIMSignOptions, expireTime) == 608);
static_assert(offsetof(DKIMSignOptions, hashAlgorithm) == 872);
static_assert(sizeof(DKIMVerifyDetails) == 20);
static_assert(offsetof(DKIMVerifyDetails, result) == 16);

// Size of the practices text DKIMVerifyGetDetails fills.
inline constexpr int kDkimPracticesSize = 1024;

// Result codes of a signature and of a whole verification:
//   0 good; 4 good, but its l= leaves part of the body unsigned;
//   2 (overall only) one signature good and another not;
//   3 (overall only) no signature;
//  -1 bad (overall: no good signature and no DNS failure);
//  -2 body hash mismatch; -3 signature syntax; -4 no key (NXDOMAIN, NODATA,
//  empty or revoked p=); -5 key or algorithm not accepted (rsa-sha1, RSA
//  under 1024 bits, unknown k= or a=); -6 expired; -7 Subject not signed;
// -10 key lookup server failure; -11 key lookup time-out.
inline constexpr int kDkimGood = 0;
inline constexpr int kDkimMixed = 2;
inline constexpr int kDkimNoSignature = 3;
inline constexpr int kDkimGoodPartialBody = 4;
inline constexpr int kDkimBad = -1;
inline constexpr int kDkimBodyHash = -2;
inline constexpr int kDkimSyntax = -3;
inline constexpr int kDkimNoKey = -4;
inline constexpr int kDkimUnacceptable = -5;
inline constexpr int kDkimExpired = -6;
inline constexpr int kDkimSubjectUnsigned = -7;
inline constexpr int kDkimDnsFailure = -10;
inline constexpr int kDkimDnsTimeout = -11;
// Answers of the init, process and sign calls.
inline constexpr int kDkimOk = 0;
inline constexpr int kDkimInvalidArgument = -20;
inline constexpr int kDkimBadPrivateKey = -21;
inline constexpr int kDkimBufferTooSmall = -22;
inline constexpr int kDkimNotStarted = -25;

using DKIMSignInitFn = int (*)(DKIMContext*, const DKIMSignOptions*);
using DKIMSignProcessFn = int (*)(DKIMContext*, const char*, int);
using DKIMSignGetSigFn = int (*)(DKIMContext*, const char* privateKeyPem, char* out, int outSize);
using DKIMSignFreeFn = int (*)(DKIMContext*);
using DKIMVerifyInitFn = int (*)(DKIMContext*, const DKIMVerifyOptions*);
using DKIMVerifyProcessFn = int (*)(DKIMContext*, const char*, int);
using DKIMVerifyResultsFn = int (*)(DKIMContext*);
// `details` points into the context, valid until DKIMVerifyFree;
// `practices` receives kDkimPracticesSize bytes at most.
using DKIMVerifyGetDetailsFn = int (*)(DKIMContext*, int* count, DKIMVerifyDetails** details, char* practices);
using DKIMVerifyFreeFn = int (*)(DKIMContext*);
using DKIMVersionFn = const char* (*)();
using DKIMGetErrorStringFn = const char* (*)(int code);

// DomainKeys (RFC 4870): rsa-sha1, canonicalisation "simple" or "nofws".
// Result codes of DomainKeysVerify: 0 good, 1 bad, 2 not signed, 3 no key,
// 4 bad key, 6 bad format, 7 no resources, 9 revoked, 10 internal error,
// 11 file error.
inline constexpr int kDkCanonSimple = 0;
inline constexpr int kDkCanonNofws = 1;
using DomainKeysOpenFn = void* (*)(int* status);
using DomainKeysCloseFn = void (*)(void* handle);
// (handle, message file, key record text, DomainKey-Signature value)
using DomainKeysVerifyFn = int (*)(void*, const char* path, const char* keyRecord, const char* signatureValue);
// Signs the whole file (header lines named in `headers`, colon-separated,
// then the body) and writes the base64 b= value; 0 on success.
using DomainKeysSignFn = int (*)(void*, const char* path, const char* privateKeyPem, int canonicalization,
                                 const char* headers, char* out, int outSize);
}
