/*
 * Builds the user rights and quarantine settings pages and handles the options a user sets for
 * himself. A table of fields decides what his options page shows and which posted records are
 * kept. For quarantine options, the values in force are worked out first, from his own rows or his
 * domain's. A post is then laid over them in memory by Apply, which writes nothing, so the page
 * can check the result before it hands it to Save.
 */
#include "webpages/AccountSettingsPages.h"

#include "database/connection/SettingsMap.h"
#include "database/directory/Domains.h"
#include "database/directory/Users.h"
#include "foundation/xml/XmlDocument.h"
#include "webpages/PageXml.h"
#include "webpages/SettingDescriptions.h"
#include "webpages/SettingValueCheck.h"

#include <algorithm>
#include <new>

// Running out of memory gives a null pointer here instead of an exception.
CXMLDataClass* CUserRights::CreateInstance(CISAPIData& request) { return new (std::nothrow) CUserRights(request); }
CXMLDataClass* CQuarantineOptions::CreateInstance(CISAPIData& request) {
    return new (std::nothrow) CQuarantineOptions(request);
}

void CUserRights::ShowExtras(int64_t) {
    CXmlDocument& doc = Document();
    AddLanguageElements(doc, ProgramServices());
    std::string systemLanguage;
    // Domain 0 selects the system's own setting rather than that of a particular domain.
    ReadSetting(Database(), 0, "Setup", "Language", systemLanguage);
    doc.AddElement("SystemLanguage", systemLanguage);
}

// ---- The fields of a user's options page ---------------------------------------------

namespace {
constexpr const char* kUserOptions = "UserOptions";
constexpr const char* kQuarantine = "Quarantine";
constexpr const char* kLanguage = "Language";
constexpr const char* kOwnOptions = "OverideOptions";
// Only ever the user's own row, whichever options are in force.
constexpr const char* kLastReport = "LastReportSent";

// Both section and name must match exactly, including case. The pointer leads into the static
// table and so stays valid; null means that the page has no such field.
const UserOptionField* FindOptionField(std::string_view section, std::string_view name) {
    for (const UserOptionField& field : UserOptionFields())
        if (section == field.section && name == field.name) return &field;
    return nullptr;
}
} // namespace

// The table is built on the first call and shared afterwards, and its order is the order of the
// page.
const std::vector<UserOptionField>& UserOptionFields() {
    // clang-format off
    static const std::vector<UserOptionField> fields = {
        {kUserOptions, kLanguage,            false, nullptr},
        {kUserOptions, "AutoExemptOutbound", true,  nullptr},
        {kUserOptions, "ItemsPerPage",       false, nullptr},
        {kUserOptions, "DisableSpamFilter",  true,  nullptr},
        {kQuarantine,  kOwnOptions,          true,  "NO"},
        {kQuarantine,  "HoldMsgs",           true,  "NO"},
        {kQuarantine,  "ReportInterval",     false, "0"},
        {kQuarantine,  "ReportHours",        false, ""},
        {kQuarantine,  "TagSubject",         true,  "NO"},
        {kQuarantine,  "SubjectTag",         false, ""},
        {kQuarantine,  "AddHeader",          true,  "NO"},
        {kQuarantine,  "Header",             false, ""},
        {kQuarantine,  kLastReport,          false, nullptr},
    };
    // clang-format on
    return fields;
}

void WriteUserOptionFields(CXmlDocument& doc, const std::string& systemLanguage) {
    for (const UserOptionField& field : UserOptionFields()) {
        doc.AddElement("OptionField");
        doc.SetAttribute("section", field.section);
        doc.SetAttribute("name", field.name);
        // Wrapped in a string_view so that the text is compared, not the pointers. Language has no
        // start value in the table because it depends on the system. An empty start still writes
        // the attribute; only a null one leaves it out.
        if (std::string_view(field.name) == kLanguage)
            doc.SetAttribute("start", systemLanguage);
        else if (field.start)
            doc.SetAttribute("start", field.start);
    }
}

CUserOptionsPost::CUserOptionsPost(const std::vector<SettingRecord>& records) {
    for (const SettingRecord* record : LastPostedRecords(records)) {
        const UserOptionField* field = FindOptionField(record->section, record->name);
        if (!field) continue;
        // A copy is kept, so turning a flag into YES or NO does not touch the caller's records.
        SettingRecord& kept = records_.emplace_back(*record);
        if (field->flag) kept.value = CSettings::ReadsTrue(kept.value) ? "YES" : "NO";
    }
}

bool CUserOptionsPost::Posts(std::string_view section) const {
    return std::any_of(records_.begin(), records_.end(),
                       [section](const SettingRecord& record) { return record.section == section; });
}

RefusedValue CUserOptionsPost::Refused(const OfferedValueCheck& offers) const {
    // The check takes pointers; they stay valid because records_ does not change during the call.
    std::vector<const SettingRecord*> records;
    for (const SettingRecord& record : records_) records.push_back(&record);
    return FindRefusedValue(records, StoredValueLimit("usersettings"), offers);
}

// ---- A user's own quarantine options ------------------------------------------------

namespace {
// Whether his own options are in force: his switch read as the mail system
// reads it.
bool UsesOwnOptions(const CSettings& options) { return options.GetBool(kOwnOptions, false); }

// A map of section Quarantine whose stored values are given, not loaded.
class CShownOptions : public CSettingsMap {
public:
    // The record ids are carried over with the values, so the map looks as if it had been loaded.
    explicit CShownOptions(const SettingValueMap& values) {
        SetSection(kQuarantine);
        for (const auto& [name, record] : values) StoreValue(name, record.id, record.value);
    }
};
} // namespace

CUserQuarantineOptions::CUserQuarantineOptions(CSmtpDB& db, int64_t userId) : db_(db), userId_(userId) {}

SettingValueMap CUserQuarantineOptions::ReadInForce(bool* ownInForce) const {
    CUserSettingsMap own(&db_, userId_);
    own.Load(kQuarantine, false);
    const bool mine = UsesOwnOptions(own);
    // Handing the answer out spares the caller a second reading of the switch, which might differ
    // from the one used here.
    if (ownInForce) *ownInForce = mine;
    if (mine) return own.Values();
    const int64_t domainId = GetUserDomainId(db_, userId_);
    CSettingsMap domain(&db_, domainId);
    domain.Load(kQuarantine, domainId, true);
    SettingValueMap values = domain.Values();
    // These two are personal, so the domain's values are dropped and his own rows, if there are
    // any, take their place. Otherwise a domain row with OverideOptions YES would look like his
    // own choice.
    for (const char* name : {kOwnOptions, kLastReport}) {
        if (const auto theirs = values.find(std::string_view(name)); theirs != values.end()) values.erase(theirs);
        if (const auto mine = own.Values().find(std::string_view(name)); mine != own.Values().end())
            values.emplace(mine->first, mine->second);
    }
    // Without a row of his own he does not use his own options: the form's
    // unticked box posts what is in force.
    values.emplace(kOwnOptions, SettingValueRecord{0, "NO"});
    return values;
}

void CUserQuarantineOptions::WriteXml(CXmlDocument& doc) const {
    bool own = false;
    CShownOptions(ReadInForce(&own)).WriteXml(doc, kQuarantine, userId_);
    doc.AddElement("OwnQuarantineOptions", own ? "1" : "0");
}

namespace {
// The values that are his own whichever options are in force.
bool IsInForceAlways(std::string_view name) { return name == kOwnOptions || name == kLastReport; }
} // namespace

CUserQuarantineOptions::Post CUserQuarantineOptions::Apply(const std::vector<SettingRecord>& records) const {
    // Built from the values in force, so a user on his domain's options is compared with what the
    // form showed him.
    CShownOptions options(ReadInForce());
    options.ApplyForm(records);
    Post post;
    // This comparison must come before MergeChanges, after which the old values are gone. A name
    // without a stored value counts as changed, whatever was posted.
    for (const auto& [name, change] : options.Pending()) {
        std::string stored;
        if (!options.Lookup(name, stored) || !IsSameSettingValue(stored, change.value))
            post.changed.emplace(name, change);
    }
    options.MergeChanges();
    // Read after the merge, so a switch posted in the same form already counts.
    post.ownAfter = UsesOwnOptions(options);
    post.values = options.Values();
    return post;
}

// With his options off, a changed HoldMsgs answers true, while a change of OverideOptions alone
// answers false.
bool CUserQuarantineOptions::Post::ChangesOptionsOutOfForce() const {
    return !ownAfter &&
           std::any_of(changed.begin(), changed.end(), [](const auto& entry) { return !IsInForceAlways(entry.first); });
}

bool CUserQuarantineOptions::Save(const Post& post) const {
    // A post of the values shown writes nothing.
    if (post.changed.empty()) return true;
    // When his own options apply afterwards, the whole set is written, not just the changes. If
    // his domain has TagSubject YES and he posts only the switch, his own rows get TagSubject YES
    // as well, and nothing else changes for him.
    SettingValueMap written = post.ownAfter ? post.values : post.changed;
    // A row that would not be in force is not written: it would take effect
    // unseen the day he switches to his own options.
    if (!post.ownAfter) std::erase_if(written, [](const auto& entry) { return !IsInForceAlways(entry.first); });
    // Dropping every change is not a failed write, so the answer is still true.
    if (written.empty()) return true;
    CUserSettingsMap own(&db_, userId_);
    own.Load(kQuarantine, false);
    // Only name and value are taken over. The ids in the records may belong to his domain's rows
    // and must not be used for his own.
    for (const auto& [name, record] : written) own.SetString(name, record.value);
    return own.Save();
}
