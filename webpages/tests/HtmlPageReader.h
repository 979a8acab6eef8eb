#pragma once
// A rendered page read back as HTML with libxml2: the nodes an XPath
// expression selects, their attributes and their texts.
#include <libxml/HTMLparser.h>
#include <libxml/xpath.h>

#include <memory>
#include <string>
#include <vector>

namespace pagetest {

class HtmlPage {
public:
    explicit HtmlPage(const std::string& html)
        : doc_(htmlReadMemory(html.data(), int(html.size()), "page.html", "UTF-8",
                              HTML_PARSE_NONET | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING),
               xmlFreeDoc) {}
    bool Parsed() const { return doc_ != nullptr; }
    size_t Count(const std::string& path) const { return Select(path).size(); }
    // The trimmed text of the element with that id ("(none)" without one).
    std::string TextOf(const std::string& id) const {
        const std::vector<xmlNodePtr> found = Select("//*[@id='" + id + "']");
        return found.empty() ? std::string("(none)") : Trimmed(Text(found.front()));
    }

protected:
    // The selected nodes, in document order; they live as long as the page.
    std::vector<xmlNodePtr> Select(const std::string& path) const {
        std::vector<xmlNodePtr> nodes;
        if (!doc_) return nodes;
        std::unique_ptr<xmlXPathContext, decltype(&xmlXPathFreeContext)> context(xmlXPathNewContext(doc_.get()),
                                                                                 xmlXPathFreeContext);
        std::unique_ptr<xmlXPathObject, decltype(&xmlXPathFreeObject)> found(
            xmlXPathEvalExpression(reinterpret_cast<const xmlChar*>(path.c_str()), context.get()), xmlXPathFreeObject);
        if (found && found->nodesetval)
            for (int i = 0; i < found->nodesetval->nodeNr; ++i) nodes.push_back(found->nodesetval->nodeTab[i]);
        return nodes;
    }
    static std::string Attribute(xmlNodePtr node, const char* name) {
        xmlChar* value = xmlGetProp(node, reinterpret_cast<const xmlChar*>(name));
        std::string text = value ? reinterpret_cast<const char*>(value) : "";
        xmlFree(value);
        return text;
    }
    static std::string Text(xmlNodePtr node) {
        xmlChar* value = xmlNodeGetContent(node);
        std::string text = value ? reinterpret_cast<const char*>(value) : "";
        xmlFree(value);
        return text;
    }
    static std::string Trimmed(const std::string& text) {
        const size_t first = text.find_first_not_of(" \t\r\n");
        if (first == std::string::npos) return {};
        return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
    }

private:
    std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)> doc_;
};

} // namespace pagetest
