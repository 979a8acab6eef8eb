#pragma once
// Settings pages of what users may do and receive: their rights and
// default options, and the quarantine options.
#include "webpages/SettingValueCheck.h"
#include "webpages/SettingsPage.h"

#include "foundation/config/Settings.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class CSmtpDB;
class CXmlDocument;
struct SettingRecord;

class CUserRights : public CDomainSettingsPage {
public:
    using CDomainSettingsPage::CDomainSettingsPage;
    static CXMLDataClass* CreateInstance(CISAPIData& request);

protected:
    std::vector<const char*> Sections() const override { return {"UserRights", "UserOptions"}; }
    // The languages a user may choose, and the system's own.
    void ShowExtras(int64_t domain) override;
};

class CQuarantineOptions : public CDomainSettingsPage {
public:
    using CDomainSettingsPage::CDomainSettingsPage;
    static CXMLDataClass* CreateInstance(CISAPIData& request);

protected:
    std::vector<const char*> Sections() const override { return {"Quarantine", "UserRights"}; }
};

// A field of a user's options page: a setting the mail system reads from
// his own rows, and so his to set. A domain's setting such as its welcome
// mail is none.
struct UserOptionField {
    const char* section;
    const char* name;
    bool flag;         // a check box: stored YES or NO
    const char* start; // shown where no value is in force; null: shown only with one
};
// The page's fields in its order: his own options, then the quarantine
// options that take the place of his domain's while his OverideOptions is
// set (and the time of his last report). His language starts as the
// system's.
const std::vector<UserOptionField>& UserOptionFields();
// One "OptionField" element per field (attributes section, name, start),
// the fields the page shows.
void WriteUserOptionFields(CXmlDocument& doc, const std::string& systemLanguage);

// A post of the options page as it is checked and saved: a name posted
// twice counts with its last value, only the page's fields are kept (a
// record of another name or section is no option of his), and a check
// box's value is stored as the settings store one, YES or NO, read as the
// mail system reads it.
class CUserOptionsPost {
public:
    explicit CUserOptionsPost(const std::vector<SettingRecord>& records);
    const std::vector<SettingRecord>& Records() const { return records_; }
    bool Posts(std::string_view section) const;
    // The first record whose value the settings pages' check refuses (its
    // kind, the size of his rows' values, a value its field does not
    // offer); none when every value is fit.
    RefusedValue Refused(const OfferedValueCheck& offers) const;

private:
    std::vector<SettingRecord> records_;
};

// A user's quarantine options as his options page shows and saves them.
// In force for him are his own rows while his "OverideOptions" is set (a
// value he has no row of counts as off or empty), else his domain's
// options with the global ones behind them; the time of his last report is
// always his own. Switching to his own options starts from the values in
// force, so that a save changes only what he changed.
class CUserQuarantineOptions {
public:
    CUserQuarantineOptions(CSmtpDB& db, int64_t userId);
    // A "Settings" element of type Quarantine (domain 0, id the user's)
    // with the values in force, and "OwnQuarantineOptions" 1 when they are
    // his own, else 0: his switch read once, as the mail system reads it.
    void WriteXml(CXmlDocument& doc) const;
    // The posted records applied to the values in force, read once: what
    // the page checks before it writes anything, then what it saves.
    struct Post {
        SettingValueMap values;  // in force after the post
        SettingValueMap changed; // what the post changes of them
        bool ownAfter = false;   // his own options are in force afterwards
        // Whether the post changes an option that would not be in force for
        // him afterwards: one of the options while his own stay off.
        bool ChangesOptionsOutOfForce() const;
    };
    Post Apply(const std::vector<SettingRecord>& records) const;
    // Writes what the post changes of the values in force: all of them when
    // his own options are in force afterwards, else only the changes that
    // are in force (his switch, his last report's time). Answers false when
    // a write failed.
    bool Save(const Post& post) const;

private:
    // The values in force, with the ids of the rows they come from; own
    // tells whether they are his own.
    SettingValueMap ReadInForce(bool* own = nullptr) const;

    CSmtpDB& db_;
    int64_t userId_;
};
