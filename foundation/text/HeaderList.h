#pragma once
// A message's header block as a list of unfolded header lines, names in lower
// case (ending in ":"), values decoded to UTF-8; and the RFC 2047 decoder and
// encoder of header values.
//
// Line safety: a decoded header value may carry CR or LF (an encoded word can
// encode any byte). Values that CMsgHeaders holds never contain CR, LF or NUL:
// they are folded to blanks, so a value can be written into a line-based file
// (control file, log) as one line. DecodeHeaderValue returns the exact text;
// use DecodeHeaderValueSingleLine wherever the result goes into a line.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/text/Str.h"

struct HeaderField {
    std::string name;  // lower case, ends in ":"
    std::string value; // trimmed, decoded, single line
};

// What a header list keeps of a message's header section at most, so that a
// sender cannot make it grow without end; the message itself is kept whole
// elsewhere. One field with its folds, the fields, and their bytes in all.
inline constexpr size_t kLongestHeaderField = 64 * 1024;
inline constexpr size_t kMostHeaderFields = 1000;
inline constexpr size_t kMostHeaderBytes = 512 * 1024;

// Appends what of text keeps into within most bytes; true when text, its
// line end aside, did not fit whole. Header text is gathered within its
// bounds by this one rule.
bool AppendWithinBound(std::string& into, std::string_view text, size_t most);

// What a header list left out of the lines it was given.
struct HeaderCuts {
    size_t cutFields = 0;     // longer than kLongestHeaderField with their folds
    size_t droppedFields = 0; // past kMostHeaderFields or kMostHeaderBytes
    bool Any() const { return cutFields != 0 || droppedFields != 0; }
};

class CMsgHeaders {
public:
    CMsgHeaders();

    // Feeds one raw header line: a line beginning with a blank or tab continues
    // the pending header, any other line completes it and starts the next.
    // What is kept stays within the bounds above; Cuts says what was not.
    // `lineCut`: the reader kept only the start of a longer line, so the
    // field it belongs to counts as cut.
    void AddLine(const char* line, bool lineCut = false);
    // Completes the pending header; call after the last line.
    void Flush();
    void Clear();

    // Names are matched in any case, with or without their trailing ":".
    int Count(const char* name) const;
    // The first header of that name; later FindNext calls continue from it.
    bool Find(const char* name, CStr& value);
    // The next header of that name after the last one found; value stays
    // untouched when there is none.
    bool FindNext(const char* name, CStr& value);

    // Every Received field given, kept or not: the hop count.
    int ReceivedCount() const { return m_receivedCount; }
    const std::vector<HeaderField>& Headers() const { return m_headers; }
    const HeaderCuts& Cuts() const { return m_cuts; }
    // Every field given is kept, none cut: only then may the list be
    // screened or searched for recipients. A section that is not whole is
    // refused, or kept in doubt, by whatever took it in.
    bool IsWhole() const { return !m_cuts.Any(); }

private:
    void CompletePending();
    bool FindFrom(size_t start, const char* name, CStr& value);

    void AppendToPending(const char* text, bool folded);
    void MarkPendingCut();

    std::string m_pending;
    bool m_pendingCut = false;
    std::vector<HeaderField> m_headers;
    size_t m_keptBytes = 0; // names and values of m_headers
    HeaderCuts m_cuts;
    size_t m_next = 0; // where FindNext resumes
    int m_receivedCount = 0;
};

// Splits "Name: value": the name through the first ":", trimmed and lower
// case; the value is everything after it. False when there is no ":".
bool SplitHeaderLine(const char* line, CStr& name, CStr& value);

// The length of the leading part of text that needs no decoding: no "=?", no
// byte of 0x80 or above, no ESC "$".
size_t FindEncodableRun(const char* text);

// Decodes RFC 2047 encoded words and raw 8-bit runs to UTF-8. The result may
// hold CR or LF; see DecodeHeaderValueSingleLine.
CStr DecodeHeaderValue(const char* text);
// DecodeHeaderValue with CR, LF and NUL folded to blanks, for single-line use.
CStr DecodeHeaderValueSingleLine(const char* text);

// The longest text EncodeHeaderWord writes (it always closes the word).
inline constexpr size_t kEncodedWordMaxLength = 4987;

// The text as one "=?UTF-8?Q?...?=" or "=?UTF-8?B?...?=" word, whichever is
// shorter. Overlong input is cut at a character boundary.
CStr EncodeHeaderWord(const char* text);

// The purported responsible address of RFC 4407 (Resent-Sender, Resent-From,
// Sender or From) and the lower-case name of the header it came from.
bool FindResponsibleSender(const CMsgHeaders& headers, CStr& headerName, CStr& address);
