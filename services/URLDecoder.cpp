/*
 * Splits a web request into named fields and converts them when a caller asks. Init resets the
 * object, ParseRequest records the query string and cookies, and DecodeBody, run at once or later,
 * reads a POST body as posted XML, a URL-encoded form or multipart parts. Query, cookie and form
 * records hold a pointer and a length into the request, cookieCopy_ or formBody_, so those buffers
 * must stay unchanged while the records are in use; the getters decode on each call. Posted XML is
 * kept as finished text instead, and an uploaded file stays in the body store until
 * SaveUploadedFile copies it out.
 */
#include "services/URLDecoder.h"

#include "foundation/files/FileMap.h"
#include "foundation/files/QueueFiles.h"
#include "foundation/log/SessionLog.h"
#include "foundation/text/ExceptObj.h"
#include "foundation/text/Str.h"
#include "foundation/text/TextFunctions.h"
#include "platform/UniqueFd.h"
#include "services/HttpStatus.h"
#include "services/RequestLimits.h"
#include "services/WebLog.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstring>
#include <memory>

namespace {

// The source name given to each CExceptObj thrown here, beside its line number.
constexpr const char* kSource = ".\\URLDecoder.cpp";

// -1 stands for a character that is no hex digit, so callers test both digits before they combine
// them: "2F" is 2 * 16 + 15 = 47.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A NUL or a line break ends a value just as '&' does, so a value never runs into the next line.
bool IsPairEnd(char c) { return c == '\0' || c == '\n' || c == '\r' || c == '&'; }

// Takes a code point, not a UTF-16 unit: DecodeValue joins surrogates or replaces them before it
// calls. For example 0x20AC falls in the three-byte case and gives E2 82 AC.
void AppendUtf8(std::string& out, uint32_t code) {
    if (code < 0x80) {
        out += char(code);
    } else if (code < 0x800) {
        out += char(0xC0 | (code >> 6));
        out += char(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += char(0xE0 | (code >> 12));
        out += char(0x80 | ((code >> 6) & 0x3F));
        out += char(0x80 | (code & 0x3F));
    } else {
        out += char(0xF0 | (code >> 18));
        out += char(0x80 | ((code >> 12) & 0x3F));
        out += char(0x80 | ((code >> 6) & 0x3F));
        out += char(0x80 | (code & 0x3F));
    }
}

// The UTF-16 unit of "%uXXXX" at p (p points at '%'), or -1.
int32_t UnitAt(const char* p, const char* end) {
    // The length test comes first, so that p[1] to p[5] are read only when all six characters lie
    // before the end.
    if (end - p < 6 || p[0] != '%' || (p[1] != 'u' && p[1] != 'U')) return -1;
    int32_t unit = 0;
    for (int i = 2; i < 6; ++i) {
        int h = HexValue(p[i]);
        // One bad digit refuses the whole escape; DecodeValue then handles its '%' as the start of
        // a two-digit escape.
        if (h < 0) return -1;
        unit = unit * 16 + h;
    }
    return unit;
}

// Reads the body store a byte at a time through its windows.
class BodyReader {
public:
    // The size may be less than what the map holds; At treats it as the end of the body.
    BodyReader(CFilemap& map, uint64_t size) : map_(map), size_(size) {}
    uint64_t Size() const { return size_; }
    // Answers from the window fetched last and asks the map only when the offset lies outside it,
    // so reading forward costs one Read per window. False means the end of the body or a window
    // that could not be read.
    bool At(uint64_t offset, char& c) {
        if (offset >= size_) return false;
        if (offset < start_ || offset >= start_ + count_) {
            const char* data = nullptr;
            // A failed read leaves count_ at 0, so no later call can take a byte from the window
            // before.
            count_ = map_.Read(offset, &data);
            if (count_ == 0) return false;
            start_ = offset;
            data_ = data;
        }
        c = data_[offset - start_];
        return true;
    }
    // The bytes from the offset up to the first CR LF (without it).
    std::string LineAt(uint64_t offset, size_t limit = 8192) {
        // The line also ends at the limit or at the end of the body. A CR without an LF after it
        // is kept as part of the line.
        std::string line;
        char c;
        while (line.size() < limit && At(offset, c)) {
            if (c == '\r') {
                char n;
                if (At(offset + 1, n) && n == '\n') break;
            }
            line += c;
            ++offset;
        }
        return line;
    }
    // False as well when the body ends before the text does.
    bool Matches(uint64_t offset, const char* text) {
        char c;
        for (; *text; ++text, ++offset)
            if (!At(offset, c) || c != *text) return false;
        return true;
    }

private:
    CFilemap& map_;
    uint64_t size_;
    uint64_t start_ = 0;
    size_t count_ = 0;
    const char* data_ = nullptr;
};

// The body in one piece, for the decodings that need it whole; a body over
// `limit` is refused (the web server's limits keep such a body from being
// read at all).
std::string ReadWholeBody(CFilemap* map, uint64_t size, uint64_t limit) {
    std::string text;
    if (!map) return text;
    // Refused before the reserve, so that an oversized body costs no memory.
    if (size > limit) throw HttpStatus(413);
    text.reserve(size_t(size));
    for (uint64_t offset = 0; offset < size;) {
        const char* data = nullptr;
        size_t n = map->Read(offset, &data);
        // When the store ends before the stated size, the text read so far is returned; without
        // this break the loop would not advance.
        if (n == 0) break;
        // A window can reach past the size asked for; the excess is cut off.
        n = size_t(std::min<uint64_t>(n, size - offset));
        text.append(data, n);
        offset += n;
    }
    return text;
}

// The text in double quotes after `key` (e.g. ` name="`), or false.
bool QuotedValue(const std::string& line, const char* key, std::string& out, size_t limit) {
    // The key carries its leading blank and opening quote. The blank is what keeps ` name="` from
    // matching inside ` filename="`.
    size_t at = line.find(key);
    if (at == std::string::npos) return false;
    at += std::strlen(key);
    size_t end = line.find('"', at);
    // Without a closing quote the value is the rest of the line; the limit then cuts it like any
    // other.
    if (end == std::string::npos) end = line.size();
    out = line.substr(at, std::min(end - at, limit));
    return true;
}

// The cast is needed because toupper is undefined for a negative char, which a byte above 127 can
// be.
std::string Upper(std::string text) {
    for (char& c : text) c = char(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

} // namespace

// The names whose values must not reach a log: MaskSecretParameters and the field logging of
// ParsePostXml both ask here, so a new secret parameter has to be added to this list.
bool IsSecretParameter(std::string_view name) {
    for (const char* secret : {"password", "passwd", "QMToken", "ResetToken"})
        if (StringEquals(name, secret)) return true;
    return false;
}

// Copies the query pair by pair and puts the mask in place of a secret's value:
// "a=1&password=x&b=2" keeps everything but the x. A pair without '=' has no value to hide and is
// copied as it is.
std::string MaskSecretParameters(std::string_view query) {
    std::string out;
    size_t start = 0;
    while (start <= query.size()) {
        size_t end = query.find('&', start);
        if (end == std::string_view::npos) end = query.size();
        std::string_view pair = query.substr(start, end - start);
        size_t equals = pair.find('=');
        if (equals != std::string_view::npos && IsSecretParameter(pair.substr(0, equals))) {
            out.append(pair.substr(0, equals + 1));
            out += CSessionLog::Mask;
        } else {
            out.append(pair);
        }
        // Leaves before the separator is added, so the result has exactly the '&' characters of
        // the input. With an '&' at the very end one more, empty, pair is read first.
        if (end == query.size()) break;
        out += '&';
        start = end + 1;
    }
    return out;
}

// ---- pairs and values ---------------------------------------------------------

bool CURLDecoder::NextPair(const char*& cursor, const char* end, std::string& name, const char*& value,
                           size_t& length) {
    // The name is decoded and put in upper case here, while the value is only located and stays
    // encoded for DecodeValue. Returns false once no further '=' is found before the end.
    name.clear();
    const char* p = cursor;
    // Names keep ASCII only and at most kMaxName characters. What is dropped is still consumed, so
    // a long name does not disturb the reading of its value.
    auto keep = [&](unsigned char c) {
        if (c > 127 || name.size() >= kMaxName) return;
        name += char(std::toupper(c));
    };
    while (p < end) {
        char c = *p;
        if (c == '=') {
            const char* start = ++p;
            while (p < end && !IsPairEnd(*p)) ++p;
            value = start;
            length = size_t(p - start);
            // The cursor stays on the character that ended the value; the next call skips it as a
            // separator.
            cursor = p;
            return true;
        }
        if (c == '\0' || c == '\n' || c == '\r' || c == '&') {
            ++p;
        } else if (c == '+') {
            keep(' ');
            ++p;
        } else if (c == '%') {
            if (end - p < 3) {
                ++p; // only the percent sign goes
            } else {
                int high = HexValue(p[1]), low = HexValue(p[2]);
                // An escape with a bad digit adds nothing but still uses up its three characters,
                // so "%zzA=1" is named "A".
                if (high >= 0 && low >= 0) keep(static_cast<unsigned char>(high * 16 + low));
                p += 3;
            }
        } else {
            keep(static_cast<unsigned char>(c));
            ++p;
        }
    }
    cursor = p;
    return false;
}

// The size counts a terminating NUL, as a C buffer would: 17 allows 16 bytes, and a longer result
// throws. SIZE_MAX means no limit. A null value, as a multipart part has, reads as empty.
std::string CURLDecoder::DecodeValue(const char* value, size_t length, bool decode, size_t size) {
    std::string out;
    if (!value) return out;
    const char* p = value;
    const char* end = value + length;
    if (!decode) {
        // Without decoding the bytes are taken as they are, with '+' and '%' unchanged.
        out.assign(value, length);
    } else {
        while (p < end) {
            char c = *p;
            // Only literal separators are dropped; an escaped one such as "%26" is decoded below
            // and stays in the value.
            if (c == '\0' || c == '\n' || c == '\r' || c == '&') {
                ++p;
            } else if (c == '%' && p + 1 < end && (p[1] == 'u' || p[1] == 'U') && end - p < 6) {
                // Only the two characters go and the rest is read as plain text: "%u12" at the end
                // of a value gives "12".
                p += 2; // "%u" without its four characters
            } else if (int32_t unit = UnitAt(p, end); unit >= 0) {
                p += 6;
                uint32_t code = uint32_t(unit);
                if (unit >= 0xD800 && unit <= 0xDBFF) {
                    int32_t low = UnitAt(p, end);
                    if (low >= 0xDC00 && low <= 0xDFFF) {
                        // Each surrogate carries ten bits of the code point above 0x10000: D83D
                        // and DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
                        code = 0x10000 + ((uint32_t(unit) - 0xD800) << 10) + (uint32_t(low) - 0xDC00);
                        p += 6;
                    } else {
                        // A high surrogate without its partner becomes the replacement character.
                        // The unit after it is not consumed and is decoded by itself in the next
                        // round.
                        code = 0xFFFD;
                    }
                } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
                    code = 0xFFFD;
                }
                AppendUtf8(out, code);
            } else if (c == '%') {
                if (end - p < 3) {
                    ++p;
                } else {
                    int high = HexValue(p[1]), low = HexValue(p[2]);
                    // A bad digit pair adds nothing: "%u12G4" is no UTF-16 escape, so it loses
                    // "%u1" here and leaves "2G4".
                    if (high >= 0 && low >= 0) out += char(high * 16 + low);
                    p += 3;
                }
            } else if (c == '+') {
                out += ' ';
                ++p;
            } else {
                out += c;
                ++p;
            }
        }
    }
    // The limit applies to the decoded length, so escapes do not count three times.
    if (size != SIZE_MAX && out.size() > size - 1) ThrowTooLong();
    return out;
}

// The records point into the text, which must therefore outlive the store. A name that occurs
// twice keeps its last value.
void CURLDecoder::ParsePairs(const char* text, size_t length, FieldStore& store) {
    const char* cursor = text;
    const char* end = text + length;
    std::string name;
    const char* value = nullptr;
    size_t valueLength = 0;
    while (NextPair(cursor, end, name, value, valueLength)) {
        UrlFieldRecord record;
        record.value = value;
        record.length = valueLength;
        store[name] = record;
    }
}

// Reads an optional sign and the digits after it, and stops at the first other character: "12abc"
// is 12. Text without leading digits, also text that begins with a blank, is 0; nothing is
// reported as an error.
int64_t CURLDecoder::ReadNumber(std::string_view text) {
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    // Digits beyond the 64-bit range hold the value at its end rather than
    // wrap it around to a small (or zero) number.
    const uint64_t limit = negative ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX);
    uint64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const uint64_t digit = uint64_t(text[i] - '0');
        // Tests for overflow before multiplying. For 9223372036854775808 the last step compares
        // 922337203685477580 with (limit - 8) / 10 = 922337203685477579 and so holds the limit;
        // further digits leave it there.
        value = value > (limit - digit) / 10 ? limit : value * 10 + digit;
    }
    // The negation is done unsigned, because the magnitude of INT64_MIN does not fit into an
    // int64_t.
    return negative ? int64_t(0 - value) : int64_t(value);
}

void CURLDecoder::ThrowTooLong() {
    CStr message;
    message.LoadStringId(1350);
    throw CExceptObj(message, kSource, __LINE__);
}

// Status 400 marks the absent field as the client's error. The line is the number the getter
// passes in, so the exception tells which getter asked.
void CURLDecoder::ThrowMissing(int textId, const char* name, int line) {
    CStr message;
    message.FormatResource(textId, name);
    CExceptObj missing(&message, "", kSource, line, false, 0, 0);
    missing.status = 400;
    throw missing;
}

// form_ and formBody_ must be emptied together, since the form's records point into that text.
void CURLDecoder::ClearStores() {
    query_.clear();
    form_.clear();
    cookies_.clear();
    xmlFields_.clear();
    xmlLists_.clear();
    settings_.clear();
    formBody_.clear();
}

// ---- getters ------------------------------------------------------------------

bool CURLDecoder::GetString(const char* name, std::string& out, bool optional) {
    // The getters for single values share this rule: a required name that is absent throws, an
    // optional one returns false and leaves `out` as it was, so a caller can preset a default.
    auto found = query_.find(name);
    if (found == query_.end()) {
        if (!optional) ThrowMissing(1550, name, 311);
        return false;
    }
    out = DecodeValue(found->second.value, found->second.length, true);
    return true;
}

// Common part of GetInt, GetInt64 and GetBool. A value that does not fit kNumberBuffer throws even
// when the parameter is optional.
bool CURLDecoder::QueryNumberText(const char* name, std::string& out, bool optional, int line) {
    auto found = query_.find(name);
    if (found == query_.end()) {
        if (!optional) ThrowMissing(1550, name, line);
        return false;
    }
    out = DecodeValue(found->second.value, found->second.length, true, kNumberBuffer);
    return true;
}

bool CURLDecoder::GetInt(const char* name, int32_t& out, bool optional) {
    std::string text;
    if (!QueryNumberText(name, text, optional, 468)) return false;
    out = int32_t(ReadNumber(text));
    return true;
}

bool CURLDecoder::GetInt64(const char* name, int64_t& out, bool optional) {
    std::string text;
    if (!QueryNumberText(name, text, optional, 525)) return false;
    out = ReadNumber(text);
    return true;
}

bool CURLDecoder::GetBool(const char* name, bool& out, bool optional) {
    std::string text;
    if (!QueryNumberText(name, text, optional, 553)) return false;
    // Only a number other than zero is true; a word such as "true" reads as 0 and gives false.
    out = ReadNumber(text) != 0;
    return true;
}

bool CURLDecoder::GetFormString(const char* name, std::string& out, bool optional) {
    auto found = form_.find(name);
    if (found == form_.end()) {
        if (!optional) ThrowMissing(1271, name, 276);
        return false;
    }
    // A multipart part keeps no value text: it reads as empty.
    out = DecodeValue(found->second.value, found->second.length, formDecoding_);
    return true;
}

// The pointer leads into xmlFields_ and holds until the stores are cleared or refilled. It is null
// only for an optional field, since a required one throws.
const std::string* CURLDecoder::XmlField(const char* name, bool optional, int line) {
    auto found = xmlFields_.find(name);
    if (found == xmlFields_.end()) {
        if (!optional) ThrowMissing(1271, name, line);
        return nullptr;
    }
    return &found->second;
}

bool CURLDecoder::GetXmlString(const char* name, std::string& out, bool optional) {
    const std::string* value = XmlField(name, optional, 995);
    if (value) out = *value;
    return value != nullptr;
}

bool CURLDecoder::GetXmlBool(const char* name, bool& out, bool optional) {
    const std::string* value = XmlField(name, optional, 975);
    if (value) out = ReadNumber(*value) != 0;
    return value != nullptr;
}

bool CURLDecoder::GetXmlInt64(const char* name, int64_t& out, bool optional) {
    const std::string* value = XmlField(name, optional, 940);
    if (value) out = ReadNumber(*value);
    return value != nullptr;
}

bool CURLDecoder::GetXmlShort(const char* name, int16_t& out, bool optional) {
    const std::string* value = XmlField(name, optional, 905);
    if (value) out = int16_t(ReadNumber(*value));
    return value != nullptr;
}

bool CURLDecoder::GetXmlInt(const char* name, int32_t& out, bool optional) {
    const std::string* value = XmlField(name, optional, 865);
    if (value) out = int32_t(ReadNumber(*value));
    return value != nullptr;
}

bool CURLDecoder::GetXmlList(const char* name, std::vector<std::string>& out, bool optional) {
    // Cleared before the lookup, so an absent optional list leaves an empty vector; the getters
    // for single values leave theirs untouched.
    out.clear();
    auto found = xmlLists_.find(name);
    if (found == xmlLists_.end()) {
        if (!optional) ThrowMissing(1272, name, 1015);
        return false;
    }
    out = found->second;
    return true;
}

bool CURLDecoder::GetXmlIdList(const char* name, std::vector<int64_t>& out, bool optional) {
    out.clear();
    auto found = xmlLists_.find(name);
    if (found == xmlLists_.end()) {
        if (!optional) ThrowMissing(1272, name, 1071);
        return false;
    }
    // The order and number of the items are kept; an item that is no number becomes 0.
    for (const std::string& item : found->second) out.push_back(ReadNumber(item));
    return true;
}

void CURLDecoder::GetXmlScore(float& out) {
    // The field is required, so XmlField throws rather than answer null and the pointer can be
    // used without a test. Text that is no number gives 0.
    const std::string* value = XmlField("Score", false, 885);
    out = std::strtof(value->c_str(), nullptr);
}

bool CURLDecoder::GetFormId(int64_t& out) {
    auto found = form_.find("id");
    if (found == form_.end()) return false;
    // An id too long for the number buffer makes DecodeValue throw; here that counts as having no
    // id.
    try {
        out = ReadNumber(DecodeValue(found->second.value, found->second.length, formDecoding_, kNumberBuffer));
    } catch (const CExceptObj&) {
        return false;
    }
    return true;
}

// Presence alone decides; the value is not looked at.
bool CURLDecoder::HasCreateDomains() { return form_.count("create_domains") != 0; }

bool CURLDecoder::GetCookie(const char* name, std::string& out) {
    auto found = cookies_.find(name);
    if (found == cookies_.end()) return false;
    out = DecodeValue(found->second.value, found->second.length, true);
    return true;
}

bool CURLDecoder::GetSessionCookie(std::string& out) {
    auto found = cookies_.find("Quillmere");
    if (found == cookies_.end()) return false;
    // Room for 16 characters and a terminator; a longer cookie value throws instead of returning
    // false.
    out = DecodeValue(found->second.value, found->second.length, true, 17);
    return true;
}

namespace {
bool FindIn(const CURLDecoder::FieldStore& store, const char* name, UrlFieldRecord& out) {
    // Cut to the same length as the names NextPair stores, so that an overlong name still finds
    // its record. The record comes back undecoded, with its pointer into the request's buffers.
    std::string key(name, strnlen(name, CURLDecoder::kMaxName));
    auto found = store.find(key);
    if (found == store.end()) return false;
    out = found->second;
    return true;
}
} // namespace

bool CURLDecoder::FindQueryParam(const char* name, UrlFieldRecord& out) const { return FindIn(query_, name, out); }
bool CURLDecoder::FindFormField(const char* name, UrlFieldRecord& out) const { return FindIn(form_, name, out); }
bool CURLDecoder::FindCookie(const char* name, UrlFieldRecord& out) const { return FindIn(cookies_, name, out); }

// Copies an uploaded part from the body store into a temporary file. Returns 0 with `out` filled,
// and the file is then the caller's to remove; on -1 a partly written file has been deleted.
int CURLDecoder::SaveUploadedFile(const char* field, UploadedFile& out) {
    auto found = form_.find(field);
    // A field sent without a filename is no upload, even when it has data.
    if (found == form_.end() || !found->second.hasFile || !body_) return -1;
    const UrlFieldRecord& part = found->second;
    // The name only ever names a file inside the folder it is saved to.
    if (part.fileName == "." || part.fileName == "..") return -1;
    out.fileName = part.fileName;
    // A part without a usable content type counts as TEXT/PLAIN.
    size_t slash = part.contentType.find('/');
    if (slash == std::string::npos) {
        out.mainType = "TEXT";
        out.subType = "PLAIN";
    } else {
        out.mainType = part.contentType.substr(0, slash);
        out.subType = part.contentType.substr(slash + 1);
    }
    out.size = 0;
    // Created exclusively and readable by its owner only.
    out.tempPath = qm::MakeTempFileName(qm::TempFolder());
    // Opened without O_CREAT, so the file must exist by now, and O_NOFOLLOW refuses a symbolic
    // link in its place. An empty path gives no descriptor and takes the error path below.
    qm::UniqueFd fd(out.tempPath.empty() ? -1
                                         : ::open(out.tempPath.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) {
        int error = errno;
        if (log_) {
            CStr line;
            line.FormatResource(1500, out.fileName.c_str(), error);
            log_->Write(line, CSessionLog::Note, 4);
        }
        return -1;
    }
    uint64_t written = 0;
    // Goes by what was really written: after a short write the next round reads again from the
    // first byte not yet stored.
    while (written < part.partLength) {
        const char* data = nullptr;
        size_t n = body_->Read(part.start + written, &data);
        n = size_t(std::min<uint64_t>(n, part.partLength - written));
        // An empty window before the part's end means the body store is cut short; it is treated
        // as a failed write with EIO.
        ssize_t w = n ? ::write(fd.get(), data, n) : -1;
        if (w <= 0) {
            // errno is saved first, because closing and unlinking may change it.
            int error = n ? errno : EIO;
            fd.reset();
            ::unlink(out.tempPath.c_str());
            // A full disk or an exceeded quota fails the upload too, but writes no log line here.
            if (error != ENOSPC && error != EDQUOT && log_) {
                CStr line;
                line.FormatResource(1257, out.fileName.c_str(), error);
                log_->Write(line, CSessionLog::Note, 4);
            }
            return -1;
        }
        written += uint64_t(w);
    }
    fd.reset();
    out.size = int64_t(written);
    return 0;
}

// ---- CISAPIData -----------------------------------------------------------------

CISAPIData::CISAPIData() { ResetDocument(); }

// Leaves the document inside an empty root element, so that whatever is added next becomes its
// child.
void CISAPIData::ResetDocument() {
    doc_.SetDocument("<root></root>");
    doc_.FindElement("root");
    doc_.EnterElement();
}

void CISAPIData::LogLine(int level, int textId, ...) {
    // Does nothing without a log. The arguments after the text id must fit the placeholders of
    // that text, since the compiler cannot check them.
    if (!log_) return;
    va_list args;
    va_start(args, textId);
    WriteTextV(*log_, level, textId, args);
    va_end(args);
}

void CISAPIData::Init(HttpResponse* response, CSessionLog* log, CFilemap* body, HttpRequest* request, CSmtpDB* db,
                      Services* services, BodyDecoding decoding) {
    // The object can serve one request after another, so everything left from the last one is
    // cleared before ParseRequest fills the stores. The pointers are only kept, and the request
    // must live as long as its fields are read. With another decoding than Now the form and XML
    // getters find nothing until DecodeBody is called.
    services_ = services;
    response_ = response;
    log_ = log;
    body_ = body;
    request_ = request;
    db_ = db;
    xmlHttp_ = postXml_ = false;
    bodyDecoded_ = false;
    formDecoding_ = false;
    cookieCopy_.clear();
    delimiter_.clear();
    ClearStores();
    view_.clear();
    ParseRequest();
    if (decoding == BodyDecoding::Now) DecodeBody();
    UrlFieldRecord view;
    if (FindQueryParam("view", view)) {
        // The view is taken undecoded, as it stands in the query string.
        view_.assign(view.value, view.length);
        view_ = view_.substr(0, view_.find('&'));
    } else {
        LogLine(4, 1335);
    }
    LogLine(1, 1388, view_.c_str());
    ResetDocument();
}

std::string CISAPIData::PostBody() const {
    // Reads the body anew on each call and throws 413 when it is over the XML-RPC limit. Without a
    // request the size is 0 and the text empty.
    return ReadWholeBody(body_, request_ ? request_->bodyBytes : 0, XmlRpcRequestLimit());
}

bool CISAPIData::IsPost() const { return request_ && strcasecmp(request_->method, "POST") == 0; }

void CISAPIData::ParseRequest() {
    if (!request_) return;
    if (request_->cookie[0]) {
        // The cookie records point into this copy, so it must not change after the loop.
        cookieCopy_ = request_->cookie;
        size_t start = 0;
        while (start <= cookieCopy_.size()) {
            size_t end = cookieCopy_.find(';', start);
            if (end == std::string::npos) end = cookieCopy_.size();
            // Each piece between semicolons loses the blanks around it: in "a=1; b=2" the second
            // piece starts at 4, and the pair is read from 5 to 7.
            size_t first = cookieCopy_.find_first_not_of(" \t\r\n", start);
            size_t last = cookieCopy_.find_last_not_of(" \t\r\n", end ? end - 1 : 0);
            // Both searches can run out of an empty or blank piece into its neighbour; comparing
            // with `end` and `first` rejects that.
            if (first != std::string::npos && first < end && last != std::string::npos && last >= first) {
                const char* cursor = cookieCopy_.data() + first;
                std::string name;
                const char* value = nullptr;
                size_t length = 0;
                // A piece without '=' is no pair and is left out; of two cookies with the same
                // name the later one counts.
                if (NextPair(cursor, cookieCopy_.data() + last + 1, name, value, length)) {
                    UrlFieldRecord record;
                    record.value = value;
                    record.length = length;
                    cookies_[name] = record;
                }
            }
            start = end + 1;
        }
    }
    ParsePairs(request_->queryString, std::strlen(request_->queryString), query_);
    // NextPair only yields names followed by '=', so the marker has to be sent as "XMLHTTP=", with
    // or without a value.
    xmlHttp_ = query_.count("XMLHTTP") != 0;
    postXml_ = StringStartsWith(request_->method, "POST") && query_.count("POSTXML") != 0;
}

void CISAPIData::DecodeBody() {
    if (bodyDecoded_ || !request_ || !StringStartsWith(request_->method, "POST")) return;
    // Set before the parsing, so a body that was refused with an exception is not parsed again on
    // a later call.
    bodyDecoded_ = true;
    // There is no body to decode; the form and XML stores stay empty and required fields are
    // reported as absent.
    if (request_->flags & HttpRequest::kBodyNotRead) return;
    // The POSTXML query parameter is tested first and so outranks the content type.
    if (postXml_) {
        formDecoding_ = false;
        ParsePostXml();
    } else if (StringStartsWith(request_->contentType, "application/x-www-form-urlencoded")) {
        // Only this form escapes its values, so GetFormString must decode them; multipart data is
        // taken literally.
        formDecoding_ = true;
        // The whole body, also one kept in a temporary file.
        formBody_ = ReadWholeBody(body_, request_->bodyBytes, kFormBodyLimit);
        ParsePairs(formBody_.data(), formBody_.size(), form_);
    } else if (StringStartsWith(request_->contentType, "multipart/form-data")) {
        formDecoding_ = false;
        ParseMultipart();
    }
}

void CISAPIData::ParseMultipart() {
    // Scans the body once for the delimiter. Each hit closes the part that is open and reads the
    // header of the next, of which only position, length and names are recorded; the data stays in
    // the body store.
    if (!body_ || !request_) return;
    // The smaller of the announced and the stored size, so the scan passes the end of neither.
    BodyReader reader(*body_, std::min<uint64_t>(request_->bodyBytes, body_->Size()));
    std::string type = request_->contentType;
    std::string lower = type;
    for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    // The parameter's name is searched in lower case, but its value is cut from the original,
    // since the boundary is case-sensitive.
    size_t at = lower.find("boundary=");
    if (at != std::string::npos) {
        size_t start = at + 9;
        size_t end = type.find_first_of(";\r\n", start);
        if (end == std::string::npos) end = type.size();
        delimiter_ = "--" + type.substr(start, std::min<size_t>(end - start, 254));
    } else {
        // Without the parameter the body's first line is the delimiter.
        delimiter_ = reader.LineAt(0, 256);
    }
    // With nothing after the two dashes, any "--" in the data would count as a delimiter.
    if (delimiter_.size() <= 2) return;

    bool open = false;
    std::string name;
    UrlFieldRecord part;
    // How many characters of the delimiter the last bytes have matched; it carries over from one
    // window of the body to the next.
    size_t matched = 0;
    char c;
    for (uint64_t i = 0; reader.At(i, c); ++i) {
        if (matched > 0) {
            if (c != delimiter_[matched]) {
                matched = 0;
                continue;
            }
            ++matched;
        } else if (c == '-') {
            matched = 1;
        }
        if (matched != delimiter_.size()) continue;
        matched = 0;
        const uint64_t delimiterStart = i + 1 - delimiter_.size();
        if (open) {
            // The CR LF before a delimiter belongs to the delimiter: data from 100 with the next
            // delimiter at 152 is 50 bytes long. Without room for those two bytes the part is
            // empty.
            part.partLength = delimiterStart >= part.start + 2 ? delimiterStart - 2 - part.start : 0;
            LogLine(1, 1276, name.c_str(), (long long)part.partLength);
            // A part is stored only when the delimiter after it is found, so one cut off by the
            // end of the body is left out.
            form_[name] = part;
            open = false;
        }
        uint64_t p = i + 1;
        // Two dashes right after the delimiter mark the end of the last part.
        if (reader.Matches(p, "--")) return;
        if (reader.Matches(p, "\r\n")) p += 2;
        std::string line = reader.LineAt(p);
        part = UrlFieldRecord{};
        if (!QuotedValue(line, " name=\"", name, 258)) {
            // A part without a name is passed over; the loop's increment resumes the search at p.
            i = p - 1;
            continue;
        }
        name = Upper(name);
        std::string fileName;
        if (QuotedValue(line, " filename=\"", fileName, SIZE_MAX)) {
            part.hasFile = true;
            // Some clients send a whole path; only what follows the last slash or backslash is
            // kept, so "C:\dir\a.txt" becomes "a.txt".
            size_t cut = fileName.find_last_of("\\/");
            part.fileName = cut == std::string::npos ? fileName : fileName.substr(cut + 1);
        }
        // Skips the CR LF that LineAt leaves out. The content type is looked for in this second
        // header line only.
        uint64_t next = p + line.size() + 2;
        std::string second = reader.LineAt(next);
        if (StringStartsWith(second, "Content-Type:")) {
            size_t from = second.find_first_not_of(' ', 13);
            if (from != std::string::npos) {
                size_t to = second.find_first_of("\r\n ", from);
                part.contentType = second.substr(
                    from, std::min<size_t>(to == std::string::npos ? second.size() - from : to - from, 258));
            }
        }
        // The data starts after the empty line that ends the part's header.
        uint64_t q = p;
        bool found = false;
        for (; reader.At(q, c); ++q)
            if (c == '\r' && reader.Matches(q, "\r\n\r\n")) {
                found = true;
                break;
            }
        if (!found) return;
        part.start = q + 4;
        open = true;
        // The increment brings i to the first data byte, so the delimiter is looked for from there
        // on.
        i = part.start - 1;
    }
}

namespace {

// The text of an element: its text and CDATA nodes, at any depth, in order.
// Never an entity's replacement: a posted document has none (ParsePostXml).
std::string NodeText(const xmlNode* node) {
    std::string text;
    for (const xmlNode* child = node->children; child; child = child->next) {
        // Comments and processing instructions add nothing to the text.
        if ((child->type == XML_TEXT_NODE || child->type == XML_CDATA_SECTION_NODE) && child->content)
            text += reinterpret_cast<const char*>(child->content);
        else if (child->type == XML_ELEMENT_NODE)
            text += NodeText(child);
    }
    return text;
}

std::string Attribute(xmlNode* node, const char* name) {
    // xmlGetProp returns an allocated copy, or null without the attribute; the copy is freed once
    // its text is taken. An absent attribute reads as empty.
    xmlChar* value = xmlGetProp(node, reinterpret_cast<const xmlChar*>(name));
    std::string text = value ? reinterpret_cast<const char*>(value) : "";
    xmlFree(value);
    return text;
}

const char* NameOf(xmlNode* node) { return reinterpret_cast<const char*>(node->name); }

// Stops the parser at a document type declaration, before a declaration of
// it is read: a posted document declares nothing.
void StopAtDocumentType(void* context, const xmlChar*, const xmlChar*, const xmlChar*) {
    // Stopping leaves XML_ERR_USER_STOP in the parser, by which ParsePostXml recognizes the
    // refusal.
    xmlStopParser(static_cast<xmlParserCtxtPtr>(context));
}

// Whether the tree holds a reference to a declared entity anywhere.
bool HasEntityReference(const xmlNode* node) {
    // Goes along the siblings and down into each element, so a call with the document's first node
    // covers the whole tree.
    for (; node; node = node->next) {
        if (node->type == XML_ENTITY_REF_NODE || node->type == XML_DTD_NODE) return true;
        if (node->type == XML_ELEMENT_NODE && HasEntityReference(node->children)) return true;
    }
    return false;
}

// Frees the parser on every way out of ParsePostXml, also when it throws.
struct ParserFree {
    void operator()(xmlParserCtxt* parser) const { xmlFreeParserCtxt(parser); }
};
// The same for the parsed tree, whose nodes must not be used after it is gone; ParsePostXml copies
// all text out of them.
struct DocFree {
    void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};

} // namespace

// A posted document is a client's: read without a document type, without
// entities (but the five predefined ones and character references) and
// without the network, so that what it costs to read is bounded by its size.
// Anything else is refused with 400 before a page sees it.
void CISAPIData::ParsePostXml() {
    LogLine(1, 1353);
    // A body over the limit throws 413 before any of it is parsed.
    const std::string body = ReadWholeBody(body_, request_ ? request_->bodyBytes : 0, kPostXmlBodyLimit);
    std::unique_ptr<xmlParserCtxt, ParserFree> parser(xmlNewParserCtxt());
    if (!parser) throw HttpStatus(500);
    // Must be set before the reading starts, as the declaration comes ahead of the root element.
    parser->sax->internalSubset = StopAtDocumentType;
    // XML_PARSE_NOENT is not given, so a reference stays in the tree as a node that
    // HasEntityReference can find. Without XML_PARSE_HUGE the library's own limits on depth and
    // size stay in force.
    std::unique_ptr<xmlDoc, DocFree> parsed(
        xmlCtxtReadMemory(parser.get(), body.data(), int(body.size()), "post.xml", nullptr,
                          XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
    const int error = parser->errNo;
    // Tested before the check for an absent tree: a stopped parser may return none, and that case
    // must answer 400 rather than the general parse error.
    if (error == XML_ERR_USER_STOP || error == XML_ERR_UNDECLARED_ENTITY || error == XML_WAR_UNDECLARED_ENTITY ||
        (parsed && (parsed->intSubset || parsed->extSubset || HasEntityReference(parsed->children)))) {
        LogLine(1, 1260);
        ResetDocument();
        throw HttpStatus(400);
    }
    if (!parsed) {
        LogLine(1, 1260);
        ResetDocument();
        CStr message;
        message.LoadStringId(1260);
        throw CExceptObj(message, kSource, __LINE__);
    }
    xmlNode* root = xmlDocGetRootElement(parsed.get());
    // A document with another root element is no error; it just yields no fields.
    if (root && std::strcmp(NameOf(root), "root") == 0) {
        for (xmlNode* child = root->children; child; child = child->next) {
            if (child->type != XML_ELEMENT_NODE) continue;
            const char* name = NameOf(child);
            std::string text = NodeText(child);
            LogLine(1, 1275, name, IsSecretParameter(name) ? CSessionLog::Mask : text.c_str());
            // Three kinds of child are told apart by name: a list is stored under its name
            // attribute, a setting is appended in document order, and anything else becomes a
            // plain field under its own name.
            if (strcasecmp(name, "list") == 0) {
                std::vector<std::string> items;
                for (xmlNode* item = child->children; item; item = item->next)
                    if (item->type == XML_ELEMENT_NODE && std::strcmp(NameOf(item), "item") == 0)
                        items.push_back(NodeText(item));
                xmlLists_[Attribute(child, "name")] = std::move(items);
            } else if (strcasecmp(name, "setting") == 0) {
                SettingRecord record;
                // ReadNumber turns an absent or empty attribute into 0.
                record.id = int32_t(ReadNumber(Attribute(child, "id")));
                record.domainId = int32_t(ReadNumber(Attribute(child, "domainid")));
                for (xmlNode* field = child->children; field; field = field->next) {
                    if (field->type != XML_ELEMENT_NODE) continue;
                    if (std::strcmp(NameOf(field), "Section") == 0) record.section = NodeText(field);
                    if (std::strcmp(NameOf(field), "Name") == 0) record.name = NodeText(field);
                    if (std::strcmp(NameOf(field), "Value") == 0) record.value = NodeText(field);
                }
                settings_.push_back(std::move(record));
            } else {
                // A field that occurs twice keeps the later text.
                xmlFields_[name] = text;
            }
        }
    }
    ResetDocument();
}

// Writes the query parameters only, not form fields or cookies. The element names are the
// upper-case ones NextPair stored, so "view=a%20b" becomes a VIEW element with the text "a b".
void CISAPIData::WriteUrlParameters(CXmlDocument& doc) {
    doc.AddElement("URLPARAMETERS");
    doc.EnterElement();
    for (const auto& [name, record] : query_) doc.AddElement(name, DecodeValue(record.value, record.length, true));
    doc.LeaveElement();
}
