/*
 * Keeps settings in two layers: the values as stored, and pending_ with the changes made since.
 * Setters compare a new value with the stored layer, then record a pending change or drop one that
 * is no longer needed; MergeChanges later copies the pending layer over the stored one.
 * CGlobalSettingsMap offers the same operations under a read/write lock. Its methods take the lock
 * once and then call base methods that do not lock, and that split has to be kept when either
 * class grows.
 */
#include "database/connection/SettingsMap.h"

#include "foundation/text/Str.h"
#include "foundation/xml/XmlDocument.h"

// ---- CSettingsMap ------------------------------------------------------------

CSettingsMap::CSettingsMap() = default;

CSettingsMap::CSettingsMap(CSmtpDB* db, int64_t domainId) : domainId_(domainId), db_(db) {}

CSettingsMap::~CSettingsMap() = default;

// Answers true when a change is now pending and false when the value equals the stored one. The
// comparison is with the stored value, not with an earlier pending one, so setting the same new
// value twice answers true both times.
bool CSettingsMap::SetPending(std::string_view name, std::string_view value) {
    const SettingValueRecord* stored = FindValue(name);
    if (stored && stored->value == value) {
        // Setting a value back to what is stored cancels an earlier change.
        auto pending = pending_.find(name);
        if (pending != pending_.end()) pending_.erase(pending);
        return false;
    }
    // A value borrowed from the global rows has no row of this owner yet.
    int64_t rowId = stored && !IsBorrowed(name) ? stored->id : 0;
    // A second change to the same name overwrites the first, so there is one entry per name. Its
    // id is the row to update, or 0 while the owner has no row.
    auto it = pending_.find(name);
    if (it == pending_.end()) it = pending_.emplace(std::string(name), SettingValueRecord{}).first;
    it->second.id = rowId;
    it->second.value.assign(value);
    return true;
}

// Compares by meaning instead of by text: a stored "yes" already counts as true, so setting true
// leaves it alone, where SetPending would see a difference from "YES". With nothing stored, even
// false becomes a pending "NO".
bool CSettingsMap::SetPendingBool(std::string_view name, bool value) {
    const SettingValueRecord* stored = FindValue(name);
    if (stored) {
        bool storedTrue = !stored->value.empty() && (stored->value[0] == 'Y' || stored->value[0] == 'y');
        if (storedTrue == value) {
            // This path returns without reaching SetPending, so it has to cancel an earlier change
            // itself.
            auto pending = pending_.find(name);
            if (pending != pending_.end()) pending_.erase(pending);
            return false;
        }
    }
    return SetPending(name, value ? "YES" : "NO");
}

// Compares as numbers, so a stored text that ReadsInt takes for the same number is not rewritten
// merely for its spelling.
bool CSettingsMap::SetPendingInt(std::string_view name, int value) {
    const SettingValueRecord* stored = FindValue(name);
    if (stored && ReadsInt(stored->value) == value) {
        auto pending = pending_.find(name);
        if (pending != pending_.end()) pending_.erase(pending);
        return false;
    }
    return SetPending(name, std::to_string(value));
}

bool CSettingsMap::SetString(std::string_view name, std::string_view value) { return SetPending(name, value); }

bool CSettingsMap::SetBool(std::string_view name, bool value) { return SetPendingBool(name, value); }

bool CSettingsMap::SetInt(std::string_view name, int value) { return SetPendingInt(name, value); }

// Takes over the records of this map's section and passes over the others, so a form may mix
// sections. It calls SetPending because CGlobalSettingsMap comes here with its write lock held,
// and that class's SetString would take the lock again.
void CSettingsMap::ApplyFormUnlocked(const std::vector<SettingRecord>& records) {
    for (const auto& record : records)
        if (record.section == section_) SetPending(record.name, record.value);
}

void CSettingsMap::ApplyForm(const std::vector<SettingRecord>& records) { ApplyFormUnlocked(records); }

bool CSettingsMap::IsChanged(std::string_view name) const { return pending_.find(name) != pending_.end(); }

void CSettingsMap::SetDatabase(CSmtpDB* db) { db_ = db; }

void CSettingsMap::SetSection(std::string_view section) { section_.assign(section); }

// Makes the pending values the stored ones. The entry's id is stored along with the value, so the
// id of a newly inserted row must be in the entry before this runs. pending_ itself is left as it
// is, and IsChanged goes on answering true for these names.
void CSettingsMap::MergeChanges() {
    for (const auto& [name, change] : pending_) {
        StoreValue(name, change.id, change.value);
        // The name now has a value of this owner; left in borrowed_, it would still be marked as
        // coming from the global rows.
        borrowed_.erase(name);
    }
}

// Drops the stored values together with the marks that describe them. Pending changes survive.
void CSettingsMap::ResetStored() {
    ClearValues();
    borrowed_.clear();
}

// Writes the stored values only; pending changes do not appear. A null type leaves the attribute
// out, while an empty one is written.
void CSettingsMap::WriteXmlUnlocked(CXmlDocument& doc, const char* type, int64_t id) const {
    doc.AddElement("Settings");
    if (type) doc.SetAttribute("type", type);
    doc.SetAttributeInt64("domain", domainId_);
    doc.SetAttributeInt64("id", id);
    // Without values the Settings element stays childless, and returning before EnterElement keeps
    // the document at the caller's level.
    if (values_.empty()) return;
    doc.EnterElement();
    for (const auto& [name, record] : values_) {
        doc.AddElement("Setting");
        doc.SetAttributeInt64("id", record.id);
        doc.EnterElement();
        doc.AddElement("Name", name);
        doc.AddElement("Value", record.value);
        doc.LeaveElement();
    }
    doc.LeaveElement();
}

void CSettingsMap::WriteXml(CXmlDocument& doc, const char* type, int64_t id) const { WriteXmlUnlocked(doc, type, id); }

// ---- CUserSettingsMap, CAuthServerSettingMap ------------------------------------

CUserSettingsMap::CUserSettingsMap(CSmtpDB* db, int64_t userId) : CSettingsMap(db, 0), userId_(userId) {}

// The owner here is the authentication server, so the base gets domain id 0.
CAuthServerSettingMap::CAuthServerSettingMap(CSmtpDB* db, int64_t authServerId)
    : CSettingsMap(db, 0), authServerId_(authServerId) {}

// ---- CGlobalSettingsMap ----------------------------------------------------------

CGlobalSettingsMap::CGlobalSettingsMap() = default;

int CGlobalSettingsMap::GetInt(std::string_view name, int defaultValue) const {
    CSingleReadLock guard(lock_);
    // The qualified name is needed in this and the other getters: a plain GetInt would call this
    // very method again.
    return CSettings::GetInt(name, defaultValue);
}

bool CGlobalSettingsMap::GetBool(std::string_view name, bool defaultValue) const {
    CSingleReadLock guard(lock_);
    return CSettings::GetBool(name, defaultValue);
}

int CGlobalSettingsMap::GetFlag(std::string_view name, int defaultValue) const {
    CSingleReadLock guard(lock_);
    return CSettings::GetFlag(name, defaultValue);
}

// The returned string is built before guard releases the lock, so the caller does not depend on
// the map afterwards.
std::string CGlobalSettingsMap::GetString(std::string_view name) const {
    CSingleReadLock guard(lock_);
    return CSettings::GetString(name);
}

bool CGlobalSettingsMap::Lookup(std::string_view name, std::string& value) const {
    CSingleReadLock guard(lock_);
    return CSettings::Lookup(name, value);
}

// The write lock spans the comparison with the stored value and the change to pending_, so no
// merge can come between them.
bool CGlobalSettingsMap::SetString(std::string_view name, std::string_view value) {
    CSingleWriteLock guard(lock_);
    return SetPending(name, value);
}

bool CGlobalSettingsMap::SetBool(std::string_view name, bool value) {
    CSingleWriteLock guard(lock_);
    return SetPendingBool(name, value);
}

bool CGlobalSettingsMap::SetInt(std::string_view name, int value) {
    CSingleWriteLock guard(lock_);
    return SetPendingInt(name, value);
}

void CGlobalSettingsMap::ApplyForm(const std::vector<SettingRecord>& records) {
    CSingleWriteLock guard(lock_);
    ApplyFormUnlocked(records);
}

bool CGlobalSettingsMap::IsChanged(std::string_view name) const {
    CSingleReadLock guard(lock_);
    return CSettingsMap::IsChanged(name);
}

void CGlobalSettingsMap::SetDatabase(CSmtpDB* db) {
    CSingleWriteLock guard(lock_);
    db_ = db;
}

void CGlobalSettingsMap::SetSection(std::string_view section) {
    CSingleWriteLock guard(lock_);
    section_.assign(section);
}

void CGlobalSettingsMap::WriteXml(CXmlDocument& doc, const char* type, int64_t id) const {
    CSingleReadLock guard(lock_);
    WriteXmlUnlocked(doc, type, id);
}

// Uses the section name as the type and domainId_ for both the domain and id attributes: domain 5
// gives domain 5, id 5. Calling the three-argument WriteXml instead would take the read lock
// twice.
void CGlobalSettingsMap::WriteXml(CXmlDocument& doc) const {
    CSingleReadLock guard(lock_);
    WriteXmlUnlocked(doc, section_.c_str(), domainId_);
}

void CGlobalSettingsMap::MergeChanges() {
    CSingleWriteLock guard(lock_);
    CSettingsMap::MergeChanges();
}

// Hands the language to CStr for section Setup and does nothing for other sections. GetString is
// called on CSettings because this class's own version would request the read lock while the
// caller holds the write lock.
void CGlobalSettingsMap::PublishLanguage() const {
    // Called with the write lock held: the string class keeps its own copy,
    // so building a CStr never needs this lock.
    if (section_ == "Setup") CStr::SetConfiguredLanguage(CSettings::GetString("Language"));
}
