#pragma once
// Every key of a queued message's control file, named once, with the kind
// of value it holds and what a reader takes when a section lacks it. The
// receiving side writes through these keys and the router reads through
// them; a key that no one here names is kept as it stands.
#include <cstddef>
#include <string>

struct CtlKeyName {
    explicit CtlKeyName(std::string keyName) : name(std::move(keyName)) {}
    std::string name;
};

// Text as it stands; "" when absent.
struct CtlText : CtlKeyName {
    using CtlKeyName::CtlKeyName;
};
// A decimal number (its leading digits); `absent` when the key is absent.
struct CtlNumber : CtlKeyName {
    explicit CtlNumber(std::string keyName, int absentValue = 0)
        : CtlKeyName(std::move(keyName)), absent(absentValue) {}
    int absent;
};
// A 64-bit id; 0 when absent.
struct CtlId : CtlKeyName {
    using CtlKeyName::CtlKeyName;
};
// "1" or "0"; true when the value read as a number is above 0.
struct CtlFlag : CtlKeyName {
    using CtlKeyName::CtlKeyName;
};
// A score with two decimals.
struct CtlScore : CtlKeyName {
    using CtlKeyName::CtlKeyName;
};

namespace ctl {

// ---- Message section: the SMTP session --------------------------------
inline const CtlText EnvelopeSender{"EnvelopeSender"};
inline const CtlText Helo{"Helo"};
inline const CtlText RemoteIP{"RemoteIP"};
inline const CtlText PTRHostName{"PTRHostName"};
inline const CtlText MailLookupResult{"MailLookupResult"};
inline const CtlText HeloLookupResult{"HeloLookupResult"};
inline const CtlText PtrLookupResult{"PtrLookupResult"};
inline const CtlFlag FromDES{"FromDES"};
inline const CtlFlag Authenticated{"Authenticated"};
inline const CtlText AuthenticatedUser{"AuthenticatedUser"};
inline const CtlText FromUser{"FromUser"};
inline const CtlText FromDomain{"FromDomain"};
inline const CtlId FromDomainID{"FromDomainID"};
inline const CtlId FromUserID{"FromUserID"};
inline const CtlFlag FromIsLocal{"FromIsLocal"};
inline const CtlText MessageID{"MessageID"};
inline const CtlText Subject{"Subject"};
inline const CtlText VirusName{"VirusName"};
inline const CtlId LogID{"LogID"};
inline const CtlNumber HopCount{"HopCount"};
inline const CtlText ActualFrom{"ActualFrom"};
inline const CtlNumber LocalPort{"LocalPort"};
inline const CtlFlag SSL{"SSL"};
inline const CtlFlag EhloSent{"EhloSent"};
// Only when the check ran in the transaction; a missing result is "pass".
inline const CtlNumber SPFResult{"SPFResult", 1};
inline const CtlText SPFMechanism{"SPFMechanism"};
inline const CtlText SPFError{"SPFError"};
inline const CtlNumber SenderIDResult{"SenderIDResult", 1};
inline const CtlText SenderIDMechanism{"SenderIDMechanism"};
inline const CtlText SenderIDError{"SenderIDError"};
inline const CtlText SIDFDetails{"SIDFDetails"};
inline const CtlText DKResult{"DKResult"};
inline const CtlFlag DKApproved{"DKApproved"};
inline const CtlText DKDetails{"DKDetails"};
inline const CtlFlag DKIMApproved{"DKIMApproved"};
inline const CtlText DKIMResult{"DKIMResult"};
inline const CtlText DKIMDetails{"DKIMDetails"};
// Only when a rule asked for the signature.
inline const CtlFlag DKSign{"DKSign"};
inline const CtlText DKSignSelector{"DKSignSelector"};
inline const CtlFlag DKIMSign{"DKIMSign"};
inline const CtlText DKIMSignSelector{"DKIMSignSelector"};
inline const CtlFlag VBRSign{"VBRSign"};
inline const CtlText VBRHosts{"VBRHosts"};
inline const CtlText RBLHeaderWarning{"RBLHeaderWarning"};
inline const CtlText RBLIPWarning{"RBLIPWarning"};
inline const CtlText OPHeader{"OP-Header"};
inline const CtlText VBRResult{"VBRResult"};
inline const CtlNumber RecipientCount{"RecipientCount"};
inline const CtlText BATVResult{"BATVResult"};
inline const CtlNumber AlertCount{"alert_count"};

// ---- Message section: POP retrieval -----------------------------------
inline const CtlFlag Pop3{"POP3"};

// ---- Message section: the router's own ---------------------------------
// The time the message was first taken, which every row of it carries,
// across passes.
inline const CtlText TakenAt{"QMTakenAt"};
// The redirect addresses already sent to, tab-separated.
inline const CtlText RedirectsDone{"QMRedirectsDone"};

// ---- Recipient section: the action record -------------------------------
inline const CtlText Rcpt{"rcpt"};
inline const CtlText Dest{"dest"};
inline const CtlFlag Discard{"discard"};
inline const CtlText FileInto{"fileinto"};
inline const CtlText Redirect{"redirect"};
inline const CtlFlag RedirectCopy{"redirectcopy"};
inline const CtlFlag LearnSpam{"learnspam"};
inline const CtlFlag LearnHam{"learnham"};
inline const CtlId FilterId{"filterid"};
inline const CtlNumber Reason{"reason"};
inline const CtlId DomainId{"domainid"};
inline const CtlId UserId{"userid"};
inline const CtlScore Score{"score"};
inline const CtlNumber Bayes{"bayes"};
inline const CtlFlag Reject{"reject"};
inline const CtlFlag Disconnect{"disconnect"};
// The reply line with its own CR LF.
inline const CtlText Error{"error"};
inline const CtlText ScoreHeader{"scoreheader"};
inline const CtlNumber TextModCount{"text_mod_count"};
inline CtlText TextMod(size_t i) { return CtlText("text_mod_" + std::to_string(i)); }
// Disclaimer references count from 1, their lines too.
inline const CtlNumber DisclaimerCount{"disclaimer_count"};
inline CtlId DisclaimerId(size_t i) { return CtlId("DisclaimerID" + std::to_string(i)); }
inline CtlNumber DisclaimerLines(size_t i) { return CtlNumber("DisclaimerLines" + std::to_string(i)); }
inline CtlText DisclaimerLine(size_t i, size_t j) {
    return CtlText("Disclaimer" + std::to_string(i) + "." + std::to_string(j));
}

// ---- Recipient section: the router's own ---------------------------------
// The mark of a stored recipient.
inline const CtlFlag Routed{"QMRouted"};
// Set just before the recipient's row is written: after a crash the
// database tells whether that row committed.
inline const CtlFlag Pending{"QMPending"};
// A fetched recipient's own log id, for the same question.
inline const CtlId PopLogId{"QMLogID"};

} // namespace ctl
