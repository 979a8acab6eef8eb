// libFuzzer target: any bytes as a client's side of an inbound SMTP session
// (SmtpSessionInput.h). Build with -DQM_FUZZ=ON (clang) and run
//   SmtpSessionFuzz -max_total_time=600 SMTPEngine/fuzz/corpus/SmtpSessionFuzz
#include "SMTPEngine/fuzz/SmtpSessionInput.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    smtpfuzz::RunInput(data, size);
    return 0;
}
