// libFuzzer target: any bytes as a MIME table file, then looked up by each
// of its own words. Build with -DQM_FUZZ=ON (clang).
#include "foundation/files/MimeLookup.h"
#include "testsupport/fuzz/FuzzScratch.h"

#include <cstdio>
#include <sstream>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = qmfuzz::ScratchPath("qm-mimefuzz", ".cfg").string();
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) return 0;
    std::fwrite(data, 1, size, file);
    std::fclose(file);
    CMimeLookup table;
    table.Load(path);
    std::istringstream words(std::string(reinterpret_cast<const char*>(data), size));
    for (std::string word; words >> word;)
        if (table.GetType(word).size() > CMimeLookup::kMaxType) __builtin_trap();
    return 0;
}
