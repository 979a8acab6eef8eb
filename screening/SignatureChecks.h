#pragma once
// The DomainKeys, DKIM and VBR checks of a message (DATA stage) and their
// tests. The signature libraries do the cryptography; here are the sender
// and policy rules, the logs and the results the control file carries.
#include "screening/ScreeningCheck.h"
#include "screening/sieve/SieveTree.h"

#include <string>

class SignatureCheck : ScreeningCheck {
public:
    SignatureCheck(ScreeningContext& context, ScreeningState& state) : ScreeningCheck(context, state) {}

    void RunDomainKeysCheck();
    bool VerifyDomainKeys(const std::string& senderDomain);
    int VerifyDkWithLibrary();
    void RunDkimCheck();
    void CheckVbr(const std::string& trustedCertifiers);
    void CheckVbrInfo(const std::string& trustedCertifiers, const std::string& headerValue);
    // domainkeys, dkim and vbr, each checked on first demand.
    bool TestDomainKeys(const SieveTest& test);
    bool TestDkim(const SieveTest& test);
    bool TestVbr(const SieveTest& test);

private:
    // A numbered language text with its arguments, and a line as it stands.
    void LogSigText(int level, int textId, ...);
    void LogSigLine(int level, const std::string& text);
};
