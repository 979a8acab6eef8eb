#pragma once
// One database shared by the tests of a suite: creating one costs seconds,
// so each test works on names of its own inside it.
#include "database/connection/RecordsDb.h"
#include "database/schema/tests/DbTestEnv.h"
#include "database/schema/tests/ServerTest.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

namespace dbtest {

class SharedDatabaseTest : public ServerTest {
protected:
    static void SetUpTestSuite() {
        if (!ServerConfigured()) return;
        inst_ = new TestInstallation();
        inst_->CreateBareDatabase();
        db_ = new CSmtpDB();
        if (!OpenDatabase(*db_)) {
            delete db_;
            db_ = nullptr;
        }
    }
    static void TearDownTestSuite() {
        if (db_) {
            CloseDatabase(*db_);
            delete db_;
            db_ = nullptr;
        }
        delete inst_;
        inst_ = nullptr;
    }
    void SetUp() override {
        ASSERT_NE(db_, nullptr) << "the shared test database could not be opened";
    }
    CSmtpDB& Db() { return *db_; }
    // A name no other test of the program uses.
    static std::string Unique(const std::string& stem) {
        static std::atomic<int> n{0};
        return stem + std::to_string(++n);
    }
    void Exec(const std::string& sql) { ExecuteSQL(sql, *db_); }
    std::int64_t Int(const std::string& sql, std::int64_t p1 = 0, std::int64_t p2 = 0) {
        DbCall call(*db_);
        auto& st = call.St();
        st.Prepare(sql);
        if (st.Parameters() > 0) st.Set(1, p1);
        if (st.Parameters() > 1) st.Set(2, p2);
        st.Execute();
        return st.Fetch() ? st.GetInt64(1) : 0;
    }

    static inline TestInstallation* inst_ = nullptr;
    static inline CSmtpDB* db_ = nullptr;
};

} // namespace dbtest
