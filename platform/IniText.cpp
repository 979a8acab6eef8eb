/*
 * Parses INI text into an ordered list of sections and lines, edits that list and writes it back.
 * Lines that are not keys are kept raw, while key lines are split, trimmed and written anew as
 * key=value. Look-ups go through the first section with a matching header, so lines before the
 * first header are never found by name. Set checks names and values against what Parse could read
 * back, which keeps the written text parseable.
 */
#include "platform/IniText.h"

#include <algorithm>
#include <utility>

namespace qm {

namespace {

constexpr std::string_view kBlanks = " \t\r\n\f\v";

std::string_view Trim(std::string_view s) {
    size_t first = s.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) return {};
    size_t last = s.find_last_not_of(kBlanks);
    return s.substr(first, last - first + 1);
}

// Folds ASCII letters only, whatever the locale; other bytes, such as those of UTF-8 letters, must
// match exactly.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

bool IsBlank(char c) { return kBlanks.find(c) != std::string_view::npos; }

// Values keep one pair of matching quotes off, as the profile functions do.
std::string_view Unquote(std::string_view v) {
    // The size check keeps a lone quote character from counting as both ends of a pair.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
        return v.substr(1, v.size() - 2);
    return v;
}

// Quotes a value whose blanks or quotes would otherwise be lost on reading.
std::string QuoteIfNeeded(const std::string& v) {
    if (v.empty()) return v;
    bool edgeBlank = IsBlank(v.front()) || IsBlank(v.back());
    bool looksQuoted = v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front();
    // Inner quotes need no escape, since Unquote takes off just the outer pair: 'a' is written as
    // "'a'" and read back as 'a'.
    if (edgeBlank || looksQuoted) return '"' + v + '"';
    return v;
}

bool HasLineBreakOrNul(std::string_view s) {
    // The explicit length 3 is needed because the NUL would otherwise end the literal and not be
    // searched for.
    return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

bool ValidSectionName(std::string_view s) {
    // Parse trims names and ends them at the first ']', so a name breaking these rules would be
    // read back as another one.
    return !s.empty() && Trim(s) == s && !HasLineBreakOrNul(s) && s.find(']') == std::string_view::npos;
}

bool ValidKeyName(std::string_view s) {
    // Parse splits at the first '=' and takes a leading ';' or '#' for a comment; a leading '['
    // could turn the line into a header.
    return !s.empty() && Trim(s) == s && !HasLineBreakOrNul(s) && s.find('=') == std::string_view::npos &&
           s.front() != '[' && s.front() != ';' && s.front() != '#';
}

} // namespace

bool IniText::StringEquals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (Lower(a[i]) != Lower(b[i])) return false;
    return true;
}

IniText IniText::Parse(std::string_view text) {
    IniText ini;
    // Collects the lines before the first header, so that sections_.back() always exists; it is
    // removed at the end if it stayed empty.
    ini.sections_.push_back(Section{"", false, {}});
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        std::string_view raw = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        pos = end == std::string_view::npos ? text.size() : end + 1;
        if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);

        std::string_view line = Trim(raw);
        if (!line.empty() && line.front() == '[') {
            size_t close = line.find(']');
            if (close != std::string_view::npos) {
                // For "[ mail ]" close is 7, the text between the brackets is " mail " and the
                // name becomes "mail".
                ini.sections_.push_back(Section{std::string(Trim(line.substr(1, close - 1))), true, {}});
                continue;
            }
        }
        Line entry;
        size_t eq = line.find('=');
        bool comment = !line.empty() && (line.front() == ';' || line.front() == '#');
        // A line starting with '=' has no key and stays raw, as does a key line before the first
        // header. For name = "a b", eq is 5, the key is name and the value is a b.
        if (!comment && eq != std::string_view::npos && eq > 0 && ini.sections_.back().hasHeader) {
            entry.isKey = true;
            entry.key = std::string(Trim(line.substr(0, eq)));
            entry.value = std::string(Unquote(Trim(line.substr(eq + 1))));
        } else {
            entry.raw = std::string(raw);
        }
        ini.sections_.back().lines.push_back(std::move(entry));
    }
    if (ini.sections_.front().lines.empty()) ini.sections_.erase(ini.sections_.begin());
    return ini;
}

std::string IniText::Serialise() const {
    std::string out;
    for (const Section& s : sections_) {
        if (s.hasHeader) out += '[' + s.name + "]\n";
        for (const Line& l : s.lines) {
            if (l.isKey)
                out += l.key + '=' + QuoteIfNeeded(l.value) + '\n';
            else
                out += l.raw + '\n';
        }
    }
    return out;
}

IniText::Section* IniText::FindSection(std::string_view name) {
    return const_cast<Section*>(std::as_const(*this).FindSection(name));
}

const IniText::Section* IniText::FindSection(std::string_view name) const {
    for (const Section& s : sections_)
        if (s.hasHeader && StringEquals(s.name, name)) return &s;
    return nullptr;
}

std::optional<std::string> IniText::Get(std::string_view section, std::string_view key) const {
    const Section* s = FindSection(section);
    if (!s) return std::nullopt;
    for (const Line& l : s->lines)
        if (l.isKey && StringEquals(l.key, key)) return l.value;
    return std::nullopt;
}

// Only the first matching key line is replaced; later duplicates stay, but Get does not reach
// them.
bool IniText::Set(std::string_view section, std::string_view key, std::string_view value) {
    if (!ValidSectionName(section) || !ValidKeyName(key) || HasLineBreakOrNul(value)) return false;
    Section* s = FindSection(section);
    if (!s) {
        sections_.push_back(Section{std::string(section), true, {}});
        // push_back can move the sections, so the pointer is taken after it.
        s = &sections_.back();
    }
    for (Line& l : s->lines) {
        if (l.isKey && StringEquals(l.key, key)) {
            l.value = std::string(value);
            return true;
        }
    }
    // Append after the last key line, so trailing blank lines and comments
    // that introduce the next section stay where they are.
    auto lastKey = std::find_if(s->lines.rbegin(), s->lines.rend(), [](const Line& l) { return l.isKey; });
    Line entry{true, std::string(key), std::string(value), {}};
    // base() is the place just after the last key line. With no key in the section it is the
    // beginning, so the new key goes directly under the header.
    s->lines.insert(lastKey.base(), std::move(entry));
    return true;
}

bool IniText::Remove(std::string_view section, std::string_view key) {
    Section* s = FindSection(section);
    if (!s) return false;
    auto removed = std::erase_if(s->lines, [&](const Line& l) { return l.isKey && StringEquals(l.key, key); });
    return removed > 0;
}

// Removes every section of that name, whereas Remove looks only into the first one.
bool IniText::RemoveSection(std::string_view section) {
    auto removed =
        std::erase_if(sections_, [&](const Section& s) { return s.hasHeader && StringEquals(s.name, section); });
    return removed > 0;
}

bool IniText::HasSection(std::string_view section) const { return FindSection(section) != nullptr; }

std::vector<std::string> IniText::SectionNames() const {
    std::vector<std::string> names;
    for (const Section& s : sections_)
        if (s.hasHeader) names.push_back(s.name);
    return names;
}

std::vector<std::string> IniText::KeyNames(std::string_view section) const {
    std::vector<std::string> names;
    if (const Section* s = FindSection(section))
        for (const Line& l : s->lines)
            if (l.isKey) names.push_back(l.key);
    return names;
}

} // namespace qm
