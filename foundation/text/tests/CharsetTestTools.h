#pragma once
// Runs a reference tool (python3, openssl) over an input for the cross-checks
// of the character-set, header and hashing tests.
#include <array>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "testsupport/TestSupport.h"

namespace qmtest {

// True when the command can be run here (found on PATH).
inline bool ToolAvailable(const std::string& tool) {
    std::string probe = "command -v " + tool + " >/dev/null 2>&1";
    return std::system(probe.c_str()) == 0;
}

// The standard output of `command` fed with `input`; empty optional when the
// command cannot be run or ends with an error.
inline std::optional<std::string> RunTool(const std::string& command, const std::string& input) {
    TempDir dir("qm-tool");
    auto inputFile = dir.WriteFile("input", input);
    std::string full = command + " < '" + inputFile.string() + "'";
    FILE* pipe = popen(full.c_str(), "r");
    if (pipe == nullptr) return std::nullopt;
    std::string output;
    std::array<char, 4096> buffer;
    size_t n;
    while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) output.append(buffer.data(), n);
    if (pclose(pipe) != 0) return std::nullopt;
    return output;
}

inline std::string ToHex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : bytes) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    return hex;
}

inline std::string FromHex(const std::string& hex) {
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
}

} // namespace qmtest
