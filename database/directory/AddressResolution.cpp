#include "database/directory/AddressResolution.h"

#include "database/directory/Domains.h"

void ResolveAddressDomain(std::string& mailbox, std::string& address, CSmtpDB& db, int64_t domainId,
                          std::string& domainName, bool& found, DomainRecord& record) {
    const std::size_t at = address.rfind('@');
    if (at == std::string::npos) {
        mailbox = address;
        ReadDomain(db, record, domainId);
        domainName = record.Name;
        address += "@" + domainName;
        found = true;
        return;
    }
    // For "@example.org" the position is 0, so the mailbox keeps the value the caller passed in.
    if (at > 0) mailbox = address.substr(0, at);
    if (at + 1 < address.size()) domainName = address.substr(at + 1);
    if (domainName.empty()) return;
    record.Name = domainName;
    found = FindDomain(db, record, domainName);
}
