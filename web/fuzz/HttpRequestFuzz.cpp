// libFuzzer target: any bytes as what a client sends on one connection, in
// pieces whose size the first byte chooses: the request line and header
// (ParseLine, EndHeader and the framing checks), the body, and the dispatch
// with its path resolution and the request's decoding. The rest is also
// resolved as a path on its own. Build with -DQM_FUZZ=ON (clang) and run
//   HttpRequestFuzz -max_total_time=600 web/fuzz/corpus/HttpRequestFuzz
#include "web/HTTPSocket.h"
#include "services/HttpStatus.h"
#include "services/fuzz/WebFuzzSetup.h"

#include <string>

namespace {

// A connection without a socket (answers go nowhere) fed as reads complete.
class FuzzConnection : public CHTTPSocket {
public:
    using CHTTPSocket::CHTTPSocket;
    void Receive(const char* data, size_t count) {
        ReceiveBuffer().Clear();
        ReceiveBuffer().Append(data, count);
        OnReadComplete(int(count));
    }
};

// The dynamic handler decodes the request as the controller would.
std::string DecodeOnly(CHTTPThread*, HttpRequest& request, HttpResponse& response, CSessionLog& log, CFilemap& body) {
    CISAPIData data;
    try {
        data.Init(&response, &log, &body, &request, nullptr);
    } catch (const CExceptObj&) {
    }
    return "answer";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    webfuzz::PrepareFolders();
    if (size == 0) return 0;
    const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
    try {
        CHTTPSocket::ResolvePath(input, true);
    } catch (const HttpStatus&) {
    }
    static const CHTTPThread::DynamicHandler handler = &DecodeOnly;
    static const CHTTPSocket::BodyCapHook cap = [](const HttpRequest&) { return uint64_t(1) << 20; };
    FuzzConnection socket(qm::UniqueFd(), 80, false, 0, handler, cap);
    socket.OnConnect(0, 0);
    const size_t piece = size_t(data[0] % 64) + 1;
    for (size_t at = 0; at < input.size() && !socket.Dispatched(); at += piece)
        socket.Receive(input.data() + at, std::min(piece, input.size() - at));
    return 0;
}
