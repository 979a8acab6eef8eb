/*
 * Splits a message into header fields and body, reads tag lists, and brings fields and bodies into
 * the canonical form that gets hashed. ParseMessage first turns bare LFs into CR LF, and the body
 * loop and the header parser both rely on that line end. Each field keeps its raw text beside the
 * parsed name and value, because the simple form needs the original bytes. The functions share no
 * state; they take text and return new strings, with an empty optional for malformed tag lists or
 * base64.
 */
#include "dkim/MailText.h"

#include <openssl/evp.h>

#include <cctype>

namespace sigmail {

namespace {
// Blanks within a line only. IsFws below adds CR and LF, for places where a fold has to vanish as
// well.
bool IsWsp(char c) { return c == ' ' || c == '\t'; }
bool IsFws(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Puts a CR before each LF that lacks one: "a\nb\r\n" becomes "a\r\nb\r\n". A CR without an LF
// stays as it is.
std::string NormaliseLineEnds(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 32);
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
        out += c;
    }
    return out;
}
} // namespace

std::string Lower(std::string_view text) {
    std::string out(text);
    // The cast matters: std::tolower is undefined for negative values, which a plain char above
    // 0x7F may have.
    for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string TrimWsp(std::string_view text) {
    size_t begin = 0, end = text.size();
    while (begin < end && IsFws(text[begin])) ++begin;
    while (end > begin && IsFws(text[end - 1])) --end;
    return std::string(text.substr(begin, end - begin));
}

ParsedMessage ParseMessage(std::string_view input) {
    const std::string text = NormaliseLineEnds(input);
    ParsedMessage message;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find("\r\n", pos);
        // An empty line at the very start gives a message with no fields, and the rest is body.
        if (end == pos) { // the empty line
            message.body = text.substr(pos + 2);
            return message;
        }
        // `end` now points past the CR LF, or to the end of the text when the last line has none.
        end = end == std::string::npos ? text.size() : end + 2;
        const std::string line = text.substr(pos, end - pos);
        // A line starting with a blank continues the field before it. If there is no such field,
        // it becomes a field of its own. `line` holds at least one character here, so line[0]
        // exists.
        if (IsWsp(line[0]) && !message.headers.empty()) {
            message.headers.back().raw += line;
            message.headers.back().value += line;
        } else {
            HeaderField field;
            const size_t colon = line.find(':');
            // Without a colon the whole line becomes the name and the value stays empty. Trimming
            // lets "Subject :" count as "Subject", while raw keeps the blank.
            field.name = TrimWsp(line.substr(0, colon == std::string::npos ? line.size() : colon));
            field.raw = line;
            field.value = colon == std::string::npos ? std::string() : line.substr(colon + 1);
            message.headers.push_back(std::move(field));
        }
        pos = end;
    }
    return message;
}

std::optional<std::map<std::string, std::string>> ParseTagList(std::string_view text) {
    std::map<std::string, std::string> tags;
    size_t pos = 0;
    // `<=` lets empty text pass through once and give an empty map. Empty parts are skipped, so
    // "a=1; b=2;" yields two tags despite its last semicolon.
    while (pos <= text.size()) {
        size_t semi = text.find(';', pos);
        if (semi == std::string_view::npos) semi = text.size();
        const std::string_view part = text.substr(pos, semi - pos);
        pos = semi + 1;
        if (TrimWsp(part).empty()) {
            if (semi == text.size()) break;
            continue;
        }
        // Splits at the first "=", so base64 padding stays in the value: "b=QQ==" gives "QQ==".
        const size_t eq = part.find('=');
        if (eq == std::string_view::npos) return std::nullopt;
        std::string name = TrimWsp(part.substr(0, eq));
        if (name.empty() || tags.count(name)) return std::nullopt;
        tags[name] = TrimWsp(part.substr(eq + 1));
        if (semi == text.size()) break;
    }
    return tags;
}

std::string RemoveWhitespace(std::string_view text) {
    std::string out;
    for (char c : text)
        if (!IsFws(c)) out += c;
    return out;
}

std::string CanonHeaderText(std::string_view raw, Canon canon) {
    // Simple returns the bytes untouched, with no CR LF added if the text lacks one.
    if (canon == Canon::Simple) return std::string(raw);
    const size_t colon = raw.find(':');
    std::string name = TrimWsp(raw.substr(0, colon));
    std::string_view value = colon == std::string_view::npos ? std::string_view() : raw.substr(colon + 1);
    std::string out;
    if (canon == Canon::Relaxed) {
        out = Lower(name) + ":";
        std::string v;
        // A run of blanks is only remembered, then written as one space before the next visible
        // character. Blanks at either end therefore vanish: " A \r\n\tB " becomes "A B".
        bool space = false;
        for (char c : value) {
            if (c == '\r' || c == '\n') continue;
            if (IsWsp(c)) {
                space = true;
                continue;
            }
            if (space && !v.empty()) v += ' ';
            space = false;
            v += c;
        }
        out += v;
    } else { // nofws: unfolded, every blank and tab gone
        out = RemoveWhitespace(name) + ":" + RemoveWhitespace(value);
    }
    return out + "\r\n";
}

std::string CanonHeader(const HeaderField& field, Canon canon) { return CanonHeaderText(field.raw, canon); }

std::string CanonBody(std::string_view body, Canon canon) {
    std::string out;
    out.reserve(body.size());
    size_t pos = 0;
    // A last line without CR LF gets one, and a body ending in CR LF does not gain an extra line.
    while (pos < body.size()) {
        size_t end = body.find("\r\n", pos);
        const bool last = end == std::string_view::npos;
        std::string_view line = body.substr(pos, last ? body.size() - pos : end - pos);
        pos = last ? body.size() : end + 2;
        if (canon == Canon::Simple) {
            out.append(line);
        } else if (canon == Canon::Relaxed) {
            // Unlike in a header value, a run at the start of the line is kept as one space: "  a
            // b  " becomes " a b".
            bool space = false;
            std::string l;
            for (char c : line) {
                if (IsWsp(c)) {
                    space = true;
                    continue;
                }
                if (space) l += ' ';
                space = false;
                l += c;
            }
            out += l; // trailing blanks dropped with `space`
        } else {
            for (char c : line)
                if (!IsWsp(c)) out += c;
        }
        out += "\r\n";
    }
    // Trailing empty lines go: a CR LF that follows another, or stands alone.
    auto endsEmptyLine = [&out] {
        if (out == "\r\n") return true;
        // "a\r\n\r\n\r\n" shrinks from 7 to 5 to 3 characters, and "a\r\n" remains.
        return out.size() >= 4 && out.compare(out.size() - 4, 4, "\r\n\r\n") == 0;
    };
    while (endsEmptyLine()) out.resize(out.size() - 2);
    // Only the simple form turns an empty body into one CR LF; the other two leave it empty.
    if (canon == Canon::Simple && out.empty()) out = "\r\n";
    return out;
}

std::string Base64Encode(std::string_view data) {
    // EVP_EncodeBlock also writes a NUL, which the extra byte holds and the returned count leaves
    // out. One input byte needs 5 bytes of room and returns 4.
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(data.data()), int(data.size()));
    out.resize(size_t(n));
    return out;
}

std::optional<std::string> Base64Decode(std::string_view text) {
    const std::string clean = RemoveWhitespace(text);
    // Unpadded base64 is refused here. Empty text passes and decodes to an empty string.
    if (clean.size() % 4 != 0) return std::nullopt;
    std::string out(clean.size() / 4 * 3 + 1, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(clean.data()), int(clean.size()));
    if (n < 0) return std::nullopt;
    size_t length = size_t(n);
    // EVP_DecodeBlock counts the padding as zero bytes.
    if (!clean.empty() && clean.back() == '=') --length;
    // For "QQ==" the decoder reports 3 bytes; both paddings are taken off and 1 remains.
    if (clean.size() > 1 && clean[clean.size() - 2] == '=') --length;
    out.resize(length);
    return out;
}

std::string WithoutSignatureValue(std::string_view raw) {
    const size_t colon = raw.find(':');
    if (colon == std::string_view::npos) return std::string(raw);
    size_t pos = colon + 1;
    while (pos <= raw.size()) {
        size_t semi = raw.find(';', pos);
        if (semi == std::string_view::npos) semi = raw.size();
        const std::string_view part = raw.substr(pos, semi - pos);
        const size_t eq = part.find('=');
        // The name must be exactly "b", so "bh=" is passed over. "X: b=abc; d=e" becomes "X: b=;
        // d=e".
        if (eq != std::string_view::npos && TrimWsp(part.substr(0, eq)) == "b") {
            std::string out(raw.substr(0, pos + eq + 1));
            out += raw.substr(semi);
            // A trailing CR LF belongs to the field, not to the value.
            if (semi == raw.size() && raw.size() >= 2 && raw.substr(raw.size() - 2) == "\r\n") out += "\r\n";
            return out;
        }
        pos = semi + 1;
    }
    return std::string(raw);
}

} // namespace sigmail
