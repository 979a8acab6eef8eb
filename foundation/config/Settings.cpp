/*
 * Keeps named text values in a sorted map and turns them into numbers or truth values only when
 * they are read, so the text stays as it was stored. Getters share one lookup and give the
 * caller's default only when the name is absent; a stored text that reads as nothing gives 0 or
 * false instead. Setters compare before writing and answer whether the text changed. The free
 * functions at the end keep one such object per section and create it on the first write.
 */
#include "foundation/config/Settings.h"

#include <climits>

CSettings::~CSettings() = default;

// Only the first character decides: "10" and "yes" are true, while "true", " Yes" and an empty
// text are false.
bool CSettings::ReadsTrue(std::string_view value) {
    return !value.empty() && (value[0] == 'Y' || value[0] == 'y' || value[0] == '1');
}

// Takes leading white space, one sign, then digits up to the first other character, so "42abc"
// gives 42 and "abc" gives 0.
int CSettings::ReadsInt(std::string_view value) {
    size_t pos = 0;
    while (pos < value.size() && (value[pos] == ' ' || (value[pos] >= '\t' && value[pos] <= '\r'))) ++pos;
    bool negative = false;
    if (pos < value.size() && (value[pos] == '+' || value[pos] == '-')) {
        negative = value[pos] == '-';
        ++pos;
    }
    // Accumulate in 64 bits and clamp, so a long digit run cannot overflow.
    int64_t number = 0;
    for (; pos < value.size() && value[pos] >= '0' && value[pos] <= '9'; ++pos) {
        number = number * 10 + (value[pos] - '0');
        // The cap is 2147483648, one above INT_MAX, so that after negation it is exactly INT_MIN;
        // a positive number comes down to INT_MAX below.
        if (number > int64_t(INT_MAX) + 1) number = int64_t(INT_MAX) + 1;
    }
    if (negative) number = -number;
    if (number > INT_MAX) number = INT_MAX;
    return static_cast<int>(number);
}

const SettingValueRecord* CSettings::FindValue(std::string_view name) const {
    auto it = values_.find(name);
    return it == values_.end() ? nullptr : &it->second;
}

// Replaces the row id along with the text, whereas SetString leaves an existing id alone and gives
// a new value 0.
void CSettings::StoreValue(std::string_view name, int64_t rowId, std::string_view value) {
    auto it = values_.find(name);
    if (it == values_.end()) it = values_.emplace(std::string(name), SettingValueRecord{}).first;
    it->second.id = rowId;
    it->second.value.assign(value);
}

int CSettings::GetInt(std::string_view name, int defaultValue) const {
    const SettingValueRecord* found = FindValue(name);
    return found ? ReadsInt(found->value) : defaultValue;
}

bool CSettings::GetBool(std::string_view name, bool defaultValue) const {
    const SettingValueRecord* found = FindValue(name);
    return found ? ReadsTrue(found->value) : defaultValue;
}

int CSettings::GetFlag(std::string_view name, int defaultValue) const {
    const SettingValueRecord* found = FindValue(name);
    return found ? (ReadsTrue(found->value) ? 1 : 0) : defaultValue;
}

std::string CSettings::GetString(std::string_view name) const {
    const SettingValueRecord* found = FindValue(name);
    return found ? found->value : std::string();
}

bool CSettings::Lookup(std::string_view name, std::string& value) const {
    const SettingValueRecord* found = FindValue(name);
    if (!found) return false;
    value = found->value;
    return true;
}

bool CSettings::SetString(std::string_view name, std::string_view value) {
    auto it = values_.find(name);
    if (it == values_.end()) {
        values_.emplace(std::string(name), SettingValueRecord{0, std::string(value)});
        return true;
    }
    if (it->second.value == value) return false;
    it->second.value.assign(value);
    return true;
}

bool CSettings::SetBool(std::string_view name, bool value) {
    // Only 'Y'/'y' count as already true here: a stored "1" is rewritten as "Yes".
    const SettingValueRecord* found = FindValue(name);
    if (found) {
        bool storedTrue = !found->value.empty() && (found->value[0] == 'Y' || found->value[0] == 'y');
        if (storedTrue == value) return false;
    }
    return SetString(name, value ? "Yes" : "No");
}

bool CSettings::SetInt(std::string_view name, int value) {
    const SettingValueRecord* found = FindValue(name);
    // Compares as numbers, so "25 " already counts as 25 and keeps its spelling; a missing name is
    // stored even for 0.
    if (found && ReadsInt(found->value) == value) return false;
    return SetString(name, std::to_string(value));
}

// The map keeps ownership; the pointer is valid until the section is removed.
CSettings* FindSettingsSection(const SettingsSectionMap& sections, std::string_view section) {
    auto it = sections.find(section);
    return it == sections.end() ? nullptr : it->second.get();
}

void SetSectionValue(SettingsSectionMap& sections, std::string_view section, std::string_view name,
                     std::string_view value) {
    auto it = sections.find(section);
    if (it == sections.end()) it = sections.emplace(std::string(section), std::make_unique<CSettings>()).first;
    it->second->SetString(name, value);
}

void FreeSettingsSections(SettingsSectionMap& sections) { sections.clear(); }
