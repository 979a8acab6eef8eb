#pragma once
// The settings whose descriptions (the templates' setting_descriptions.xsl)
// mark them as secrets: kind "password", as a section's own setting or as a
// shared one the section names. The configuration overview masks exactly
// these, whatever the names say, in whatever case a row spells them. When
// the descriptions cannot be read every setting counts as secret, so that
// nothing leaks for want of them.
#include <set>
#include <string>
#include <utility>

class CSecretSettings {
public:
    // Reads the descriptions from the file at that path.
    explicit CSecretSettings(const std::string& descriptionsPath);

    bool Readable() const { return readable_; }
    bool IsSecret(const std::string& section, const std::string& name) const;

private:
    bool readable_ = false;
    std::set<std::pair<std::string, std::string>> secrets_; // section, name in lower case
};
