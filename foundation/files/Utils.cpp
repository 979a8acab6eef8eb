/*
 * Takes mail addresses apart, masks folders in log lines, turns an RSA key into PEM texts and
 * fills a document with web links. The address and link functions work in local 512-byte buffers,
 * so input past 511 bytes is dropped. For links, AddURLsNode fetches one set of macro values
 * through CurrentUrlMacroValues, expands each row of kMakerLinks with it and adds the results as
 * elements. Those values come from an installed callback or, without one, from fixed fallbacks.
 * The callback pointer is the one piece of changeable state that calls share.
 */
#include "foundation/files/Utils.h"

#include "foundation/config/EngineServices.h"
#include "foundation/files/FileHelpers.h"
#include "foundation/text/Str.h"
#include "foundation/text/TextFunctions.h"
#include "foundation/xml/XmlDocument.h"

#include <atomic>
#include <cstring>
#include <memory>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

namespace qm {

namespace {

// Matches "a b"@host but not "Box" <box@host>, where a space follows the closing quote.
// ExtractAddress uses this to tell an address's own quotes from those of a display name.
bool ContainsQuotedLocalPart(const char* text) { return std::strstr(text, "\"@") != nullptr; }

int CountQuotes(const char* text) {
    int n = 0;
    for (const char* p = text; *p; ++p) n += *p == '"';
    return n;
}

// The first occurrence of a folder separator followed by "QM", any case.
size_t FindQueueName(const std::string& line, size_t from) {
    // Adding to i instead of subtracting from size() keeps lines shorter than two characters from
    // wrapping the unsigned bound.
    for (size_t i = from; i + 2 < line.size(); ++i) {
        if ((line[i] == '/' || line[i] == '\\') && (line[i + 1] == 'Q' || line[i + 1] == 'q') &&
            (line[i + 2] == 'M' || line[i + 2] == 'm'))
            return i;
    }
    return std::string::npos;
}

std::string BioText(BIO* bio) {
    char* data = nullptr;
    // The pointer leads into the BIO's own memory, so the text is copied before the caller frees
    // the BIO.
    long n = BIO_get_mem_data(bio, &data);
    return n > 0 ? std::string(data, size_t(n)) : std::string();
}

void SeedRandomGenerator() {
    std::string root = InstallRoot();
    if (root.empty()) return;
    std::string seed = root + "App/RandSeed.dat";
    if (!FileExists(seed)) {
        // The folder has to exist before RAND_write_file can create the seed file in it.
        CreateDirectoryPath(root + "App");
        RAND_write_file(seed.c_str());
    }
    // A limit of -1 reads the whole file.
    RAND_load_file(seed.c_str(), -1);
}

// Null means that no source is installed. Being atomic, it can be replaced while another thread
// reads it.
std::atomic<UrlMacroSource> g_urlMacroSource{nullptr};

} // namespace

void SplitAddress(std::string& mailbox, std::string& domain, std::string_view address) {
    size_t last = address.rfind('@');
    size_t first = address.find('@');
    // With several '@' the parts overlap: "a@b@c" gives mailbox "a@b" and domain "b@c". The
    // mailbox is assigned before the domain is cut out, so address must not be a view into
    // mailbox.
    mailbox = std::string(last == std::string_view::npos ? address : address.substr(0, last));
    domain = std::string(first == std::string_view::npos ? address : address.substr(first + 1));
}

void ExtractAddress(std::string& address, std::string_view headerValue) {
    char buf[512];
    // One byte stays free for the terminating NUL.
    size_t n = headerValue.size() < 511 ? headerValue.size() : 511;
    std::memcpy(buf, headerValue.data(), n);
    buf[n] = '\0';
    while (RemoveDelimitedSpan(buf, "(", ')')) {
    }
    // Runs after the comments are gone, so quotes inside them do not count. "Box" <box@host> loses
    // its quoted name; "Box" <"a b"@host> is left alone here, and its name goes with the text
    // before '<' below. The break ends the loop when two quotes remain but nothing could be
    // removed.
    while (CountQuotes(buf) >= 2 && !ContainsQuotedLocalPart(buf))
        if (!RemoveDelimitedSpan(buf, "\"", '"')) break;
    std::string text = buf;
    size_t open = text.find('<');
    if (open != std::string::npos) {
        // Cutting the front first means that a '>' standing before the '<' cannot be taken for the
        // closing one.
        text.erase(0, open + 1);
        size_t close = text.rfind('>');
        if (close != std::string::npos) text.erase(close);
    }
    size_t start = 0, end = text.size();
    while (start < end && static_cast<unsigned char>(text[start]) <= ' ') ++start;
    while (end > start && static_cast<unsigned char>(text[end - 1]) <= ' ') --end;
    address = text.substr(start, end - start);
}

std::string& MaskLogFilePaths(std::string& line) {
    for (std::string_view marker : {std::string_view("Parsing message <"), std::string_view("Sending <")}) {
        size_t at = FindNoCase(line, marker);
        if (at == std::string::npos) continue;
        size_t from = at + marker.size();
        size_t name = FindQueueName(line, from);
        if (name == std::string::npos) continue;
        // Overwriting in place keeps the line's length: "Sending </var/q/QM1.MSG>" becomes
        // "Sending <xxxxxx/QM1.MSG>".
        for (size_t i = from; i < name; ++i) line[i] = 'x';
    }
    return line;
}

bool GenerateRSAKeyPair(EVP_PKEY* key, std::string& privateKeyPem, std::string& publicKeyPem) {
    if (!key) return false;
    // Takes ownership before any further step, so each later return frees the key and the caller
    // must not use it again.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> owned(key, &EVP_PKEY_free);
    SeedRandomGenerator();

    std::unique_ptr<BIO, decltype(&BIO_free)> priv(BIO_new(BIO_s_mem()), &BIO_free);
    if (!priv || PEM_write_bio_PrivateKey(priv.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) return false;
    privateKeyPem = BioText(priv.get());

    std::unique_ptr<BIO, decltype(&BIO_free)> pub(BIO_new(BIO_s_mem()), &BIO_free);
    if (!pub || PEM_write_bio_PUBKEY(pub.get(), key) != 1) return false;
    publicKeyPem = BioText(pub.get());
    return !privateKeyPem.empty() && !publicKeyPem.empty();
}

void SetUrlMacroSource(UrlMacroSource source) { g_urlMacroSource.store(source); }

UrlMacroValues CurrentUrlMacroValues() {
    // The pointer is loaded once, so the test and the call use the same source even if
    // SetUrlMacroSource runs in between.
    if (UrlMacroSource source = g_urlMacroSource.load()) return source();
    UrlMacroValues values;
    values.language = CStr::ConfiguredLanguage();
    if (values.language.empty()) values.language = "en";
    values.country = "us";
    return values;
}

std::string ExpandURLMacros(std::string_view linkTemplate, const UrlMacroValues& values) {
    char buf[512];
    size_t n = linkTemplate.size() < 511 ? linkTemplate.size() : 511;
    std::memcpy(buf, linkTemplate.data(), n);
    buf[n] = '\0';
    ReplaceNoCase(buf, "$LANG$", values.language.c_str(), sizeof buf);
    ReplaceNoCase(buf, "$COUNTRY$", values.country.c_str(), sizeof buf);
    // The closing '$' is part of the macro, so this does not touch $VERSIONVT$, which stays in the
    // text when there is no add-on version.
    ReplaceNoCase(buf, "$VERSION$", kProgramVersion, sizeof buf);
    if (values.addOnVersion) ReplaceNoCase(buf, "$VERSIONVT$", values.addOnVersion->c_str(), sizeof buf);
    return buf;
}

std::string ExpandURLMacros(std::string_view linkTemplate) {
    return ExpandURLMacros(linkTemplate, CurrentUrlMacroValues());
}

// Rows become child elements in this order.
const UrlLink kMakerLinks[] = {
    {"URL_TARNWICK", "https://www.tarnwick.example/"},
    {"URL_EMAILCERT", "https://www.tarnwick.example/email-certification/"},
    {"URL_DSN", "https://www.tarnwick.example/delivery-status-notices/"},
    {"URL_FAQ", "https://www.tarnwick.example/quillmere/faq?lang=$LANG$&country=$COUNTRY$"},
    {"URL_KB", "https://www.tarnwick.example/quillmere/kb?lang=$LANG$&country=$COUNTRY$"},
    {"URL_QM_OVERVIEW", "https://www.tarnwick.example/quillmere/?lang=$LANG$&country=$COUNTRY$"},
    {"URL_QM_PRICING", "https://www.tarnwick.example/quillmere/pricing?lang=$LANG$&country=$COUNTRY$"},
    {"URL_QM_NEWORDER", "https://shop.tarnwick.example/quillmere/order?lang=$LANG$&country=$COUNTRY$"},
    {"URL_QM_SUPPORT", "https://www.tarnwick.example/quillmere/support?lang=$LANG$&country=$COUNTRY$"},
    {"URL_QM_SALES", "https://www.tarnwick.example/quillmere/sales?lang=$LANG$&country=$COUNTRY$"},
    {"URL_QM_RELNOTES", "https://www.tarnwick.example/quillmere/relnotes-$VERSION$-$LANG$.html"},
    {"URL_VT_OVERVIEW", "https://www.tarnwick.example/outbreak/?lang=$LANG$&country=$COUNTRY$"},
    {"URL_VT_PRICING", "https://www.tarnwick.example/outbreak/pricing?lang=$LANG$&country=$COUNTRY$"},
    {"URL_VT_NEWORDER", "https://shop.tarnwick.example/outbreak/order?lang=$LANG$&country=$COUNTRY$"},
    {"URL_VT_RELNOTES", "https://www.tarnwick.example/outbreak/relnotes-$VERSIONVT$-$LANG$.html"},
};
// Has to be computed here, where the array's size is known; the header declares the array without
// a bound.
const size_t kMakerLinkCount = sizeof kMakerLinks / sizeof kMakerLinks[0];

bool AddURLsNode(CXmlDocument& doc) { return AddURLsNode(doc, CurrentUrlMacroValues()); }

bool AddURLsNode(CXmlDocument& doc, const UrlMacroValues& values) {
    if (doc.GetCurrent() == 0) return false;
    // Returning here is still balanced, as the cursor has not been moved yet.
    if (!doc.AddElement("URLs", {}, kXmlChild)) return false;
    doc.EnterElement(); // URLs is current
    doc.EnterElement(); // among its children
    bool ok = true;
    for (const UrlLink& link : kMakerLinks)
        ok = doc.AddElement(link.element, ExpandURLMacros(link.linkTemplate, values)) && ok;
    // Two leaves undo the two enters above and bring the cursor back to the caller's element.
    doc.LeaveElement();
    doc.LeaveElement();
    return ok;
}

} // namespace qm
