#pragma once
// Turns the bytes a helper socket receives into reply lines, as both the
// spam-daemon client and the SMTP verification client read them: at most
// 3071 characters a line (the byte arriving after them ends the line and is
// lost), NUL and character 26 read as blanks, a line feed ends a line, and a
// line stops at its first carriage return.
#include <cstddef>
#include <functional>
#include <string>

class CReplyLineAssembler {
public:
    static constexpr size_t kMaxLine = 3071;
    using LineHandler = std::function<void(const std::string& line)>;

    // Hands every line the bytes complete to the handler, in order.
    void Feed(const char* bytes, size_t count, const LineHandler& handler);
    void Clear() { line_.clear(); }
    size_t Pending() const { return line_.size(); }

private:
    std::string line_;
};
