#pragma once
// General utilities with one job each: mail addresses, masking folder names
// in log lines, copying between files and database blobs, storing an RSA key
// pair as PEM texts, and the links to the maker's web pages.
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include <openssl/types.h>

class CXmlDocument;

namespace qm {

// mailbox = up to the last '@', domain = after the first '@' (each the whole
// address when it has none).
void SplitAddress(std::string& mailbox, std::string& domain, std::string_view address);
// The bare address of a header value: comments, display-name quotes and
// angle brackets removed ("\"Box\" <box@host> (c)" gives "box@host"); a
// quoted local part right before the '@' keeps its quotes.
void ExtractAddress(std::string& address, std::string_view headerValue);
// Hides the folder of the queue file named after "Parsing message <" and
// "Sending <" with 'x's, leaving its name from "/QM" on; returns the line.
std::string& MaskLogFilePaths(std::string& line);

// Copies a file into a new blob (Create, Write in 4096-byte pieces, Close).
// A file that cannot be opened leaves the blob empty and answers false.
// Errors of the blob itself propagate as the client library's exceptions.
template <class Blob>
bool ReadFileToStream(const std::string& path, Blob& blob) {
    std::ifstream in(path, std::ios::binary);
    blob.Create();
    bool ok = bool(in);
    char buf[4096];
    while (in) {
        in.read(buf, sizeof buf);
        if (in.gcount() > 0) blob.Write(std::string_view(buf, size_t(in.gcount())));
    }
    if (ok && in.bad()) ok = false;
    blob.Close();
    return ok;
}

// Copies a blob (Open(id), Read in 4096-byte pieces, Close) into a file that
// replaces an existing one. False when the file cannot be created or
// written; a partly written file is removed.
template <class Blob, class BlobId>
bool WriteStreamToFile(const std::string& path, Blob& blob, const BlobId& id) {
    blob.Open(id);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    bool ok = bool(out);
    // A read that throws leaves no partial file behind.
    struct PartialFile {
        std::ofstream& out;
        const std::string& path;
        bool read = false;
        ~PartialFile() {
            if (read) return;
            out.close();
            std::remove(path.c_str());
        }
    } partial{out, path};
    char buf[4096];
    while (size_t n = blob.Read(buf, sizeof buf))
        if (ok && !out.write(buf, std::streamsize(n))) ok = false;
    partial.read = true;
    blob.Close();
    if (ok) {
        out.close();
        ok = !out.fail();
    }
    if (!ok && out.is_open()) out.close();
    if (!ok) std::remove(path.c_str());
    return ok;
}

// Stores a key that the caller generated as PEM texts: the private key
// unencrypted (PKCS #8), the public key as SubjectPublicKeyInfo (the form the
// DKIM key record is made from). First seeds the random generator from
// "App/RandSeed.dat" under the installation root, creating that file when it
// is missing. Frees the key; false when a PEM text cannot be produced (the
// texts written so far stay).
bool GenerateRSAKeyPair(EVP_PKEY* key, std::string& privateKeyPem, std::string& publicKeyPem);
// For key records with PrivateKey and PublicKey texts.
template <class Record>
bool GenerateRSAKeyPair(EVP_PKEY* key, Record& record) {
    return GenerateRSAKeyPair(key, record.PrivateKey, record.PublicKey);
}

// What the macros of the maker's links stand for.
struct UrlMacroValues {
    std::string language;                    // Setup/Language: $LANG$
    std::string country;                     // Setup/Country: $COUNTRY$
    std::optional<std::string> addOnVersion; // $VERSIONVT$ when the add-on is installed
};
// The engine installs the source of these values (the global settings and
// the add-on's version); without one the string class's language, "us" and
// no add-on are used.
using UrlMacroSource = UrlMacroValues (*)();
void SetUrlMacroSource(UrlMacroSource source);
UrlMacroValues CurrentUrlMacroValues();

// Replaces $LANG$, $COUNTRY$, $VERSION$ and (with an add-on) $VERSIONVT$,
// found without regard to case, within 511 bytes.
std::string ExpandURLMacros(std::string_view linkTemplate, const UrlMacroValues& values);
std::string ExpandURLMacros(std::string_view linkTemplate);

struct UrlLink {
    const char* element;
    const char* linkTemplate;
};
// The maker's links, by the element that carries each in a page's "URLs".
extern const UrlLink kMakerLinks[];
extern const size_t kMakerLinkCount;

// Adds the element "URLs" with one child per maker's link (expanded) to the
// document's current element; the cursor's current element stays. False
// when no element is current.
bool AddURLsNode(CXmlDocument& doc);
bool AddURLsNode(CXmlDocument& doc, const UrlMacroValues& values);

} // namespace qm
