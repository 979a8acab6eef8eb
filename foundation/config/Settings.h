#pragma once
// One section of configuration in memory: the (name, value) rows of a
// settings section with the truth and number rules every subsystem uses.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

// The value of one setting together with the database row it came from
// (0 while the value has no row yet).
struct SettingValueRecord {
    int64_t id = 0;
    std::string value;
};

// Names compare as exact bytes; iteration runs in byte order of the names.
using SettingValueMap = std::map<std::string, SettingValueRecord, std::less<>>;

class CSettings {
public:
    CSettings() = default;
    CSettings(const CSettings&) = default;
    CSettings& operator=(const CSettings&) = default;
    virtual ~CSettings();

    // Getters read the stored values only.
    virtual int GetInt(std::string_view name, int defaultValue) const;
    virtual bool GetBool(std::string_view name, bool defaultValue) const;
    virtual int GetFlag(std::string_view name, int defaultValue) const;
    // A copy of the value: the stored text may change under a shared map.
    virtual std::string GetString(std::string_view name) const;
    virtual bool Lookup(std::string_view name, std::string& value) const;

    // Each answers whether the stored value changed.
    virtual bool SetString(std::string_view name, std::string_view value);
    virtual bool SetBool(std::string_view name, bool value);
    virtual bool SetInt(std::string_view name, int value);

    // Stored values with their row ids, for writers and tests.
    const SettingValueMap& Values() const { return values_; }

    // The shared truth and number rules.
    static bool ReadsTrue(std::string_view value);
    static int ReadsInt(std::string_view value);

protected:
    const SettingValueRecord* FindValue(std::string_view name) const;
    void StoreValue(std::string_view name, int64_t rowId, std::string_view value);
    void ClearValues() { values_.clear(); }

    SettingValueMap values_;
};

// Every global section at once, keyed by section name (exact bytes).
using SettingsSectionMap = std::map<std::string, std::unique_ptr<CSettings>, std::less<>>;

CSettings* FindSettingsSection(const SettingsSectionMap& sections, std::string_view section);
void SetSectionValue(SettingsSectionMap& sections, std::string_view section, std::string_view name,
                     std::string_view value);
void FreeSettingsSections(SettingsSectionMap& sections);
