#pragma once
// The settings as the templates describe them (setting_descriptions.xsl),
// the descriptions the settings pages render their fields from: the names
// of each section (its own settings and the shared ones it names), and the
// fields that are lists with the values each offers: a choice its options
// (its own or those of the choices it names), a language field the
// languages the page lists. A field of another kind is no list. When the
// descriptions cannot be read every name counts as described and no field
// as a list: nothing is left out or refused for want of them.
#include "foundation/config/LanguageStrings.h"
#include "webpages/SettingValueCheck.h"

#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>

struct Services;

class CSettingDescriptions {
public:
    CSettingDescriptions(const std::string& descriptionsPath, const CLanguageStrings::LanguageList& languages);
    // The descriptions of the templates folder in use, with the languages
    // the pages list.
    static CSettingDescriptions InUse(const Services* services);

    bool Describes(std::string_view section, std::string_view name) const;
    // Whether the setting's field offers the value: always for a field that
    // is no list.
    bool Offers(std::string_view section, std::string_view name, std::string_view value) const;
    // The check of a save: a record's value is offered where its field
    // offers it, or where it is the value the field shows (showsValue): a
    // list keeps offering that one, known to it or not. The descriptions
    // must outlive the check.
    OfferedValueCheck Check(std::function<bool(const SettingRecord&)> showsValue) const;

private:
    using Values = std::set<std::string, std::less<>>;
    using Key = std::pair<std::string, std::string>; // section, name

    bool readable_ = false;
    std::set<Key> described_;
    std::map<Key, Values> lists_;
};
