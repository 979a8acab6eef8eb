/*
 * Cuts a byte stream into lines, or into pieces of overlong lines, and gathers header lines from
 * such pieces. Feed fills line_ and HandOn passes it to the handler or notes the final dot line.
 * This state outlasts each call, so a read may stop anywhere. Start must come before the next
 * message, because Feed takes nothing while ended_ is set.
 */
#include "foundation/mail/DataLines.h"

#include <algorithm>
#include <cstring>

size_t DataLineReader::Feed(const char* bytes, size_t count, const PieceHandler& handler) {
    size_t taken = 0;
    while (taken < count && !ended_) {
        // Up to the line's end, or as much as fills the piece.
        const char* from = bytes + taken;
        // Never 0 here: HandOn leaves at most one held CR in line_, so each round takes at least
        // one byte.
        const size_t available = std::min(count - taken, kDataPiece - line_.size());
        const void* lf = std::memchr(from, '\n', available);
        const size_t take = lf ? size_t(static_cast<const char*>(lf) - from) + 1 : available;
        line_.append(from, take);
        taken += take;
        if (lf || line_.size() >= kDataPiece) HandOn(lf != nullptr, handler);
    }
    return taken;
}

void DataLineReader::HandOn(bool lineEnded, const PieceHandler& handler) {
    if (!lineEnded) {
        // The line goes on in the next piece, which never starts a line.
        const bool heldCr = line_.back() == '\r';
        // With 3071 bytes ending in CR, 3070 go out and the CR opens the next piece.
        if (heldCr) line_.pop_back();
        handler(line_, atLineStart_);
        atLineStart_ = false;
        line_.clear();
        if (heldCr) line_.push_back('\r');
        return;
    }
    const bool crlf = line_.size() >= 2 && line_[line_.size() - 2] == '\r';
    if (atLineStart_ && line_ == ".\r\n") {
        line_.clear();
        ended_ = true;
        return;
    }
    handler(line_, atLineStart_);
    atLineStart_ = crlf;
    line_.clear();
}

void DataLineReader::TakeRest(const PieceHandler& handler) {
    if (!line_.empty()) handler(line_, atLineStart_);
    line_.clear();
    atLineStart_ = false;
}

void DataLineReader::Start() {
    line_.clear();
    atLineStart_ = true;
    ended_ = false;
}

bool HeaderLineGatherer::Add(const std::string& piece) {
    // The line end is not counted: Take drops it anyway.
    if (AppendWithinBound(line_, piece, kLongestHeaderLine)) cut_ = true;
    return !piece.empty() && piece.back() == '\n';
}

std::string HeaderLineGatherer::Take() {
    std::string line;
    line.swap(line_);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    // Saved before cut_ is cleared for the next line.
    lastCut_ = cut_;
    cut_ = false;
    return line;
}
