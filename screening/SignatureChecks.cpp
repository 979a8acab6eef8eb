/*
 * Checks a message's DomainKeys and DKIM signatures and, for VBR, whether a trusted voucher
 * certifies a domain that was proved. Each test method runs its check if the check's bit in
 * EvaluatedBits is not yet set, then answers from the bits and fields kept in state_. DNS answers
 * also arrive through state_: the code presets or clears a field, calls QueryDns and reads the
 * field straight afterwards. The signature checks add proved domains to verifiedIdentities, and
 * VBR reads that list, so they must run before VBR for their domains to count.
 */
#include "screening/SignatureChecks.h"

#include "database/connection/GlobalSettings.h"
#include "database/messages/MessageRecord.h"
#include "database/schema/DefaultSettings.h"
#include "foundation/files/Utils.h"
#include "foundation/text/TextFunctions.h"
#include "platform/Dns.h"
#include "screening/DkimContract.h"
#include "screening/SignatureLibraries.h"
#include "screening/dns/VbrInfo.h"

#include <algorithm>
#include <cctype>

namespace {

constexpr size_t kRecordCap = DkState::kRecordCap;
constexpr size_t kDetailsCap = DkState::kDetailsCap;

std::string Lowered(std::string text) {
    // The cast matters because tolower is undefined for negative values, which a plain char can
    // hold for bytes above 127.
    for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Every span of the tag `tag` ("b=", "p=") up to its ";" (or the end)
// taken out, only where it starts a tag, then " <tag><not logged>".
std::string WithoutTag(const std::string& text, const std::string& tag, const char* suffix) {
    // With the tag "b=", the text "a=x; b=abc; d=y" is cut into "a=x;", " b=abc;" and " d=y"; the
    // middle part is dropped and the suffix goes at the end. "bh=" stays, since its start is not
    // "b=".
    std::string out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t semi = text.find(';', pos);
        const size_t end = semi == std::string::npos ? text.size() : semi + 1;
        const std::string part = text.substr(pos, end - pos);
        const size_t first = part.find_first_not_of(" \t\r\n");
        if (first == std::string::npos || part.compare(first, tag.size(), tag) != 0) out += part;
        pos = end;
    }
    // TrimText works in place on a C string, hence the copy into a buffer with its own terminator.
    std::vector<char> buf(out.begin(), out.end());
    buf.push_back('\0');
    TrimText(buf.data());
    return std::string(buf.data()) + suffix;
}

void ParseSignature(const std::string& value, DkSignatureRecord& sig) {
    // Starting from a fresh record keeps the tags of an earlier signature from showing through.
    sig = DkSignatureRecord();
    // The library is later given this stored text, so it sees at most 1023 characters of the
    // header.
    sig.header = value.substr(0, 1023);
    sig.a = GetTagValue(20, "rsa-sha1", value, "a");
    sig.b = GetTagValue(kRecordCap, "", value, "b");
    sig.c = GetTagValue(20, "", value, "c");
    sig.d = GetTagValue(256, "", value, "d");
    sig.h = GetTagValue(512, "", value, "h");
    sig.q = GetTagValue(5, "dns", value, "q");
    sig.s = GetTagValue(256, "", value, "s");
    // The final dot lets the selector be joined directly to "_domainkey.". An empty selector stays
    // empty, because VerifyDomainKeys takes that as a sign to skip the key lookup.
    if (!sig.s.empty() && sig.s.back() != '.') sig.s += '.';
}

// Serves both the key record and the domain's policy record. Missing tags get defaults: without
// "o" the policy is '~', and without a "t" that begins with y the domain is not testing.
void ParseKeyRecord(const std::string& text, DkKeyRecord& key) {
    key = DkKeyRecord();
    key.g = std::atoi(GetTagValue(32, "0", text, "g").c_str());
    key.k = GetTagValue(10, "rsa", text, "k");
    key.n = GetTagValue(256, "", text, "n");
    key.p = GetTagValue(kRecordCap, "", text, "p");
    key.r = GetTagValue(256, "", text, "r");
    const std::string o = GetTagValue(32, "", text, "o");
    key.o = o.empty() ? '~' : o[0];
    const std::string t = GetTagValue(32, "", text, "t");
    key.t = !t.empty() && (t[0] == 'y' || t[0] == 'Y');
}

// Ties a verification code to the result word and the details that are reported. Some codes share
// a text, so the code itself is the exact answer.
struct DkCodeText {
    int code;
    const char* result;
    const char* details;
};
constexpr DkCodeText kDkCodes[] = {
    {0, "pass", "good"},
    {1, "fail", "bad"},
    {2, "neutral", "not signed"},
    {3, "permerror", "no key"},
    {4, "permerror", "bad key"},
    {5, "temperror", "lookup error"},
    {6, "permerror", "bad format"},
    {7, "temperror", "no resources"},
    {8, "permerror", "bad format"},
    {9, "permerror", "revoked"},
    {10, "temperror", "internal error"},
    {11, "permerror", "file error"},
};

} // namespace

// The format is the text with the given number, so the compiler cannot check the arguments: their
// count and types must fit that text. Output beyond 4095 characters is cut.
void SignatureCheck::LogSigText(int level, int textId, ...) {
    va_list args;
    va_start(args, textId);
    CStr format(textId);
    char buffer[4096];
    vsnprintf(buffer, sizeof buffer, format.c_str(), args);
    va_end(args);
    Note(buffer, level);
}

// Takes finished text and does no formatting, which suits header text that may contain percent
// signs.
void SignatureCheck::LogSigLine(int level, const std::string& text) { Note(text, level); }

void SignatureCheck::RunDomainKeysCheck() {
    // Set before any early return, so a message without a usable sender also counts as evaluated
    // and is not checked again by the next test.
    state_.EvaluatedBits.Set(ScreenCheck::DomainKeys);
    state_.signatures.dk.resultCode = 2;
    state_.signatures.DKApproved = false;
    CStr value;
    if (!state_.message.headers.Find("domainkey-signature:", value)) value = "";
    std::string first = value.c_str();
    CStr senderHeader;
    // The Sender header takes precedence; From is read only when Sender is missing.
    if (!state_.message.headers.Find("sender:", senderHeader) && !state_.message.headers.Find("from:", senderHeader))
        return;
    std::string sender;
    qm::ExtractAddress(sender, senderHeader.c_str());
    state_.signatures.dk.senderAddress = sender;
    if (sender.empty()) return;
    LogSigText(2, 1364, sender.c_str());
    const size_t at = sender.rfind('@');
    const std::string domain = at == std::string::npos ? std::string() : sender.substr(at + 1);
    // The domain needs a dot inside it and none at its end; otherwise no lookup is made.
    if (domain.empty() || domain.find('.') == std::string::npos || domain.back() == '.') {
        LogSigText(2, 1690);
        return;
    }
    state_.signatures.dk.Reset();
    int counted = 0;
    // Continue from the first header: FindNext walks the later ones.
    if (!first.empty()) state_.message.headers.Find("domainkey-signature:", value);
    std::string current = first;
    while (true) {
        // Parsed before the test for empty, so that an unsigned message leaves a cleared signature
        // record for VerifyDomainKeys to read.
        ParseSignature(current, state_.signatures.dk.signature);
        if (current.empty()) break;
        ++counted;
        CStr line;
        line.Format("*  Signature (%d): %s", counted, WithoutTag(current, "b=", " b=<not logged>").c_str());
        LogSigLine(2, line.c_str());
        // Without a signing domain the search ends here, and VerifyDomainKeys goes on to the
        // policy of the sender's domain.
        if (state_.signatures.dk.signature.d.empty()) break;
        bool failed = false;
        // The dots in front make the match fall on whole labels: d=example.com fits the sender
        // domains "example.com" and "mail.example.com", but not "myexample.com".
        const std::string dottedSigner = std::string(".").append(Lowered(state_.signatures.dk.signature.d));
        if (!std::string(".").append(Lowered(domain)).ends_with(dottedSigner)) {
            state_.signatures.dk.resultCode = 6;
            state_.signatures.dk.details = "sender domain doesn't match signature";
            LogSigText(2, 1002, sender.c_str(), state_.signatures.dk.signature.d.c_str());
            failed = true;
        }
        // Tested even after a domain mismatch; if both fail, code 8 and its text replace code 6.
        if (!StringEquals(state_.signatures.dk.signature.q, "dns")) {
            state_.signatures.dk.resultCode = 8;
            state_.signatures.dk.details = "invalid q=";
            LogSigText(2, 1005, state_.signatures.dk.signature.q.c_str());
            failed = true;
        }
        // The first signature that passes both tests is the one verified; later ones are not
        // looked at.
        if (!failed) break;
        LogSigText(2, 1007, state_.signatures.dk.resultCode, state_.signatures.dk.details.c_str());
        CStr next;
        if (state_.message.headers.FindNext("domainkey-signature:", next)) {
            current = next.c_str();
            continue;
        }
        // No signature was acceptable. The last reason is carried over the reset so that it can
        // still be reported.
        const std::string details = state_.signatures.dk.details;
        state_.signatures.dk.Reset();
        state_.signatures.dk.details = details;
        break;
    }
    // Called for unsigned mail too, because the domain's policy may demand a signature.
    const bool verified = VerifyDomainKeys(domain);
    // A policy's own text (o=- with t=y) stays; otherwise unsigned is neutral.
    if (counted == 0 && !state_.signatures.dk.failed && state_.signatures.dk.details.empty()) {
        state_.signatures.dk.details = "not signed";
        state_.signatures.dk.result = "neutral";
    }
    if (verified) state_.ResultBits.Set(Finding::DomainKeysVerified);
}

// Works in two stages: it fetches the key and verifies the signature, and if that does not succeed
// it fetches the domain's policy to decide whether the failure counts. Returns true only for a
// good signature.
bool SignatureCheck::VerifyDomainKeys(const std::string& senderDomain) {
    const DkSignatureRecord& sig = state_.signatures.dk.signature;
    bool signatureGood = false;
    if (!sig.s.empty() && !sig.d.empty()) {
        state_.signatures.dk.queryName = sig.s + "_domainkey." + sig.d;
        LogSigText(2, 1004, state_.signatures.dk.queryName.c_str());
        // The value 3 stands until an answer changes it, so a query that brings nothing is not
        // mistaken for a record; 0 means a record arrived.
        state_.signatures.dk.status = 3;
        context_.QueryDns(15, qm::kDnsTypeTxt, state_.signatures.dk.queryName, 0);
        if (state_.signatures.dk.status == 0) {
            if (state_.signatures.dk.recordText.size() > kRecordCap) state_.signatures.dk.recordText.resize(kRecordCap);
            LogSigLine(2, "*    Key record: " + WithoutTag(state_.signatures.dk.recordText, "p=", " p=<not logged>"));
            ParseKeyRecord(state_.signatures.dk.recordText, state_.signatures.dk.key);
            // The code goes into both fields, since the end of the method requires both to be 0.
            state_.signatures.dk.resultCode = state_.signatures.dk.status = VerifyDkWithLibrary();
            if (state_.signatures.dk.resultCode >= 0)
                LogSigText(2, 1008, state_.signatures.dk.resultCode, state_.signatures.dk.details.c_str(),
                           state_.signatures.dk.key.t ? "(testing)" : "(not testing)");
            signatureGood = state_.signatures.dk.resultCode == 0;
        }
    }
    if (!signatureGood) {
        // The policy asked for is the signer's if the signature names a domain, otherwise the
        // sender's.
        const std::string policyDomain = sig.d.empty() ? senderDomain : sig.d;
        LogSigText(2, 1690);
        LogSigText(2, 1022, policyDomain.c_str());
        const std::string policyName = "_domainkey." + policyDomain;
        state_.signatures.dk.queryName = policyName; // the answer handler keeps records of this name
        // Emptied so that the key record from the first stage cannot be read as the policy.
        state_.signatures.dk.recordText.clear();
        state_.signatures.dk.status = 3;
        state_.signatures.dk.result = "neutral";
        context_.QueryDns(16, qm::kDnsTypeTxt, policyName, 0);
        // With the policy unknown, the check ends as an error with the result left at "neutral",
        // not as a failure.
        if (IsDnsLookupError()) {
            state_.LookupErrorBits.Set(ScreenCheck::DomainKeys);
            LogDnsLookupError(2, 1014);
            return false;
        }
        if (state_.signatures.dk.status != 0) {
            LogSigText(2, 1691, policyName.c_str());
        } else {
            if (state_.signatures.dk.recordText.size() > kRecordCap) state_.signatures.dk.recordText.resize(kRecordCap);
            LogSigText(2, 1021, state_.signatures.dk.recordText.c_str());
            // An SPF record found under this name is not a policy, so it is not parsed and the
            // result stays "neutral".
            if (Lowered(state_.signatures.dk.recordText.substr(0, 5)) == "v=spf") {
                LogSigText(2, 1003);
                return false;
            }
            ParseKeyRecord(state_.signatures.dk.recordText, state_.signatures.dk.policy);
            // A bad signature counts as failed unless the policy is '~' or the key or policy says
            // testing. With o=- and no testing flag it stays failed; with t=y it becomes "bad but
            // testing".
            if (state_.signatures.dk.resultCode == 1) {
                state_.signatures.dk.failed = true;
                if (state_.signatures.dk.policy.o == '~') {
                    state_.signatures.dk.failed = false;
                    state_.signatures.dk.result = "neutral";
                    state_.signatures.dk.details = "bad but not signing all mail";
                }
                if (state_.signatures.dk.key.t || state_.signatures.dk.policy.t) {
                    state_.signatures.dk.failed = false;
                    state_.signatures.dk.result = "neutral";
                    state_.signatures.dk.details = "bad but testing";
                }
            } else if (state_.signatures.dk.policy.o == '-') {
                // There was no bad signature, but the policy is '-': a message without a good one
                // fails, unless the domain is only testing.
                if (state_.signatures.dk.policy.t) {
                    state_.signatures.dk.failed = false;
                    state_.signatures.dk.result = "neutral";
                    state_.signatures.dk.details = "missing required signature but testing";
                } else {
                    state_.signatures.dk.failed = true;
                    state_.signatures.dk.result = "fail";
                    state_.signatures.dk.details = "missing required signature";
                }
            }
        }
    }
    if (state_.signatures.dk.failed) state_.signatures.dk.result = "fail";
    LogSigText(2, 1024, state_.signatures.dk.result.c_str());
    // A policy record alone can bring the status to 0, so the result code has to be 0 as well.
    if (state_.signatures.dk.status == 0 && state_.signatures.dk.resultCode == 0) {
        // The identity recorded for VBR is the sender's domain, which may be a subdomain of the
        // signer's.
        state_.signatures.verifiedIdentities.emplace_back("DK", senderDomain);
        return true;
    }
    return false;
}

int SignatureCheck::VerifyDkWithLibrary() {
    int code =
        DomainKeysVerify(record_.messageFile, state_.signatures.dk.recordText, state_.signatures.dk.signature.header);
    // A fault in the library becomes code 10, which the table reports as a temporary error and not
    // as a bad signature.
    if (code == kDomainKeysLibraryFault) {
        LogSigText(2, 1258);
        code = 10;
    }
    for (const DkCodeText& entry : kDkCodes) {
        // A code that is not in the table leaves the earlier result and details as they were.
        if (entry.code != code) continue;
        state_.signatures.dk.result = entry.result;
        state_.signatures.dk.details = std::string(entry.details).substr(0, kDetailsCap);
        if (code == 0) state_.signatures.DKApproved = true;
    }
    return code;
}

void SignatureCheck::RunDkimCheck() {
    LogSigText(2, 1363);
    state_.EvaluatedBits.Set(ScreenCheck::Dkim);
    state_.signatures.DKIMDetails.clear();
    state_.signatures.DKIMResult.clear();
    state_.signatures.DKIMApproved = false;
    if (!VerifyDkimMessage(state_.signatures.dkim, record_.messageFile)) {
        // Neither read nor verified: neutral, and marked as an error.
        LogSigText(4, 1985, record_.messageFile.c_str());
        state_.LookupErrorBits.Set(ScreenCheck::Dkim);
    }
    for (int i = 0; i < state_.signatures.dkim.signatureCount; ++i) {
        std::string text = state_.signatures.dkim.signatures[size_t(i)];
        const size_t name = Lowered(text).find("dkim-signature:");
        // 15 is the length of "dkim-signature:". The position found in the lowered copy fits the
        // original because lowering keeps the length.
        if (name != std::string::npos) text.erase(name, 15);
        std::string flat;
        for (size_t k = 0; k < text.size(); ++k) {
            // Unfolds the header for the log: each line break is dropped and tabs become spaces,
            // so "a=x;", a break, a tab and "d=y" give "a=x; d=y".
            if (text.compare(k, 2, "\r\n") == 0) {
                ++k;
                continue;
            }
            flat += text[k] == '\t' ? ' ' : text[k];
        }
        // The suffix ends in ";" so that the next call sees it as a closed tag and can add its own
        // text after it.
        flat = WithoutTag(flat, "b=", " b=<not logged>;");
        flat = WithoutTag(flat, "h=", " h=<not logged>;");
        CStr line;
        line.Format("*  Signature (%d): %s;", i + 1, flat.c_str());
        LogSigLine(2, line.c_str());
        const int code = state_.signatures.dkim.resultCodes[size_t(i)];
        LogSigText(2, 1007, code, code >= 0 ? "good" : DkimErrorString(code));
        if (code == kDkimGood || code == kDkimGoodPartialBody) {
            // Only a VBR-Info named in h= makes the domain an identity for VBR.
            const std::string signedNames = GetTagValue(0, "",
                                                        state_.signatures.dkim.signatures[size_t(i)].substr(
                                                            state_.signatures.dkim.signatures[size_t(i)].find(':') + 1),
                                                        "h");
            std::string names = Lowered(signedNames);
            // White space is removed because a long h= list may be folded or spaced between its
            // names.
            names.erase(std::remove_if(names.begin(), names.end(), [](unsigned char c) { return std::isspace(c); }),
                        names.end());
            // Colons on both sides make this a match of whole names: "from:vbr-info" becomes
            // ":from:vbr-info:" and is found, while "x-vbr-info" is not.
            if ((":" + names + ":").find(":vbr-info:") != std::string::npos)
                state_.signatures.verifiedIdentities.emplace_back("DKIM",
                                                                  GetDkimSignatureDomain(i, state_.signatures.dkim));
        }
    }
    const int r = state_.signatures.dkim.overallCode;
    switch (r) {
        case kDkimDnsTimeout:
        case kDkimDnsFailure:
            state_.signatures.DKIMResult = "dns error";
            state_.LookupErrorBits.Set(ScreenCheck::Dkim);
            break;
        case kDkimBad:
            state_.signatures.DKIMResult = "fail";
            break;
        case kDkimGood:
        case kDkimMixed:
        case kDkimGoodPartialBody:
            state_.signatures.DKIMResult = "pass";
            // Approval is stricter than "pass": at least one signature must be plainly good. A
            // message whose only valid signature covers part of the body passes without being
            // approved.
            state_.signatures.DKIMApproved =
                std::find(state_.signatures.dkim.resultCodes.begin(), state_.signatures.dkim.resultCodes.end(),
                          kDkimGood) != state_.signatures.dkim.resultCodes.end();
            break;
        case kDkimNoSignature:
            state_.signatures.DKIMResult = "neutral";
            // The text is set only if there was no signature at all; the same overall code with
            // signatures present leaves the details empty.
            if (state_.signatures.dkim.signatureCount == 0) state_.signatures.DKIMDetails = "not signed";
            break;
        default:
            state_.signatures.DKIMResult = "unknown";
            break;
    }
    if (!state_.signatures.DKIMApproved) {
        LogSigText(2, 1687);
        // The domain's published practices are only logged here; they change neither the result
        // nor the approval.
        if (GlobalSettings("DKDKIM").GetBool("DKIMHonorADSP", true)) {
            const std::string name = "_adsp._domainkey." + record_.fromdomain;
            if (!state_.signatures.dkim.practices.empty())
                LogSigText(2, 1688, name.c_str(), state_.signatures.dkim.practices.c_str());
            else
                LogSigText(2, 1689, name.c_str());
        }
    }
    LogSigLine(2, "*  Result: " + state_.signatures.DKIMResult);
}

namespace {
// Takes the first word of the first argument in lower case, so "  Fail now" gives "fail". A
// missing or blank argument gives an empty word, which the callers treat as their default
// question.
std::string FirstWord(const SieveStringList& list) {
    if (list.empty()) return {};
    const std::string& text = list.front();
    const size_t begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos) return {};
    return Lowered(text.substr(begin, text.find_first_of(" \t", begin) - begin));
}
} // namespace

bool SignatureCheck::TestDomainKeys(const SieveTest& test) {
    if (!state_.EvaluatedBits.Has(ScreenCheck::DomainKeys)) RunDomainKeysCheck();
    const std::string word = FirstWord(test.arg1);
    // "fail" depends on the policy as well as the signature, so a bad signature from a testing
    // domain is not a failure here.
    if (word == "fail") return state_.signatures.dk.failed;
    if (word == "error") return state_.LookupErrorBits.Has(ScreenCheck::DomainKeys);
    return state_.ResultBits.Has(Finding::DomainKeysVerified);
}

bool SignatureCheck::TestDkim(const SieveTest& test) {
    if (!state_.EvaluatedBits.Has(ScreenCheck::Dkim)) RunDkimCheck();
    const int r = state_.signatures.dkim.overallCode;
    const std::string word = FirstWord(test.arg1);
    if (word == "pass") return r == kDkimGood || r == kDkimMixed || r == kDkimGoodPartialBody;
    if (word == "fail") return r == kDkimBad;
    if (word == "error") return state_.LookupErrorBits.Has(ScreenCheck::Dkim);
    // Without a known word the test is true for everything but a bad signature, so unsigned mail
    // also passes it.
    return r != kDkimBad;
}

// ---- VBR (RFC 5518) ----
// A VBR-Info claim counts only for a domain this session proved itself (SPF,
// Sender ID, DomainKeys, DKIM) and only as far as a trusted voucher's DNS
// record vouches for it.

namespace {

constexpr size_t kTrustedCap = 2047;

std::vector<std::string> Words(const std::string& text) {
    std::vector<std::string> words;
    size_t pos = 0;
    while ((pos = text.find_first_not_of(' ', pos)) != std::string::npos) {
        const size_t end = text.find(' ', pos);
        words.push_back(text.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
        // After the last word this is npos, from which the next search finds nothing, and the loop
        // ends.
        pos = end;
    }
    return words;
}

} // namespace

void SignatureCheck::CheckVbr(const std::string& trusted) {
    CStr value;
    if (!state_.message.headers.Find("vbr-info:", value)) {
        LogSigText(2, 1166);
        return;
    }
    // Without a proved domain no claim can count, so no header is parsed and no DNS query is sent.
    if (state_.signatures.verifiedIdentities.empty()) {
        LogSigText(2, 1167);
        return;
    }
    do {
        CheckVbrInfo(trusted, value.c_str());
        // CheckVbrInfo leaves the header list alone: FindNext resumes here.
    } while (state_.message.headers.FindNext("vbr-info:", value));
}

void SignatureCheck::CheckVbrInfo(const std::string& trusted, const std::string& value) {
    const std::string trustedText = trusted.substr(0, kTrustedCap);
    VbrInfo info;
    info.SetTrustedCertifiers(trustedText);
    info.ParseVbrInfo(value);
    int lookupErrors = 0;
    for (const auto& [method, domain] : state_.signatures.verifiedIdentities) {
        // Once a voucher has certified the message, the remaining identities are not tried.
        if (info.certified) break;
        if (!info.VouchesFor(domain)) continue;
        LogSigText(2, 1370, domain.c_str(), method.c_str());
        LogSigText(2, 1031, trustedText.c_str());
        for (const std::string& voucher : info.vouchers) {
            if (!info.IsTrustedCertifier(voucher)) {
                LogSigText(3, 1011, voucher.c_str());
                continue;
            }
            LogSigText(2, 1010, voucher.c_str());
            // For the domain example.com the name asked for is "example.com._vouch." followed by
            // the voucher.
            const std::string name = info.domain + "._vouch." + voucher;
            LogSigText(2, 1004, name.c_str());
            // Cleared before each query; otherwise a voucher without a record would be judged by
            // the answer of the one before.
            state_.signatures.vbrAnswer.clear();
            context_.QueryDns(18, qm::kDnsTypeTxt, name, 0);
            if (IsDnsLookupError()) {
                LogDnsLookupError(2, 1116);
                ++lookupErrors;
            }
            if (state_.signatures.vbrAnswer.empty()) continue;
            bool matched = false;
            for (const std::string& word : Words(state_.signatures.vbrAnswer)) {
                LogSigText(2, 1000, word.c_str());
                // The answer is a list of message types parted by spaces, and one that fits the
                // claimed type is enough.
                if (!info.TypeMatches(word)) continue;
                state_.ResultBits.Set(Finding::VbrCertified);
                info.certified = true;
                info.resultText = CStr(1323).c_str();
                CStr detail;
                detail.FormatResource(1072, voucher.c_str(), info.contentType.c_str(), info.domain.c_str());
                info.detailText = detail.c_str();
                LogSigText(2, 1001, info.detailText.c_str());
                matched = true;
                break;
            }
            // The voucher loop goes on after a success, so this test keeps a later voucher without
            // a match from overwriting the certified text.
            if (!matched && !info.certified) {
                CStr result;
                result.FormatResource(1009, info.contentType.c_str(), voucher.c_str(), CStr(1337).c_str());
                info.resultText = result.c_str();
            }
        }
    }
    // One failed lookup is enough to set the error bit, even if another voucher certified the
    // message; the two answers are independent.
    if (lookupErrors) state_.LookupErrorBits.Set(ScreenCheck::Vbr);
    state_.signatures.VBRResult = info.resultText;
}

bool SignatureCheck::TestVbr(const SieveTest& test) {
    if (!state_.EvaluatedBits.Has(ScreenCheck::Vbr)) {
        // The check runs once, so the certifier named by the first VBR test also decides what
        // later ones report.
        state_.EvaluatedBits.Set(ScreenCheck::Vbr);
        const std::string certifier =
            test.arg1.empty() || test.arg1.front().empty() ? std::string(kDefaultVbrCertifier) : test.arg1.front();
        // Mail from a local sender is not looked up, which leaves the certified bit unset by this
        // test.
        if (state_.envelope.FromIsLocal)
            LogSigText(1, 1064);
        else
            CheckVbr(certifier);
    }
    // "error" is looked for in the second argument, because the first one names the certifier.
    if (!test.arg2.empty() && StringEquals(test.arg2.front(), "error"))
        return state_.LookupErrorBits.Has(ScreenCheck::Vbr);
    return state_.ResultBits.Has(Finding::VbrCertified);
}
