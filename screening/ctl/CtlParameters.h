#pragma once
// CCtlParameters: one section of a queued message's control file, name to
// value text. Names are case-sensitive and kept in byte order (upper case
// before lower case), which is the order the file lists them in. Code
// reads and writes through the keys of CtlKeys.h; a name it does not know
// is kept as it stands.
#include "screening/ctl/CtlKeys.h"

#include <cstdint>
#include <iosfwd>
#include <map>
#include <string>

class CCtlParameters {
public:
    using Map = std::map<std::string, std::string>;

    CCtlParameters() = default;
    CCtlParameters(const CCtlParameters&) = default;
    CCtlParameters(CCtlParameters&&) noexcept = default;
    CCtlParameters& operator=(const CCtlParameters&) = default;
    CCtlParameters& operator=(CCtlParameters&&) noexcept = default;
    virtual ~CCtlParameters();

    // Stores or replaces.
    void Set(const std::string& name, const std::string& value);
    void SetInt(const std::string& name, int64_t value);
    void SetBool(const std::string& name, bool value); // "1" or "0"

    std::string GetString(const std::string& name, const std::string& defaultValue = "") const;
    // The leading decimal number of the value (0 when there is none), or the
    // default when the name is absent.
    int GetInt(const std::string& name, int defaultValue = 0) const;
    // Ids are 64-bit; 0 when absent.
    int64_t GetInt64(const std::string& name) const;
    // True when the value read as a number is above 0.
    bool GetBool(const std::string& name) const;
    // "score" read as a floating-point number, or the default.
    float GetScore(float defaultValue = 0.0f) const;

    // Through the keys: each key's kind and absent value.
    std::string Get(const CtlText& key) const { return GetString(key.name); }
    int Get(const CtlNumber& key) const { return GetInt(key.name, key.absent); }
    int64_t Get(const CtlId& key) const { return GetInt64(key.name); }
    bool Get(const CtlFlag& key) const { return GetBool(key.name); }
    float Get(const CtlScore& key) const;
    void Set(const CtlText& key, const std::string& value) { Set(key.name, value); }
    void Set(const CtlNumber& key, int64_t value) { SetInt(key.name, value); }
    void Set(const CtlId& key, int64_t value) { SetInt(key.name, value); }
    void Set(const CtlFlag& key, bool value) { SetBool(key.name, value); }
    void Set(const CtlFlag& key, const char* value) = delete; // a text is no flag
    void Set(const CtlScore& key, float value);               // "%.2f"
    // The value as it stands in the file, whatever the key's kind.
    std::string Text(const CtlKeyName& key) const { return GetString(key.name); }
    bool Has(const CtlKeyName& key) const { return Has(key.name); }

    bool Has(const std::string& name) const { return values_.count(name) != 0; }
    bool Empty() const { return values_.empty(); }
    void Clear() { values_.clear(); }
    const Map& Values() const { return values_; }

    // One line name "=" value CR LF per entry, in byte order of the names.
    // Values come from clients and messages, so a CR, LF or NUL inside a
    // name or value is written as a blank: no value can add a line or a
    // section. Only "error" keeps its own final CR LF.
    void WriteTo(std::string& out) const;
    // The same into a stream; false when the stream failed.
    bool WriteTo(std::ostream& out) const;

    bool operator==(const CCtlParameters& other) const { return values_ == other.values_; }

private:
    Map values_;
};

// The text with every CR, LF and NUL turned into a blank.
std::string BlankLineBreaks(std::string text);
