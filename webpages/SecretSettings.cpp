#include "webpages/SecretSettings.h"

#include "foundation/text/TextFunctions.h"
#include "webpages/SettingDescriptionsFile.h"

#include <utility>

namespace {

constexpr const char* kSecretKind = "password";

// Sections and names compare without regard to case: a row stored in
// another case is masked as well.
std::pair<std::string, std::string> Key(std::string section, std::string name) {
    MakeLowerUtf8(section);
    MakeLowerUtf8(name);
    return {std::move(section), std::move(name)};
}

} // namespace

CSecretSettings::CSecretSettings(const std::string& descriptionsPath) {
    const CSettingDescriptionsFile descriptions(descriptionsPath);
    for (const CSettingDescriptionsFile::Entry& entry : descriptions.Entries())
        if (entry.kind == kSecretKind) secrets_.insert(Key(entry.section, entry.name));
    readable_ = descriptions.Readable();
}

bool CSecretSettings::IsSecret(const std::string& section, const std::string& name) const {
    return !readable_ || secrets_.count(Key(section, name)) != 0;
}
