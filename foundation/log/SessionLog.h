#pragma once
// The log of one connection, kept in memory while it runs and handed to the
// log thread in one piece, so that its lines stand together in the file.
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

class CSessionLog {
public:
    enum Direction { Received = 0, Sent = 1, Note = 2 };
    using Line = std::pair<int, std::string>; // level, stamped text ending in "\n"

    CSessionLog() = default;
    CSessionLog(const CSessionLog&) = default;
    CSessionLog& operator=(const CSessionLog&) = default;
    virtual ~CSessionLog();

    // Put before every line's text (at most 15 characters), e.g. "CFV> ".
    void SetTag(const std::string& tag);
    void SetLogType(int logType) { logType_ = logType; }
    int LogType() const { return logType_; }
    void SetFlushOnDestroy(bool flush) { flushOnDestroy_ = flush; }

    // One call gives exactly one line: carriage returns are dropped, inner
    // line breaks and tabs become blanks. Credentials of AUTH, PASS and APOP
    // commands, and the answers to AUTH challenges, are masked.
    void Write(const std::string& text, int direction, int level);
    // Clears the lines and numbers a new session "[n:child:thread] ".
    void BeginSession(int child, int thread);
    void WriteSeparator(int level);

    // Hands every line to the log thread under that type, then clears them.
    void Flush(int logType);
    // Appends every line unchanged to the other log; this one keeps them.
    void CopyTo(CSessionLog& other) const;
    // Appends a ready line without stamping it.
    void AddLine(const std::string& text, int level);
    // All texts joined, without levels; empty when there is nothing.
    std::string GetText() const;

    const std::vector<Line>& Lines() const { return lines_; }
    // Clearing, like Flush and BeginSession, gives the lines' room back too:
    // a pooled connection object would otherwise hold, for good, room for
    // the longest session it ever served (thousands of messages' lines).
    void Clear() {
        std::vector<Line>().swap(lines_);
        heldBytes_ = 0;
    }

    // A connection that carries many messages hands its lines on before it
    // ends once they pass this bound, at a point of its choosing (after a
    // message's reply), so that its memory does not grow with its messages.
    // Flush keeps the prefix and the masking state: the session goes on.
    static constexpr std::size_t DefaultHandOnBound = std::size_t(1) << 20;
    void SetHandOnBound(std::size_t bytes) { handOnBound_ = bytes; }
    bool PastHandOnBound() const { return heldBytes_ > handOnBound_; }

    static constexpr const char* Mask = "********";

private:
    std::string Masked(const std::string& text, int direction);

    std::string tag_;
    std::string prefix_;
    int logType_ = 0;
    bool flushOnDestroy_ = false;
    std::vector<Line> lines_;
    std::size_t heldBytes_ = 0; // the lines' texts
    std::size_t handOnBound_ = DefaultHandOnBound;
    // Direction of a "334" challenge whose answer (the other way) is a secret;
    // -1 when none is pending.
    int challengeFrom_ = -1;
};
