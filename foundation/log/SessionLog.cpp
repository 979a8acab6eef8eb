/*
 * Builds the lines of a session in memory: each text is stamped, prefixed, tagged, masked and
 * reduced to one line. Finished lines reach the log queue as a block, through Flush or, when
 * enabled, the destructor. Masking remembers a pending challenge between calls, so Write has to
 * see both directions of the dialogue in their real order.
 */
#include "foundation/log/SessionLog.h"

#include <atomic>
#include <cstdio>

#include "foundation/log/Log.h"
#include "foundation/log/LogQueue.h"
#include "foundation/text/TextFunctions.h"

namespace {

// Atomic, so sessions begun at the same time on different threads get different numbers; the first
// is 1.
std::atomic<int> g_sessionCounter{0};

// The word must be followed by a blank, a line end or the end of the text: "PASS x" matches
// "PASS", "PASSIVE" does not.
bool StartsWithWord(const std::string& text, std::size_t at, std::string_view word) {
    if (at > text.size() || !StringStartsWith(std::string_view(text).substr(at), word)) return false;
    const std::size_t end = at + word.size();
    return end == text.size() || text[end] == ' ' || text[end] == '\r' || text[end] == '\n';
}

// Keeps the first `words` blank-separated words and masks the rest.
std::string KeepWords(const std::string& text, std::size_t start, int words) {
    std::size_t at = start;
    for (int i = 0; i < words; ++i) {
        // For "AUTH PLAIN abc" and two words, the blanks at 4 and 10 move the position to 11,
        // giving "AUTH PLAIN ********". A text with too few words comes back whole.
        std::size_t blank = text.find(' ', at);
        if (blank == std::string::npos) return text;
        at = blank + 1;
        while (at < text.size() && text[at] == ' ') ++at;
    }
    if (at >= text.size() || text[at] == '\r' || text[at] == '\n') return text;
    return text.substr(0, at) + CSessionLog::Mask;
}

} // namespace

CSessionLog::~CSessionLog() {
    if (flushOnDestroy_ && !lines_.empty()) CLogQueue::Instance().PushBlock(logType_, lines_);
}

void CSessionLog::SetTag(const std::string& tag) { tag_ = tag.substr(0, 15); }

// Passwords never reach a log file: "AUTH PLAIN <secret>", "PASS <secret>",
// "APOP <user> <digest>", and whatever answers a "334" challenge.
std::string CSessionLog::Masked(const std::string& text, int direction) {
    // Notes are returned as they are and leave a pending challenge pending.
    if (direction != Received && direction != Sent) return text;
    std::size_t start = text.find_first_not_of(' ');
    if (start == std::string::npos) return text;

    if (challengeFrom_ >= 0 && direction != challengeFrom_) {
        // Reset before returning, so one challenge masks one answer. A blank line returns earlier
        // and does not use it up.
        challengeFrom_ = -1;
        if (text.compare(start, 1, "*") == 0) // the client gave up
            return text;
        return text.substr(0, start) + Mask;
    }
    if (text.compare(start, 3, "334") == 0) {
        // The side that sent the challenge is recorded, so masking works whether this end is the
        // server or the client.
        challengeFrom_ = direction;
        return text;
    }
    if (StartsWithWord(text, start, "AUTH")) return KeepWords(text, start, 2); // the mechanism stays readable
    if (StartsWithWord(text, start, "PASS")) return KeepWords(text, start, 1);
    if (StartsWithWord(text, start, "APOP")) return KeepWords(text, start, 2);
    return text;
}

void CSessionLog::Write(const std::string& text, int direction, int level) {
    std::string line = MakeLogStamp();
    line += prefix_;
    line += tag_;
    if (direction == Received)
        line += "<-- ";
    else if (direction == Sent)
        line += "--> ";
    line += Masked(text, direction);

    std::string oneLine;
    oneLine.reserve(line.size() + 1);
    for (char c : line)
        if (c != '\r') oneLine += c;
    // With carriage returns already gone, "OK\r\n" ends in one "\n", removed here so that it does
    // not turn into a trailing blank.
    if (!oneLine.empty() && oneLine.back() == '\n') oneLine.pop_back();
    for (char& c : oneLine)
        if (c == '\n' || c == '\t') c = ' ';
    oneLine += '\n';
    // Counted before the move below, which may leave oneLine empty.
    heldBytes_ += oneLine.size();
    lines_.emplace_back(level, std::move(oneLine));
}

void CSessionLog::BeginSession(int child, int thread) {
    Clear();
    // A challenge left open by the previous session must not mask a line of the new one.
    challengeFrom_ = -1;
    int session = g_sessionCounter.fetch_add(1) + 1;
    char prefix[64];
    std::snprintf(prefix, sizeof prefix, "[%d:%d:%d] ", session, child, thread);
    prefix_ = prefix;
    char text[96];
    std::snprintf(text, sizeof text, "Session %d; child %d; thread %d", session, child, thread);
    Write(text, Note, 1);
}

void CSessionLog::WriteSeparator(int level) { Write("----------", Note, level); }

// The type given here is used for the block; logType_ counts only for the destructor.
void CSessionLog::Flush(int logType) {
    CLogQueue::Instance().PushBlock(logType, lines_);
    Clear();
}

void CSessionLog::CopyTo(CSessionLog& other) const {
    for (const Line& line : lines_) other.AddLine(line.second, line.first);
}

void CSessionLog::AddLine(const std::string& text, int level) {
    heldBytes_ += text.size();
    lines_.emplace_back(level, text);
}

std::string CSessionLog::GetText() const {
    std::string all;
    for (const Line& line : lines_) all += line.second;
    return all;
}
