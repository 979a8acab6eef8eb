#pragma once
// A MIME message in memory: read from a file or built up, changed, written
// back with CR LF line ends. Parts that were not changed are written as
// they were read.
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>

class CMimeMessage {
public:
    CMimeMessage(); // an empty message, to be built up
    ~CMimeMessage();
    CMimeMessage(const CMimeMessage&) = delete;
    CMimeMessage& operator=(const CMimeMessage&) = delete;

    // False when the file cannot be read. Malformed mail still loads.
    bool LoadFile(const std::string& path);
    bool LoadBytes(std::string_view bytes);
    bool SaveFile(const std::string& path) const;
    std::string ToBytes() const;

    // Header values are UTF-8, decoded from encoded words; empty when absent.
    std::string GetHeader(const std::string& name) const;
    void SetHeader(const std::string& name, const std::string& value);    // replaces
    void AppendHeader(const std::string& name, const std::string& value); // adds one more
    void RemoveHeader(const std::string& name);

    void SetFrom(const std::string& displayName, const std::string& address);
    void AddTo(const std::string& displayName, const std::string& address);
    std::string Subject() const;
    void SetSubject(const std::string& subject);
    void SetDate(std::time_t when);
    void SetMailer(const std::string& mailer); // X-Mailer

    // The message's top header fields, in order, its Content-* fields among
    // them; values decoded to UTF-8 (encoded words, 8-bit text) on one line:
    // no CR or LF. Empty out of range.
    int HeaderCount() const;
    std::string HeaderName(int index) const;
    std::string HeaderValue(int index) const;

    // The first text or HTML body that is not an attachment; empty when none.
    std::string TextBody() const;
    std::string HtmlBody() const;
    bool HasHtmlBody() const;
    // The same bodies for display: converted from their charset, and every
    // byte that is still not valid UTF-8 as U+FFFD.
    std::string TextBodyUtf8() const;
    std::string HtmlBodyUtf8() const;
    // Sets the body: replaces an existing one, else adds it (a text body
    // beside an HTML one becomes its alternative).
    void SetTextBody(const std::string& text);
    void SetHtmlBody(const std::string& html);
    // Whether the first text or HTML body exists and may be changed: one
    // inside multipart/signed or multipart/encrypted is sealed, as changing
    // it would break the signature.
    enum class BodyState { None, Editable, Sealed };
    BodyState TextBodyState() const;
    BodyState HtmlBodyState() const;
    // Adds an inline item beside the HTML body (multipart/related), to be
    // referred to as "cid:" + the answered Content-ID.
    std::string AddRelatedItem(const std::string& fileName, std::string_view bytes, const std::string& contentType);
    void AddAttachment(const std::string& fileName, std::string_view bytes, const std::string& contentType);

    // The body alternatives: every text part that is not an attachment (no
    // file name, not marked attachment), in document order; their text in
    // UTF-8. Attached messages are not entered.
    int BodyAlternativeCount() const;
    std::string BodyAlternativeType(int index) const; // "text/plain"; empty when out of range
    bool BodyAlternativeText(int index, std::string& text) const;
    // The attachments: every other single part, in document order. Data is
    // the decoded content; as text, a text part is converted from its
    // charset and any other is made valid UTF-8.
    int AttachmentCount() const;
    std::string AttachmentFileName(int index) const;
    std::string AttachmentContentType(int index) const; // "type/subtype", lower case
    int64_t AttachmentSize(int index) const;            // decoded bytes; -1 when out of range
    std::string AttachmentContentId(int index) const;   // without angle brackets; empty when none
    bool AttachmentData(int index, std::string& data) const;
    bool AttachmentText(int index, std::string& text) const;

    // Messages attached as message/rfc822 parts, in document order.
    int AttachedMessageCount() const;
    std::string AttachedMessageBytes(int index) const; // empty when out of range
    bool SaveAttachedMessage(int index, const std::string& path) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};
