#pragma once
// The product's registry key, kept in section [Quillmere] of the
// configuration file (platform/ConfigFile.h): RunAsService, DBPath, URL.
// Every read looks at the file as it is now, so one process reads what
// another wrote.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qm {

// The product key; key paths compare without regard to case and with '\'
// or '/' between their parts. Other keys are not kept and read as missing.
inline constexpr std::string_view kProductKeyPath = "Software\\Tarnwick Technologies\\Quillmere";

enum class RegistryType : uint32_t { String = 1, Dword = 4 };

bool IsProductKeyPath(std::string_view keyPath);

// Sets a value of the product key: a String holds text (up to a NUL or the
// given size), a Dword four bytes. True when the file was written.
bool WriteRegistryValue(std::string_view keyPath, std::string_view name, RegistryType type, const void* data,
                        size_t size);
// Copies a value into the buffer as text with its NUL and answers the
// number of bytes; -1 when the value is missing or does not fit.
long ReadRegistryValue(std::string_view keyPath, std::string_view name, void* buffer, size_t size);

// Typed forms for the product key.
bool WriteRegistryString(std::string_view name, std::string_view value);
bool WriteRegistryDword(std::string_view name, uint32_t value);
std::optional<std::string> ReadRegistryString(std::string_view name);
std::optional<uint32_t> ReadRegistryDword(std::string_view name);

// True unless RunAsService reads as the number 0.
bool GetRunAsService();
// DBPath; empty when missing.
std::string GetDBPathSetting();

} // namespace qm
