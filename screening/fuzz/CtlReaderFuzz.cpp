// libFuzzer target: any bytes go through the control-file reader, and what
// it read through the writer and the reader again. Build with -DQM_FUZZ=ON
// (clang) and run
//   CtlReaderFuzz -max_total_time=60 screening/fuzz/corpus/CtlReaderFuzz
#include "screening/fuzz/CtlReaderInput.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ctlfuzz::RunInput(data, size);
    return 0;
}
