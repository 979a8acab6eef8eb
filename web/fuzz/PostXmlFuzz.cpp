// libFuzzer target: any bytes as a posted XML document. Build with
// -DQM_FUZZ=ON (clang).
#include "web/fuzz/WebFuzzSetup.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    webfuzz::DecodeRequest("view=x&POSTXML=1", "text/xml", std::string(reinterpret_cast<const char*>(data), size));
    return 0;
}
