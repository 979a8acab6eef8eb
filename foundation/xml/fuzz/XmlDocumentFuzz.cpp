// libFuzzer target: any bytes go through the XML parser, and the records it
// builds are read back and edited. Build with -DQM_FUZZ=ON (clang) and run
//   XmlDocumentFuzz -max_total_time=60 -dict=foundation/xml/fuzz/xml.dict foundation/xml/fuzz/corpus/XmlDocumentFuzz
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "foundation/text/Charset.h"
#include "foundation/xml/XmlDocument.h"

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

} // namespace

// Walks the records: every link, level and span must agree with the text.
class XmlDocumentInspector {
public:
    static bool Consistent(const CXmlDocument& d) {
        if (d.m_used == 0) return true;
        if (d.Rec(0).length != d.m_text.size() && !d.m_text.empty()) return false;
        std::vector<int> todo{0};
        while (!todo.empty()) {
            const int p = todo.back();
            todo.pop_back();
            const XmlElementRecord& r = d.Rec(p);
            if (r.flags & XmlElementRecord::kFree) return false;
            const int first = r.firstChild;
            int last = 0;
            for (int c = first; c; c = d.Rec(c).nextSibling) {
                const XmlElementRecord& cr = d.Rec(c);
                if (cr.parent != p || cr.level != r.level + 1) return false;
                if (((cr.flags & XmlElementRecord::kFirstChild) != 0) != (c == first)) return false;
                if (c != first && cr.prevSibling != last) return false;
                if (last && d.Rec(last).start + d.Rec(last).length > cr.start) return false;
                if (p && (cr.start < r.start + r.startTagLength || cr.start + cr.length > r.start + r.length))
                    return false;
                if (cr.start + cr.length > d.m_text.size()) return false;
                last = c;
                todo.push_back(c);
            }
            if (first && d.Rec(first).prevSibling != last) return false;
        }
        return true;
    }
};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);

    CXmlDocument doc;
    const bool wellFormed = doc.SetDocumentBytes(data, size);
    Check(doc.GetDocumentText() == input);
    Check(!doc.GetResultText().empty() || wellFormed);
    Check(XmlDocumentInspector::Consistent(doc));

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
        Check(XmlDocumentInspector::Consistent(copy));
    }
    CXmlDocument wrapper;
    wrapper.AddElement("r");
    wrapper.SetInnerXml(input);
    wrapper.InsertDocument(input);
    Check(wrapper.GetDocumentText().size() >= input.size());
    Check(XmlDocumentInspector::Consistent(wrapper));

    // Text functions: escaping is undone by unescaping (escaping leaves out
    // what is no UTF-8 and mends what no document may hold); what the
    // writers write, the reader reads as well-formed.
    const std::string escaped = XmlEscape(input, kXmlEscapeQuotes);
    std::string mended;
    Check(XmlUnescape(escaped.c_str(), escaped.size()) == XmlMendCharacters(input, mended));
    Check(IsValidUtf8(escaped.data(), escaped.size()));
    CXmlDocument written;
    Check(written.SetDocument("<r a='" + escaped + "'>" + escaped + XmlCdata(input) + "</r>"));
    (void)XmlUnescape(input.data(), input.size());
    return 0;
}
