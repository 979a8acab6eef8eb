#pragma once
// The checked-in control files the writers must reproduce byte for byte
// (they also seed the reader's fuzz corpus), and a folder listing.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace qmtest {

inline std::filesystem::path GoldenFile(const std::string& name) {
    return std::filesystem::path(QM_SOURCE_DIR) / "screening/fuzz/corpus/CtlReaderFuzz" / name;
}

// The names of the files in a folder, sorted.
inline std::vector<std::string> FileNames(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace qmtest
