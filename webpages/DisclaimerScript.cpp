/*
 * Builds a Sieve script as plain text from a fixed header, a test picked by three direction flags
 * and the disclaimer command, which sits in a block unless all three flags are set.
 */
#include "webpages/DisclaimerScript.h"

namespace {
// The test of the directions; none when all three or none are asked for.
const char* DirectionTest(bool in, bool out, bool internal) {
    if (in && !out && internal) return "if verify \"to\"";
    // Inbound alone rules out a verified sender; with internal mail asked for as well, that
    // exclusion falls away and "to" is enough.
    if (in && !out && !internal) return "if allof(verify \"to\", not verify \"from\")";
    if (!in && out && internal) return "if verify \"from\"";
    if (!in && out && !internal) return "if allof(verify \"from\", not verify \"to\")";
    if (!in && !out && internal) return "if verify \"internal\"";
    if (in && out && !internal) return "if allof(anyof(verify \"from\",verify \"to\"), not verify \"internal\")";
    return "";
}
} // namespace

std::string BuildDisclaimerScript(bool inbound, bool outbound, bool internal, const std::string& idText) {
    const bool everyMessage = inbound && outbound && internal;
    std::string script = "/* message disclaimer rule */\r\nrequire \"quillmere\";\r\n";
    script += DirectionTest(inbound, outbound, internal);
    if (!everyMessage) script += "\r\n{\r\n";
    script += "disclaimer \"id: " + idText + "\";\r\n";
    if (!everyMessage) script += "}\r\n";
    return script;
}
