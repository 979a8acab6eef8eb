/*
 * Reads, edits and writes a MIME message held as a GMime object tree. Impl owns the message; the
 * parts belong to the tree, and pointers to them are borrowed and hold good only until the tree
 * changes. Reading methods walk the tree afresh on a call and copy what they find into strings.
 * Methods that add bodies or files find a place in the tree and rebuild around it with Wrap and
 * Replace, so an index taken before a change may name another part after it. LoadFile and
 * LoadBytes swap in a new tree, and ToBytes turns the current one back into text.
 */
#include "foundation/mail/MimeMessage.h"

#include "foundation/text/Charset.h"

#include <gmime/gmime.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <mutex>
#include <vector>

namespace {

// Parts nested deeper than this are not looked into: a hostile message
// cannot make the walks below recurse without end.
constexpr int kMaxDepth = 64;

// GMime must be initialised before its objects are made. The constructor calls this for each
// message, and call_once lets one thread do the work while others wait for it.
void InitGMime() {
    static std::once_flag once;
    std::call_once(once, [] { g_mime_init(); });
}

template <typename T>
struct GUnref {
    // Gives up one reference. A GPtr must therefore hold a reference of its own: putting a
    // borrowed pointer from a GMime getter into one would release the tree's reference.
    void operator()(T* object) const {
        if (object) g_object_unref(object);
    }
};
template <typename T>
using GPtr = std::unique_ptr<T, GUnref<T>>;

// Takes over a string allocated by GLib and frees it after copying. Null gives an empty string,
// and g_free accepts null as well.
std::string TakeGString(char* text) {
    std::string out = text ? text : "";
    g_free(text);
    return out;
}

std::string WriteObject(GMimeObject* object) {
    if (!object) return {};
    GMimeFormatOptions* options = g_mime_format_options_new();
    g_mime_format_options_set_newline_format(options, GMIME_NEWLINE_FORMAT_DOS);
    GPtr<GMimeStream> stream(g_mime_stream_mem_new());
    g_mime_object_write_to_stream(object, options, stream.get());
    g_mime_format_options_free(options);
    // The array belongs to the stream, so its bytes are copied out before the stream is released
    // on return.
    GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream.get()));
    return std::string(reinterpret_cast<const char*>(bytes->data), bytes->len);
}

bool WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes the buffer, so a write error such as a full disk may show in the stream
    // state only after this. A failed open is also reported by the same state.
    out.close();
    return static_cast<bool>(out);
}

// The text part test comes first because the cast to GMIME_PART relies on it. A text part with a
// file name but no attachment disposition is still a body here, although IsAttachmentPart lists it
// as an attachment.
bool IsBodyPart(GMimeObject* object, const char* subtype) {
    return GMIME_IS_TEXT_PART(object) && !g_mime_part_is_attachment(GMIME_PART(object)) &&
           g_mime_content_type_is_type(g_mime_object_get_content_type(object), "text", subtype);
}

// Finds the first part that matches, with the multipart that holds it
// (nullptr at the top) and its index there. Attached messages are not
// entered: their bodies are not this message's body.
struct Found {
    GMimeObject* part = nullptr;
    GMimeMultipart* parent = nullptr;
    int index = 0;
};
// Depth first, each object tested before its children, so a multipart can be matched itself. When
// nothing matches, `found` keeps its former content, which SetBody relies on when it searches
// twice with the same variable.
template <typename Match>
bool FindPart(GMimeObject* object, GMimeMultipart* parent, int index, int depth, const Match& match, Found& found) {
    if (!object || depth > kMaxDepth) return false;
    if (match(object)) {
        found = {object, parent, index};
        return true;
    }
    if (GMIME_IS_MULTIPART(object)) {
        GMimeMultipart* multipart = GMIME_MULTIPART(object);
        int count = g_mime_multipart_get_count(multipart);
        for (int i = 0; i < count; ++i)
            if (FindPart(g_mime_multipart_get_part(multipart, i), multipart, i, depth + 1, match, found)) return true;
    }
    return false;
}

// The first body of the subtype, noting whether a signed or encrypted
// multipart encloses it; the same order as FindPart.
CMimeMessage::BodyState FindBodyState(GMimeObject* object, const char* subtype, bool sealed, int depth) {
    if (!object || depth > kMaxDepth) return CMimeMessage::BodyState::None;
    if (IsBodyPart(object, subtype))
        return sealed ? CMimeMessage::BodyState::Sealed : CMimeMessage::BodyState::Editable;
    if (!GMIME_IS_MULTIPART(object)) return CMimeMessage::BodyState::None;
    // Passed down by value, so a signed group marks only what lies inside it and not the siblings
    // that follow.
    sealed = sealed || GMIME_IS_MULTIPART_SIGNED(object) || GMIME_IS_MULTIPART_ENCRYPTED(object);
    GMimeMultipart* multipart = GMIME_MULTIPART(object);
    const int count = g_mime_multipart_get_count(multipart);
    for (int i = 0; i < count; ++i) {
        auto state = FindBodyState(g_mime_multipart_get_part(multipart, i), subtype, sealed, depth + 1);
        // The first body decides, even a sealed one. For a mixed group holding a signed group with
        // plain text and then a loose plain text, the answer is Sealed, which describes the same
        // part that FindPart would give.
        if (state != CMimeMessage::BodyState::None) return state;
    }
    return CMimeMessage::BodyState::None;
}

// Lists attached messages in document order, which gives them their index in AttachedMessageBytes.
// A message inside an attached one is not listed; it can be reached by loading the outer one's
// bytes into another CMimeMessage.
void CollectMessageParts(GMimeObject* object, int depth, std::vector<GMimeMessagePart*>& out) {
    if (!object || depth > kMaxDepth) return;
    if (GMIME_IS_MESSAGE_PART(object)) {
        out.push_back(GMIME_MESSAGE_PART(object));
        return;
    }
    if (GMIME_IS_MULTIPART(object)) {
        GMimeMultipart* multipart = GMIME_MULTIPART(object);
        int count = g_mime_multipart_get_count(multipart);
        for (int i = 0; i < count; ++i) CollectMessageParts(g_mime_multipart_get_part(multipart, i), depth + 1, out);
    }
}

// Splits the leaves in two: a text part with neither attachment disposition nor file name is a
// body, and every other part is an attachment. The object must be a GMimePart, which
// CollectLeafParts checks before calling.
bool IsAttachmentPart(GMimeObject* object) {
    GMimePart* part = GMIME_PART(object);
    return !GMIME_IS_TEXT_PART(object) || g_mime_part_is_attachment(part) || g_mime_part_get_filename(part);
}

// Single parts outside attached messages, in document order.
void CollectLeafParts(GMimeObject* object, int depth, bool attachments, std::vector<GMimePart*>& out) {
    if (!object || depth > kMaxDepth) return;
    if (GMIME_IS_MULTIPART(object)) {
        GMimeMultipart* multipart = GMIME_MULTIPART(object);
        const int count = g_mime_multipart_get_count(multipart);
        for (int i = 0; i < count; ++i)
            CollectLeafParts(g_mime_multipart_get_part(multipart, i), depth + 1, attachments, out);
        return;
    }
    // An attached message is neither a multipart nor a GMimePart, so it lands in neither list and
    // is reached only through CollectMessageParts.
    if (GMIME_IS_PART(object) && IsAttachmentPart(object) == attachments) out.push_back(GMIME_PART(object));
}

// Gives type and subtype without parameters, such as "text/html". Lower case is made by hand for
// ASCII only, so the result does not depend on the locale.
std::string TypeText(GMimeObject* object) {
    GMimeContentType* type = g_mime_object_get_content_type(object);
    if (!type) return {};
    std::string text = TakeGString(g_mime_content_type_get_mime_type(type));
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return text;
}

// The decoded content written to the stream; false when the part has none.
bool DecodeContent(GMimePart* part, GMimeStream* stream) {
    GMimeDataWrapper* content = g_mime_part_get_content(part);
    if (!content) return false;
    // The wrapper undoes the transfer encoding (Base64, quoted-printable) but leaves the charset
    // alone. Zero bytes written is a success: the part is there and empty.
    return g_mime_data_wrapper_write_to_stream(content, stream) >= 0;
}

// Well-formed UTF-8 sequences are kept; every other byte becomes U+FFFD.
std::string ReplaceInvalidUtf8(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const size_t size = text.size();
    for (size_t i = 0; i < size;) {
        const unsigned char c = bytes[i];
        size_t length = 0;
        unsigned min = 0;
        if (c < 0x80) {
            out += char(c);
            ++i;
            continue;
        }
        // The lead byte sets the length and the smallest code that needs it. C0, C1, F5 to FF and
        // stray continuation bytes match no range, so length stays 0 and the byte is invalid.
        if (c >= 0xC2 && c <= 0xDF) length = 2, min = 0x80;
        else if (c >= 0xE0 && c <= 0xEF) length = 3, min = 0x800;
        else if (c >= 0xF0 && c <= 0xF4) length = 4, min = 0x10000;
        bool valid = length != 0 && i + length <= size;
        // Keeps the payload bits of the lead byte: the mask is 0x1F, 0x0F or 0x07 for lengths 2, 3
        // and 4. For E2 82 AC the code goes from 0x2 to 0x82 to 0x20AC, the euro sign.
        unsigned code = valid ? (c & (0xFF >> (length + 1))) : 0;
        for (size_t k = 1; valid && k < length; ++k) {
            if ((bytes[i + k] & 0xC0) != 0x80) valid = false;
            code = (code << 6) | (bytes[i + k] & 0x3F);
        }
        // Refuses what has the right shape but no valid meaning: E0 80 80 is an overlong 0, ED A0
        // 80 is the surrogate D800, and F4 90 80 80 is 0x110000, beyond the last code point.
        valid = valid && code >= min && code <= 0x10FFFF && !(code >= 0xD800 && code <= 0xDFFF);
        if (valid) {
            out.append(text, i, length);
            i += length;
        } else {
            // Only one byte is skipped, so reading picks up at the next good character. E2 82 41
            // gives two U+FFFD and then "A"; skipping three bytes would swallow the letter.
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

// A header value on one line: folds and stray line breaks become blanks.
std::string OneLine(std::string text) {
    // Replaced byte for byte, not collapsed: a CR LF followed by a blank becomes three blanks.
    for (char& c : text)
        if (c == '\r' || c == '\n') c = ' ';
    return ReplaceInvalidUtf8(text);
}

// The caller owns the reference returned. Only type and subtype are taken from contentType; its
// parameters are dropped. The result is a plain GMimePart even for a text type, so the body
// searches pass it over in this tree.
GMimePart* NewBinaryPart(const std::string& fileName, std::string_view bytes, const std::string& contentType) {
    GPtr<GMimeContentType> type(g_mime_content_type_parse(nullptr, contentType.c_str()));
    const char* major = type ? g_mime_content_type_get_media_type(type.get()) : "application";
    const char* minor = type ? g_mime_content_type_get_media_subtype(type.get()) : "octet-stream";
    GMimePart* part = g_mime_part_new_with_type(major, minor);
    GPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size()));
    // DEFAULT says that these bytes are not encoded yet. The Base64 set on the part below is
    // applied when the message is written; naming it here would make GMime decode the raw bytes.
    GPtr<GMimeDataWrapper> content(g_mime_data_wrapper_new_with_stream(stream.get(), GMIME_CONTENT_ENCODING_DEFAULT));
    g_mime_part_set_content(part, content.get());
    g_mime_part_set_content_encoding(part, GMIME_CONTENT_ENCODING_BASE64);
    if (!fileName.empty()) g_mime_part_set_filename(part, fileName.c_str());
    return part;
}

} // namespace

struct CMimeMessage::Impl {
    GPtr<GMimeMessage> message;

    // Null as long as a new message has neither body nor attachment, so callers that change the
    // tree must allow for it.
    GMimeObject* Top() const { return g_mime_message_get_mime_part(message.get()); }

    // Puts `replacement` where `found.part` stands.
    void Replace(const Found& found, GMimeObject* replacement) {
        if (found.parent) {
            // The multipart hands its reference to the old part back to us, so it is dropped here.
            // g_mime_message_set_mime_part in the other branch releases the old top itself and
            // needs no such step. Both take their own reference to the replacement.
            GMimeObject* old = g_mime_multipart_replace(found.parent, found.index, replacement);
            if (old) g_object_unref(old);
        } else {
            g_mime_message_set_mime_part(message.get(), replacement);
        }
    }

    // Wraps the part in a new multipart of the subtype, holding it first.
    GMimeMultipart* Wrap(const Found& found, const char* subtype) {
        GMimeMultipart* wrapper = g_mime_multipart_new_with_subtype(subtype);
        // Keeps the part alive throughout the move and is given back below. The wrapper takes the
        // part in before Replace makes the old holder let go of it.
        g_object_ref(found.part);
        g_mime_multipart_add(wrapper, found.part);
        Replace(found, GMIME_OBJECT(wrapper));
        g_object_unref(found.part);
        g_object_unref(wrapper); // the tree holds it now
        return wrapper;
    }

    std::string Body(const char* subtype) const {
        Found found;
        // A missing body and an empty one both come back as an empty string; the BodyState methods
        // tell them apart.
        if (!FindPart(
                Top(), nullptr, 0, 0, [subtype](GMimeObject* o) { return IsBodyPart(o, subtype); }, found))
            return {};
        return TakeGString(g_mime_text_part_get_text(GMIME_TEXT_PART(found.part)));
    }

    // The body as valid UTF-8. Text said to be UTF-8 (or ASCII, or of no
    // charset) is taken as it was decoded, so that a bad byte shows as
    // U+FFFD instead of going unseen; other charsets are converted.
    std::string BodyUtf8(const char* subtype) const {
        Found found;
        if (!FindPart(
                Top(), nullptr, 0, 0, [subtype](GMimeObject* o) { return IsBodyPart(o, subtype); }, found))
            return {};
        const char* charset = g_mime_text_part_get_charset(GMIME_TEXT_PART(found.part));
        const char* name = charset ? g_mime_charset_canon_name(charset) : nullptr;
        if (!name || !g_ascii_strcasecmp(name, "utf-8") || !g_ascii_strcasecmp(name, "us-ascii")) {
            GPtr<GMimeStream> stream(g_mime_stream_mem_new());
            if (!DecodeContent(GMIME_PART(found.part), stream.get())) return {};
            GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream.get()));
            return ReplaceInvalidUtf8(std::string(reinterpret_cast<const char*>(bytes->data), bytes->len));
        }
        return ReplaceInvalidUtf8(TakeGString(g_mime_text_part_get_text(GMIME_TEXT_PART(found.part))));
    }

    // An existing body is rewritten where it stands, so its place in the tree is kept. Otherwise
    // the new part becomes the whole message, the alternative of the other body, or the first part
    // of a new mixed group, in that order of choice.
    void SetBody(const char* subtype, const std::string& text) {
        Found found;
        if (FindPart(
                Top(), nullptr, 0, 0, [subtype](GMimeObject* o) { return IsBodyPart(o, subtype); }, found)) {
            g_mime_text_part_set_text(GMIME_TEXT_PART(found.part), text.c_str());
            // The old transfer encoding may not carry the new text (7bit
            // with UTF-8 in it): pick one that does.
            GMimePart* part = GMIME_PART(found.part);
            g_mime_part_set_content_encoding(
                part, g_mime_part_get_best_content_encoding(part, GMIME_ENCODING_CONSTRAINT_7BIT));
            return;
        }
        GPtr<GMimeTextPart> part(g_mime_text_part_new_with_subtype(subtype));
        g_mime_text_part_set_text(part.get(), text.c_str());
        const char* other = std::string_view(subtype) == "html" ? "plain" : "html";
        if (!Top()) {
            g_mime_message_set_mime_part(message.get(), GMIME_OBJECT(part.get()));
        } else if (FindPart(
                       Top(), nullptr, 0, 0, [other](GMimeObject* o) { return IsBodyPart(o, other); }, found)) {
            // The other body, or the related group it heads, gets this one
            // as its alternative; plain text comes first.
            if (found.parent && found.index == 0 &&
                g_mime_content_type_is_type(g_mime_object_get_content_type(GMIME_OBJECT(found.parent)), "multipart",
                                            "related"))
                FindPart(
                    Top(), nullptr, 0, 0, [&](GMimeObject* o) { return o == GMIME_OBJECT(found.parent); }, found);
            // For a related group, the second search has replaced `found` with the group's own
            // parent and index, which Wrap needs to put the new multipart in its place. Adding
            // plain text to related{html, image} gives alternative{plain, related{html, image}},
            // so the image stays with its HTML.
            GMimeMultipart* alternative = Wrap(found, "alternative");
            // Readers prefer the last alternative they can show, so the HTML has to stand after
            // the plain text whichever of them is added later.
            if (std::string_view(subtype) == "plain")
                g_mime_multipart_insert(alternative, 0, GMIME_OBJECT(part.get()));
            else
                g_mime_multipart_add(alternative, GMIME_OBJECT(part.get()));
        } else {
            // There is content but no body of either kind, for example a lone PDF: the result is
            // mixed{text, PDF}. The old top moves down whole, whatever it is, so its inner
            // structure is left alone.
            Found top{Top(), nullptr, 0};
            GMimeMultipart* mixed = Wrap(top, "mixed");
            g_mime_multipart_insert(mixed, 0, GMIME_OBJECT(part.get()));
        }
    }
};

// InitGMime has to run before the first GMime object is made. From here on impl_->message is never
// null, as LoadBytes replaces it only on success, and the other methods rely on that without a
// check.
CMimeMessage::CMimeMessage() : impl_(std::make_unique<Impl>()) {
    InitGMime();
    impl_->message.reset(g_mime_message_new(TRUE));
}

// Defined here because deleting the Impl needs its complete type.
CMimeMessage::~CMimeMessage() = default;

bool CMimeMessage::LoadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    // The whole file is held in memory while it is parsed. If it cannot be opened, the message
    // loaded before stays in place.
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return LoadBytes(bytes);
}

bool CMimeMessage::LoadBytes(std::string_view bytes) {
    // The memory stream makes its own copy, so the caller's bytes need not outlive this call.
    GPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size()));
    GPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
    GMimeMessage* message = g_mime_parser_construct_message(parser.get(), nullptr);
    // Returning before the reset keeps the former message when parsing yields none.
    if (!message) return false;
    impl_->message.reset(message);
    return true;
}

std::string CMimeMessage::ToBytes() const { return WriteObject(GMIME_OBJECT(impl_->message.get())); }

bool CMimeMessage::SaveFile(const std::string& path) const { return WriteFile(path, ToBytes()); }

std::string CMimeMessage::GetHeader(const std::string& name) const {
    // Looks in the message's own list only and gives the first field of that name. A Content-*
    // field kept with the top part is found through HeaderName and HeaderValue instead. An absent
    // field and an empty one both give an empty string.
    GMimeHeaderList* headers = g_mime_object_get_header_list(GMIME_OBJECT(impl_->message.get()));
    GMimeHeader* header = g_mime_header_list_get_header(headers, name.c_str());
    if (!header) return {};
    const char* value = g_mime_header_get_value(header);
    return value ? value : "";
}

void CMimeMessage::SetHeader(const std::string& name, const std::string& value) {
    g_mime_object_set_header(GMIME_OBJECT(impl_->message.get()), name.c_str(), value.c_str(), "utf-8");
}

// Adds one more field even when the name is already present, as trace fields need; SetHeader would
// replace the existing one.
void CMimeMessage::AppendHeader(const std::string& name, const std::string& value) {
    g_mime_object_append_header(GMIME_OBJECT(impl_->message.get()), name.c_str(), value.c_str(), "utf-8");
}

void CMimeMessage::RemoveHeader(const std::string& name) {
    // Each call removes one field and tells whether there was one, so the loop ends when no field
    // of that name is left.
    while (g_mime_object_remove_header(GMIME_OBJECT(impl_->message.get()), name.c_str())) {
    }
}

void CMimeMessage::SetFrom(const std::string& displayName, const std::string& address) {
    InternetAddressList* from = g_mime_message_get_from(impl_->message.get());
    // The list belongs to the message and is edited in place. Clearing it first leaves exactly one
    // sender however often this is called, while AddTo gathers a recipient with each call.
    internet_address_list_clear(from);
    GPtr<InternetAddress> mailbox(internet_address_mailbox_new(displayName.c_str(), address.c_str()));
    // The list takes its own reference, so the GPtr may drop ours on return.
    internet_address_list_add(from, mailbox.get());
}

void CMimeMessage::AddTo(const std::string& displayName, const std::string& address) {
    GPtr<InternetAddress> mailbox(internet_address_mailbox_new(displayName.c_str(), address.c_str()));
    internet_address_list_add(g_mime_message_get_to(impl_->message.get()), mailbox.get());
}

std::string CMimeMessage::Subject() const {
    const char* subject = g_mime_message_get_subject(impl_->message.get());
    return subject ? subject : "";
}

void CMimeMessage::SetSubject(const std::string& subject) {
    g_mime_message_set_subject(impl_->message.get(), subject.c_str(), "utf-8");
}

void CMimeMessage::SetDate(std::time_t when) {
    // The header shows the moment in the machine's local time zone. The message keeps its own
    // reference to the date, so ours is released below.
    GDateTime* date = g_date_time_new_from_unix_local(static_cast<gint64>(when));
    g_mime_message_set_date(impl_->message.get(), date);
    g_date_time_unref(date);
}

void CMimeMessage::SetMailer(const std::string& mailer) { SetHeader("X-Mailer", mailer); }

std::string CMimeMessage::TextBody() const { return impl_->Body("plain"); }
std::string CMimeMessage::HtmlBody() const { return impl_->Body("html"); }
std::string CMimeMessage::TextBodyUtf8() const { return impl_->BodyUtf8("plain"); }
std::string CMimeMessage::HtmlBodyUtf8() const { return impl_->BodyUtf8("html"); }
// Also true for an HTML body that is empty, which HtmlBody cannot tell from a missing one.
bool CMimeMessage::HasHtmlBody() const {
    Found found;
    return FindPart(
        impl_->Top(), nullptr, 0, 0, [](GMimeObject* o) { return IsBodyPart(o, "html"); }, found);
}

namespace {
// The top header block as the message carries it. GMime keeps the top
// part's Content-* fields (Content-Type, Content-Transfer-Encoding...) in
// the part's list, not the message's: they join the message's fields at
// their place in the text.
std::vector<GMimeHeader*> TopHeaders(GMimeMessage* message) {
    std::vector<GMimeHeader*> headers;
    GMimeHeaderList* own = g_mime_object_get_header_list(GMIME_OBJECT(message));
    for (int i = 0, n = g_mime_header_list_get_count(own); i < n; ++i)
        headers.push_back(g_mime_header_list_get_header_at(own, i));
    GMimeObject* part = g_mime_message_get_mime_part(message);
    if (!part) return headers;
    GMimeHeaderList* partHeaders = g_mime_object_get_header_list(part);
    for (int i = 0, n = g_mime_header_list_get_count(partHeaders); i < n; ++i) {
        GMimeHeader* header = g_mime_header_list_get_header_at(partHeaders, i);
        const char* name = g_mime_header_get_name(header);
        if (!name || g_ascii_strncasecmp(name, "Content-", 8) != 0) continue;
        // A field that the message's own list has already is not listed a second time from the
        // part.
        if (g_mime_header_list_contains(own, name)) continue;
        headers.push_back(header);
    }
    // Only parsed fields have an offset; one set by the program reports -1. Sorting a mixture
    // would pull those to the front, so with a single one present the order stays as gathered: the
    // message's fields, then the part's.
    const bool placed = std::all_of(headers.begin(), headers.end(),
                                    [](GMimeHeader* h) { return g_mime_header_get_offset(h) >= 0; });
    if (placed)
        std::stable_sort(headers.begin(), headers.end(), [](GMimeHeader* a, GMimeHeader* b) {
            return g_mime_header_get_offset(a) < g_mime_header_get_offset(b);
        });
    return headers;
}

// The list is built anew for each call, so it always reflects the current fields. An index outside
// it gives null, which HeaderName and HeaderValue turn into an empty string.
GMimeHeader* HeaderAt(GMimeMessage* message, int index) {
    const std::vector<GMimeHeader*> headers = TopHeaders(message);
    if (index < 0 || index >= int(headers.size())) return nullptr;
    return headers[size_t(index)];
}
} // namespace

int CMimeMessage::HeaderCount() const { return int(TopHeaders(impl_->message.get()).size()); }

std::string CMimeMessage::HeaderName(int index) const {
    GMimeHeader* header = HeaderAt(impl_->message.get(), index);
    const char* name = header ? g_mime_header_get_name(header) : nullptr;
    return name ? OneLine(name) : std::string();
}

std::string CMimeMessage::HeaderValue(int index) const {
    GMimeHeader* header = HeaderAt(impl_->message.get(), index);
    const char* value = header ? g_mime_header_get_value(header) : nullptr;
    return value ? OneLine(value) : std::string();
}
// Judges the same part that SetTextBody would rewrite. SetTextBody does not look at this state
// itself, so a caller who must keep a signature valid has to ask here first.
CMimeMessage::BodyState CMimeMessage::TextBodyState() const { return FindBodyState(impl_->Top(), "plain", false, 0); }

CMimeMessage::BodyState CMimeMessage::HtmlBodyState() const { return FindBodyState(impl_->Top(), "html", false, 0); }

void CMimeMessage::SetTextBody(const std::string& text) { impl_->SetBody("plain", text); }
void CMimeMessage::SetHtmlBody(const std::string& html) { impl_->SetBody("html", html); }

// Puts a file beside the HTML body and returns its Content-ID without angle brackets; the HTML
// refers to it as "cid:" followed by that value. The caller still has to write that link into the
// body.
std::string CMimeMessage::AddRelatedItem(const std::string& fileName, std::string_view bytes,
                                         const std::string& contentType) {
    Found html;
    if (!FindPart(
            impl_->Top(), nullptr, 0, 0, [](GMimeObject* o) { return IsBodyPart(o, "html"); }, html)) {
        // A related group needs an HTML part as its root, so an empty one is made. SetBody may
        // have rebuilt the tree around it, hence the second search for its parent and index.
        impl_->SetBody("html", "");
        FindPart(
            impl_->Top(), nullptr, 0, 0, [](GMimeObject* o) { return IsBodyPart(o, "html"); }, html);
    }
    GMimeMultipart* related = html.parent;
    // The parent is null when the HTML is the whole message. An existing related group is used
    // again: the first image turns html into related{html, a}, the second makes it related{html,
    // a, b}.
    if (!related ||
        !g_mime_content_type_is_type(g_mime_object_get_content_type(GMIME_OBJECT(related)), "multipart", "related")) {
        related = impl_->Wrap(html, "related");
        // The type parameter of multipart/related names the type of its root, which is the HTML
        // that Wrap put first.
        g_mime_object_set_content_type_parameter(GMIME_OBJECT(related), "type", "text/html");
    }
    GPtr<GMimePart> item(NewBinaryPart("", bytes, contentType));
    char* id = g_mime_utils_generate_message_id("quillmere.local");
    std::string contentId = TakeGString(id);
    g_mime_object_set_content_id(GMIME_OBJECT(item.get()), contentId.c_str());
    // Inline does not hide the item from the attachment methods: IsAttachmentPart takes any part
    // that is not a text part, so it is counted there and AttachmentContentId gives this id back.
    g_mime_object_set_disposition(GMIME_OBJECT(item.get()), "inline");
    if (!fileName.empty()) g_mime_part_set_filename(item.get(), fileName.c_str());
    g_mime_multipart_add(related, GMIME_OBJECT(item.get()));
    return contentId;
}

void CMimeMessage::AddAttachment(const std::string& fileName, std::string_view bytes, const std::string& contentType) {
    GPtr<GMimePart> part(NewBinaryPart(fileName, bytes, contentType));
    g_mime_object_set_disposition(GMIME_OBJECT(part.get()), "attachment");
    if (!fileName.empty()) g_mime_part_set_filename(part.get(), fileName.c_str());
    GMimeObject* top = impl_->Top();
    GMimeMultipart* mixed = nullptr;
    // A mixed top takes the file at its end. Any other top is wrapped first, so alternative{plain,
    // html} becomes mixed{alternative{plain, html}, file} and the file does not pass for another
    // version of the text.
    if (top && GMIME_IS_MULTIPART(top) &&
        g_mime_content_type_is_type(g_mime_object_get_content_type(top), "multipart", "mixed"))
        mixed = GMIME_MULTIPART(top);
    else if (top)
        mixed = impl_->Wrap(Found{top, nullptr, 0}, "mixed");
    // Reached only without a top part: the file becomes the whole message. A body set later is put
    // before it by SetBody in a new mixed group.
    if (!mixed) {
        g_mime_message_set_mime_part(impl_->message.get(), GMIME_OBJECT(part.get()));
        return;
    }
    g_mime_multipart_add(mixed, GMIME_OBJECT(part.get()));
}

namespace {
// Each of the two lists is numbered from 0 on its own. In mixed{plain, PDF, html} without file
// names on the texts, the bodies are 0 plain and 1 html, and the PDF is attachment 0. LeafCount
// makes the same walk, so every index below its result is valid.
GMimePart* LeafAt(GMimeObject* top, bool attachments, int index) {
    std::vector<GMimePart*> parts;
    CollectLeafParts(top, 0, attachments, parts);
    if (index < 0 || index >= static_cast<int>(parts.size())) return nullptr;
    return parts[static_cast<size_t>(index)];
}

int LeafCount(GMimeObject* top, bool attachments) {
    std::vector<GMimePart*> parts;
    CollectLeafParts(top, 0, attachments, parts);
    return static_cast<int>(parts.size());
}
} // namespace

// Counts every text part that is not an attachment, of any subtype and in any multipart, not just
// the members of an alternative group.
int CMimeMessage::BodyAlternativeCount() const { return LeafCount(impl_->Top(), false); }

std::string CMimeMessage::BodyAlternativeType(int index) const {
    GMimePart* part = LeafAt(impl_->Top(), false, index);
    return part ? TypeText(GMIME_OBJECT(part)) : std::string();
}

bool CMimeMessage::BodyAlternativeText(int index, std::string& text) const {
    GMimePart* part = LeafAt(impl_->Top(), false, index);
    if (!part) return false;
    // The cast holds because IsAttachmentPart lets only text parts into the body list. `text` is
    // left alone when the answer is false.
    char* value = g_mime_text_part_get_text(GMIME_TEXT_PART(part));
    if (!value) return false;
    text = TakeGString(value);
    return true;
}

int CMimeMessage::AttachmentCount() const { return LeafCount(impl_->Top(), true); }

std::string CMimeMessage::AttachmentFileName(int index) const {
    GMimePart* part = LeafAt(impl_->Top(), true, index);
    const char* name = part ? g_mime_part_get_filename(part) : nullptr;
    return name ? name : "";
}

std::string CMimeMessage::AttachmentContentType(int index) const {
    GMimePart* part = LeafAt(impl_->Top(), true, index);
    return part ? TypeText(GMIME_OBJECT(part)) : std::string();
}

int64_t CMimeMessage::AttachmentSize(int index) const {
    GMimePart* part = LeafAt(impl_->Top(), true, index);
    if (!part) return -1;
    // A null stream discards the bytes and counts them, so the decoded size is known without
    // holding the content in memory. Base64 "AQID" counts as 3. No such index gives -1, a part
    // without content 0.
    GPtr<GMimeStream> counter(g_mime_stream_null_new());
    if (!DecodeContent(part, counter.get())) return 0;
    return static_cast<int64_t>(GMIME_STREAM_NULL(counter.get())->written);
}

std::string CMimeMessage::AttachmentContentId(int index) const {
    GMimePart* part = LeafAt(impl_->Top(), true, index);
    const char* id = part ? g_mime_object_get_content_id(GMIME_OBJECT(part)) : nullptr;
    return id ? OneLine(id) : std::string();
}

// Gives the bytes with the transfer encoding undone but no charset conversion, for text parts too;
// AttachmentText converts. `data` changes only on success.
bool CMimeMessage::AttachmentData(int index, std::string& data) const {
    GMimePart* part = LeafAt(impl_->Top(), true, index);
    if (!part) return false;
    GPtr<GMimeStream> stream(g_mime_stream_mem_new());
    if (!DecodeContent(part, stream.get())) return false;
    GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream.get()));
    data.assign(reinterpret_cast<const char*>(bytes->data), bytes->len);
    return true;
}

bool CMimeMessage::AttachmentText(int index, std::string& text) const {
    GMimePart* part = LeafAt(impl_->Top(), true, index);
    if (!part) return false;
    // A text part can name its charset, so GMime converts it. Other types carry no charset to go
    // by, and their bytes are examined below.
    if (GMIME_IS_TEXT_PART(part)) {
        char* value = g_mime_text_part_get_text(GMIME_TEXT_PART(part));
        if (!value) return false;
        text = TakeGString(value);
        return true;
    }
    std::string data;
    if (!AttachmentData(index, data)) return false;
    // UTF-8 is tried first because text in another code page seldom happens to be valid UTF-8,
    // whereas a code page guess could misread real UTF-8.
    if (IsValidUtf8(data.data(), data.size()))
        text = std::move(data);
    else
        text = ConvertToUtf8(data.data(), data.size(), DetectCodePage(data.data(), data.size()));
    return true;
}

int CMimeMessage::AttachedMessageCount() const {
    std::vector<GMimeMessagePart*> parts;
    CollectMessageParts(impl_->Top(), 0, parts);
    return static_cast<int>(parts.size());
}

std::string CMimeMessage::AttachedMessageBytes(int index) const {
    std::vector<GMimeMessagePart*> parts;
    CollectMessageParts(impl_->Top(), 0, parts);
    if (index < 0 || index >= static_cast<int>(parts.size())) return {};
    GMimeMessage* inner = g_mime_message_part_get_message(parts[static_cast<size_t>(index)]);
    // The attached message is written out anew with CR LF line ends. A part that holds no message
    // gives an empty string, as does an index out of range.
    return WriteObject(inner ? GMIME_OBJECT(inner) : nullptr);
}

bool CMimeMessage::SaveAttachedMessage(int index, const std::string& path) const {
    // Checked before writing because AttachedMessageBytes answers a bad index with an empty
    // string, which would otherwise leave an empty file and report success.
    if (index < 0 || index >= AttachedMessageCount()) return false;
    return WriteFile(path, AttachedMessageBytes(index));
}
