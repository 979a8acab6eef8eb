/*
 * Turns a received message into the copy kept for one recipient. Trace headers go on top, header
 * lines that claim this gateway's results are dropped, the rules' header changes are applied, and
 * the result headers close the header block before the body. RewriteMessage and RewriteMessageText
 * differ only in where the copy goes: both open the input and hand it to WriteRewritten, which
 * calls the header writers in order and streams the body last. The optional header writers return
 * an empty string when they have nothing to report, so their results can be chained.
 */
#include "SMTPEngine/router/RouteRewrite.h"

#include "foundation/files/DateTime.h"
#include "foundation/mail/HeaderFolding.h"
#include "foundation/text/HeaderList.h"
#include "foundation/text/TextFunctions.h"

#include <arpa/inet.h>

#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <tuple>
#include <vector>

namespace {

constexpr char kProduct[] = "Quillmere";
constexpr char kVersion[] = "1.0.0";
// The rewrite's buffers: a tagged line and a joined result text stay within this.
constexpr size_t kTextLimit = 5000;

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Prints twice: the first call only measures, the second fills a string of that size. A formatting
// error gives an empty string.
std::string Format(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    // The measuring call uses up its argument list, so it works on a copy and leaves the original
    // for the second call.
    va_copy(copy, args);
    int size = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string out(size > 0 ? static_cast<size_t>(size) : 0, '\0');
    // The size includes the terminator, which lands on the string's own closing null character.
    if (size > 0) std::vsnprintf(out.data(), out.size() + 1, format, args);
    va_end(args);
    return out;
}

// A control-file value that is safe inside a header.
std::string Value(const CCtlParameters& section, const CtlKeyName& key) { return HeaderSafe(section.Text(key)); }

// True for the loopback, private and link-local IPv4 ranges and for the all-zero address. Text
// that is no IPv4 address, an IPv6 one included, gives false.
bool IsLocalClient(const std::string& ip) {
    if (ip == "0.0.0.0") return true;
    in_addr address{};
    if (inet_pton(AF_INET, ip.c_str(), &address) != 1) return false;
    // In host byte order the first octet is in the top bits, which the shifts below rely on.
    uint32_t a = ntohl(address.s_addr);
    // The third test covers the twelve-bit prefix that starts at 172.16: a second octet of 20
    // gives 0xAC14, whose upper twelve bits are 0xAC1, the same as 0xAC10u >> 4.
    return (a >> 24) == 127 || (a >> 24) == 10 || (a >> 20) == (0xAC10u >> 4) || (a >> 16) == 0xC0A8 ||
           (a >> 16) == 0xA9FE;
}

// A date in the settings is used for every header of the copy; without one, each call takes the
// current time.
std::string Date(const RewriteSettings& settings) {
    return settings.date.empty() ? qm::GetRFC822Date() : settings.date;
}

// The SPF result is the index into the list. Values outside 1 to 7 give an empty word.
const char* SpfWord(int result) {
    static const char* const kWords[] = {"", "none", "neutral", "pass", "fail", "softfail", "error", "unknown"};
    return result >= 1 && result <= 7 ? kWords[result] : "";
}

// Result 0 means there is nothing to report. Result 1, "none", is left out when the settings ask
// for that.
bool SpfHeaderWanted(int result, const RewriteSettings& settings) {
    return result != 0 && !(result == 1 && settings.noReceivedHeaderOnNone);
}

// A value with 8-bit text as encoded words.
std::string Encoded(const std::string& value) { return EncodeHeaderWords(value); }

// The rules' header changes, sorted by how WriteRewritten uses them: tags and removals are looked
// up by name for each line, additions are written in their order after the last header.
struct TextMods {
    std::map<std::string, std::string> tags; // lower-case name -> tag
    std::set<std::string> removals;          // lower-case names
    std::vector<std::pair<std::string, std::string>> additions;
};

std::string Lower(std::string text) {
    MakeLowerUtf8(text);
    return text;
}

// Only the first two colons separate, so "ADDHDR:X-Note:a:b" adds X-Note with the value "a:b", and
// "TAGHDR:Subject:SPAM" stores "SPAM" under "subject". Entries without the colons they need are
// ignored.
TextMods ParseTextMods(const CCtlParameters& rcpt) {
    TextMods mods;
    int count = rcpt.Get(ctl::TextModCount);
    for (int i = 0; i < count; ++i) {
        std::string entry = CutUtf8(rcpt.Get(ctl::TextMod(size_t(i))), kTextLimit - 1);
        size_t colon = entry.find(':');
        if (colon == std::string::npos) continue;
        std::string kind = entry.substr(0, colon), rest = entry.substr(colon + 1);
        // A removal names only a header, so it is handled before the second colon is required.
        if (kind == "DELHDR") {
            mods.removals.insert(Lower(rest));
            continue;
        }
        size_t second = rest.find(':');
        if (second == std::string::npos) continue;
        std::string name = rest.substr(0, second), value = rest.substr(second + 1);
        if (kind == "TAGHDR")
            mods.tags.emplace(Lower(name), value); // the first tag of a name wins
        else if (kind == "ADDHDR")
            mods.additions.emplace_back(name, value);
    }
    return mods;
}

// "name: [tag] value", 8-bit text encoded; the row's subject when tagged.
std::string TagLine(const std::string& line, const std::string& name, const std::string& tag, RewriteResult& result) {
    std::string value = line.substr(line.find(':') + 1);
    TrimString(value);
    // A value in which a run is found is decoded first, so that tag and value are joined as plain
    // text and encoded together at the end.
    if (FindEncodableRun(value.c_str()) < value.size()) value = DecodeHeaderValueSingleLine(value.c_str());
    // The value was trimmed before, so a leading blank can only come from decoding. It then serves
    // as the blank after the tag: both "Hello" and " Hello" become "[SPAM] Hello".
    const bool spaced = !value.empty() && value[0] == ' ';
    // The limit leaves room for the name and ": ". For "subject" that is 5000 - 7 - 2 = 4991.
    std::string text = CutUtf8(std::string("[").append(HeaderSafe(tag)).append(spaced ? "]" : "] ").append(value),
                               kTextLimit - name.size() - 2);
    // The name arrives in lower case. The result gets the text before encoding, since it is meant
    // for the row and not for the header.
    if (name == "subject") {
        result.subjectTagged = true;
        result.subject = text;
    }
    return FoldHeader(name + ": " + Encoded(text));
}

bool IsContinuation(const std::string& line) { return !line.empty() && (line[0] == '\t' || line[0] == ' '); }

// Headers that claim a result of this gateway: its own names and an
// Authentication-Results naming this host.
bool IsForged(const std::string& line, const RewriteSettings& settings) {
    size_t colon = line.find(':');
    // Without a name before a colon the line cannot claim anything.
    if (colon == std::string::npos || colon == 0) return false;
    std::string name = line.substr(0, colon);
    TrimString(name);
    if (IsGatewayHeaderName(name)) return true;
    // Without a configured host name there is nothing to compare, and such headers stay.
    if (!StringEquals(name, "Authentication-Results") || settings.heloDomainName.empty()) return false;
    std::string value = line.substr(colon + 1);
    // The host is the first word before the first ";". In "mx.example.org 1; spf=pass" it is
    // "mx.example.org"; without a ";" the whole value is searched.
    size_t end = value.find(';');
    std::string id = value.substr(0, end);
    TrimString(id);
    id = id.substr(0, id.find_first_of(" \t")); // an optional version follows
    return StringEquals(id, settings.heloDomainName);
}

void WriteLine(std::ostream& out, const std::string& line) {
    out.write(line.data(), static_cast<std::streamsize>(line.size()));
    out.write("\r\n", 2);
}

} // namespace

// One prefix covers the X-QM result names and the X-QM-HoldQ names written below. A new gateway
// header has to start with it as well, or forged ones would pass here and in ReadHeaderBlock.
bool IsGatewayHeaderName(std::string_view name) { return StringStartsWith(name, "X-QM"); }

namespace {

// The "with" word of the Received line (RFC 3848): ESMTP after EHLO, with
// "S" for TLS and "A" for a log-on; SMTP after HELO.
std::string ReceivedProtocol(const CCtlParameters& params) {
    // A log-on over TLS gives "ESMTPSA". After HELO neither letter is added.
    if (!params.Get(ctl::EhloSent)) return "SMTP";
    std::string word = "ESMTP";
    if (params.Get(ctl::SSL)) word += 'S';
    if (params.Get(ctl::Authenticated)) word += 'A';
    return word;
}

} // namespace

// Builds the trace line for one recipient. It is also used for redirect copies, which pass the
// redirect address as recipient.
std::string WriteReceivedHeader(const CCtlParameters& params, const std::string& recipient,
                                const std::string& messageFile, const RewriteSettings& settings) {
    std::string client = Value(params, ctl::Helo);
    // A client that gave no HELO name is shown by the sender's domain.
    if (client.empty()) client = Value(params, ctl::FromDomain);
    // A sender from a stored domain is shown as received by that domain, others by the
    // recipient's. For a recipient without "@" the search gives npos, and npos + 1 is 0, so the
    // whole text is used.
    std::string receiver = params.Get(ctl::FromDomainID) != 0 ? Value(params, ctl::FromDomain)
                                                              : HeaderSafe(recipient.substr(recipient.rfind('@') + 1));
    const std::string protocol = ReceivedProtocol(params);
    // The file name without its folder; a name without "/" is kept whole in the same way.
    std::string id = messageFile.substr(messageFile.rfind('/') + 1);
    std::string ip = Value(params, ctl::RemoteIP);
    std::string text;
    // For local clients, logged-on users and mail with the FromDES mark, the line leaves out the
    // client's address and its PTR name.
    if (IsLocalClient(ip) || params.Get(ctl::FromDES) || params.Get(ctl::Authenticated)) {
        text = Format("Received: from %s\n\tby %s (%s)\n\t(%s %s)\n\twith %s id %s \n\tfor <%s>; %s", client.c_str(),
                      receiver.c_str(), settings.heloDomainName.c_str(), kProduct, kVersion, protocol.c_str(),
                      id.c_str(), HeaderSafe(recipient).c_str(), Date(settings).c_str());
    } else {
        std::string ptr = Value(params, ctl::PTRHostName);
        // The blank separates the host name from the bracketed address. With no name the
        // parentheses hold the brackets alone.
        if (ptr.size() > 1) ptr += ' ';
        text =
            Format("Received: from %s (%s[%s])\n\tby %s (%s)\n\t(%s %s)\n\twith %s id %s \n\tfor <%s>; %s",
                   client.c_str(), ptr.c_str(), ip.c_str(), receiver.c_str(), settings.heloDomainName.c_str(), kProduct,
                   kVersion, protocol.c_str(), id.c_str(), HeaderSafe(recipient).c_str(), Date(settings).c_str());
    }
    return FoldHeader(text);
}

// The text in parentheses depends on the result, whose numbers are those of SpfWord; the key=value
// list after it has the same form for each result.
std::string WriteReceivedSpfHeader(const CCtlParameters& params, const RewriteSettings& settings) {
    int result = params.Get(ctl::SPFResult);
    if (!settings.insertSpfHeader || !SpfHeaderWanted(result, settings)) return {};
    const char* receiver = settings.heloDomainName.c_str();
    std::string sender = Value(params, ctl::EnvelopeSender), ip = Value(params, ctl::RemoteIP),
                error = Value(params, ctl::SPFError);
    std::string comment;
    switch (result) {
        case 1:
            comment = Format("(%s: %s does not\n\tdesignate permitted sender hosts)", receiver, sender.c_str());
            break;
        case 2:
            comment = Format("(%s: %s is neither permitted\n\tnor denied by domain of %s)", receiver, ip.c_str(),
                             sender.c_str());
            break;
        case 3:
            comment =
                Format("(%s: domain of %s\n\tdesignates %s as permitted sender)", receiver, sender.c_str(), ip.c_str());
            break;
        case 4:
            comment = Format("(%s: domain of %s\n\tdoes not designate %s as permitted sender)", receiver,
                             sender.c_str(), ip.c_str());
            break;
        case 5:
            comment = Format("(%s: domain of transitioning %s\n\tdoes not designate %s as permitted sender)", receiver,
                             sender.c_str(), ip.c_str());
            break;
        case 6:
            comment =
                Format("(%s: error in processing during\n\tlookup of %s: %s)", receiver, sender.c_str(), error.c_str());
            break;
        // This is the one case with text in front of the parenthesis: the SPF mechanism, when
        // there is one.
        case 7: {
            std::string mechanism = Value(params, ctl::SPFMechanism);
            if (!mechanism.empty()) mechanism += ' ';
            comment = Format("%s(%s: domain of\n\t%s result unknown; %s)", mechanism.c_str(), receiver, sender.c_str(),
                             error.c_str());
            break;
        }
        default:
            break;
    }
    std::string list =
        Format("\n\tx-spf-client=%s%s\n\treceiver=%s\n\tclient-ip=%s\n\tenvelope-from=<%s>\n\thelo=%s", kProduct,
               "1.0.0", receiver, ip.c_str(), sender.c_str(), Value(params, ctl::Helo).c_str());
    // The pairs are separated by line breaks and tabs, so a blank here can only come from a value.
    // Replacing it keeps each pair one word: a HELO name "my host" becomes "my.host".
    for (char& c : list)
        if (c == ' ') c = '.';
    return FoldHeader(Format("Received-SPF: %s %s%s", SpfWord(result), comment.c_str(), list.c_str()));
}

// Each check appends one entry in the form line break, tab, text, ";". The end of the function
// takes off the first break and the last ";" and puts the host name in front.
std::string WriteAuthenticationResults(const CCtlParameters& params, const RewriteSettings& settings) {
    std::string sender = Value(params, ctl::EnvelopeSender);
    std::string text;
    if (params.Get(ctl::Authenticated)) text += Format("\n\tauth=pass smtp.mail=%s;", sender.c_str());
    static const char* const kSpf[] = {"neutral", "pass", "hardfail", "softfail", "temperror"};
    int spf = params.Get(ctl::SPFResult);
    // Results 2 to 6 become indexes 0 to 4, so 4 is reported as "hardfail". "none" and "unknown"
    // are not reported.
    if (spf >= 2 && spf <= 6) text += Format("\n\tspf=%s smtp.mail=%s;", kSpf[spf - 2], sender.c_str());
    int senderId = params.Get(ctl::SenderIDResult);
    if (senderId >= 2 && senderId <= 6)
        text += Format("\n\tsender-id=%s %s;", kSpf[senderId - 2], Value(params, ctl::SIDFDetails).c_str());
    for (auto [key, label] :
         {std::pair{&ctl::PtrLookupResult, "x-ip-ptr"}, std::pair{&ctl::HeloLookupResult, "x-ip-helo"},
          std::pair{&ctl::MailLookupResult, "x-ip-mail"}}) {
        std::string value = Value(params, *key);
        if (!value.empty()) text += Format("\n\t%s=%s;", label, value.c_str());
    }
    std::string vbr = Value(params, ctl::VBRResult);
    if (!vbr.empty())
        text += Format("\n\tx-vbr=%s header.vbr-info=%s (%s);",
                       StringEquals(vbr, "not certified") ? "hardfail" : "pass", "", "");
    // A signature result is left out when its details say "not signed". The prefix turns "fail"
    // into "hardfail" here and for DKIM below; other words stay as they are.
    std::string dk = Value(params, ctl::DKResult), dkDetails = Value(params, ctl::DKDetails);
    if (!dk.empty() && !StringEquals(dkDetails, "not signed"))
        text += Format("\n\tdomainkeys=%s%s %s (%s);", StringEquals(dk, "fail") ? "hard" : "", dk.c_str(),
                       dkDetails.c_str(), dkDetails.c_str());
    std::string dkim = Value(params, ctl::DKIMResult), dkimDetails = Value(params, ctl::DKIMDetails);
    if (!dkim.empty() && !StringEquals(dkimDetails, "not signed"))
        text +=
            Format("\n\tdkim=%s%s %s;", StringEquals(dkim, "fail") ? "hard" : "", dkim.c_str(), dkimDetails.c_str());
    // Without a single entry there is no header at all, not one with the host name alone.
    if (text.empty()) return {};
    text = CutUtf8(text, kTextLimit);
    size_t first = text.find_first_not_of(" \t\r\n"), last = text.find_last_not_of(" \t\r\n");
    text = first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
    if (!text.empty()) text.pop_back(); // the final ";"
    return FoldHeader("Authentication-Results: " + settings.heloDomainName + "\n\t" + text);
}

std::string WriteVbrInfoHeader(const CCtlParameters& params) {
    // The presence of the key decides, not its value.
    if (!params.Has(ctl::VBRSign)) return {};
    return FoldHeader("VBR-Info: md=" + Value(params, ctl::FromDomain) +
                      "; mc=all; mv=" + Value(params, ctl::VBRHosts) + ";");
}

// Collects the gateway's own result headers, each only when its check left a value. Copies of
// these names that came with the message are dropped by IsForged, so the ones written here are the
// only ones in the result.
std::string WriteResultHeaders(const CCtlParameters& params, const RewriteSettings& settings) {
    const std::string& host = settings.heloDomainName;
    std::string out;
    if (settings.insertLookupHeader) {
        for (auto [key, name] : {std::pair{&ctl::PtrLookupResult, "X-QMPtrLookup-Result: "},
                                 std::pair{&ctl::HeloLookupResult, "X-QMHeloLookup-Result: "},
                                 std::pair{&ctl::MailLookupResult, "X-QMMailLookup-Result: "}}) {
            std::string value = Value(params, *key);
            if (!value.empty()) out += FoldHeader(name + value);
        }
    }
    // DomainKeys and DKIM share one form. A signature that passes without being approved gets two
    // lines, "pass" and then "unapproved".
    for (auto [key, approved, name] : {std::tuple{&ctl::DKResult, &ctl::DKApproved, "X-QMDK-Result: "},
                                       std::tuple{&ctl::DKIMResult, &ctl::DKIMApproved, "X-QMDKIM-Result: "}}) {
        std::string value = Value(params, *key);
        if (value.empty()) continue;
        out += FoldHeader(std::string(name) + value + " (" + host + ")");
        if (StringEquals(value, "pass") && !params.Get(*approved))
            out += FoldHeader(std::string(name) + "unapproved (" + host + ")");
    }
    std::string vbr = Value(params, ctl::VBRResult);
    if (!vbr.empty()) out += FoldHeader("X-QMVBR-Result: " + vbr + " (" + host + ")");
    std::string batv = Value(params, ctl::BATVResult);
    if (!batv.empty()) out += FoldHeader("X-QMBP-Result: " + batv);
    int spf = params.Get(ctl::SPFResult);
    // Follows the same rule as the Received-SPF header for "none", but does not depend on
    // insertSpfHeader.
    if (SpfHeaderWanted(spf, settings))
        out += FoldHeader(std::string("X-QMSPF-Result: ") + SpfWord(spf) + " (" + host + ")");
    for (auto [key, name] : {std::pair{&ctl::RBLHeaderWarning, "X-QMDNSBL-Result: "},
                             std::pair{&ctl::RBLIPWarning, "X-QMDNSBL-IP-Result: "}}) {
        std::string value = Value(params, *key);
        if (!value.empty()) out += FoldHeader(name + host + ", " + Date(settings) + "\n\t" + value);
    }
    return out;
}

std::string WriteOutbreakRefHeader(const CCtlParameters& params) {
    std::string value = Value(params, ctl::OPHeader);
    return value.empty() ? std::string() : FoldHeader("X-QMOP-RefID: " + value);
}

std::string WriteSpamScoreHeader(const CCtlParameters& rcpt) {
    double score = rcpt.Get(ctl::Score);
    // A score of exactly 0 writes no header; negative scores are written.
    if (score == 0.0) return {};
    std::string report = rcpt.Get(ctl::ScoreHeader);
    // Line feeds are taken out first, so that a report of several lines becomes one header value.
    RemoveChar(report, '\n');
    return FoldHeader(Format("X-Spam-Score: %.2f; ", score) + Encoded(HeaderSafe(report)));
}

// Stores facts of the session in the held message itself, in place of the trace and result
// headers. The user name is added only after a log-on.
std::string HeldHeaders(const CCtlParameters& params) {
    std::string out = FoldHeader("X-QM-HoldQ-Helo: " + Value(params, ctl::Helo)) +
                      FoldHeader("X-QM-HoldQ-LocalPort: " + Value(params, ctl::LocalPort)) +
                      FoldHeader("X-QM-HoldQ-SSL: " + Value(params, ctl::SSL)) +
                      FoldHeader("X-QM-HoldQ-FromDES: " + Value(params, ctl::FromDES));
    if (params.Get(ctl::Authenticated))
        out += FoldHeader("X-QM-HoldQ-AuthUser: " + Value(params, ctl::AuthenticatedUser));
    return out;
}

namespace {

// The copy from the message's stream to `out`; `messageFile` names it in the
// Received header.
void WriteRewritten(std::istream& in, std::ostream& out, const std::string& messageFile, const CCtlParameters& params,
                    const CCtlParameters& rcpt, int state, const RewriteSettings& settings, RewriteResult& result) {
    // For a held message the text changes stay empty, which also turns off tagging and removing
    // below. Forged headers are dropped in both cases.
    const bool held = state == 11;
    TextMods mods;
    if (!held) {
        mods = ParseTextMods(rcpt);
        out << WriteReceivedSpfHeader(params, settings);
        // Only recipients with a user id get the Authentication-Results header.
        if (rcpt.Get(ctl::UserId) != 0) out << WriteAuthenticationResults(params, settings);
        // Written before the message's own header, so the newest Received line is on top, as mail
        // readers and loop checks expect.
        out << WriteReceivedHeader(params, rcpt.Get(ctl::Rcpt), messageFile, settings);
    }
    // The header block, line by line; a dropped header takes its
    // continuation lines with it.
    enum class Drop { None, TabContinuations, AllContinuations } drop = Drop::None;
    std::string line;
    bool endOfHeader = false;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) {
            endOfHeader = true;
            break;
        }
        // The continuation tests have to run before the state is reset below, or the rest of a
        // dropped header would be written under the header before it.
        if (drop == Drop::AllContinuations && IsContinuation(line)) continue;
        if (drop == Drop::TabContinuations && line[0] == '\t') continue;
        drop = Drop::None;
        // Comes before the rules' changes, so a forged header is dropped even when a rule would
        // tag it.
        if (IsForged(line, settings)) {
            drop = Drop::AllContinuations;
            continue;
        }
        // The search starts at 1, so a line that begins with a colon is not taken for one with an
        // empty name. Such lines are passed on as they are.
        size_t colon = line.find(':', 1);
        if (colon != std::string::npos && !IsContinuation(line) && (!mods.tags.empty() || !mods.removals.empty())) {
            std::string name = line.substr(0, colon);
            TrimString(name);
            name = Lower(name);
            // When a name is both removed and tagged, the removal wins.
            if (mods.removals.count(name)) {
                drop = Drop::TabContinuations;
                continue;
            }
            auto tag = mods.tags.find(name);
            if (tag != mods.tags.end()) {
                // Replaces only the first line of the header. Its continuation lines follow
                // unchanged, because no drop is set.
                out << TagLine(line, name, tag->second, result);
                continue;
            }
        }
        WriteLine(out, line);
    }
    // A file that ends without an empty line is all header; the result headers, the separator and
    // the body are then left out.
    if (endOfHeader) {
        if (held) {
            out << HeldHeaders(params);
        } else {
            out << WriteVbrInfoHeader(params) << WriteResultHeaders(params, settings) << WriteOutbreakRefHeader(params)
                << WriteSpamScoreHeader(rcpt);
            for (const auto& [name, value] : mods.additions)
                out << FoldHeader(HeaderSafe(name) + ":" + Encoded(HeaderSafe(value)));
        }
        out << "\r\n";
        // The stream now stands just after the empty line, so exactly the body is left.
        CopyRemainingText(in, out);
    }
}

} // namespace

// Answers false when a file cannot be opened or the copy cannot be written in full; in the latter
// case the output file stays for the caller to deal with.
bool RewriteMessage(const std::string& messageFile, const std::string& outFile, const CCtlParameters& params,
                    const CCtlParameters& rcpt, int state, const RewriteSettings& settings, RewriteResult& result) {
    std::ifstream in(messageFile, std::ios::binary);
    if (!in) return false;
    std::ofstream out(outFile, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    WriteRewritten(in, out, messageFile, params, rcpt, state, settings, result);
    // Closing writes out the buffered rest, so a full disk shows in the stream state tested next.
    out.close();
    return static_cast<bool>(out);
}

// The same copy in memory. The caller's text is changed only on success.
bool RewriteMessageText(const std::string& messageFile, std::string& text, const CCtlParameters& params,
                        const CCtlParameters& rcpt, int state, const RewriteSettings& settings, RewriteResult& result) {
    std::ifstream in(messageFile, std::ios::binary);
    if (!in) return false;
    std::ostringstream out(std::ios::binary);
    WriteRewritten(in, out, messageFile, params, rcpt, state, settings, result);
    if (!out) return false;
    text = std::move(out).str();
    return true;
}

// Copies from the current position to the end, and puts a CR before each LF that lacks one.
// Existing CR LF pairs stay as they are.
bool CopyRemainingText(std::istream& in, std::ostream& out) {
    if (!in || !out) return false;
    char buffer[65536];
    // Kept across reads: when a CR ends one chunk and its LF starts the next, no second CR is
    // added.
    char previous = '\0';
    std::string chunk;
    // The last read is usually short and fails, but still delivers bytes; the count keeps them
    // from being lost.
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        chunk.clear();
        for (std::streamsize i = 0; i < in.gcount(); ++i) {
            if (buffer[i] == '\n' && previous != '\r') chunk += '\r';
            chunk += buffer[i];
            previous = buffer[i];
        }
        out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    }
    return static_cast<bool>(out);
}

// Puts the text and a CR LF in front of the file's content. The new content is built beside the
// file and renamed over it, so a failure on the way leaves the old file whole.
bool PrependToFile(const std::string& text, const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return false;
    // "a.msg" is built as "a.TEMP" in the same folder, since a rename works only within one file
    // system.
    std::string temp = file.substr(0, file.rfind('.')) + ".TEMP";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        if (!out) {
            std::error_code error;
            std::filesystem::remove(temp, error);
            return false;
        }
        // Inserting an empty stream buffer sets the fail bit, so an empty file is answered with
        // false and stays empty.
        out << text << "\r\n" << in.rdbuf();
        out.close();
        if (!out) {
            std::error_code error;
            std::filesystem::remove(temp, error);
            return false;
        }
    }
    in.close();
    return std::rename(temp.c_str(), file.c_str()) == 0;
}
