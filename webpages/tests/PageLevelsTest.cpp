// The page table's levels as the request's page is run: every row asked by a
// global administrator, a domain's administrator and a plain user, their
// rights loaded from the real database. A caller below a row's level is
// refused (403, with the text of the level it needs) before the page is made.
#include "database/connection/Records.h"
#include "database/directory/Administrators.h"
#include "database/directory/Domains.h"
#include "database/schema/tests/RecordsTestDb.h"
#include "foundation/config/LanguageStrings.h"
#include "foundation/text/ExceptObj.h"
#include "services/PageRegistry.h"
#include "services/Services.h"
#include "services/SessionMap.h"
#include "testsupport/ProjectTexts.h"
#include "webpages/PageTable.h"
#include "webpages/tests/PageCall.h"
#include "webpages/tests/PageTestWorld.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace pageleveltest {
namespace {

// The views the page factories were asked for, in order.
std::vector<std::string> g_made;

CXMLDataClass* RecordingFactory(CISAPIData& request) {
    g_made.push_back(request.View());
    return nullptr;
}

class PageLevelsTest : public dbtest::SharedDatabaseTest {
protected:
    void SetUp() override {
        dbtest::SharedDatabaseTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        qmtest::UseProjectLanguageTexts();
        DomainRecord domain;
        domain.Name = Unique("levels") + ".test";
        ASSERT_TRUE(WriteDomain(Db(), domain, 0));
        callers_ = {{"global", Loaded(pagetest::AddUser(Db(), "root", domain.id, {0}))},
                    {"domain admin", Loaded(pagetest::AddUser(Db(), "dom", domain.id, {domain.id}))},
                    {"user", Loaded(pagetest::AddUser(Db(), "ann", domain.id))}};
    }
    void TearDown() override { qmtest::ForgetProjectLanguageTexts(); }

    // The caller as his session holds him: rights read from the database.
    pagetest::Caller Loaded(int64_t userId) {
        UserSession session;
        session.userId = userId;
        session.Load(Db());
        EXPECT_FALSE(session.invalid) << userId;
        return {userId, session.isAdmin, session.isGlobalAdmin};
    }

    std::vector<std::pair<std::string, pagetest::Caller>> callers_;
    Services services_;
};

// The levels each caller reaches.
bool Reaches(const std::string& caller, PageAccess access) {
    if (caller == "global") return true;
    if (caller == "domain admin") return access != kPageForGlobal;
    return access == kPageForAnyone || access == kPageForUser;
}

TEST_F(PageLevelsTest, EveryRowAsEachCaller) {
    // Rows whose level a caller below it once reached the page of.
    const std::map<std::string, PageAccess> pinned = {
        {"ip_shield_editor", kPageForGlobal},
        {"logs_landing", kPageForGlobal},
        {"content_filter_condition", kPageForAdmin},
        {"message_queue_landing", kPageForAdmin},
        {"reports_landing", kPageForAdmin},
        {"security_landing", kPageForAdmin},
        {"setup_landing", kPageForAdmin},
        {"outbreak_protection", kPageForAdmin},
        {"user_import", kPageForAdmin},
        {"user_list", kPageForAdmin},
    };
    PageRegistry registry;
    RegisterAllPages(registry);
    for (auto& [key, page] : registry) page.factory = &RecordingFactory;

    size_t count = 0;
    const PageTableRow* rows = PageTableRows(count);
    size_t pinnedSeen = 0;
    for (size_t i = 0; i < count; ++i) {
        const PageTableRow& row = rows[i];
        if (const auto found = pinned.find(row.name); found != pinned.end()) {
            EXPECT_EQ(PageAccessName(row.access), PageAccessName(found->second)) << row.name;
            ++pinnedSeen;
        }
        for (const auto& [callerName, caller] : callers_) {
            SCOPED_TRACE(std::string(row.name) + " as " + callerName);
            const auto r = pagetest::NewRequest(Db(), services_, caller, "", std::string("view=") + row.name);
            const std::string emptyDocument = r->data.Document().GetDocumentText().c_str();
            g_made.clear();
            PageDescriptor page;
            int status = 0;
            std::string error;
            try {
                RunPage(registry, r->data, page);
            } catch (const CExceptObj& refused) {
                status = refused.status;
                error = refused.message.c_str();
            }
            if (Reaches(callerName, row.access)) {
                EXPECT_EQ(status, 0);
                EXPECT_EQ(g_made, std::vector<std::string>{row.name});
            } else {
                EXPECT_EQ(status, 403);
                // The refusal says the level the page needs.
                const int text = row.access == kPageForGlobal ? 1141 : row.access == kPageForAdmin ? 7652 : 7653;
                EXPECT_EQ(error, CLanguageStrings::Instance().GetString("en", text));
                EXPECT_TRUE(g_made.empty());
                EXPECT_EQ(r->data.Document().GetDocumentText().c_str(), emptyDocument);
            }
        }
    }
    EXPECT_EQ(pinnedSeen, pinned.size());
}

} // namespace
} // namespace pageleveltest
