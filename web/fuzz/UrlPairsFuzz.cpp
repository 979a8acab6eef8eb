// libFuzzer target: any bytes through NextPair and DecodeValue, as a query
// string and as a URL-encoded form. Build with -DQM_FUZZ=ON (clang).
#include "services/fuzz/WebFuzzSetup.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const char* cursor = input.data();
    std::string name;
    const char* value = nullptr;
    size_t length = 0;
    while (CURLDecoder::NextPair(cursor, input.data() + input.size(), name, value, length)) {
        if (name.size() > CURLDecoder::kMaxName) __builtin_trap();
        try {
            CURLDecoder::DecodeValue(value, length, true, 64);
        } catch (const CExceptObj&) {
        }
        CURLDecoder::DecodeValue(value, length, true);
    }
    webfuzz::DecodeRequest(input.substr(0, 4095).c_str(), "application/x-www-form-urlencoded", input);
    return 0;
}
