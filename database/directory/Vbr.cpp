/*
 * Tells whether certified mail is exempted for a domain, by reading up to three settings in turn;
 * the defaults "Y" and "0" stand where a row is absent.
 */
#include "database/directory/Vbr.h"

#include "database/directory/Domains.h"
#include "foundation/config/Settings.h"

namespace {

constexpr const char* kVbrSection = "VBR";

} // namespace

bool ReadVBRSettings(CSmtpDB& db, int64_t domainId, std::string& certifiers) {
    std::string verify = "Y";
    std::string action = "0";
    bool domainRows = false;
    if (domainId != 0) domainRows = ReadSetting(db, domainId, kVbrSection, "VBRVerify", verify);
    if (!domainRows) ReadSetting(db, 0, kVbrSection, "VBRVerify", verify);
    if (verify.empty() || (verify[0] != 'Y' && verify[0] != 'y')) return false;
    // The action and the certifiers come from the level that decided above, with no second
    // fall-back: a domain with its own VBRVerify row but no OnCertifiedAction row keeps "0",
    // whatever the global row says.
    const int64_t owner = domainRows ? domainId : 0;
    ReadSetting(db, owner, kVbrSection, "OnCertifiedAction", action);
    ReadSetting(db, owner, kVbrSection, "TrustedCertifiers", certifiers);
    return CSettings::ReadsInt(action) == 0;
}
