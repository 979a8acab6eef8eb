/*
 * Offers registry-style reads and writes on top of the configuration file. The calls that take a
 * key path accept the product's key alone, and pass on to the by-name functions, which go straight
 * to ConfigFile. Numbers and strings are written by separate calls, while ReadRegistryValue hands
 * back text.
 */
#include "foundation/files/RegistryHelpers.h"

#include "foundation/files/FileHelpers.h"
#include "foundation/text/TextFunctions.h"
#include "platform/ConfigFile.h"

#include <cstring>

namespace qm {

namespace {

// "/A/B/" becomes "A\B"; doubled separators inside the path stay.
std::string NormalisedKeyPath(std::string_view path) {
    std::string out;
    for (char c : path) out += c == '/' ? '\\' : c;
    while (!out.empty() && out.back() == '\\') out.pop_back();
    while (!out.empty() && out.front() == '\\') out.erase(out.begin());
    return out;
}

} // namespace

bool IsProductKeyPath(std::string_view keyPath) { return StringEquals(NormalisedKeyPath(keyPath), kProductKeyPath); }

bool WriteRegistryValue(std::string_view keyPath, std::string_view name, RegistryType type, const void* data,
                        size_t size) {
    if (!IsProductKeyPath(keyPath) || name.empty() || (data == nullptr && size != 0)) return false;
    if (type == RegistryType::Dword) {
        if (size != sizeof(uint32_t)) return false;
        uint32_t value;
        std::memcpy(&value, data, sizeof value);
        return WriteRegistryDword(name, value);
    }
    std::string_view text(static_cast<const char*>(data), size);
    // Callers may count the terminating NUL in the size: "abc" with size 4 is stored as three
    // characters.
    size_t nul = text.find('\0');
    if (nul != std::string_view::npos) text = text.substr(0, nul);
    return WriteRegistryString(name, text);
}

// Answers the bytes copied, NUL included: "abc" needs a buffer of 4 and gives 4. A buffer too
// small gets nothing and the answer is -1, as for a missing value.
long ReadRegistryValue(std::string_view keyPath, std::string_view name, void* buffer, size_t size) {
    if (!IsProductKeyPath(keyPath)) return -1;
    std::optional<std::string> value = ReadRegistryString(name);
    if (!value || buffer == nullptr || value->size() + 1 > size) return -1;
    std::memcpy(buffer, value->c_str(), value->size() + 1);
    return long(value->size() + 1);
}

bool WriteRegistryString(std::string_view name, std::string_view value) { return ConfigFile().SetString(name, value); }

bool WriteRegistryDword(std::string_view name, uint32_t value) { return ConfigFile().SetDword(name, value); }

std::optional<std::string> ReadRegistryString(std::string_view name) { return ConfigFile().GetString(name); }

std::optional<uint32_t> ReadRegistryDword(std::string_view name) { return ConfigFile().GetDword(name); }

bool GetRunAsService() {
    std::optional<uint32_t> value = ReadRegistryDword("RunAsService");
    // A missing setting counts as true; only a stored 0 turns it off.
    return !value || *value != 0;
}

std::string GetDBPathSetting() { return ReadRegistryString("DBPath").value_or(""); }

} // namespace qm
