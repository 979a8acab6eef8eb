/*
 * Settles which domain a page works on and which one a reset is aimed at. An id taken from the
 * query passes the page's access check before it is returned.
 */
#include "webpages/DomainChoice.h"

#include "database/directory/Administrators.h"
#include "services/XMLDataClass.h"

#include <vector>

int64_t ChooseAdministeredDomain(CXMLDataClass& page, CISAPIData& request) {
    const UserSession& caller = request.User();
    int64_t domain = 0;
    if (caller.isAdmin && !caller.isGlobalAdmin) {
        std::vector<int64_t> ids;
        if (request.Database() && GetAdminDomainIds(*request.Database(), caller.userId, ids) && !ids.empty())
            domain = ids.front();
    }
    request.GetInt64("domain", domain, true);
    page.RequireDomainAccess(domain);
    return domain;
}

bool ReadResetTarget(CXMLDataClass& page, CISAPIData& request, int64_t pageDomain, int64_t& target) {
    int64_t asked = 0;
    if (!request.GetInt64("resetDomainDeviation", asked, true)) return false;
    page.RequireToken();
    if (asked != 0) page.RequireDomainAccess(asked);
    // pageDomain is not checked here, so it must already have passed an access check, as the
    // result of ChooseAdministeredDomain has.
    target = asked != 0 ? asked : pageDomain;
    return true;
}
