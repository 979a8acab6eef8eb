#pragma once
// One parsed "VBR-Info" header (Vouch By Reference, RFC 5518) with the
// administrator's trusted certification services, and the matching the VBR
// check asks of them. A plain record: the check keeps one as a local.
#include <string>
#include <vector>

struct VbrInfo {
    // Scratch fields of the VBR check, emptied by ParseVbrInfo.
    std::string resultText;
    std::string detailText;
    std::string answerText;
    bool certified = false;

    std::string domain;                         // md=
    std::string contentType;                    // mc=
    std::vector<std::string> vouchers;          // mv=, in order
    std::vector<std::string> trustedCertifiers; // in the administrator's order

    VbrInfo();

    void ParseVbrInfo(const std::string& headerValue);
    // Splits at most 2047 characters at ":" and keeps every name untrimmed:
    // a list written with blanks around its colons then matches nothing.
    void SetTrustedCertifiers(const std::string& list);
    bool IsTrustedCertifier(const std::string& name) const;
    // Domain, content type and a voucher are present and the domain is this one.
    bool VouchesFor(const std::string& domainName) const;
    // "all" or the header's content type (at most 256 characters compared).
    bool TypeMatches(const std::string& type) const;
};
