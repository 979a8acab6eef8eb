// Requests per second of one XSLT-rendered page of 50 rows through the
// request controller, one request per connection, in English and in German
// (the stylesheet is translated for every request), beside nginx rendering
// the same page XML with the same stylesheet through its XSLT filter. With
// QM_BENCH_NGINX_URL and QM_BENCH_NGINX_DIR set (scripts/bench/web-page-vs-
// nginx.sh does it) the nginx case runs too and the ratio is printed.
#include "foundation/config/LanguageStrings.h"
#include "services/PageRegistry.h"
#include "services/Services.h"
#include "services/SessionMap.h"
#include "services/XMLDataClass.h"
#include "web/GUIRequest.h"
#include "web/bench/BenchWebServer.h"
#include "web/bench/WrkRate.h"

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace {

const char* kStylesheet = R"(<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
<xsl:output method="html" encoding="UTF-8"/>
<xsl:template match="/root">
<html><body><h1>[$Users$]</h1><table>
<tr><th>[$Name$]</th><th>[$Address$]</th><th>[$Save$]</th></tr>
<xsl:for-each select="Rows/Row"><tr><td><xsl:value-of select="Name"/></td><td><xsl:value-of select="Email"/></td>
<td><button>[$Save$]</button></td></tr></xsl:for-each>
</table></body></html>
</xsl:template>
</xsl:stylesheet>
)";

void WriteRows(CXmlDocument& doc) {
    doc.AddElement("Rows");
    doc.EnterElement();
    for (int i = 0; i < 50; ++i) {
        doc.AddElement("Row");
        doc.EnterElement();
        doc.AddElement("Name", "User number " + std::to_string(i));
        doc.AddElement("Email", "user" + std::to_string(i) + "@example.test");
        doc.LeaveElement();
    }
    doc.LeaveElement();
}

class RowsPage : public CXMLDataClass {
public:
    using CXMLDataClass::CXMLDataClass;
    static CXMLDataClass* CreateInstance(CISAPIData& request) { return new RowsPage(request); }
    int HandleRequest(PageDescriptor&) override {
        WriteRows(m_request.Document());
        return 0;
    }
};

void BM_WebXsltPageVsNginx(benchmark::State& state) {
    char folder[] = "/tmp/qm-webpagebench-XXXXXX";
    if (!::mkdtemp(folder)) {
        state.SkipWithError("no temporary folder");
        for (auto _ : state) {
        }
        return;
    }
    const std::string root = folder;
    // The server writes the address it listens on into the configuration
    // file: the benchmark's own, never the machine's.
    setenv("QUILLMERE_CONFIG", (root + "/quillmere.conf").c_str(), 1);
    const std::string templates = root + "/Templates/";
    std::filesystem::create_directories(templates);
    std::ofstream(templates + "list.xsl") << kStylesheet;
    std::filesystem::copy_file(std::string(QM_SOURCE_DIR) + "/Templates/Languages.ini", templates + "Languages.ini");
    CLanguageStrings::SetFilePlaces(templates, root);
    // nginx gets the same stylesheet and the page's own rows.
    if (const char* nginxDir = std::getenv("QM_BENCH_NGINX_DIR")) {
        std::ofstream(std::string(nginxDir) + "/list.xsl") << kStylesheet;
        CXmlDocument doc;
        doc.SetDocument("<root></root>");
        doc.FindElement("root");
        doc.EnterElement();
        WriteRows(doc);
        std::ofstream(std::string(nginxDir) + "/html/page.xml") << doc.GetDocumentText().c_str();
    }
    const int port = std::getenv("QM_BENCH_PORT") ? std::atoi(std::getenv("QM_BENCH_PORT")) : 18092;
    PageDescriptor page;
    page.kind = kPageXslt;
    page.templateName = "list.xsl";
    page.factory = &RowsPage::CreateInstance;
    // This view runs without a session, so every request renders the page.
    PageRegistry pages;
    RegisterPage(pages, "custom_file", page);
    CSessionMap sessions;
    Services services;
    services.pages = &pages;
    services.sessions = &sessions;

    auto server = std::make_unique<BenchWebServer>(templates, port, CGUIRequest::Handler(services));

    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/Quillmere.dll?view=custom_file";
    std::string ours, german, theirs;
    double ourRate = 0, germanRate = 0, nginxRate = 0;
    for (auto _ : state) {
        ourRate = WrkRate(url, ours, "Accept-Language: en");
        germanRate = WrkRate(url, german, "Accept-Language: de");
    }
    if (const char* nginx = std::getenv("QM_BENCH_NGINX_URL")) nginxRate = WrkRate(nginx, theirs);

    server.reset();
    std::filesystem::remove_all(root);

    state.counters["quillmere_per_s"] = ourRate;
    state.counters["quillmere_de_per_s"] = germanRate;
    state.counters["nginx_per_s"] = nginxRate;
    std::fprintf(stderr, "Quillmere (en): %.0f requests/s\n%sQuillmere (de): %.0f requests/s\n%s", ourRate,
                 ours.c_str(), germanRate, german.c_str());
    if (nginxRate > 0) {
        state.counters["ratio"] = ourRate / nginxRate;
        std::fprintf(stderr, "nginx (xslt filter): %.0f requests/s\n%sratio Quillmere/nginx: %.2f\n", nginxRate,
                     theirs.c_str(), ourRate / nginxRate);
    } else if (std::getenv("QM_BENCH_NGINX_URL")) {
        std::fprintf(stderr, "nginx (xslt filter): not measured\n%s", theirs.c_str());
    }
}
BENCHMARK(BM_WebXsltPageVsNginx)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace
