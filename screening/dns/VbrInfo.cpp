/*
 * Splits a VBR-Info header value into domain, content type and vouching services, and answers
 * questions about them. ParseVbrInfo has to run before VouchesFor and TypeMatches, which read the
 * fields it fills. The trusted certifiers are set separately and survive a new parse.
 */
#include "screening/dns/VbrInfo.h"

#include "foundation/text/TextFunctions.h"

#include <cstring>
#include <string_view>
#include <vector>

namespace {

constexpr size_t kMaxValue = 255;
constexpr size_t kMaxVoucherList = 1023;
constexpr size_t kMaxVoucher = 255;
constexpr size_t kMaxTrustedList = 2047;
constexpr size_t kTypeCompared = 256;

// Blanks, tabs and line ends off both ends.
std::string Trimmed(const std::string& text) {
    // TrimText works in place on a terminated buffer, hence the copy; a NUL inside the text ends
    // the result.
    std::vector<char> buf(text.begin(), text.end());
    buf.push_back('\0');
    TrimText(buf.data());
    return buf.data();
}

// The text after the first `key` (any case, inside other words too), at most
// `limit` characters, cut at ";" and trimmed; empty when the key is absent.
std::string KeyValue(const std::string& header, const char* key, size_t limit) {
    const char* at = FindNoCase(header.c_str(), key);
    if (!at) return "";
    std::string value(at + std::strlen(key));
    // The limit counts from the end of the key, before the cut at ";", so blanks in front of the
    // value use it up too.
    if (value.size() > limit) value.resize(limit);
    EraseFromChar(';', value);
    return Trimmed(value);
}

std::vector<std::string> SplitAtColons(const std::string& text) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(':', start);
        if (end == std::string::npos) end = text.size();
        // Empty parts are dropped: "a::b" gives a and b.
        if (end > start) parts.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

} // namespace

VbrInfo::VbrInfo() { ParseVbrInfo(""); }

// Every result of an earlier parse is cleared first, so a reused object carries nothing over. With
// an empty header the fields stay empty and VouchesFor answers false.
void VbrInfo::ParseVbrInfo(const std::string& headerValue) {
    resultText.clear();
    detailText.clear();
    answerText.clear();
    certified = false;
    domain.clear();
    contentType.clear();
    vouchers.clear();
    if (headerValue.empty()) return;
    domain = KeyValue(headerValue, "md=", kMaxValue);
    contentType = KeyValue(headerValue, "mc=", kMaxValue);
    for (const std::string& part : SplitAtColons(KeyValue(headerValue, "mv=", kMaxVoucherList))) {
        std::string voucher = Trimmed(part);
        // An overlong voucher is skipped, as a shortened one would name a different host.
        if (voucher.empty() || voucher.size() > kMaxVoucher) continue;
        vouchers.push_back(voucher);
    }
}

void VbrInfo::SetTrustedCertifiers(const std::string& list) {
    // The new list replaces the old one. It is cut before the split, so a name lying across the
    // limit is kept shortened.
    trustedCertifiers = SplitAtColons(list.substr(0, kMaxTrustedList));
}

bool VbrInfo::IsTrustedCertifier(const std::string& name) const {
    for (const std::string& trusted : trustedCertifiers)
        if (StringEquals(trusted, name)) return true;
    return false;
}

bool VbrInfo::VouchesFor(const std::string& domainName) const {
    return !domain.empty() && !contentType.empty() && !vouchers.empty() && StringEquals(domain, domainName);
}

bool VbrInfo::TypeMatches(const std::string& type) const {
    const auto head = [](const std::string& s) { return std::string_view(s).substr(0, kTypeCompared); };
    return StringEquals(type, "all") || StringEquals(head(type), head(contentType));
}
