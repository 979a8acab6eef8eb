// libFuzzer target: any bytes as a posted XML document, both ways the
// server reads one: as a page's post (POSTXML) and as an XML-RPC call, whose
// reader and answer writers are the project's own. Build with -DQM_FUZZ=ON
// (clang) and run
//   PostXmlFuzz -max_total_time=600 -dict=foundation/xml/fuzz/xml.dict xmlrpc/fuzz/corpus/PostXmlFuzz
#include "services/fuzz/WebFuzzSetup.h"
#include "xmlrpc/XmlRpc.h"

#include <cstdlib>
#include <string>

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

// The call read as the page reads it; every answer written from what was
// read must be a well-formed document.
void ReadCall(const std::string& body) {
    HttpRequest request;
    HttpResponse response;
    SetField(request.method, "POST");
    SetField(request.queryString, "view=xmlrpc");
    SetField(request.contentType, "text/xml");
    CSessionLog log;
    CISAPIData data;
    data.Init(&response, &log, nullptr, &request, nullptr);
    CXmlRpc page(data);
    if (!page.m_requestDoc.SetDocument(body)) return;
    if (!page.ParseRequest()) return;
    CXmlDocument fault;
    CXmlRpc::WriteFault(fault, std::string(page.m_methodName) + " failed: " + body.substr(0, 64), 8);
    Check(CXmlDocument().SetDocument(fault.GetDocumentText()));
    CXmlDocument answer;
    page.WriteParamsResponse(answer);
    Check(CXmlDocument().SetDocument(answer.GetDocumentText()));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string body(reinterpret_cast<const char*>(data), size);
    webfuzz::DecodeRequest("view=x&POSTXML=1", "text/xml", body);
    ReadCall(body);
    return 0;
}
