#pragma once
// CAuthServer: the verification-source pages. verify_source_list lists and
// deletes the sources; verify_source_edit shows and saves one source with
// the domains that use it and its directory settings, and starts a
// re-verification of a domain's users. Global administrators only.
#include "webpages/ServerPage.h"

#include <cstdint>
#include <string>

struct AuthServerRecord;

class CAuthServer : public CServerPage {
public:
    explicit CAuthServer(CISAPIData& request) : CServerPage(request) {}
    static CXMLDataClass* CreateInstance(CISAPIData& request);

    // Written into the form of a new source and of every source that is not
    // a directory (LDAP or Active Directory).
    static constexpr const char* kDefaultSearchFilter =
        "(&(|(objectclass=user)(objectclass=group)(objectclass=publicFolder))"
        "(|(mail=$EMAIL$)(proxyAddresses=SMTP:$EMAIL$)))";
    // The directory settings of types 4 and 5, in the order they are saved.
    static constexpr const char* kDirectorySettings[] = {"LDAPRootDN", "LDAPRootPass", "LDAPBaseEntry",
                                                         "LDAPSearchFilter", "LDAPSearchScope"};

protected:
    void WriteList() override;
    bool RunPostedAction() override;
    void Save() override;
    void WriteForm() override;

    void DeleteSelected() override;
    void Reverify();

private:
    static bool IsDirectory(int16_t type) { return type == 4 || type == 5; }
    void WriteSettings(int64_t sourceId, int16_t type);
    void WriteDefaultFilter();
    void SaveDirectorySettings(int64_t sourceId);
    // No default source left: users can no longer be created from
    // verification results.
    void SwitchOffAutoCreate();
};
