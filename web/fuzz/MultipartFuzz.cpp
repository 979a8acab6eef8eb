// libFuzzer target: any bytes as a multipart/form-data body, its parts
// saved as uploads. Build with -DQM_FUZZ=ON (clang).
#include "services/fuzz/WebFuzzSetup.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    webfuzz::PrepareFolders();
    const std::string input(reinterpret_cast<const char*>(data), size);
    webfuzz::DecodeRequest("view=x", "multipart/form-data; boundary=--b", input);
    webfuzz::DecodeRequest("view=x", "multipart/form-data", input);
    return 0;
}
