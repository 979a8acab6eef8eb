#pragma once
// The values a settings form may store: numbers where the readers of a
// setting take a number, listening ports within 1-65535 (a comma-separated
// list; empty or "0" for none); any text elsewhere.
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
// The first of the records whose value its setting's kind refuses; null
// when every value is fit.
const SettingRecord* FindRefusedValue(const std::vector<const SettingRecord*>& records);
