#pragma once
// Turns the bytes a client socket receives into reply lines, as the SMTP
// client and the spam-daemon client read them: at most 3071 characters a
// line, NUL and character 26 read as blanks, a line feed ends a line, and a
// line stops at its first carriage return. What becomes of the rest of a
// longer line is the owner's choice (Overflow).
#include <cstddef>
#include <functional>
#include <string>

class CReplyLineAssembler {
public:
    static constexpr size_t kMaxLine = 3071;
    enum class Overflow {
        // The byte arriving after 3071 characters ends the line and is lost;
        // the bytes after it start a new line.
        RestStartsNewLine,
        // The line ends at its 3071st character; the rest up to the line
        // feed is dropped, so it is never read as a reply of its own.
        RestDropped,
    };
    using LineHandler = std::function<void(const std::string& line)>;

    explicit CReplyLineAssembler(Overflow overflow = Overflow::RestStartsNewLine) : overflow_(overflow) {}

    // Hands every line the bytes complete to the handler, in order.
    void Feed(const char* bytes, size_t count, const LineHandler& handler);
    // Forgets a partial line (a new connection).
    void Clear() {
        line_.clear();
        skipping_ = false;
    }
    size_t Pending() const { return line_.size(); }

private:
    Overflow overflow_;
    std::string line_;
    bool skipping_ = false; // dropping the rest of a cut line
};
