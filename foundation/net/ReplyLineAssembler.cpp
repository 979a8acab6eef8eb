/*
 * Cuts a received byte stream into lines for a handler. The partial line and the skipping state
 * outlive each call, so a line may arrive in any number of pieces.
 */
#include "foundation/net/ReplyLineAssembler.h"

void CReplyLineAssembler::Feed(const char* bytes, size_t count, const LineHandler& handler) {
    for (size_t i = 0; i < count; ++i) {
        char c = bytes[i];
        if (c == '\0' || c == 26) c = ' ';
        if (skipping_) {
            if (c == '\n') skipping_ = false;
            continue;
        }
        if (c != '\n') {
            if (line_.size() < kMaxLine) {
                line_ += c;
                if (overflow_ == Overflow::RestStartsNewLine || line_.size() < kMaxLine) continue;
                skipping_ = true;
            }
            // RestStartsNewLine: the ending byte itself is not kept.
        }
        // The swap empties line_ before the handler runs, so a handler that calls Clear keeps its
        // line.
        std::string line;
        line.swap(line_);
        const size_t cr = line.find('\r');
        if (cr != std::string::npos) line.resize(cr);
        handler(line);
    }
}
