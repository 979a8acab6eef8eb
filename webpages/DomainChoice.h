#pragma once
// The domain a page works on, and a requested removal of a domain's own
// rows, as the settings pages and the logo editor read them.
#include <cstdint>

class CISAPIData;
class CXMLDataClass;

// The caller's first administered domain (0 for a global administrator or a
// caller who administers none), the query's "domain" overriding it; the
// caller must administer it (text 7650 for another domain's, 1141 for the
// global settings, 7651 for a caller who administers nothing).
int64_t ChooseAdministeredDomain(CXMLDataClass& page, CISAPIData& request);

// Whether the query asks to remove a domain's own rows ("resetDomainDeviation":
// 0 names the page's domain). Such a GET must carry the session's token (403)
// and the named domain must be the caller's (7650 otherwise).
bool ReadResetTarget(CXMLDataClass& page, CISAPIData& request, int64_t pageDomain, int64_t& target);
