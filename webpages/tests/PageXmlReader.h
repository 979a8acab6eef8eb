#pragma once
// A page's answer read back as XML with libxml2: whether it is well formed,
// and the texts and attributes an XPath expression selects.
#include <libxml/parser.h>
#include <libxml/xpath.h>

#include <memory>
#include <string>
#include <vector>

namespace pagetest {

class PageXml {
public:
    explicit PageXml(const std::string& text)
        : doc_(xmlReadMemory(text.data(), int(text.size()), "page.xml", "UTF-8", XML_PARSE_NONET | XML_PARSE_NOERROR),
               xmlFreeDoc) {}
    bool WellFormed() const { return doc_ != nullptr; }
    // The string values of the selected nodes, in document order.
    std::vector<std::string> All(const std::string& path) const {
        std::vector<std::string> values;
        if (!doc_) return values;
        std::unique_ptr<xmlXPathContext, decltype(&xmlXPathFreeContext)> context(xmlXPathNewContext(doc_.get()),
                                                                                  xmlXPathFreeContext);
        std::unique_ptr<xmlXPathObject, decltype(&xmlXPathFreeObject)> found(
            xmlXPathEvalExpression(reinterpret_cast<const xmlChar*>(path.c_str()), context.get()), xmlXPathFreeObject);
        if (!found || !found->nodesetval) return values;
        for (int i = 0; i < found->nodesetval->nodeNr; ++i) {
            xmlChar* text = xmlNodeGetContent(found->nodesetval->nodeTab[i]);
            values.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
            xmlFree(text);
        }
        return values;
    }
    std::string One(const std::string& path) const {
        const auto values = All(path);
        return values.empty() ? std::string() : values.front();
    }
    size_t Count(const std::string& path) const { return All(path).size(); }

private:
    std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)> doc_;
};

} // namespace pagetest
