// QMTextExtract: turns one attachment into UTF-8 text on standard output.
// The gateway runs it as a child with resource limits, so a document that
// crashes or hangs a parser costs only this process.
//
//   QMTextExtract ooxml|html|html-links|xml|properties FILE
//
// Exit status: 0 text written, 1 the file could not be read as that kind,
// 2 usage.
#include "textextract/TextExtract.h"

#include <libxml/parser.h>

#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: QMTextExtract ooxml|html|html-links|xml|properties FILE\n");
        return 2;
    }
    const std::string mode = argv[1];
    const char* path = argv[2];
    std::string text;
    bool ok = false;
    if (mode == "ooxml") {
        ok = textextract::ExtractOoxml(path, text);
    } else if (mode == "html" || mode == "html-links") {
        ok = textextract::ExtractHtml(path, mode == "html-links", text);
    } else if (mode == "xml") {
        ok = textextract::ExtractXml(path, text);
    } else if (mode == "properties") {
        ok = textextract::ExtractOleProperties(path, text);
    } else {
        std::fprintf(stderr, "QMTextExtract: unknown kind %s\n", mode.c_str());
        return 2;
    }
    xmlCleanupParser();
    if (!ok) return 1;
    return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0 ? 0 : 1;
}
