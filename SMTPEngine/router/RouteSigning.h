#pragma once
// The router's signatures on a recipient's copy. Each answers whether a
// signature header was put in front of the file; a missing key or library,
// or a failed signer, leaves the file as it was.
#include "screening/ctl/CtlParameters.h"

#include <string>

class CSmtpDB;

// DomainKeys over "From:" ActualFrom, "Message-ID:" and the body, with the
// selector DKSignSelector of the domain.
bool SignDomainKeys(CSmtpDB& db, const CCtlParameters& params, const std::string& domain, const std::string& file);
// DKIM with the selector DKIMSignSelector of the domain.
bool SignDkim(CSmtpDB& db, const CCtlParameters& params, const std::string& domain, const std::string& file);
// CR LF TAB at position 60 and every 60 characters of the text after it.
std::string FoldDomainKeysSignature(std::string signature);
