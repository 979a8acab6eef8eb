/*
 * Pulls the text out of Office Open XML, HTML and XML files by walking libxml2 trees. The HTML and
 * XML readers parse the file itself, while ExtractOoxml streams through the zip with libarchive
 * and parses each part whose name IsTextPart accepts, in archive order. Each format has its own
 * recursive walker, which loops over siblings, descends into children and appends to one shared
 * output string. EndLine, called after the content of an element that closes a line, keeps the
 * walkers from stacking up empty lines.
 */
#include "textextract/TextExtract.h"

#include <libxml/HTMLparser.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <archive.h>
#include <archive_entry.h>

#include <cstring>
#include <regex>
#include <vector>

namespace textextract {
namespace {

// Documents are hostile: no network, no entity expansion, no DTD loading.
constexpr int kXmlOptions = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NOBLANKS;
// NOIMPLIED adds no html or body element around a fragment, so a document can have several
// top-level nodes; ExtractHtml therefore starts its walk at the document's first child and not at
// a root element.
constexpr int kHtmlOptions =
    HTML_PARSE_NONET | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_RECOVER | HTML_PARSE_NOIMPLIED;

// libxml2 keeps a declared namespace prefix apart from the name, so "t" matches both w:t and a:t.
// The comparison is case-sensitive.
bool NameIs(const xmlNode* node, const char* name) {
    return node->name && std::strcmp(reinterpret_cast<const char*>(node->name), name) == 0;
}

void AppendText(const xmlChar* text, std::string& out) {
    if (text) out += reinterpret_cast<const char*>(text);
}

// Adds nothing at the start of the output or after a newline, so a paragraph that closes inside a
// table row ends one line, not two.
void EndLine(std::string& out) {
    if (!out.empty() && out.back() != '\n') out += '\n';
}

// OOXML: text lives in <t> elements (w:t, a:t, t); <p> and <si> end a
// paragraph or a shared string, <tab> is a tab.
void WalkOoxml(const xmlNode* node, std::string& out) {
    for (; node; node = node->next) {
        if (node->type != XML_ELEMENT_NODE) continue;
        if (NameIs(node, "t")) {
            // Only the direct text children of <t> are taken. Text outside <t> is skipped, such as
            // a cell's number in <v>.
            for (const xmlNode* c = node->children; c; c = c->next)
                if (c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) AppendText(c->content, out);
        } else if (NameIs(node, "tab")) {
            out += '\t';
        } else {
            WalkOoxml(node->children, out);
            if (NameIs(node, "p") || NameIs(node, "si") || NameIs(node, "row")) EndLine(out);
        }
    }
}

// The whole name must match: "word/header2.xml" is a text part, "word/document.xml.rels" is not.
// The pattern is compiled once, at the first call.
bool IsTextPart(const std::string& name) {
    static const std::regex parts(
        "word/(document|header[0-9]*|footer[0-9]*|footnotes|endnotes|comments)\\.xml|"
        "xl/sharedStrings\\.xml|xl/worksheets/sheet[0-9]*\\.xml|"
        "ppt/slides/slide[0-9]*\\.xml|ppt/notesSlides/notesSlide[0-9]*\\.xml");
    return std::regex_match(name, parts);
}

void WalkXml(const xmlNode* node, std::string& out) {
    for (; node; node = node->next) {
        if (node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE) {
            AppendText(node->content, out);
        } else if (node->type == XML_ELEMENT_NODE) {
            WalkXml(node->children, out);
            EndLine(out);
        }
    }
}

bool IsBlock(const xmlNode* node) {
    static const char* const blocks[] = {"p",  "div", "br", "li", "tr",    "td",    "th", "h1", "h2",
                                         "h3", "h4",  "h5", "h6", "title", "table", "ul", "ol", "blockquote"};
    for (const char* b : blocks)
        if (NameIs(node, b)) return true;
    return false;
}

void WalkHtml(const xmlNode* node, bool links, std::string& out) {
    for (; node; node = node->next) {
        if (node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE) {
            AppendText(node->content, out);
        } else if (node->type == XML_ELEMENT_NODE) {
            // Skips the element with everything below it; the loop goes on with its next sibling.
            if (NameIs(node, "script") || NameIs(node, "style")) continue;
            WalkHtml(node->children, links, out);
            // The target follows the link's own text, with spaces so that it does not run into its
            // neighbours: text "x" with the target "u" gives "x u ".
            if (links && (NameIs(node, "a") || NameIs(node, "area"))) {
                if (xmlChar* href = xmlGetProp(node, reinterpret_cast<const xmlChar*>("href"))) {
                    out += ' ';
                    AppendText(href, out);
                    out += ' ';
                    xmlFree(href);
                }
            }
            // An element without children, such as <br>, gets here too and ends the line.
            if (IsBlock(node)) EndLine(out);
        }
    }
}

} // namespace

bool ExtractOoxml(const char* path, std::string& out) {
    archive* a = archive_read_new();
    archive_read_support_format_zip(a);
    if (archive_read_open_filename(a, path, 65536) != ARCHIVE_OK) {
        archive_read_free(a);
        return false;
    }
    bool any = false;
    archive_entry* entry = nullptr;
    while (archive_read_next_header(a, &entry) == ARCHIVE_OK) {
        const char* name = archive_entry_pathname(entry);
        if (!name || !IsTextPart(name)) continue;
        std::string xml;
        std::vector<char> block(65536);
        la_ssize_t got;
        while ((got = archive_read_data(a, block.data(), block.size())) > 0) xml.append(block.data(), size_t(got));
        // A read error ends the whole archive. Text from earlier parts stays in the output and
        // still counts as success.
        if (got < 0) break;
        xmlDoc* doc = xmlReadMemory(xml.data(), int(xml.size()), name, nullptr, kXmlOptions);
        // A part that does not parse is passed over, and the remaining parts are still read.
        if (!doc) continue;
        any = true;
        WalkOoxml(xmlDocGetRootElement(doc), out);
        xmlFreeDoc(doc);
    }
    archive_read_free(a);
    // A zip in which no text part could be parsed is answered as not of this kind, even though it
    // opened.
    return any;
}

bool ExtractHtml(const char* path, bool links, std::string& out) {
    htmlDocPtr doc = htmlReadFile(path, nullptr, kHtmlOptions);
    if (!doc) return false;
    WalkHtml(doc->children, links, out);
    xmlFreeDoc(doc);
    return true;
}

bool ExtractXml(const char* path, std::string& out) {
    xmlDoc* doc = xmlReadFile(path, nullptr, kXmlOptions);
    if (!doc) return false;
    WalkXml(xmlDocGetRootElement(doc), out);
    xmlFreeDoc(doc);
    return true;
}

} // namespace textextract
