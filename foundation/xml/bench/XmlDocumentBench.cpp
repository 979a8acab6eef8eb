// Costs of the XML document on a generated 5 MB page (the shape of a message
// log page), beside yardsticks on the same bytes: libxml2's tree
// (xmlReadMemory), its SAX2 handler and its xmlReader, and pugixml, a tree
// built in place in the text. Throughput is the bytes_per_second column.
//
// The ...ReadRows cases give the same output everywhere: parse, then read
// every row's four attributes and four texts (entities decoded, CDATA
// pieces joined); their field_bytes counter must agree.
#include "foundation/xml/XmlDocument.h"

#include <benchmark/benchmark.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlreader.h>
#include <pugixml.hpp>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

// A lower bound, not the exact size: BuildPage tests it before each row and writes that row whole,
// so the page ends up to one row past 5,242,880 bytes.
constexpr size_t kPageBytes = 5 * 1024 * 1024;

// Builds the page the way the web pages do: one element per row, attributes,
// escaped texts and a CDATA note.
void BuildPage(CXmlDocument& doc, size_t bytes) {
    // Starting from empty text matters because BM_XmlDocumentBuildPage hands in the same document
    // each round, and the loop below stops on the document's size.
    doc.SetDocumentText("");
    doc.AddElement("root");
    // From here plain AddElement calls write inside root, while those with kXmlChild write inside
    // the current Message. The readers below depend on these two levels.
    doc.EnterElement();
    doc.AddElementInt("Total", 0);
    for (int row = 0; doc.GetDocumentText().size() < bytes; ++row) {
        doc.AddElement("Message");
        // The ids keep a width of seven digits, while state cycles through 0 to 8 and reason
        // through 0 to 39: row 41 gets id 1000041, state 5 and reason 1.
        doc.SetAttributeInt64("id", 1000000 + row);
        doc.SetAttribute("date", "2026-12-13 19:00:00");
        doc.SetAttributeInt("state", row % 9);
        doc.SetAttributeInt("reason", row % 40);
        // Quotes, an ampersand and angle brackets give the readers entities to decode.
        doc.AddElement("From", "\"Sales & Co\" <sales@example.com>", kXmlChild);
        doc.AddElement("To", "user" + std::to_string(row % 500) + "@example.org", kXmlChild);
        // The two escaped bytes are one UTF-8 character. The space after them also ends the second
        // hex escape, which would otherwise take in a following hex digit.
        doc.AddElement("Subject", "Re: caf\xC3\xA9 <offer> #" + std::to_string(row), kXmlChild);
        // The "]]>" inside forces the note into two CDATA sections, so a reader that takes just
        // the first piece of a Note comes up short in field_bytes.
        doc.AddElement("Note", "kept for review ]]> twice", kXmlChild | kXmlCdata);
    }
}

// What every row holds.
constexpr const char* kRowAttributes[] = {"id", "date", "state", "reason"};
// Only the readers that look fields up by name use these two lists. The libxml2 ones take whatever
// a row holds, so a field added to BuildPage must be added here too or the counters part.
constexpr const char* kRowTexts[] = {"From", "To", "Subject", "Note"};

// Built on the first call and shared by reference afterwards, so the cases parse identical bytes.
// Callers ask for it outside their timed loops, which keeps the cost of building it out of the
// figures.
const std::string& Page() {
    static const std::string page = [] {
        CXmlDocument doc;
        BuildPage(doc, kPageBytes);
        // The text is copied out because the document that holds it ends with this lambda.
        return std::string(doc.GetDocumentText());
    }();
    return page;
}

void BM_XmlDocumentParse(benchmark::State& state) {
    const std::string& page = Page();
    CXmlDocument doc;
    for (auto _ : state) {
        benchmark::DoNotOptimize(doc.SetDocument(page));
    }
    // Tested once after the loop, outside the measured time. Each round parses the same page, so
    // the last result speaks for the others.
    if (!doc.IsWellFormed()) state.SkipWithError(("the page did not parse: " + doc.GetResultText()).c_str());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * page.size()));
}
BENCHMARK(BM_XmlDocumentParse)->Unit(benchmark::kMillisecond);

// The document's serial form is its own text: re-serialising is handing it out.
void BM_XmlDocumentParseAndSerialise(benchmark::State& state) {
    const std::string& page = Page();
    CXmlDocument doc;
    std::string out;
    for (auto _ : state) {
        doc.SetDocument(page);
        // The string outlives the rounds, so once it has grown to the page's size this step is
        // mainly a copy rather than an allocation.
        out.assign(doc.GetDocumentText());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * page.size()));
}
BENCHMARK(BM_XmlDocumentParseAndSerialise)->Unit(benchmark::kMillisecond);

// Building the page element by element is how pages are written.
void BM_XmlDocumentBuildPage(benchmark::State& state) {
    CXmlDocument doc;
    for (auto _ : state) {
        BuildPage(doc, kPageBytes);
        benchmark::DoNotOptimize(doc.GetDocumentText().data());
    }
    // BuildPage gives the same text on each run, so the size of the shared page is also the number
    // of bytes built per round.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Page().size()));
}
BENCHMARK(BM_XmlDocumentBuildPage)->Unit(benchmark::kMillisecond);

// Walks every row and reads its attributes and texts, as a reader of the page would.
void BM_XmlDocumentReadRows(benchmark::State& state) {
    CXmlDocument doc;
    // Setting the text happens once, before timing; the loop then calls Parse() on the text the
    // document already holds.
    doc.SetDocument(Page());
    for (auto _ : state) {
        doc.Parse();
        doc.FindElement("root");
        doc.EnterElement();
        size_t total = 0;
        while (doc.FindElement("Message")) {
            // Just id and Subject are read here, so this total is smaller than that of the cases
            // reading all eight fields, and it is not reported as field_bytes.
            total += doc.GetAttribute(doc.GetCurrent(), "id").size();
            doc.FindChildElement("Subject");
            total += doc.GetChildText().size();
        }
        benchmark::DoNotOptimize(total);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Page().size()));
}
BENCHMARK(BM_XmlDocumentReadRows)->Unit(benchmark::kMillisecond);

void BM_Libxml2ReadMemory(benchmark::State& state) {
    const std::string& page = Page();
    for (auto _ : state) {
        // "page.xml" merely names the document in messages and opens no file; the NONET option
        // forbids network access. The length parameter is an int, which limits kPageBytes to below
        // 2 GB.
        xmlDocPtr doc = xmlReadMemory(page.data(), static_cast<int>(page.size()), "page.xml", nullptr, XML_PARSE_NONET);
        benchmark::DoNotOptimize(doc);
        // Freed inside the loop, so tearing down the tree is part of the measured cost.
        xmlFreeDoc(doc);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * page.size()));
}
BENCHMARK(BM_Libxml2ReadMemory)->Unit(benchmark::kMillisecond);

void BM_Libxml2ReadAndSerialise(benchmark::State& state) {
    const std::string& page = Page();
    for (auto _ : state) {
        xmlDocPtr doc = xmlReadMemory(page.data(), static_cast<int>(page.size()), "page.xml", nullptr, XML_PARSE_NONET);
        xmlChar* out = nullptr;
        int length = 0;
        // The dump allocates the output buffer and passes it to the caller, hence the xmlFree in
        // each round.
        xmlDocDumpMemory(doc, &out, &length);
        benchmark::DoNotOptimize(out);
        xmlFree(out);
        xmlFreeDoc(doc);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * page.size()));
}
BENCHMARK(BM_Libxml2ReadAndSerialise)->Unit(benchmark::kMillisecond);

// ---- Same output: parse, then read every row's fields ------------------------

void ReportFieldBytes(benchmark::State& state, size_t fieldBytes) {
    // Callers pass the total of a single round, so the counter doesn't grow with the iteration
    // count. Row 0 adds 122 bytes: 7 + 19 + 1 + 1 for the attributes and 32 + 17 + 20 + 25 for the
    // texts, the accented letter counting as two.
    state.counters["field_bytes"] = static_cast<double>(fieldBytes);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Page().size()));
}

void BM_XmlDocumentParseAndReadRows(benchmark::State& state) {
    const std::string& page = Page();
    CXmlDocument doc;
    size_t total = 0;
    for (auto _ : state) {
        doc.SetDocument(page);
        doc.FindElement("root");
        doc.EnterElement();
        // Reset in each round but declared outside the loop, so that the last round's total can be
        // reported.
        total = 0;
        while (doc.FindElement("Message")) {
            for (const char* name : kRowAttributes) total += doc.GetAttribute(doc.GetCurrent(), name).size();
            for (const char* name : kRowTexts) {
                doc.FindChildElement(name);
                total += doc.GetChildText().size();
            }
        }
        benchmark::DoNotOptimize(total);
    }
    ReportFieldBytes(state, total);
}
BENCHMARK(BM_XmlDocumentParseAndReadRows)->Unit(benchmark::kMillisecond);

// pugixml parses in place, so each round starts from a fresh copy of the
// text, as SetDocument copies it into the document.
void BM_PugixmlParseInPlace(benchmark::State& state) {
    const std::string& page = Page();
    // Declared before the document, so it is destroyed after it: an in-place tree points into this
    // memory and needs it for as long as the tree lives.
    std::vector<char> buffer(page.size());
    pugi::xml_document doc;
    pugi::xml_parse_result result;
    for (auto _ : state) {
        // Parsing writes into the buffer, decoding entities and ending values with a null byte, so
        // a second parse without this copy would read altered text.
        std::memcpy(buffer.data(), page.data(), page.size());
        result = doc.load_buffer_inplace(buffer.data(), buffer.size());
        benchmark::DoNotOptimize(result.status);
    }
    // The result converts to true only when its status is ok; it holds the outcome of the last
    // round.
    if (!result) state.SkipWithError((std::string("pugixml did not parse the page: ") + result.description()).c_str());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * page.size()));
}
BENCHMARK(BM_PugixmlParseInPlace)->Unit(benchmark::kMillisecond);

// The values point into the parsed buffer: reading them copies nothing.
void BM_PugixmlParseAndReadRows(benchmark::State& state) {
    const std::string& page = Page();
    std::vector<char> buffer(page.size());
    pugi::xml_document doc;
    size_t total = 0;
    for (auto _ : state) {
        std::memcpy(buffer.data(), page.data(), page.size());
        doc.load_buffer_inplace(buffer.data(), buffer.size());
        total = 0;
        for (pugi::xml_node row : doc.child("root").children("Message")) {
            // The lengths come from strlen because pugixml hands out null-terminated values; a
            // missing attribute would give an empty string and add 0.
            for (const char* name : kRowAttributes) total += std::strlen(row.attribute(name).value());
            // A field's pieces are summed one by one, since the two CDATA sections of a Note are
            // separate child nodes.
            for (const char* name : kRowTexts)
                for (pugi::xml_node piece : row.child(name).children()) total += std::strlen(piece.value());
        }
        benchmark::DoNotOptimize(total);
    }
    ReportFieldBytes(state, total);
}
BENCHMARK(BM_PugixmlParseAndReadRows)->Unit(benchmark::kMillisecond);

// A SAX2 handler that assembles each row's fields from the events.
struct SaxRows {
    size_t total = 0;
    // Number of open elements: 1 in root, 2 in a Message, 3 in one of its fields.
    int depth = 0;
    // Set while a field element is open, so that Text drops characters found elsewhere, such as
    // the content of Total at depth 2.
    bool inField = false;
    std::string field;

    // The callbacks are static because libxml2 takes plain function pointers; the object arrives
    // as the user data given to the parse call.
    static void Start(void* self, const xmlChar* name, const xmlChar*, const xmlChar*, int, const xmlChar**,
                      int attributeCount, int, const xmlChar** attributes) {
        auto& rows = *static_cast<SaxRows*>(self);
        ++rows.depth;
        const std::string_view element(reinterpret_cast<const char*>(name));
        if (rows.depth == 2 && element == "Message") {
            // Five pointers per attribute: name, prefix, URI, value, value end.
            for (int i = 0; i < attributeCount; ++i) {
                const xmlChar* const* a = attributes + 5 * i;
                // Attribute values are not null-terminated, so the length is the distance between
                // the two pointers. For the third attribute, state, the group starts at pointer
                // 10, with the value at 13 and its end at 14.
                rows.field.assign(reinterpret_cast<const char*>(a[3]), size_t(a[4] - a[3]));
                rows.total += rows.field.size();
            }
        } else if (rows.depth == 3) {
            rows.inField = true;
            // The same string served as scratch for the attributes, so without this the row's
            // reason value would lead its From text.
            rows.field.clear();
        }
    }
    static void End(void* self, const xmlChar*, const xmlChar*, const xmlChar*) {
        auto& rows = *static_cast<SaxRows*>(self);
        // Tested before the decrement below, because the element being closed still counts in
        // depth here, just as Start counts it before its own tests.
        if (rows.depth == 3 && rows.inField) {
            rows.total += rows.field.size();
            rows.inField = false;
        }
        --rows.depth;
    }
    static void Text(void* self, const xmlChar* text, int length) {
        auto& rows = *static_cast<SaxRows*>(self);
        // Appended rather than assigned: the parser may deliver one text in several calls, for
        // instance around an entity, and a Note arrives as two CDATA blocks.
        if (rows.inField) rows.field.append(reinterpret_cast<const char*>(text), size_t(length));
    }
};

xmlSAXHandler SaxHandler(bool reading) {
    xmlSAXHandler handler{};
    // Fills in the library's defaults and marks the handler as SAX2, without which the namespace
    // callbacks are not used. It must come before the assignments below, which it would overwrite.
    xmlSAXVersion(&handler, 2);
    // When not reading, empty functions stand in, so the parser still pays for making the calls
    // but no work is done in them.
    handler.startElementNs = reading ? SaxRows::Start
                                     : [](void*, const xmlChar*, const xmlChar*, const xmlChar*, int, const xmlChar**,
                                          int, int, const xmlChar**) {};
    handler.endElementNs = reading ? SaxRows::End : [](void*, const xmlChar*, const xmlChar*, const xmlChar*) {};
    handler.characters = reading ? SaxRows::Text : [](void*, const xmlChar*, int) {};
    // CDATA and whitespace need replacing as well: the default callbacks add to a tree and expect
    // a parser context, not a SaxRows, as their first argument.
    handler.cdataBlock = handler.characters;
    handler.ignorableWhitespace = handler.characters;
    handler.startDocument = nullptr; // no tree: the defaults would build one
    handler.endDocument = nullptr;
    handler.startElement = nullptr;
    handler.endElement = nullptr;
    return handler;
}

void BM_Libxml2Sax2Parse(benchmark::State& state) {
    const std::string& page = Page();
    xmlSAXHandler handler = SaxHandler(false);
    for (auto _ : state) {
        // No user data is needed, as the empty callbacks ignore that argument.
        benchmark::DoNotOptimize(xmlSAXUserParseMemory(&handler, nullptr, page.data(), static_cast<int>(page.size())));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * page.size()));
}
BENCHMARK(BM_Libxml2Sax2Parse)->Unit(benchmark::kMillisecond);

void BM_Libxml2Sax2ReadRows(benchmark::State& state) {
    const std::string& page = Page();
    xmlSAXHandler handler = SaxHandler(true);
    SaxRows rows;
    for (auto _ : state) {
        // A fresh object puts total and depth back to zero before the next parse.
        rows = SaxRows();
        xmlSAXUserParseMemory(&handler, &rows, page.data(), static_cast<int>(page.size()));
        benchmark::DoNotOptimize(rows.total);
    }
    ReportFieldBytes(state, rows.total);
}
BENCHMARK(BM_Libxml2Sax2ReadRows)->Unit(benchmark::kMillisecond);

void BM_Libxml2ReaderReadRows(benchmark::State& state) {
    const std::string& page = Page();
    size_t total = 0;
    std::string field;
    for (auto _ : state) {
        xmlTextReaderPtr reader =
            xmlReaderForMemory(page.data(), static_cast<int>(page.size()), "page.xml", nullptr, XML_PARSE_NONET);
        total = 0;
        // Read returns 1 for each node, 0 at the end and -1 on an error, so either of the latter
        // ends the loop.
        while (xmlTextReaderRead(reader) == 1) {
            const int type = xmlTextReaderNodeType(reader);
            const int depth = xmlTextReaderDepth(reader);
            // The reader counts depth from 0, one less than SaxRows: root is 0, a Message 1, its
            // fields 2 and their text 3.
            if (type == XML_READER_TYPE_ELEMENT && depth == 1 &&
                xmlStrEqual(xmlTextReaderConstLocalName(reader), BAD_CAST "Message")) {
                // This moves the reader from the element onto its attributes, which is why type
                // and depth were taken beforehand. The next Read goes on to the following node.
                while (xmlTextReaderMoveToNextAttribute(reader) == 1) {
                    field.assign(reinterpret_cast<const char*>(xmlTextReaderConstValue(reader)));
                    total += field.size();
                }
            } else if (type == XML_READER_TYPE_ELEMENT && depth == 2) {
                field.clear();
            } else if ((type == XML_READER_TYPE_TEXT || type == XML_READER_TYPE_CDATA) && depth == 3) {
                // The value belongs to the reader and lasts only until it moves on, so the bytes
                // are copied; appending joins the two sections of a Note.
                field.append(reinterpret_cast<const char*>(xmlTextReaderConstValue(reader)));
            } else if (type == XML_READER_TYPE_END_ELEMENT && depth == 2) {
                // Counted at the end tag, when the pieces are complete. An element written as an
                // empty tag gives no end event, but the fields on this page all hold text.
                total += field.size();
            }
        }
        xmlFreeTextReader(reader);
        benchmark::DoNotOptimize(total);
    }
    ReportFieldBytes(state, total);
}
BENCHMARK(BM_Libxml2ReaderReadRows)->Unit(benchmark::kMillisecond);

// The text and CDATA pieces of an attribute or field element, joined.
size_t Libxml2FieldLength(xmlNodePtr firstPiece, std::string& text) {
    // Clearing keeps the string's capacity, so the caller's one string serves all fields. A null
    // first piece leaves it empty and gives 0.
    text.clear();
    for (xmlNodePtr piece = firstPiece; piece; piece = piece->next)
        if (piece->content) text.append(reinterpret_cast<const char*>(piece->content));
    return text.size();
}

void BM_Libxml2ReadMemoryAndReadRows(benchmark::State& state) {
    const std::string& page = Page();
    size_t total = 0;
    std::string field;
    for (auto _ : state) {
        xmlDocPtr doc = xmlReadMemory(page.data(), static_cast<int>(page.size()), "page.xml", nullptr, XML_PARSE_NONET);
        total = 0;
        for (xmlNodePtr row = xmlDocGetRootElement(doc)->children; row; row = row->next) {
            // Skips the Total element and any whitespace text nodes between the rows.
            if (row->type != XML_ELEMENT_NODE || !xmlStrEqual(row->name, BAD_CAST "Message")) continue;
            // An attribute's value is itself a list of child nodes, so it goes through the same
            // joining as an element's text.
            for (xmlAttrPtr a = row->properties; a; a = a->next) total += Libxml2FieldLength(a->children, field);
            for (xmlNodePtr child = row->children; child; child = child->next)
                if (child->type == XML_ELEMENT_NODE) total += Libxml2FieldLength(child->children, field);
        }
        xmlFreeDoc(doc);
        benchmark::DoNotOptimize(total);
    }
    ReportFieldBytes(state, total);
}
BENCHMARK(BM_Libxml2ReadMemoryAndReadRows)->Unit(benchmark::kMillisecond);

} // namespace
