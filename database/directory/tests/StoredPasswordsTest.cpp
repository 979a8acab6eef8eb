// The password columns of the directory rows, against the real server: each
// row keeps its password scrambled, reads it back plain, and refuses one too
// long for its column instead of cutting it.
#include "database/directory/AuthServers.h"
#include "database/directory/Domains.h"
#include "database/directory/MailServers.h"
#include "database/directory/Users.h"
#include "database/schema/tests/RecordsTestDb.h"

#include <functional>
#include <string>

namespace {

// Runs the same two checks on four tables by describing each table as data: the start of a count
// query, a writer and a reader. The tests loop over Cases(), write a fresh row through the
// ordinary record functions and then look at the column raw, through SQL, and decoded, through the
// reader. The writer has to run first, since the reader needs the id it hands back. Another
// password column takes one more entry in Cases() and no new test.
class StoredPasswords : public dbtest::SharedDatabaseTest {
protected:
    struct Case {
        const char* name;
        // "select count(*) from <table> where <column>=" for the plain text.
        const char* plainRows;
        // Writes a new row with the password; false when refused.
        std::function<bool(CSmtpDB&, const std::string&, int64_t&)> write;
        // A failed read marks the test as failed but still returns the record's password, so the
        // comparison after it reports as well.
        std::function<std::string(CSmtpDB&, int64_t)> read;
    };

    static std::vector<Case> Cases() {
        return {
            {"user", "select count(*) from users where pwd=",
             [](CSmtpDB& db, const std::string& pw, int64_t& id) {
                 UserRecord r;
                 r.Mailbox = Unique("pwuser");
                 r.Password = pw;
                 id = 0;
                 return WriteUser(db, id, r, 0);
             },
             [](CSmtpDB& db, int64_t id) {
                 UserRecord r;
                 EXPECT_TRUE(ReadUser(db, r, id));
                 return r.Password;
             }},
            {"domain", "select count(*) from domains where authpwd=",
             [](CSmtpDB& db, const std::string& pw, int64_t& id) {
                 DomainRecord r;
                 r.Name = Unique("pwdomain") + ".test";
                 r.AuthPwd = pw;
                 // WriteDomain takes no id argument and puts the new id into the record, so it is
                 // copied out here to give the tests the same interface as the other writers.
                 const bool written = WriteDomain(db, r, 0);
                 id = r.id;
                 return written;
             },
             [](CSmtpDB& db, int64_t id) {
                 DomainRecord r;
                 EXPECT_TRUE(ReadDomain(db, r, id));
                 return r.AuthPwd;
             }},
            {"mail server", "select count(*) from mailservers where authpassword=",
             [](CSmtpDB& db, const std::string& pw, int64_t& id) {
                 MailServerRecord r;
                 r.Name = Unique("pwserver");
                 r.Server = "mx.pw.test";
                 r.requireauth = 1;
                 r.AuthLogon = "relay";
                 r.AuthPassword = pw;
                 id = 0;
                 return WriteMailServer(db, r, id);
             },
             [](CSmtpDB& db, int64_t id) {
                 MailServerRecord r;
                 EXPECT_TRUE(ReadMailServer(db, r, id));
                 return r.AuthPassword;
             }},
            {"verification source", "select count(*) from authservers where authpassword=",
             [](CSmtpDB& db, const std::string& pw, int64_t& id) {
                 AuthServerRecord r;
                 r.Name = Unique("pwsource");
                 r.Host = "ldap.pw.test";
                 r.port = 389;
                 r.AuthLogon = "cn=reader";
                 r.AuthPassword = pw;
                 id = 0;
                 return WriteAuthServer(db, r, id);
             },
             [](CSmtpDB& db, int64_t id) {
                 AuthServerRecord r;
                 EXPECT_TRUE(ReadAuthServer(db, r, id));
                 return r.AuthPassword;
             }},
        };
    }
};

TEST_F(StoredPasswords, KeptScrambledAndReadBackPlain) {
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.name);
        const std::string password = std::string("Pw-") + c.name;
        int64_t id = 0;
        ASSERT_TRUE(c.write(Db(), password, id)) << Db().LastError();
        ASSERT_NE(id, 0);
        // For "user" the password is "Pw-user" and the query ends in pwd='Pw-user'; a count of 0
        // shows that the column does not hold the plain text. Quoting by hand works because the
        // case names contain no apostrophe.
        EXPECT_EQ(Int(std::string(c.plainRows) + "'" + password + "'"), 0);
        EXPECT_EQ(c.read(Db(), id), password);
    }
}

TEST_F(StoredPasswords, TooLongForTheColumnIsRefused) {
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.name);
        // Forty characters must be too many for each of the four columns. The count at the end
        // also rules out a row that kept the text unscrambled.
        const std::string password(40, 'x');
        int64_t id = 0;
        EXPECT_FALSE(c.write(Db(), password, id));
        EXPECT_NE(Db().LastError().find("too long"), std::string::npos);
        EXPECT_EQ(Int(std::string(c.plainRows) + "'" + password + "'"), 0);
    }
}

} // namespace
