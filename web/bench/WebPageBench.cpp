// Requests per second of one XSLT-rendered page of 50 rows through the
// request controller, one request per connection, in English and in German
// (the stylesheet is translated for every request), beside nginx rendering
// the same page XML with the same stylesheet (its English text) through its
// XSLT filter, all under the same wrk load. scripts/bench/web-page-vs-nginx.sh
// runs it:
//   WebPageBench --nginx-files=DIR   writes DIR/list.xsl and DIR/html/page.xml
//                                    for nginx and ends
//   WebPageBench                     the rounds; nginx's URL in QM_BENCH_NGINX_URL
// Before anything is timed, each side must answer the right page: 50 rows and
// their button in its language (nginx: as the English page). Then
// QM_BENCH_ROUNDS rounds (6) of QM_BENCH_SECONDS (5) a side, in alternating
// order (English, German, nginx; then nginx, German, English), and the
// min / median / max of each ratio. A failed check or a failed request ends
// the program with status 1, never a rate.
#include "foundation/config/LanguageStrings.h"
#include "services/PageRegistry.h"
#include "services/Services.h"
#include "services/SessionMap.h"
#include "services/XMLDataClass.h"
#include "web/GUIRequest.h"
#include "web/bench/BenchHttp.h"
#include "web/bench/BenchWebServer.h"
#include "web/bench/WrkRate.h"

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int kRows = 50;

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
    for (int i = 0; i < kRows; ++i) {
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

// nginx renders the English stylesheet: its filter does not translate.
int WriteNginxFiles(const std::string& folder) {
    std::string english = kStylesheet;
    RemoveMarkers(english);
    std::filesystem::create_directories(folder + "/html");
    std::ofstream(folder + "/list.xsl") << english;
    CXmlDocument doc;
    doc.SetDocument("<root></root>");
    doc.FindElement("root");
    doc.EnterElement();
    WriteRows(doc);
    std::ofstream(folder + "/html/page.xml") << doc.GetDocumentText().c_str();
    return 0;
}

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// Empty when the URL answers the page of 50 rows with their button; else why not.
std::string CheckPage(const std::string& url, const std::string& header, const std::string& button) {
    std::string problem;
    const std::string body = benchhttp::BodyOf200(url, benchhttp::Fetch(url, header), problem);
    if (!problem.empty()) return problem;
    const std::string where = url + (header.empty() ? "" : " (" + header + ")");
    if (body.find("<h1>Users</h1>") == std::string::npos)
        return where + " answered another page than the benchmark's: no heading";
    if (Count(body, "<button>" + button + "</button>") != kRows)
        return where + " answered another page than the benchmark's: not " + std::to_string(kRows) + " buttons \"" +
               button + "\"";
    if (Count(body, "<td>User number ") != kRows || body.find("user49@example.test") == std::string::npos)
        return where + " answered another page than the benchmark's: not its " + std::to_string(kRows) + " rows";
    if (body.find("[$") != std::string::npos) return where + " left a phrase marker in the page";
    return {};
}

int EnvInt(const char* name, int fallback) {
    const char* text = std::getenv(name);
    return text && std::atoi(text) > 0 ? std::atoi(text) : fallback;
}

struct Side {
    const char* name;
    std::string url;
    std::string header; // the request's language
    std::string button; // what each row's button must read
    std::vector<double> rates;
};

int Run() {
    char folder[] = "/tmp/qm-webpagebench-XXXXXX";
    if (!::mkdtemp(folder)) {
        std::fprintf(stderr, "WebPageBench: no temporary folder\n");
        return 1;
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
    std::string german = "[$Save$]";
    CLanguageStrings::Instance().TranslateMarkers(german, "de");

    int status = 0;
    {
        benchhttp::ProgramLogs logs(root);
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
        const int port = EnvInt("QM_BENCH_PORT", benchhttp::FreeLoopbackPort());
        BenchWebServer server(templates, port, CGUIRequest::Handler(services));

        const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/Quillmere.dll?view=custom_file";
        std::vector<Side> sides = {{"English", url, "Accept-Language: en", "Save", {}},
                                   {"German", url, "Accept-Language: de", german, {}}};
        const char* nginx = std::getenv("QM_BENCH_NGINX_URL");
        if (nginx) sides.push_back({"nginx", nginx, "", "Save", {}});

        std::string problem;
        if (port <= 0) problem = "no free loopback port";
        if (problem.empty() && !server.Listening())
            problem = "the web server could not listen on 127.0.0.1:" + std::to_string(port) + " (in use?)";
        if (problem.empty() && german == "Save") problem = "the language file has no German for \"Save\"";
        for (const Side& side : sides)
            if (problem.empty()) problem = CheckPage(side.url, side.header, side.button);

        const int rounds = EnvInt("QM_BENCH_ROUNDS", 6);
        std::vector<double> englishRatios, germanRatios, germanToEnglish;
        for (int round = 1; round <= rounds && problem.empty(); ++round) {
            const bool forward = round % 2 == 1;
            for (size_t i = 0; i < sides.size() && problem.empty(); ++i) {
                Side& side = sides[forward ? i : sides.size() - 1 - i];
                std::string output;
                const double rate = WrkRate(side.url, output, side.header);
                if (rate <= 0)
                    problem = std::string("wrk counted failed requests against ") + side.name + "\n" + output;
                side.rates.push_back(rate);
            }
            if (!problem.empty()) break;
            const double english = sides[0].rates.back(), inGerman = sides[1].rates.back();
            germanToEnglish.push_back(inGerman / english);
            std::printf("round %d (%s first): English %.0f, German %.0f", round, forward ? "English" : "nginx", english,
                        inGerman);
            if (nginx) {
                const double yardstick = sides[2].rates.back();
                englishRatios.push_back(english / yardstick);
                germanRatios.push_back(inGerman / yardstick);
                std::printf(", nginx %.0f requests/s; English/nginx %.3f, German/nginx %.3f", yardstick,
                            englishRatios.back(), germanRatios.back());
            } else {
                std::printf(" requests/s");
            }
            std::printf(", German/English %.3f (load %s)\n", germanToEnglish.back(), benchhttp::LoadAverage().c_str());
            std::fflush(stdout);
        }
        if (!problem.empty()) {
            std::fprintf(stderr, "WebPageBench: %s\n", problem.c_str());
            status = 1;
        } else {
            std::printf("min / median / max of %d rounds:\n", rounds);
            if (nginx) {
                std::printf("  English/nginx %s\n", benchhttp::Spread(englishRatios).c_str());
                std::printf("  German/nginx  %s\n", benchhttp::Spread(germanRatios).c_str());
            }
            std::printf("  German/English %s\n", benchhttp::Spread(germanToEnglish).c_str());
        }
    }
    std::filesystem::remove_all(root);
    return status;
}

} // namespace

int main(int argc, char** argv) {
    const char* option = "--nginx-files=";
    if (argc == 2 && std::strncmp(argv[1], option, std::strlen(option)) == 0)
        return WriteNginxFiles(argv[1] + std::strlen(option));
    if (argc > 1) {
        std::fprintf(stderr, "usage: WebPageBench [--nginx-files=DIR]\n");
        return 2;
    }
    return Run();
}
