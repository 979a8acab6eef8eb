#pragma once
// The gateway's two signature libraries, loaded once at engine start from
// the installation's App folder and released at stop: "Sealmark.so" (DKIM)
// and "DomainKeys.so" (screening/DkimContract.h). The bound entry points are
// written only then and read without a lock meanwhile; every verification
// and signature has its own library context.
#include "database/connection/Records.h"
#include "screening/SessionTypes.h"

#include <string>
#include <string_view>

// False when already loaded, when the file cannot be loaded or when an
// entry point is missing (the library is freed again).
bool LoadDkimLibrary();
bool LoadDkimLibraryFrom(const std::string& path);
void ReleaseDkimLibrary();
bool IsDkimLibraryLoaded();

// False when the file does not exist, when it cannot be loaded, when it
// gave no handle or a handle with a non-zero status.
bool LoadDomainKeysLibrary();
bool LoadDomainKeysLibraryFrom(const std::string& path);
void ReleaseDomainKeysLibrary();
bool IsDomainKeysLibraryLoaded();

// Fills the work area from the message file; false (overall code 3, no
// signature) when the library is not loaded, the file cannot be read or
// the library refuses to start.
bool VerifyDkimMessage(DkimWorkArea& workArea, const std::string& messageFile);
// The d= tag of signature `index`; empty when out of range or missing.
std::string GetDkimSignatureDomain(int index, const DkimWorkArea& workArea);
const char* DkimErrorString(int code);

struct DkimSignResult {
    static constexpr size_t kSignatureSize = 5000;
    int status = -25;
    std::string signature; // the whole "DKIM-Signature:" field, no final CR LF
};
bool SignDkimMessage(const std::string& domain, const DkimSelectorRecord& selector, DkimSignResult& result,
                     const std::string& messageFile);

// A tag's value read from a tag list ("a=1; b=2", RFC 6376 3.2): only the
// tag of that exact name counts, never the same letters inside another
// tag or value. At most size - 1 characters, trimmed; `fallback` when the
// tag is absent.
std::string GetTagValue(size_t size, const std::string& fallback, std::string_view text, std::string_view tag);

// The DomainKeys verify entry point; 10 (internal error) without a handle;
// kDomainKeysLibraryFault when the library throws.
inline constexpr int kDomainKeysLibraryFault = -1000;
int DomainKeysVerify(const std::string& messageFile, const std::string& keyRecord, const std::string& signature);
// Signs the file's header fields named in `headers` (colon-separated) and
// its body; the b= value, or empty on failure.
std::string DomainKeysSign(const std::string& messageFile, const std::string& privateKeyPem, bool simple,
                           const std::string& headers);
