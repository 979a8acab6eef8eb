// A fuzz entry point with a planted fault: an input starting with "crash"
// aborts. The replay of a corpus that holds one must fail.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size >= 5 && std::memcmp(data, "crash", 5) == 0) std::abort();
    return 0;
}
