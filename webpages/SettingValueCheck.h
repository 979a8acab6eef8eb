#pragma once
// The values a settings form may store: numbers where the readers of a
// setting take a number, listening ports within 1-65535 (a comma-separated
// list; empty or "0" for none); any text elsewhere; and never more than its
// row's column holds, nor, for a field that is a list, a value the list
// does not offer.
#include <cstddef>
#include <functional>
#include <string_view>
#include <vector>

struct SettingRecord;

enum class SettingValueKind { Text, Count, Port, Score };

SettingValueKind KindOfSetting(std::string_view section, std::string_view name);
bool IsValidSettingValue(SettingValueKind kind, std::string_view value);
// The language text that names what the field wants (formatted with the
// field's name).
int RefusalTextId(SettingValueKind kind);
// Whether a posted value is the stored one: the same bytes, or the same
// switch (a check box posts YES or NO, a stored "No" means the same).
bool IsSameSettingValue(std::string_view stored, std::string_view posted);

// The posted records as a save takes them: one per section and name, its
// last value counting (as ApplyForm leaves it), in the order of those last
// values. The check and the save read the same records.
std::vector<const SettingRecord*> LastPostedRecords(const std::vector<SettingRecord>& records);
// The longest value and name, in bytes, a row of that settings table
// (settings, usersettings) holds: its columns as the schema makes them.
std::size_t StoredValueLimit(const char* table);
std::size_t StoredNameLimit(const char* table);

// Whether the field of a record's setting offers its value: true for a
// field that is no list.
using OfferedValueCheck = std::function<bool(const SettingRecord&)>;

// A record refused, and the language text that says why (formatted with
// the field's name).
struct RefusedValue {
    const SettingRecord* record = nullptr;
    int textId = 0;
    explicit operator bool() const { return record != nullptr; }
};

// The first of the records whose value its setting's kind refuses, that is
// longer than valueLimit bytes, or that its field does not offer; none when
// every value is fit.
RefusedValue FindRefusedValue(const std::vector<const SettingRecord*>& records, std::size_t valueLimit,
                              const OfferedValueCheck& offers);
