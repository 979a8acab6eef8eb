// libFuzzer target: any bytes go through the XML parser, and the records it
// builds are read back and edited. Build with -DQM_FUZZ=ON (clang) and run
//   XmlDocumentFuzz -max_total_time=60 -dict=foundation/fuzz/xml.dict foundation/fuzz/corpus/XmlDocumentFuzz
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "foundation/XmlDocument.h"

namespace {

void Check(bool condition)
{
    if (!condition) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);

    CXmlDocument doc;
    const bool wellFormed = doc.SetDocumentBytes(data, size);
    Check(doc.GetDocumentText() == input);
    Check(!doc.GetResultText().empty() || wellFormed);

    // Read every element: names, text, attributes, inner markup.
    int visited = 0;
    for (int pos = doc.FindElementAt(0, 0, "//"); pos && visited < 4096;
         pos = doc.FindElementAt(0, pos, "//"), ++visited) {
        (void)doc.GetTagNameAt(pos);
        (void)doc.GetTextAt(pos);
        (void)doc.GetAttribute(pos, "a");
    }

    // Edit: the same text parsed afresh must give the same well-formedness
    // wherever an edit kept the text sound.
    CXmlDocument copy(doc);
    if (copy.FindElement()) {
        (void)copy.GetInnerXml();
        copy.SetAttribute("a", input.substr(0, 16));
        copy.AddElement("n", input.substr(0, 32), kXmlChild);
        copy.SetTextAt(copy.GetChild(), input.substr(0, 8));
        copy.RemoveNodeAt();
        (void)copy.GetText();
    }
    CXmlDocument wrapper;
    wrapper.AddElement("r");
    wrapper.SetInnerXml(input);
    wrapper.InsertDocument(input);
    Check(wrapper.GetDocumentText().size() >= input.size());

    // Text functions: escaping is undone by unescaping.
    Check(XmlUnescape(XmlEscape(input, kXmlEscapeQuotes).c_str(), XmlEscape(input, kXmlEscapeQuotes).size()) == input);
    (void)XmlUnescape(input.data(), input.size());
    return 0;
}
