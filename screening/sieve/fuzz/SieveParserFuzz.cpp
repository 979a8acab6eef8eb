// libFuzzer target: any bytes go through the rule parser, the editor's XML
// writer, the interpreter and the tree's release. Build with -DQM_FUZZ=ON
// (clang) and run
//   SieveParserFuzz -max_total_time=60 -dict=screening/sieve/fuzz/sieve.dict
//   screening/sieve/fuzz/corpus/SieveParserFuzz
#include "screening/sieve/fuzz/SieveFuzzInput.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    sievefuzz::RunInput(data, size);
    return 0;
}
