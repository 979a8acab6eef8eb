#pragma once
// New databases built the way schema creation builds them, for the default
// rows and upgrade tests; one shared, read-only reference database.
#include "database/connection/SmtpDB.h"
#include "database/fb/FbStatement.h"
#include "database/schema/DefaultRows.h"
#include "database/schema/Schema.h"
#include "database/schema/tests/DbTestEnv.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace dbtest {

// A new database of its own at a unique path, dropped with the object.
class NewDatabase {
public:
    explicit NewDatabase(const std::string& stem) : path_(qmtest::NewTestDatabasePath(stem)) {
        fb::ConnectParams params;
        params.server = "localhost";
        params.path = path_;
        params.user = TestAccountUser();
        params.password = TestAccountPassword();
        params.createParams = "PAGE_SIZE 4096";
        auto handle = std::make_unique<fb::Database>(params);
        handle->Create(3);
        handle->Connect();
        db_.SetHandle(std::move(handle));
        const std::string root = "/opt/quillmere/";
        CreateSchema(db_, &root, path_);
    }
    ~NewDatabase() {
        try {
            if (db_.Handle()) db_.Handle()->Drop();
        } catch (const fb::Exception&) {
        }
    }
    NewDatabase(const NewDatabase&) = delete;
    NewDatabase& operator=(const NewDatabase&) = delete;

    CSmtpDB& Db() { return db_; }
    const std::string& Path() const { return path_; }

    std::int64_t Int(const std::string& sql) {
        fb::Transaction tr(*db_.Handle());
        tr.Start();
        fb::Statement st(*db_.Handle(), tr);
        st.Execute(sql);
        return st.Fetch() ? st.GetInt64(1) : 0;
    }
    std::string Text(const std::string& sql) {
        fb::Transaction tr(*db_.Handle());
        tr.Start();
        fb::Statement st(*db_.Handle(), tr);
        st.Execute(sql);
        return st.Fetch() ? st.GetString(1) : std::string();
    }
    void Exec(const std::string& sql) { ExecuteDDL(db_, sql); }

private:
    std::string path_;
    CSmtpDB db_;
};

// The reference: a new database that tests only read, built on first use.
inline NewDatabase& ReferenceDatabase() {
    static std::unique_ptr<NewDatabase> reference;
    if (!reference) reference = std::make_unique<NewDatabase>("qmref");
    return *reference;
}

} // namespace dbtest
