#pragma once
// CDomain: the domain pages. domain_list lists the domains the caller
// administers and deletes domains; domain_edit shows and saves one domain
// with its alias names, verification sources, mail servers and
// administrators; setup_landing shows the first domains by name.
#include "webpages/ListEditPage.h"

#include <cstdint>
#include <string>
#include <vector>

class CSmtpDB;

class CDomain : public CListEditPage {
public:
    // The list is sorted by name unless the request says otherwise.
    explicit CDomain(CISAPIData& request) : CListEditPage(request, 2, true) {}
    static CXMLDataClass* CreateInstance(CISAPIData& request);

    int HandleRequest(PageDescriptor& page) override;

    // The landing page shows this many domains, whatever the paging.
    static constexpr int64_t kLandingRows = 26;

protected:
    void RunListAction() override;
    void WriteList() override;
    void Save() override;
    bool RunShowAction() override;
    void WriteForm() override;

    void DeleteSelected();
    void WriteLanding();

    // The link lists take their preference from the position: 10 for the
    // first, 20 for the second...
    static std::vector<int64_t> LinksInOrder(const std::vector<int64_t>& ids);

private:
    void WriteDomainLinks(const DomainRecord& domain, std::vector<int64_t>& ownServers,
                          std::vector<int64_t>& ownAdmins);
    void WriteCandidates(const std::vector<int64_t>& ownServers, const std::vector<int64_t>& ownAdmins);
    void WriteAdminCandidates(const std::vector<int64_t>& ownAdmins);
    // Whether the caller may make the account an administrator of a domain
    // he administers, or take that right away: the account rule.
    bool MayGrant(int64_t userId);
    // Save: the name check of a rename or a new domain.
    void CheckNameFree(const std::string& name);
    // Save: no alias names another domain (text 1757 otherwise).
    void CheckAliasesFree(int64_t domainId);
    // Save by a domain's administrator: the posted aliases are the stored
    // ones (text 2745 otherwise). An alias takes in a whole domain's mail,
    // as a new domain does, so only a global administrator gives one.
    void CheckAliasesUnchanged(int64_t domainId);
    // Save: each posted source and server is one the caller may link to
    // the domain (text 7650 otherwise).
    void CheckLinksAllowed(int64_t domainId);
    // The administrators the save writes: the posted ids, each one the
    // caller may grant or one the domain has already (text 7650 otherwise),
    // and the domain's administrators the form does not show (disabled, or
    // not the caller's to grant), kept. A domain's administrator who leaves
    // himself out is refused (text 1529).
    std::vector<int64_t> AdminsToWrite(int64_t domainId);
    void SaveLinks(int64_t domainId, const std::vector<int64_t>& admins);
};
