/*
 * Looks up fixed SMTP texts by number in a constant sorted array and turns them into complete
 * protocol lines. FormatReply just packs its variable arguments; FormatReplyV does the work by
 * fetching the format, printing it into a stack buffer and joining code, text and line end.
 * Arguments must match the conversions of the chosen text in number, order and type, as nothing
 * here compares the two.
 */
#include "foundation/text/StringTable.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

namespace {

struct ProgramString {
    // Must rise strictly from entry to entry, because the binary search relies on it; a new text
    // goes in its numeric place.
    int id;
    // Serves as a printf format, so a literal percent sign has to be doubled, and changing a
    // conversion means changing the callers that pass its arguments.
    const char* text;
};

// Sorted by id; ids without a text are not assigned.
constexpr ProgramString kProgramStrings[] = {
    {700, "%s ESMTP Quillmere %s; %s"},
    {702, "%s Hello %s, pleased to meet you"},
    {703, "-%s Hello %s, ESMTP hello!"},
    {704, "TURN is not permitted on this server."},
    {705, "Help system currently inactive."},
    {706, "HELO %s"},
    {707, "MAIL From:<%s>"},
    {708, "RCPT To:<%s>"},
    {709, "DATA"},
    {710, "QUIT"},
    {711, "%s Hello %s (may be forged), pleased to meet you"},
    {712, "Unexpected command or sequence of commands."},
    {713, "This server configured to NOT honor EHLO at present."},
    {714, "Sorry, <%s> is not allowed access from your location"},
    {715, "EHLO %s"},
    {716, "SIZE %d"},
    {717, "Too many errors encountered"},
    {718, "This server does not accept routed mail"},
    {719, "Sorry, this server is configured to refuse this sort of mail (to combat the SPAM problem)"},
    {720, "<%s>, Invalid syntax"},
    {721, "command is not active"},
    {722, "ATRN request refused"},
    {723, "Message creation successful: %s"},
    {724, "RSET"},
    {725, "Sorry, SMTP server too busy right now (%d).  Try again later."},
    {726, "Sending <%s> to [%s]"},
    {727, "ETRN"},
    {728, "<%s>, Sender ok"},
    {729, "<%s>, Recipient ok"},
    {730, "-<%s>, Recipient ok"},
    {731, "<%s>, Recipient ok (alias for %s)"},
    {732, "-<%s>, Recipient ok (alias for %s)"},
    {733, "Enter mail, end with <CRLF>.<CRLF>"},
    {734, "Closing connection, goodbye."},
    {735, "Command not recognized."},
    {736, "Ok, message saved"},
    {737, "<%s>, Recipient unknown"},
    {738, "Temporary failure: cannot create the mail file, try again later."},
    {739, "Reset state."},
    {740, "NOOP completed."},
    {741, "User is %s <%s>."},
    {742, "<%s>, no such user."},
    {743, "<%s>, Sender unknown"},
    {744, "VRFY %s"},
    {745, "MAIL From:<%s>"},
    {746, "%s is blacklisted at %s"},
    {747, "Performing %s lookup (%s / %s)"},
    {748, "%s does not pass SPF requirements for domain %s"},
    {749, "Message does not pass DomainKeys requirements"},
    {750, "Message does not pass DomainKeys Identified Mail (DKIM)"},
    {751, "Greylisting enabled, try again in %d minutes"},
    {752, "MAIL From:<%s> SIZE=%ld"},
    {753, "Invalid characters detected"},
    {754, "Message does not conform to standards"},
    {755, "Dynamic screening configuration requires closing this session"},
    {756, "Authentication aborted"},
    {757, "UGFzc3dvcmQ6"},
    {758, "Authentication successful"},
    {759, "Authentication failed"},
    {760, "Already authenticated"},
    {761, "Too many recipients"},
    {762, "Unrecognized authentication type"},
    {763, "Already using TLS"},
    {764, "TLS not available"},
    {765, "Begin TLS negotiation"},
    {766, "VXNlcm5hbWU6"},
    {768, "Backscatter Protection detected an invalid bounce address"},
    {769, "No messages waiting for node <%s>"},
    {770, "Message size exceeds fixed maximum message size"},
};

} // namespace

const char* FindProgramString(int id) {
    const auto* end = std::end(kProgramStrings);
    const auto* it = std::lower_bound(std::begin(kProgramStrings), end, id,
                                      [](const ProgramString& s, int key) { return s.id < key; });
    // lower_bound gives the first entry not below id, so a gap shows as a different id: 701 lands
    // on 702 and yields nullptr. 771 lands on the end, which must be tested before it is
    // dereferenced.
    return (it != end && it->id == id) ? it->text : nullptr;
}

std::string FormatReplyV(int id, int code, va_list args) {
    // Starts empty because an unknown id skips the printing below and the buffer is still read
    // afterwards.
    char text[1024] = "";
    if (const char* format = FindProgramString(id)) std::vsnprintf(text, sizeof text, format, args);
    // Code and line end are added outside the buffer, so a cut text still ends in CR LF. Code 221
    // with id 734 gives "221 Closing connection, goodbye." plus CR LF.
    return (code != 0 ? std::to_string(code) + " " : std::string()) + text + "\r\n";
}

std::string FormatReply(int id, int code, ...) {
    va_list args;
    va_start(args, code);
    std::string reply = FormatReplyV(id, code, args);
    va_end(args);
    return reply;
}
