#pragma once
// The templates' setting_descriptions.xsl read as data, once for all its
// readers: every setting each section describes, its own and the shared
// ones it names (a shared entry counts only where the section does not
// describe that name itself), and the named lists of options.
#include <map>
#include <string>
#include <vector>

class CSettingDescriptionsFile {
public:
    struct Entry {
        std::string section;
        std::string name;
        std::string kind;                 // "password", "choice", "language" ...
        std::string choices;              // the named options list it takes
        std::vector<std::string> options; // its own options
    };

    explicit CSettingDescriptionsFile(const std::string& path);

    // The descriptions file of the templates folder in use.
    static std::string InUsePath();

    // A file without any section is no descriptions file.
    bool Readable() const { return readable_; }
    const std::vector<Entry>& Entries() const { return entries_; }
    // The options of the <choices> list of that id; empty when there is none.
    const std::vector<std::string>& Choices(const std::string& id) const;

private:
    bool readable_ = false;
    std::vector<Entry> entries_;
    std::map<std::string, std::vector<std::string>> choices_;
};
