#pragma once
// The text-extraction helper's readers. Each writes the document's text as
// UTF-8 to `out` and answers false when the file is not of its kind.
#include <string>

namespace textextract {

// Office Open XML (docx, xlsx, pptx and their macro forms): the text runs,
// shared strings and slide texts of the document's XML parts.
bool ExtractOoxml(const char* path, std::string& out);
// HTML: the text outside scripts and styles; link targets too when asked.
bool ExtractHtml(const char* path, bool links, std::string& out);
// XML: every text and CDATA node.
bool ExtractXml(const char* path, std::string& out);
// OLE property sets: the text summary properties, then each user-defined
// name and its text value, back to back. False for a file that is no OLE
// compound document.
bool ExtractOleProperties(const char* path, std::string& out);

} // namespace textextract
