#pragma once
// Turns a stored message into SMTP DATA bytes: every line ends in CR LF (a
// bare CR or LF becomes CR LF, so no stored body can end the data early at
// the next hop) and every line that begins with '.' gets a second one.
// Chunks may split a CR LF pair or a line-start dot anywhere.
#include <string>

class SmtpDotStuffer {
public:
    // Appends the DATA form of the chunk to `out`.
    void Feed(const char* bytes, size_t count, std::string& out);
    // Appends what ends the data: the last line's CR LF when it lacked one,
    // then ".\r\n". Starts again afterwards.
    void Finish(std::string& out);

private:
    bool pendingCr_ = false;  // a CR waits for a possible LF
    bool atLineStart_ = true; // the next byte starts a line
};
