// libFuzzer target: any bytes as the header lines of a request (ParseLine,
// then the dispatch with its path resolution) and as a path for
// ResolvePath. Build with -DQM_FUZZ=ON (clang) and run
//   HttpRequestFuzz -max_total_time=60
#include "web/HTTPSocket.h"
#include "web/fuzz/WebFuzzSetup.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    webfuzz::PrepareFolders();
    const std::string input(reinterpret_cast<const char*>(data), size);
    try {
        CHTTPSocket::ResolvePath(input, true);
    } catch (int) {
    }
    // A connection without a socket: answers go nowhere.
    CHTTPSocket socket(qm::UniqueFd(), 80, false, 0);
    socket.OnConnect(0, 0);
    size_t start = 0;
    while (start <= input.size()) {
        size_t end = input.find('\n', start);
        if (end == std::string::npos) end = input.size();
        std::string line = input.substr(start, end - start);
        socket.ParseLine(line.c_str());
        start = end + 1;
    }
    socket.ParseLine("");
    return 0;
}
