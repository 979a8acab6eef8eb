/*
 * Runs small database steps through CommitWhenOpen and RunOpenDbCall and checks what they leave
 * behind: rows in settings, and an error text on the connection. The first test works on the
 * fixture's open database, the second also on a CSmtpDB that was never opened. Both go through
 * DbErrors::Reported and DbErrors::Quiet, so a difference between the two modes shows up.
 */
#include "database/connection/RecordsDb.h"

#include <gtest/gtest.h>

#include "database/schema/tests/DbFixture.h"

namespace {

class OpenDbCallTest : public dbtest::FreshDatabaseTest {
protected:
    // A step that inserts one row and answers keep.
    static auto InsertRow(const char* name, bool keep) {
        // The capture copies the pointer, not the text, so name must stay valid until the step has
        // run; string literals do.
        return [=](fb::Statement& st) {
            st.Prepare("INSERT into settings (domainid,section,name,val) values (0,'OpenCall',?,'v')");
            st.Set(1, name);
            st.Execute();
            return keep;
        };
    }
    std::int64_t Rows(const char* name) {
        return Int(std::string("select count(*) from settings where section='OpenCall' and name='") + name + "'");
    }
};

TEST_F(OpenDbCallTest, CommitsOnlyWhatTheStepKeeps) {
    for (const DbErrors errors : {DbErrors::Reported, DbErrors::Quiet}) {
        SCOPED_TRACE(errors == DbErrors::Reported ? "reported" : "quiet");
        // Both passes share one database, and the row kept by the first would upset the count of 1
        // in the second.
        Exec("delete from settings where section='OpenCall'");
        EXPECT_TRUE(CommitWhenOpen(db_, InsertRow("kept", true), errors));
        EXPECT_FALSE(CommitWhenOpen(db_, InsertRow("dropped", false), errors));
        EXPECT_EQ(Rows("kept"), 1);
        EXPECT_EQ(Rows("dropped"), 0);
    }
}

// A closed connection is no error to report; a database error is reported
// unless the caller asked for quiet.
TEST_F(OpenDbCallTest, WhatIsReported) {
    auto failing = [](DbCall& call) {
        call.St().Execute("select nosuchcolumn from settings");
        return true;
    };
    struct Case {
        const char* name;
        bool open;
        DbErrors errors;
        bool reported;
    };
    const Case cases[] = {
        {"closed, reported", false, DbErrors::Reported, false},
        {"closed, quiet", false, DbErrors::Quiet, false},
        {"database error, reported", true, DbErrors::Reported, true},
        {"database error, quiet", true, DbErrors::Quiet, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CSmtpDB closed;
        CSmtpDB& db = c.open ? db_ : closed;
        // The third case leaves an error text on db_, and the fourth expects none on that same
        // connection.
        db.SetLastError("");
        EXPECT_FALSE(RunOpenDbCall(db, failing, c.errors));
        EXPECT_EQ(!db.LastError().empty(), c.reported) << db.LastError();
    }
}

} // namespace
