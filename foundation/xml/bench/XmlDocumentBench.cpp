// Costs of the XML document on a generated 5 MB page (the shape of a message
// log page), beside libxml2's xmlReadMemory on the same bytes. Throughput is
// the bytes_per_second column.
#include "foundation/xml/XmlDocument.h"

#include <benchmark/benchmark.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <string>

namespace {

constexpr size_t kPageBytes = 5 * 1024 * 1024;

// Builds the page the way the web pages do: one element per row, attributes,
// escaped texts and a CDATA note.
void BuildPage(CXmlDocument& doc, size_t bytes)
{
    doc.SetDocumentText("");
    doc.AddElement("root");
    doc.EnterElement();
    doc.AddElementInt("Total", 0);
    for (int row = 0; doc.GetDocumentText().size() < bytes; ++row) {
        doc.AddElement("Message");
        doc.SetAttributeInt64("id", 1000000 + row);
        doc.SetAttribute("date", "2026-12-13 19:00:00");
        doc.SetAttributeInt("state", row % 9);
        doc.SetAttributeInt("reason", row % 40);
        doc.AddElement("From", "\"Sales & Co\" <sales@example.com>", kXmlChild);
        doc.AddElement("To", "user" + std::to_string(row % 500) + "@example.org", kXmlChild);
        doc.AddElement("Subject", "Re: caf\xC3\xA9 <offer> #" + std::to_string(row), kXmlChild);
        doc.AddElement("Note", "kept for review ]]> twice", kXmlChild | kXmlCdata);
    }
}

const std::string& Page()
{
    static const std::string page = [] {
        CXmlDocument doc;
        BuildPage(doc, kPageBytes);
        return std::string(doc.GetDocumentText());
    }();
    return page;
}

void BM_XmlDocumentParse(benchmark::State& state)
{
    const std::string& page = Page();
    CXmlDocument doc;
    for (auto _ : state) {
        benchmark::DoNotOptimize(doc.SetDocument(page));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * page.size()));
}
BENCHMARK(BM_XmlDocumentParse)->Unit(benchmark::kMillisecond);

// The document's serial form is its own text: re-serialising is handing it out.
void BM_XmlDocumentParseAndSerialise(benchmark::State& state)
{
    const std::string& page = Page();
    CXmlDocument doc;
    std::string out;
    for (auto _ : state) {
        doc.SetDocument(page);
        out.assign(doc.GetDocumentText());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * page.size()));
}
BENCHMARK(BM_XmlDocumentParseAndSerialise)->Unit(benchmark::kMillisecond);

// Building the page element by element is how pages are written.
void BM_XmlDocumentBuildPage(benchmark::State& state)
{
    CXmlDocument doc;
    for (auto _ : state) {
        BuildPage(doc, kPageBytes);
        benchmark::DoNotOptimize(doc.GetDocumentText().data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Page().size()));
}
BENCHMARK(BM_XmlDocumentBuildPage)->Unit(benchmark::kMillisecond);

// Walks every row and reads its attributes and texts, as a reader of the page would.
void BM_XmlDocumentReadRows(benchmark::State& state)
{
    CXmlDocument doc;
    doc.SetDocument(Page());
    for (auto _ : state) {
        doc.Parse();
        doc.FindElement("root");
        doc.EnterElement();
        size_t total = 0;
        while (doc.FindElement("Message")) {
            total += doc.GetAttribute(doc.GetCurrent(), "id").size();
            doc.FindChildElement("Subject");
            total += doc.GetChildText().size();
        }
        benchmark::DoNotOptimize(total);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Page().size()));
}
BENCHMARK(BM_XmlDocumentReadRows)->Unit(benchmark::kMillisecond);

void BM_Libxml2ReadMemory(benchmark::State& state)
{
    const std::string& page = Page();
    for (auto _ : state) {
        xmlDocPtr doc = xmlReadMemory(page.data(), static_cast<int>(page.size()), "page.xml", nullptr,
                                      XML_PARSE_NONET);
        benchmark::DoNotOptimize(doc);
        xmlFreeDoc(doc);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * page.size()));
}
BENCHMARK(BM_Libxml2ReadMemory)->Unit(benchmark::kMillisecond);

void BM_Libxml2ReadAndSerialise(benchmark::State& state)
{
    const std::string& page = Page();
    for (auto _ : state) {
        xmlDocPtr doc = xmlReadMemory(page.data(), static_cast<int>(page.size()), "page.xml", nullptr,
                                      XML_PARSE_NONET);
        xmlChar* out = nullptr;
        int length = 0;
        xmlDocDumpMemory(doc, &out, &length);
        benchmark::DoNotOptimize(out);
        xmlFree(out);
        xmlFreeDoc(doc);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * page.size()));
}
BENCHMARK(BM_Libxml2ReadAndSerialise)->Unit(benchmark::kMillisecond);

} // namespace
