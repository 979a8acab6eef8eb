#pragma once
// A recipient's copy of a queued message: the screening results written
// into its header, the rules' text modifications carried out, the gateway's
// own headers of earlier passes removed, CR LF line ends throughout.
#include "SMTPEngine/router/RouteControl.h"

#include <iosfwd>
#include <string>
#include <string_view>

// Settings the rewrite reads, gathered once per pass.
struct RewriteSettings {
    std::string heloDomainName;          // Domain/HeloDomainName
    bool insertSpfHeader = false;        // SPFSenderIDOptions/InsertSPFHeader
    bool noReceivedHeaderOnNone = false; // SPFSenderIDOptions/NoReceivedHeaderOnNone
    bool insertLookupHeader = true;      // ReverseLookup/InsertLookupHeader
    std::string date;                    // RFC 822 date to write; now when empty
};

struct RewriteResult {
    bool subjectTagged = false;
    std::string subject; // the tagged subject, when tagged
};

// The header names only the gateway may write ("X-QM...", any case); an
// incoming copy is dropped. Shared with every path that takes in mail.
bool IsGatewayHeaderName(std::string_view name);

// Writes the copy for `state` (11: the held form) to `outFile`. False when
// either file cannot be opened or written.
bool RewriteMessage(const std::string& messageFile, const std::string& outFile, const CCtlParameters& params,
                    const CCtlParameters& rcpt, int state, const RewriteSettings& settings, RewriteResult& result);
// The same copy into `text`. False when the message file cannot be read.
bool RewriteMessageText(const std::string& messageFile, std::string& text, const CCtlParameters& params,
                        const CCtlParameters& rcpt, int state, const RewriteSettings& settings, RewriteResult& result);

// The header writers; each answers the header as lines ending in CR LF, or
// nothing when its condition fails.
std::string WriteReceivedHeader(const CCtlParameters& params, const std::string& recipient,
                                const std::string& messageFile, const RewriteSettings& settings);
std::string WriteReceivedSpfHeader(const CCtlParameters& params, const RewriteSettings& settings);
std::string WriteAuthenticationResults(const CCtlParameters& params, const RewriteSettings& settings);
std::string WriteVbrInfoHeader(const CCtlParameters& params);
std::string WriteResultHeaders(const CCtlParameters& params, const RewriteSettings& settings);
std::string WriteOutbreakRefHeader(const CCtlParameters& params);
std::string WriteSpamScoreHeader(const CCtlParameters& rcpt);
std::string HeldHeaders(const CCtlParameters& params);

// The rest of the input byte for byte, except that a bare LF becomes CR LF.
// False when either stream has already failed or the output fails.
bool CopyRemainingText(std::istream& in, std::ostream& out);

// Puts text and CR LF in front of the file's content (through a temporary
// file renamed over it). False when either file cannot be opened.
bool PrependToFile(const std::string& text, const std::string& file);
