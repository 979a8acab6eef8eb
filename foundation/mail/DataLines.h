#pragma once
// The lines of a message as SMTP DATA and a POP3 RETR reply carry it.
// Only CR LF "." CR LF ends the message: a '.' means something only at the
// start of a line that follows CR LF, and a bare LF or a bare CR is the
// message's own. A line comes out whole, or in pieces when it is longer than
// kDataPiece; a CR that ends a piece waits for the next, so that a CR LF cut
// by a read or by the piece size stays in one piece.
#include "foundation/text/HeaderList.h"

#include <cstddef>
#include <functional>
#include <string>

class DataLineReader {
public:
    static constexpr size_t kDataPiece = 3071;
    // lineStart: the piece begins a line that follows CR LF, or the data.
    using PieceHandler = std::function<void(const std::string& piece, bool lineStart)>;

    // Hands the pieces the bytes complete to the handler, up to the end of
    // the data at most; answers how many bytes it took. Bytes after the end
    // are the caller's.
    size_t Feed(const char* bytes, size_t count, const PieceHandler& handler);
    // The final "." line was read.
    bool Ended() const { return ended_; }
    // The bytes of a line not yet handed on (a connection that ends within
    // a line), as a piece; nothing is held afterwards.
    void TakeRest(const PieceHandler& handler);
    // A new message: nothing held, at the start of a line.
    void Start();

private:
    void HandOn(bool lineEnded, const PieceHandler& handler);

    std::string line_;
    bool atLineStart_ = true; // the next byte follows CR LF
    bool ended_ = false;
};

// Whether the piece's first byte is a dot the sender added: a line after
// CR LF that begins with two dots loses one. A lone dot before anything but
// CR LF is the message's own, as a sender that did not double it sent it.
inline bool HasAddedDot(const std::string& piece, bool lineStart) {
    return lineStart && piece.size() >= 2 && piece[0] == '.' && piece[1] == '.';
}

// One header line gathered from the pieces it arrives in. What is kept of
// it is bounded: a sender cannot make it grow without end.
class HeaderLineGatherer {
public:
    // As long as a header list keeps a field with its folds.
    static constexpr size_t kLongestHeaderLine = kLongestHeaderField;

    // Adds the next piece of the line; true when it ends the line (LF).
    bool Add(const std::string& piece);
    // The line without its line end, at most kLongestHeaderLine bytes; the
    // next piece starts a new line.
    std::string Take();
    // The line Take gave last was longer than what was kept.
    bool LastWasCut() const { return lastCut_; }

private:
    std::string line_;
    bool cut_ = false;
    bool lastCut_ = false;
};
