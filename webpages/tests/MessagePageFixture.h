#pragma once
// The base of the message pages' tests on the shared database: the
// project's language texts, a program's services, a temporary folder of the
// test's own for the pages' files, and the browser token the caller holds.
#include "database/schema/tests/RecordsTestDb.h"
#include "foundation/config/LanguageStrings.h"
#include "foundation/files/QueueFiles.h"
#include "testsupport/TestProgram.h"
#include "testsupport/TestSupport.h"
#include "webpages/tests/PageTestWorld.h"
#include "webpages/tests/PageXmlReader.h"

#include <memory>
#include <string>
#include <vector>

namespace pagetest {

class MessagePageTest : public dbtest::SharedDatabaseTest {
protected:
    static constexpr const char* kToken = "0123456789abcdef0123456789abcdef";

    static std::string Text(int id) { return CLanguageStrings::Instance().GetString("en", id); }
    // What an action's answer says it left, each as "count:reason".
    static std::vector<std::string> NotDoneReasons(const PageXml& page) {
        std::vector<std::string> why;
        const std::vector<std::string> texts = page.All("/root/NotDone");
        const std::vector<std::string> counts = page.All("/root/NotDone/@count");
        for (size_t i = 0; i < texts.size() && i < counts.size(); ++i) why.push_back(counts[i] + ":" + texts[i]);
        return why;
    }

    void SetUp() override {
        dbtest::SharedDatabaseTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        texts_ = std::make_unique<ProjectLanguageTexts>();
        qm::SetTempFolder(temp_.Str());
    }
    void TearDown() override {
        qm::SetTempFolder("");
        texts_.reset();
    }

    std::unique_ptr<ProjectLanguageTexts> texts_;
    qmtest::TestProgram program_;
    qmtest::TempDir temp_{"qmmsgpagetmp"};
};

} // namespace pagetest
