#pragma once
// The VBR (Vouch By Reference) settings of a domain, with fall-back to the
// global rows.
#include <cstdint>
#include <string>

class CSmtpDB;

// True when VBR verification is on for the domain (domain 0: the global
// settings) and OnCertifiedAction is 0, so that mail certified by a trusted
// certifier is exempted in the spam rules; the trusted certifiers are then
// read into `certifiers` (left as given when there is no row). The domain's
// own VBRVerify row decides whether the domain's or the global rows count.
bool ReadVBRSettings(CSmtpDB& db, int64_t domainId, std::string& certifiers);
