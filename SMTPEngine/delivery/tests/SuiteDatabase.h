#pragma once
// One new installation with its open database per test suite: the engine's
// session and delivery tests build on it.
#include "database/connection/SmtpDB.h"
#include "database/fb/FbStatement.h"
#include "database/schema/tests/DbTestEnv.h"
#include "database/schema/tests/ServerTest.h"

#include <gtest/gtest.h>

#include <string>

namespace enginetest {

class SuiteDatabase : public dbtest::ServerTest {
protected:
    // From SetUpTestSuite: a new database under the stem; nothing when no
    // Firebird test server is configured.
    static void OpenSuiteDatabase(const char* stem) {
        if (!dbtest::ServerConfigured()) return;
        install_ = new dbtest::TestInstallation(stem);
        db_ = new CSmtpDB;
        opened_ = OpenDatabase(*db_);
    }
    // From TearDownTestSuite.
    static void CloseSuiteDatabase() {
        if (db_) CloseDatabase(*db_);
        delete db_;
        delete install_;
        db_ = nullptr;
        install_ = nullptr;
        opened_ = false;
    }
    // Fails when the suite's database did not open.
    void SetUp() override {
        ASSERT_TRUE(opened_) << db_->LastError();
    }
    // True when the derived SetUp should go on.
    bool Ready() const { return !IsSkipped() && !HasFatalFailure(); }

    static void Execute(const std::string& sql) {
        fb::Transaction tr(*db_->Handle());
        tr.Start();
        fb::Statement st(*db_->Handle(), tr);
        st.Execute(sql);
        tr.Commit();
    }

    static inline dbtest::TestInstallation* install_ = nullptr;
    static inline CSmtpDB* db_ = nullptr;
    static inline bool opened_ = false;
};

} // namespace enginetest
