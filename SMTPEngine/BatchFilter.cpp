#include "SMTPEngine/BatchFilter.h"

#include "database/connection/Records.h"
#include "database/connection/SmtpDB.h"
#include "database/directory/Domains.h"
#include "database/directory/Users.h"

void CBatchFilter::Replay(CSmtpDB& db) {
    const std::string address = recipient_.GetString("rcpt");
    int64_t domainId = 0;
    int64_t userId = 0;
    UserRecord user;
    DomainRecord domain;
    const size_t at = address.find('@');
    if (FindUserByAddress(db, address, user)) {
        domainId = user.domainid;
        userId = user.id;
    } else if (at != std::string::npos && FindDomain(db, domain, address.substr(at + 1))) {
        domainId = domain.id;
    }
    recipient_.Set("domainid", std::to_string(domainId));
    recipient_.Set("userid", std::to_string(userId));
    // Fetched mail is taken only for the account's own domain, so it goes
    // to that domain's own mail servers.
    if (domainId != 0) recipient_.Set("dest", "L:" + std::to_string(domainId));
}
