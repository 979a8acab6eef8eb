#pragma once
// A test on a fresh database of its own with the bare schema, opened
// through OpenDatabase.
#include "database/connection/SmtpDB.h"
#include "database/fb/FbStatement.h"
#include "database/schema/tests/DbTestEnv.h"
#include "database/schema/tests/ServerTest.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace dbtest {

class FreshDatabaseTest : public ServerTest {
protected:
    void SetUp() override {
        inst_ = std::make_unique<TestInstallation>();
        if (!withDefaultRows_) inst_->CreateBareDatabase();
        ASSERT_TRUE(OpenDatabase(db_)) << db_.LastError();
    }
    void TearDown() override {
        CloseDatabase(db_);
        inst_.reset();
    }

    fb::Database& Db() { return *db_.Handle(); }
    void Exec(const std::string& sql) { ExecuteSQL(sql, db_); }
    // The first column of the first row (0 when there is none).
    std::int64_t Int(const std::string& sql) {
        fb::Transaction tr(Db());
        tr.Start();
        fb::Statement st(Db(), tr);
        st.Execute(sql);
        return st.Fetch() ? st.GetInt64(1) : 0;
    }
    std::string Text(const std::string& sql) {
        fb::Transaction tr(Db());
        tr.Start();
        fb::Statement st(Db(), tr);
        st.Execute(sql);
        return st.Fetch() ? st.GetString(1) : std::string();
    }

    std::unique_ptr<TestInstallation> inst_;
    CSmtpDB db_;
    // Set before SetUp for the default rows and system rules that the
    // programs' new databases get.
    bool withDefaultRows_ = false;
};

} // namespace dbtest
