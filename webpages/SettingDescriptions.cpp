/*
 * Answers whether the descriptions file knows a setting and whether it offers a given value for
 * it. The constructor reads the file once into a set of described settings and a map of value
 * lists, and the other methods only look things up there.
 */
#include "webpages/SettingDescriptions.h"

#include "database/connection/SettingsMap.h"
#include "services/Services.h"
#include "webpages/PageXml.h"
#include "webpages/SettingDescriptionsFile.h"

#include <vector>

CSettingDescriptions::CSettingDescriptions(const std::string& descriptionsPath,
                                           const CLanguageStrings::LanguageList& languages) {
    const CSettingDescriptionsFile descriptions(descriptionsPath);
    Values languageCodes;
    for (const auto& [code, name] : languages) languageCodes.insert(code);
    for (const CSettingDescriptionsFile::Entry& entry : descriptions.Entries()) {
        const Key key{entry.section, entry.name};
        described_.insert(key);
        // Kinds other than "language" and "choice" get no list, so Offers accepts any value for
        // them.
        if (entry.kind == "language") {
            lists_[key] = languageCodes;
        } else if (entry.kind == "choice") {
            // The entry's own options and those of the list it names are merged. If both are empty
            // the setting still has a list, and Offers then accepts nothing.
            Values& values = lists_[key];
            values.insert(entry.options.begin(), entry.options.end());
            const std::vector<std::string>& named = descriptions.Choices(entry.choices);
            values.insert(named.begin(), named.end());
        }
    }
    readable_ = descriptions.Readable();
}

CSettingDescriptions CSettingDescriptions::InUse(const Services* services) {
    return CSettingDescriptions(CSettingDescriptionsFile::InUsePath(), ListedLanguages(services));
}

bool CSettingDescriptions::Describes(std::string_view section, std::string_view name) const {
    return !readable_ || described_.count({std::string(section), std::string(name)}) != 0;
}

bool CSettingDescriptions::Offers(std::string_view section, std::string_view name, std::string_view value) const {
    const auto list = lists_.find({std::string(section), std::string(name)});
    return list == lists_.end() || list->second.count(value) != 0;
}

OfferedValueCheck CSettingDescriptions::Check(std::function<bool(const SettingRecord&)> showsValue) const {
    // The returned check keeps a pointer to this object, which must outlive it. showsValue is
    // asked only about values that are not offered.
    return [this, showsValue = std::move(showsValue)](const SettingRecord& record) {
        return Offers(record.section, record.name, record.value) || showsValue(record);
    };
}
