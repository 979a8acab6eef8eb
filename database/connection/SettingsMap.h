#pragma once
// Settings maps: one section of one owner loaded from the database, with
// changes kept pending (invisible to the getters) until saved or merged.
//
// Loading and saving go through the database layer; those members are
// defined there (database/SettingsRowsMaps.cpp), so that the foundation
// library itself does not depend on it.
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/config/Settings.h"
#include "foundation/threads/Lock.h"

class CSmtpDB;
class CXmlDocument;

// One setting element of a posted settings form.
struct SettingRecord {
    int64_t id = 0;
    int64_t domainId = 0;
    std::string section;
    std::string name;
    std::string value;
};

class CSettingsMap : public CSettings {
public:
    CSettingsMap();
    CSettingsMap(CSmtpDB* db, int64_t domainId);
    ~CSettingsMap() override;

    // Record a pending change; each answers whether one was recorded. Maps
    // write booleans as "YES"/"NO".
    bool SetString(std::string_view name, std::string_view value) override;
    bool SetBool(std::string_view name, bool value) override;
    bool SetInt(std::string_view name, int value) override;
    // SetString for every record of this map's section (exact bytes).
    virtual void ApplyForm(const std::vector<SettingRecord>& records);
    virtual bool IsChanged(std::string_view name) const;
    virtual void SetDatabase(CSmtpDB* db);
    virtual void SetSection(std::string_view section);
    // Appends a "Settings" element (attributes type when given, domain, id)
    // with one "Setting" (id; Name, Value) per stored value; pending changes
    // do not appear.
    virtual void WriteXml(CXmlDocument& doc, const char* type, int64_t id) const;

    // Reads the section of the owner; with fallBack the names the owner has
    // no row of come from the global rows. False without a database.
    bool Load(std::string_view section, int64_t domainId, bool fallBack);
    // Load with fall-back for a domain, keeping this map's own domain id.
    bool LoadForDomain(std::string_view section, int64_t domainId);
    // Writes the pending changes (all: every stored value as well) and
    // merges them. False without a database or when a write failed.
    bool Save(bool all);
    // Pending changes become stored values without writing anything.
    void MergeChanges();
    bool LoadAndWriteXml(std::string_view section, CXmlDocument& doc, int64_t domainId);

    int64_t DomainId() const { return domainId_; }
    const std::string& Section() const { return section_; }
    CSmtpDB* Database() const { return db_; }
    const SettingValueMap& Pending() const { return pending_; }

protected:
    // The pending-change rules without any locking.
    bool SetPending(std::string_view name, std::string_view value);
    bool SetPendingBool(std::string_view name, bool value);
    bool SetPendingInt(std::string_view name, int value);
    void ApplyFormUnlocked(const std::vector<SettingRecord>& records);
    void WriteXmlUnlocked(CXmlDocument& doc, const char* type, int64_t id) const;
    // Loading: the stored values are replaced; borrowed marks names whose
    // value (and row id) came from another owner's row.
    void ResetStored();
    bool IsBorrowed(std::string_view name) const { return borrowed_.count(std::string(name)) != 0; }

    int64_t domainId_ = 0;
    SettingValueMap pending_;
    std::string section_;
    CSmtpDB* db_ = nullptr;
    std::set<std::string, std::less<>> borrowed_;
};

// A user's settings (table usersettings).
class CUserSettingsMap : public CSettingsMap {
public:
    CUserSettingsMap(CSmtpDB* db, int64_t userId);
    // The user's rows of the section; with fallBack completed from the
    // user's domain and the global rows.
    bool Load(std::string_view section, bool fallBack);
    bool Save();
    int64_t UserId() const { return userId_; }

private:
    int64_t userId_;
};

// The settings of one verification source (table authserversettings; no section).
class CAuthServerSettingMap : public CSettingsMap {
public:
    CAuthServerSettingMap(CSmtpDB* db, int64_t authServerId);
    bool Load();
    bool Save();
    int64_t AuthServerId() const { return authServerId_; }

private:
    int64_t authServerId_;
};

// A global section shared by every thread: reads under the read lock,
// changes, loads and saves under the write lock. Getters return copies, so
// no reader keeps a pointer into values another thread may replace.
class CGlobalSettingsMap : public CSettingsMap {
public:
    CGlobalSettingsMap();

    int GetInt(std::string_view name, int defaultValue) const override;
    bool GetBool(std::string_view name, bool defaultValue) const override;
    int GetFlag(std::string_view name, int defaultValue) const override;
    std::string GetString(std::string_view name) const override;
    bool Lookup(std::string_view name, std::string& value) const override;
    bool SetString(std::string_view name, std::string_view value) override;
    bool SetBool(std::string_view name, bool value) override;
    bool SetInt(std::string_view name, int value) override;
    void ApplyForm(const std::vector<SettingRecord>& records) override;
    bool IsChanged(std::string_view name) const override;
    void SetDatabase(CSmtpDB* db) override;
    void SetSection(std::string_view section) override;
    void WriteXml(CXmlDocument& doc, const char* type, int64_t id) const override;
    // Its own section as type and its domain id as id.
    virtual void WriteXml(CXmlDocument& doc) const;

    // Load the section's global rows / save the pending changes; the
    // Setup section also tells the string class the configured language.
    bool Load(CSmtpDB* db, std::string_view section);
    bool Save(CSmtpDB* db);
    void MergeChanges();

private:
    // Unlocked views of the values are not offered on a shared map.
    using CSettings::Values;
    using CSettingsMap::Pending;

    void PublishLanguage() const;

    mutable CRWLock lock_;
};
