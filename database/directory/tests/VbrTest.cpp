// The VBR settings of a domain with their fall-back to the global rows.
#include "database/directory/Vbr.h"
#include "database/schema/tests/RecordsTestDb.h"

namespace {

// Checks how ReadVBRSettings chooses between the rows of a domain and the global rows, which carry
// domain 0. One test walks a table of cases: it clears the section, inserts the rows of the case
// through Set and compares the returned flag and the certifiers. The certifier text is filled
// beforehand, so a result of "given" means that the call left it alone.
class VbrSettings : public dbtest::SharedDatabaseTest {
protected:
    void Set(int64_t domain, const char* name, const char* value) {
        DbCall call(Db());
        call.St().Prepare("insert into settings (domainid,section,name,val) values (?,'VBR',?,?)");
        call.St().Set(1, domain);
        call.St().Set(2, name);
        call.St().Set(3, value);
        call.St().Execute();
        call.Commit();
    }
};

TEST_F(VbrSettings, DomainRowsOrGlobalRowsDecide) {
    constexpr int64_t kDomain = 41;
    struct Row {
        int64_t domain;
        const char* name;
        const char* value;
    };
    // The flag is true for action 0, for no action row and for no rows at all. It is false for
    // action 2 and wherever verification is off, and then the certifiers are not taken over
    // either.
    struct Case {
        const char* what;
        std::vector<Row> rows;
        int64_t domain;
        bool exempt;
        const char* certifiers; // after a call that started with "given"
    } cases[] = {
        {"no rows at all", {}, kDomain, true, "given"},
        {"global verify off", {{0, "VBRVerify", "No"}, {0, "TrustedCertifiers", "g.example"}}, 0, false, "given"},
        {"global rows",
         {{0, "VBRVerify", "yes"}, {0, "OnCertifiedAction", "0"}, {0, "TrustedCertifiers", "g.example"}},
         0,
         true,
         "g.example"},
        {"a domain without its own verify row reads the global rows",
         {{0, "VBRVerify", "Y"}, {0, "TrustedCertifiers", "g.example"}, {kDomain, "TrustedCertifiers", "d.example"}},
         kDomain,
         true,
         "g.example"},
        {"a domain's own verify row makes its rows count, without fall-back",
         {{0, "OnCertifiedAction", "1"}, {0, "TrustedCertifiers", "g.example"}, {kDomain, "VBRVerify", "Yes"}},
         kDomain,
         true,
         "given"},
        {"a domain's own action",
         {{kDomain, "VBRVerify", "Yes"},
          {kDomain, "OnCertifiedAction", "2"},
          {kDomain, "TrustedCertifiers", "d.example"}},
         kDomain,
         false,
         "d.example"},
        {"a domain switched off while the global rows are on",
         {{0, "VBRVerify", "Yes"}, {kDomain, "VBRVerify", "no"}},
         kDomain,
         false,
         "given"},
        {"an action that is no number counts as 0", {{0, "OnCertifiedAction", "later"}}, 0, true, "given"},
    };
    for (const auto& c : cases) {
        // The cases share domains 0 and 41, so rows left from the previous case would decide this
        // one.
        Exec("delete from settings where section='VBR'");
        for (const auto& r : c.rows) Set(r.domain, r.name, r.value);
        std::string certifiers = "given";
        EXPECT_EQ(ReadVBRSettings(Db(), c.domain, certifiers), c.exempt) << c.what;
        EXPECT_EQ(certifiers, c.certifiers) << c.what;
    }
}

} // namespace
