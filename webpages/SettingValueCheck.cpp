/*
 * Decides whether posted setting values may be stored. A table maps section and name to a kind of
 * value, and each kind has its own text check; a setting the table does not list is plain text.
 * FindRefusedValue ties this together for a save: it runs over records already reduced by
 * LastPostedRecords and stops at the first that fails on kind, length or offered values. The
 * functions keep no state, and the results point into the caller's records, which must therefore
 * outlive them.
 */
#include "webpages/SettingValueCheck.h"

#include "database/connection/SettingsMap.h"
#include "database/schema/Schema.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <set>
#include <string>
#include <utility>

namespace {

// One row of the table KindOfSetting searches from the top, where the first match wins. Section
// and name are matched without regard to case.
struct NumericSetting {
    const char* section; // null: the name in every section
    const char* name;
    SettingValueKind kind;
};

// Settings read as numbers by the engine and the rule builders.
const NumericSetting kNumericSettings[] = {
    {nullptr, "OnError", SettingValueKind::Count},
    {nullptr, "FailAction", SettingValueKind::Count},
    {nullptr, "FailScore", SettingValueKind::Score},
    {nullptr, "PassScore", SettingValueKind::Score},
    {"GreyListing", "RefuseInterval", SettingValueKind::Count},
    {"GreyListing", "PassInterval", SettingValueKind::Count},
    {"SpamScoring", "RejectionScore", SettingValueKind::Score},
    {"SpamScoring", "QuarantineScore", SettingValueKind::Score},
    {"SpamScoring", "TagScore", SettingValueKind::Score},
    {"BlocklistActions", "BlocklistAction", SettingValueKind::Count},
    {"BandwidthThrottling", "InboundKBs", SettingValueKind::Count},
    {"BandwidthThrottling", "OutboundKBs", SettingValueKind::Count},
    {"DKDKIM", "DKIMSignatureTTL", SettingValueKind::Count},
    {"DKDKIM", "KeyBitSize", SettingValueKind::Count},
    {"VirusScanning", "OnVirusAction", SettingValueKind::Count},
    {"Tarpit", "Threshold", SettingValueKind::Count},
    {"Tarpit", "Interval", SettingValueKind::Count},
    {"Tarpit", "EHLODelay", SettingValueKind::Count},
    {"Tarpit", "Scale", SettingValueKind::Score},
    {"HTTP", "HttpIn", SettingValueKind::Port},
    {"HTTP", "HttpsIn", SettingValueKind::Port},
    {"HTTP", "HTTPThreadPool", SettingValueKind::Count},
    {"HTTP", "SessionTimeout", SettingValueKind::Count},
    {"BATV", "AutoRotateDays", SettingValueKind::Count},
    {"BATV", "SaveOldKeyDays", SettingValueKind::Count},
    {"UserOptions", "ItemsPerPage", SettingValueKind::Count},
    {"Quarantine", "ReportInterval", SettingValueKind::Count},
    {"Quarantine", "ReportHours", SettingValueKind::Count},
};

// Empty text is refused, so callers need no check of their own. The cast is needed because isdigit
// is undefined for negative char values, which bytes above 127 can be.
bool AllDigits(std::string_view text) {
    if (text.empty()) return false;
    for (const char c : text)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

bool IsPort(std::string_view text) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    // The length is tested before stoi, which could otherwise throw on a long run of digits. At
    // most 99999 gets through to it, and the range check below then refuses that. Leading zeros
    // count towards the five characters.
    if (!AllDigits(text) || text.size() > 5) return false;
    const int port = std::stoi(std::string(text));
    return port >= 1 && port <= 65535;
}

// The listener's ports: a comma-separated list; empty or "0" listens on none.
bool IsPortList(std::string_view value) {
    if (value.empty() || value == "0") return true;
    // Each piece between commas must be a port: "25, 587" gives "25" and " 587", whose blank
    // IsPort trims. A trailing comma, as in "25,", leaves an empty last piece and the whole list
    // is refused. So is "0" beside other ports, since zero is accepted only on its own.
    for (size_t start = 0;;) {
        const size_t comma = value.find(',', start);
        if (!IsPort(value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start)))
            return false;
        if (comma == std::string_view::npos) return true;
        start = comma + 1;
    }
}

} // namespace

SettingValueKind KindOfSetting(std::string_view section, std::string_view name) {
    // strcasecmp needs terminated strings, which a string_view does not promise.
    const std::string sectionText(section), nameText(name);
    for (const NumericSetting& s : kNumericSettings) {
        if (s.section && strcasecmp(s.section, sectionText.c_str()) != 0) continue;
        if (strcasecmp(s.name, nameText.c_str()) == 0) return s.kind;
    }
    return SettingValueKind::Text;
}

bool IsValidSettingValue(SettingValueKind kind, std::string_view value) {
    switch (kind) {
        case SettingValueKind::Text:
            return true;
        case SettingValueKind::Count:
            // Nine digits end at 999999999, which still fits a signed 32-bit integer.
            return AllDigits(value) && value.size() <= 9;
        case SettingValueKind::Port:
            return IsPortList(value);
        case SettingValueKind::Score: {
            // One sign is dropped before the digits are checked. "-2.5" becomes "2.5" and passes;
            // "--2" keeps a sign and fails. With a dot, both sides need digits, so ".5" and "5."
            // are refused, and "1.2.3" fails because "2.3" is not all digits. The limit of 12
            // counts the dot but not the sign.
            if (!value.empty() && (value[0] == '+' || value[0] == '-')) value.remove_prefix(1);
            const size_t dot = value.find('.');
            if (dot == std::string_view::npos) return AllDigits(value) && value.size() <= 9;
            return AllDigits(value.substr(0, dot)) && AllDigits(value.substr(dot + 1)) && value.size() <= 12;
        }
    }
    return false;
}

int RefusalTextId(SettingValueKind kind) {
    switch (kind) {
        case SettingValueKind::Port:
            return 2401;
        case SettingValueKind::Score:
            return 2402;
        default:
            return 2400;
    }
}

namespace {
bool IsSwitchText(const std::string& text) {
    return strcasecmp(text.c_str(), "YES") == 0 || strcasecmp(text.c_str(), "NO") == 0;
}
} // namespace

// Case is ignored only when both texts are YES or NO: "No" equals "NO", but "abc" and "ABC" are
// different values.
bool IsSameSettingValue(std::string_view stored, std::string_view posted) {
    if (stored == posted) return true;
    const std::string a(stored), b(posted);
    return IsSwitchText(a) && IsSwitchText(b) && strcasecmp(a.c_str(), b.c_str()) == 0;
}

std::vector<const SettingRecord*> LastPostedRecords(const std::vector<SettingRecord>& records) {
    std::vector<const SettingRecord*> last;
    // The views refer to the strings in the records, so no text is copied; the records must not
    // change while the set is in use.
    std::set<std::pair<std::string_view, std::string_view>> seen;
    // Walking backwards meets the last value of a name first, and insertion into the set fails for
    // earlier ones. A=1, B=2, A=3 collects A=3, B=2, which the reverse below turns into B=2, A=3.
    for (auto record = records.rbegin(); record != records.rend(); ++record)
        if (seen.emplace(record->section, record->name).second) last.push_back(&*record);
    std::reverse(last.begin(), last.end());
    return last;
}

namespace {
constexpr int kTextTooLong = 2439;
constexpr int kTextNotOffered = 2440;
} // namespace

std::size_t StoredValueLimit(const char* table) { return TextColumnSize(table, "val"); }

std::size_t StoredNameLimit(const char* table) { return TextColumnSize(table, "name"); }

RefusedValue FindRefusedValue(const std::vector<const SettingRecord*>& records, std::size_t valueLimit,
                              const OfferedValueCheck& offers) {
    // The kind is checked first, so a malformed number gets the text for its kind even when it is
    // also too long. The limit is in bytes, not characters. An empty offers function skips the
    // last check.
    for (const SettingRecord* record : records) {
        const SettingValueKind kind = KindOfSetting(record->section, record->name);
        if (!IsValidSettingValue(kind, record->value)) return {record, RefusalTextId(kind)};
        // The database would keep only the start of it.
        if (record->value.size() > valueLimit) return {record, kTextTooLong};
        if (offers && !offers(*record)) return {record, kTextNotOffered};
    }
    return {};
}
