#pragma once
// Disclaimers: a stored HTML template normalised once, split into an HTML
// and a plain-text variant, and put around a message's bodies.
#include "database/connection/Records.h"

#include <string>
#include <string_view>

class CMimeMessage;

// DisclaimerRecord::type
enum DisclaimerType : int16_t {
    kDisclaimerFirst = 0,  // the original follows the disclaimer
    kDisclaimerLast = 1,   // the original precedes it
    kDisclaimerPlaced = 2, // the template places the original itself
};

// Where the original content goes; the section elements show their content
// in one variant only.
inline constexpr std::string_view kDisclaimerPlaceholder =
    "<qm:ORIGINAL_BODY Field=\"body:all\">{Original Email}</qm:ORIGINAL_BODY>";
inline constexpr std::string_view kOriginalEmailMarker = "{Original Email}";

// A prepared disclaimer. Never changed once split: the router inserts one
// item into many messages, each insertion works on a copy.
struct DisclaimerItem {
    DisclaimerRecord record;
    std::string html; // the HTML variant, placeholder in place
    std::string text; // the text variant, "{Original Email}" in place
    bool textBuilt = false;
};

// The HTML escape of a plain-text template: "&" first, then "<" and ">",
// and a "<br>" after each line feed.
std::string EscapeDisclaimerText(std::string_view text);
// Normalises record.templ in place: escaping, the HTML/HEAD/BODY frame and
// the placeholder for types 0 and 1.
void PrepareDisclaimerHtml(DisclaimerItem& item);
// Builds both variants from record.templ.
void SplitDisclaimerTemplate(DisclaimerItem& item);
// Plain text of an HTML document: blocks and <br> break lines, entities
// decoded, script and style dropped, link text kept.
std::string HtmlToText(std::string_view html);

// Each half answers true when it changed its body.
bool InsertDisclaimerHtml(CMimeMessage& message, const DisclaimerItem& item);
bool InsertDisclaimerText(const DisclaimerItem& item, CMimeMessage& message);
// Both halves; true when either changed the message.
bool InsertDisclaimer(const DisclaimerItem& item, CMimeMessage& message);
