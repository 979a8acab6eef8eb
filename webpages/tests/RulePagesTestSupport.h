#pragma once
// The world of the rule and list page tests: the program's parts a page
// reaches (sessions and the rule manager the test can look at), the
// project's language texts, a domain with a global administrator and its
// own administrator, and one request to a page as a given caller.
#include "database/connection/Records.h"
#include "database/directory/Domains.h"
#include "database/schema/tests/RecordsTestDb.h"
#include "foundation/config/LanguageStrings.h"
#include "screening/rules/RulesMgr.h"
#include "services/Services.h"
#include "services/SessionMap.h"
#include "webpages/tests/PageCall.h"
#include "webpages/tests/PageTestWorld.h"
#include "webpages/tests/PageXmlReader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace pagetest {

inline constexpr const char* kRulePageToken = "0123456789abcdef0123456789abcdef";

inline std::string EnglishText(int id) { return CLanguageStrings::Instance().GetString("en", id); }

class RulePageTest : public dbtest::SharedDatabaseTest {
protected:
    void SetUp() override {
        dbtest::SharedDatabaseTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        services_.sessions = &sessions_;
        services_.rules = &rules_;
        a_.Name = Unique("rpa") + ".test";
        ASSERT_TRUE(WriteDomain(Db(), a_, 0));
        global_ = AddUser(Db(), Unique("root"), a_.id, {0});
        adminA_ = AddUser(Db(), Unique("dom"), a_.id, {a_.id});
    }
    void TearDown() override { sessions_.RemoveAll(); }

    Caller Global() const { return {global_, true, true}; }
    Caller AdminA() const { return {adminA_, true, false}; }

    template <class Page>
    Answer CallAs(const Caller& caller, const std::string& query, const std::string& posted = {}) {
        return CallPage<Page>(Db(), services_, caller, kRulePageToken, query, posted);
    }
    // Compiles the stage, which clears its mark.
    void ClearMark(int stage) {
        rules_.GetStageRules(Db(), stage);
        ASSERT_FALSE(rules_.IsStageDirty(stage));
    }

    Services services_;
    CSessionMap sessions_;
    CRulesMgr rules_;
    ProjectLanguageTexts texts_;
    DomainRecord a_;
    int64_t global_ = 0, adminA_ = 0;
};

} // namespace pagetest
