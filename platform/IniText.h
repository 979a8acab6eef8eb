#pragma once
// INI text as the Windows profile functions read it: ordered sections of
// "key=value" lines, names looked up without regard to ASCII case, values
// trimmed of blanks and of one pair of surrounding quotes. Comments, blank
// lines and anything else that is not a key line survive a round trip.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

class IniText {
public:
    IniText() = default;
    static IniText Parse(std::string_view text);
    // Lines end with "\n".
    std::string Serialise() const;

    // The first matching key of the first matching section.
    std::optional<std::string> Get(std::string_view section, std::string_view key) const;
    // Replaces the key's value in place, or appends the key (and the section
    // when missing). False, changing nothing, when the name or value cannot be
    // written as one INI line (line breaks, NUL, '=' or ']' in a name...).
    bool Set(std::string_view section, std::string_view key, std::string_view value);
    // Removes every line of the key in that section; false when there was none.
    bool Remove(std::string_view section, std::string_view key);
    bool RemoveSection(std::string_view section);

    bool HasSection(std::string_view section) const;
    std::vector<std::string> SectionNames() const;
    std::vector<std::string> KeyNames(std::string_view section) const;

    static bool StringEquals(std::string_view a, std::string_view b);

private:
    struct Line {
        bool isKey = false;
        std::string key;   // isKey only
        std::string value; // isKey only, unquoted
        std::string raw;   // !isKey: the line as read
    };
    struct Section {
        std::string name;
        bool hasHeader = true; // false for the lines before the first header
        std::vector<Line> lines;
    };

    Section* FindSection(std::string_view name);
    const Section* FindSection(std::string_view name) const;

    std::vector<Section> sections_;
};

} // namespace qm
