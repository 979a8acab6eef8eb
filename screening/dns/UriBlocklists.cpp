/*
 * Caches the blocklist rows and the country second-level domains, and works out which hosts a
 * message links to. A body goes through ScanLinkHosts to become link entries, LinkHostText reduces
 * an entry to its bare host, and RegisteredDomain shortens that host with the help of
 * CCountryTLDs. The two caches are filled on first use under their own locks; the link functions
 * keep no state of their own.
 */
#include "screening/dns/UriBlocklists.h"

#include "database/screendata/Blocklists.h"
#include "foundation/config/EngineServices.h"
#include "foundation/files/FileHelpers.h"
#include "foundation/text/TextFunctions.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>

// ---- The cached rows of uriblocklists ----

CURIBlacklistCache& CURIBlacklistCache::Instance() {
    static CURIBlacklistCache cache;
    return cache;
}

// The lock is held during the database read, so callers arriving meanwhile wait for that read and
// then share its rows. On failure the caller's rows are left untouched.
bool CURIBlacklistCache::GetHosts(CSmtpDB& db, std::vector<UriBlocklistRecord>& rows) {
    CSingleCrit guard(lock_);
    if (!valid_) {
        rows_.clear();
        if (!ReadURIBlacklists(db, rows_)) {
            rows_.clear();
            return false;
        }
        valid_ = true;
    }
    rows = rows_;
    return true;
}

void CURIBlacklistCache::Invalidate() {
    CSingleCrit guard(lock_);
    // The old rows stay in memory but are not handed out, since GetHosts clears them before it
    // reads again.
    valid_ = false;
}

// ---- Country second-level domains ----

CCountryTLDs& CCountryTLDs::Instance() {
    static CCountryTLDs countries;
    return countries;
}

CCountryTLDs::CCountryTLDs(std::string path) : path_(std::move(path)) {}

std::string CCountryTLDs::FilePath() const {
    return !path_.empty() ? path_ : qm::WithTrailingSlash(InstallRoot()) + "App/ccTlds.cfg";
}

bool CCountryTLDs::Load() {
    CSingleCrit guard(lock_);
    // Cleared first, so that after a failed open Contains tries the file again instead of
    // answering from the names of an earlier load.
    loaded_ = false;
    std::ifstream in(FilePath(), std::ios::binary);
    if (!in) return false;
    names_.clear();
    std::string line;
    while (std::getline(in, line)) {
        // CR LF line ends and blanks around a name are no part of it.
        while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front()))) line.erase(0, 1);
        while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        names_.insert(line);
    }
    loaded_ = true;
    return true;
}

bool CCountryTLDs::Contains(const std::string& name) {
    CSingleCrit guard(lock_);
    // Load takes lock_ again while it is held here, so the lock must be one that its owner can
    // enter twice.
    if (!loaded_ && !Load()) return false;
    return names_.count(name) != 0;
}

// ---- Link hosts ----

namespace {

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Percent escapes (%XX) and numeric character references ("&#" digits and
// the one character after them) of text[begin, end) decoded.
std::string Decoded(const std::string& text, size_t begin = 0, size_t end = std::string::npos) {
    end = std::min(end, text.size());
    std::string out;
    size_t i = begin;
    while (i < end) {
        const char c = text[i];
        // Both hex digits must lie before end; otherwise the "%" is copied as it stands. "%41"
        // gives 4 * 16 + 1 = 65, the letter A.
        if (c == '%' && i + 2 < end && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
            out += char(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
            i += 3;
            continue;
        }
        if (c == '&' && i + 2 < end && text[i + 1] == '#' && IsDigit(text[i + 2])) {
            size_t j = i + 2;
            uint32_t code = 0;
            while (j < end && IsDigit(text[j])) {
                // Growth stops once the code is past the last Unicode code point, so it reaches
                // 11141119 at most and cannot overflow, while the remaining digits are still
                // consumed.
                if (code <= 0x10FFFF) code = code * 10 + uint32_t(text[j] - '0');
                ++j;
            }
            if (j < end) ++j; // the character that ends the reference
            // A code above 0x10FFFF adds nothing to the output; "&#46;" adds a dot.
            if (code < 0x80)
                out += char(code);
            else if (code <= 0x10FFFF)
                AppendUtf8(out, char32_t(code));
            i = j;
            continue;
        }
        out += c;
        ++i;
    }
    return out;
}

// Markup from "<!" to the next ">" goes; inside every "<a " tag escapes
// are decoded, so a link cannot hide its host behind them.
std::string PreparedBody(const std::string& body) {
    std::string text;
    text.reserve(body.size());
    for (size_t i = 0; i < body.size();) {
        // Dropping this markup joins a host it had split: "exa<!-- x -->mple.com" becomes
        // "example.com". Without a closing ">" the rest of the body goes.
        if (body.compare(i, 2, "<!") == 0) {
            const size_t close = body.find('>', i + 2);
            i = close == std::string::npos ? body.size() : close + 1;
            continue;
        }
        text += body[i++];
    }
    std::string out;
    out.reserve(text.size());
    size_t done = 0;
    for (size_t tag = FindNoCase(text, "<a ", 0); tag != std::string::npos; tag = FindNoCase(text, "<a ", done)) {
        size_t close = text.find('>', tag);
        if (close == std::string::npos) close = text.size();
        out.append(text, done, tag - done);
        out += Decoded(text, tag, close);
        // The ">" itself is left for the next copy, and the search resumes there, past the tag
        // just decoded.
        done = close;
    }
    out.append(text, done, std::string::npos);
    return out;
}

} // namespace

void ScanLinkHosts(const std::string& body, std::vector<std::string>& links) {
    const std::string text = PreparedBody(body);
    for (const char* scheme : {"http://", "https://"}) {
        const size_t schemeLength = std::strlen(scheme);
        for (size_t at = FindNoCase(text, scheme, 0); at != std::string::npos; at = FindNoCase(text, scheme, at + 1)) {
            const size_t start = at + schemeLength;
            std::string host;
            if (at > 0 && text[at - 1] == '"') {
                // Without an end character, npos minus start is still more than what is left, and
                // substr takes the text to its end.
                host = text.substr(start, text.find_first_of("\">", start) - start);
                const size_t atSign = host.find('@');
                if (atSign != std::string::npos) host.erase(0, atSign + 1);
                host = host.substr(0, host.find_first_of("/+?&%)\\"));
            } else {
                host = text.substr(start, text.find_first_of("\"><) \t\n\r,;/'+]", start) - start);
            }
            // Links outside an "<a " tag have not been decoded yet.
            host = Decoded(host);
            if (host.empty() || host.find('.') == std::string::npos) continue;
            links.push_back(scheme + host);
        }
    }
}

std::string LinkHostText(const std::string& link) {
    std::string host = link;
    const size_t colon = host.find(':');
    if (colon != std::string::npos) host.erase(0, colon + 1);
    for (size_t slashes = host.find("//"); slashes != std::string::npos; slashes = host.find("//"))
        host.erase(slashes, 2);
    for (const char cut : {':', '&', '?'}) {
        const size_t at = host.find(cut);
        if (at != std::string::npos) host.erase(at);
    }
    if (!host.empty() && host[0] == '.') return {};
    if (!host.empty() && host.back() == '.') host.pop_back();
    // Names are asked and compared in one case, so an upper-case link
    // cannot slip past the country list.
    for (char& c : host) c = char(std::tolower(static_cast<unsigned char>(c)));
    return host;
}

std::string RegisteredDomain(const std::string& host, CCountryTLDs& countries) {
    const size_t last = host.rfind('.');
    if (last == std::string::npos || last == 0) return host;
    const size_t second = host.rfind('.', last - 1);
    if (second == std::string::npos) return host; // two labels
    const std::string lastTwo = host.substr(second + 1);
    if (!countries.Contains(lastTwo)) return lastTwo;
    // With a dot in front, second - 1 would wrap round and the search would cover the whole host;
    // ".co.uk" is returned as it is.
    const size_t third = second == 0 ? std::string::npos : host.rfind('.', second - 1);
    return third == std::string::npos ? host : host.substr(third + 1);
}
