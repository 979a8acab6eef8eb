/*
 * Gathers raw lines into one pending field, and completes that field when the next one starts or
 * Flush is called. Completion splits, decodes and flattens it, then keeps it if the list's bounds
 * allow; what was cut or dropped is counted. Searches see completed fields only, so Flush has to
 * come before them. The responsible sender is chosen from the finished list by header order and
 * precedence.
 */
#include "foundation/text/HeaderList.h"

#include <algorithm>
#include <cstring>

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

void TrimTrailing(std::string& s, const char* chars) {
    size_t end = s.find_last_not_of(chars);
    s.erase(end == std::string::npos ? 0 : end + 1);
}

// Trailing blanks, tabs, CR and LF, then leading blanks and tabs.
void TrimHeaderText(std::string& s) {
    TrimTrailing(s, " \t\r\n");
    size_t start = s.find_first_not_of(" \t");
    s.erase(0, start == std::string::npos ? s.size() : start);
}

void LowerAscii(std::string& s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
}

// Brings a wanted name to the stored form, so "Received" and "received:" both match; null becomes
// ":".
std::string NormalisedName(const char* name) {
    std::string n = name ? name : "";
    LowerAscii(n);
    if (n.empty() || n.back() != ':') n += ':';
    return n;
}

void FoldLineBreaks(std::string& s) {
    for (char& c : s)
        if (c == '\r' || c == '\n' || c == '\0') c = ' ';
}

} // namespace

CMsgHeaders::CMsgHeaders() { m_pending.reserve(2048); }

void CMsgHeaders::AddLine(const char* line, bool lineCut) {
    if (line == nullptr) line = "";
    if (IsBlank(*line)) {
        while (IsBlank(*line)) ++line;
        // Once a field is cut, its later folds are ignored; appending them would join text across
        // a gap.
        if (m_pendingCut) return;
        AppendToPending(line, true);
        // The line's own break must not end up inside the unfolded value.
        TrimTrailing(m_pending, "\r\n");
    } else {
        // Comes before the append because it empties the pending text and resets the cut mark for
        // the new field.
        CompletePending();
        AppendToPending(line, false);
        TrimHeaderText(m_pending);
    }
    if (lineCut) MarkPendingCut();
}

// With 8 bytes in into and a limit of 10, "abc\r\n" adds "ab" and returns true, while "ab\r\n"
// adds "ab" and returns false: losing only the line end is no cut.
bool AppendWithinBound(std::string& into, std::string_view text, size_t most) {
    const size_t room = most - std::min(into.size(), most);
    size_t end = text.size(); // the line end is no part of what is bounded
    while (end > 0 && (text[end - 1] == '\r' || text[end - 1] == '\n')) --end;
    into.append(text.substr(0, std::min(text.size(), room)));
    return end > room;
}

void CMsgHeaders::AppendToPending(const char* text, bool folded) {
    // A fold joins with one blank, which takes its part of the bound.
    bool cut = folded && m_pending.size() >= kLongestHeaderField;
    if (!cut) {
        if (folded) m_pending += ' ';
        cut = AppendWithinBound(m_pending, text, kLongestHeaderField);
    }
    if (cut) MarkPendingCut();
}

// A field is counted once however many of its lines were cut.
void CMsgHeaders::MarkPendingCut() {
    if (m_pendingCut) return;
    m_pendingCut = true;
    ++m_cuts.cutFields;
}

void CMsgHeaders::Flush() {
    // Without this the last field would never reach the list, since no further line completes it.
    CompletePending();
    // A long last field's room is not held while the list is kept.
    std::string().swap(m_pending);
}

void CMsgHeaders::Clear() {
    m_pending.clear();
    m_pendingCut = false;
    // The room of a long header section is given back, not kept for the next.
    std::vector<HeaderField>().swap(m_headers);
    m_keptBytes = 0;
    m_cuts = HeaderCuts();
    m_next = 0;
    m_receivedCount = 0;
}

void CMsgHeaders::CompletePending() {
    m_pendingCut = false;
    if (m_pending.empty()) return;
    CStr name, value;
    const bool split = SplitHeaderLine(m_pending.c_str(), name, value);
    m_pending.clear();
    // A line without a colon is left out and is not counted among the cuts.
    if (!split) return;
    // Counted before the bounds are checked, so dropped Received fields still add to the hop
    // count.
    if (name == "received:") ++m_receivedCount;
    TrimHeaderText(value);
    if (FindEncodableRun(value.c_str()) < value.size()) value = DecodeHeaderValue(value.c_str());
    // Must follow the decoding, which can itself produce CR, LF or NUL.
    FoldLineBreaks(value);
    // The size is measured after decoding. A field that is too big for the remaining bytes is
    // dropped, yet a smaller one after it may still fit.
    if (m_headers.size() >= kMostHeaderFields || m_keptBytes + name.size() + value.size() > kMostHeaderBytes) {
        ++m_cuts.droppedFields;
        return;
    }
    // Added before the move below, which leaves the sizes of name and value unreliable.
    m_keptBytes += name.size() + value.size();
    m_headers.push_back({std::move(name), std::move(value)});
}

int CMsgHeaders::Count(const char* name) const {
    const std::string wanted = NormalisedName(name);
    int count = 0;
    for (const HeaderField& h : m_headers) count += h.name == wanted;
    return count;
}

bool CMsgHeaders::Find(const char* name, CStr& value) { return FindFrom(0, name, value); }

bool CMsgHeaders::FindNext(const char* name, CStr& value) { return FindFrom(m_next, name, value); }

// The resume position is shared by all names and moves only on a hit. A Find for another name
// between two FindNext calls therefore changes where the second one starts.
bool CMsgHeaders::FindFrom(size_t start, const char* name, CStr& value) {
    const std::string wanted = NormalisedName(name);
    for (size_t i = start; i < m_headers.size(); ++i) {
        if (m_headers[i].name == wanted) {
            value = m_headers[i].value;
            m_next = i + 1;
            return true;
        }
    }
    return false;
}

// Only the first colon splits: "Subject: a:b" gives "subject:" and " a:b", with the value left
// untrimmed. Both outputs stay untouched on failure.
bool SplitHeaderLine(const char* line, CStr& name, CStr& value) {
    const char* colon = line ? std::strchr(line, ':') : nullptr;
    if (colon == nullptr) return false;
    std::string n(line, static_cast<size_t>(colon - line + 1));
    TrimHeaderText(n);
    LowerAscii(n);
    name = std::move(n);
    value = colon + 1;
    return true;
}

// Tries Resent-Sender, then Resent-From, then Sender, then From. On failure address is emptied and
// headerName keeps its old value.
bool FindResponsibleSender(const CMsgHeaders& headers, CStr& headerName, CStr& address) {
    const auto& list = headers.Headers();
    const HeaderField* chosen = nullptr;
    const char* chosenName = nullptr;

    // Resent-Sender counts unless the Resent-From before it was followed by
    // trace headers (it then belongs to an older resending).
    bool resentFromSeen = false;
    bool traceAfterResentFrom = false;
    for (const HeaderField& h : list) {
        if (h.name == "resent-from:" && !h.value.empty()) {
            resentFromSeen = true;
        } else if ((h.name == "received:" || h.name == "return-path:") && resentFromSeen) {
            traceAfterResentFrom = true;
        } else if (h.name == "resent-sender:") {
            if (!(resentFromSeen && traceAfterResentFrom) && !h.value.empty()) {
                chosen = &h;
                chosenName = "resent-sender";
            }
            // Only the first Resent-Sender is considered, even when it is empty or was passed
            // over.
            break;
        }
    }
    if (chosen == nullptr) {
        for (const HeaderField& h : list) {
            if (h.name == "resent-from:" && !h.value.empty()) {
                chosen = &h;
                chosenName = "resent-from";
                break;
            }
        }
    }
    // Sender, else (only without any Sender) From: exactly one, not empty.
    for (const char* name : {"sender:", "from:"}) {
        if (chosen != nullptr) break;
        const HeaderField* only = nullptr;
        int count = 0;
        for (const HeaderField& h : list) {
            if (h.name == name) {
                only = &h;
                ++count;
            }
        }
        // Only a complete absence of Sender lets From be tried; an empty or repeated Sender ends
        // the search with nothing chosen.
        if (count == 0) continue;
        if (count == 1 && !only->value.empty()) {
            chosen = only;
            chosenName = name[0] == 's' ? "sender" : "from";
        }
        break;
    }

    if (chosen != nullptr) {
        // The check covers at most 255 bytes, and a cut just after the "@" counts as an empty
        // domain. A value with no "@" passes. A refused value does not send the search on to a
        // lower-ranking header.
        std::string value = chosen->value.substr(0, 255);
        TrimHeaderText(value);
        const size_t at = value.find('@');
        const bool secondAt = at != std::string::npos && value.find('@', at + 1) != std::string::npos;
        const bool emptyDomain = at != std::string::npos && at + 1 == value.size();
        if (!value.empty() && !secondAt && !emptyDomain) {
            headerName = chosenName;
            address = std::move(value);
            return true;
        }
    }
    address.clear();
    return false;
}
