#pragma once
// What both signature libraries read of a message: its header fields and
// body, tag lists, the canonical forms and base64.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sigmail {

struct HeaderField {
    std::string name;  // as written
    std::string raw;   // the whole field with its folds, ending in CR LF
    std::string value; // the text after the colon, folds kept
};

struct ParsedMessage {
    std::vector<HeaderField> headers;
    std::string body;
};

// Lines end in CR LF afterwards (a bare LF counts as one); a message
// without an empty line is all header.
ParsedMessage ParseMessage(std::string_view text);

std::string Lower(std::string_view text);
std::string TrimWsp(std::string_view text); // blanks, tabs, CR, LF

// A tag list (RFC 6376 3.2): tag names as written, values with folding
// whitespace at both ends removed. Nothing when a tag repeats or a part is
// not "name=value".
std::optional<std::map<std::string, std::string>> ParseTagList(std::string_view text);
std::string RemoveWhitespace(std::string_view text);

enum class Canon { Simple, Relaxed, Nofws };
std::string CanonHeader(const HeaderField& field, Canon canon);
// Text of a header field's raw form, canonicalised as a whole field.
std::string CanonHeaderText(std::string_view raw, Canon canon);
std::string CanonBody(std::string_view body, Canon canon);

std::string Base64Encode(std::string_view data);
std::optional<std::string> Base64Decode(std::string_view text); // whitespace ignored

// The header field with the value of its b= tag deleted: "b=" stays, the
// rest up to the next ";" or the end goes.
std::string WithoutSignatureValue(std::string_view raw);

} // namespace sigmail
