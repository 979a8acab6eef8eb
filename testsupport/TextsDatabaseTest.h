#pragma once
// A suite on the shared test database whose tests compare logged texts of
// the project's language file.
#include "database/schema/tests/RecordsTestDb.h"
#include "testsupport/ProjectTexts.h"

namespace qmtest {

class TextsDatabaseTest : public dbtest::SharedDatabaseTest {
protected:
    static void SetUpTestSuite() {
        SharedDatabaseTest::SetUpTestSuite();
        UseProjectLanguageTexts();
    }
    static void TearDownTestSuite() {
        ForgetProjectLanguageTexts();
        SharedDatabaseTest::TearDownTestSuite();
    }
};

} // namespace qmtest
