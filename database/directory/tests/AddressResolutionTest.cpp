// Splitting session addresses and finding their domains, against the real server.
#include "database/directory/AddressResolution.h"
#include "database/directory/Domains.h"
#include "database/schema/tests/RecordsTestDb.h"

namespace {

using AddressResolution = dbtest::SharedDatabaseTest;

TEST_F(AddressResolution, MailboxDomainAndWhetherTheDomainIsLocal) {
    DomainRecord local;
    local.Name = "resolve.test";
    ASSERT_TRUE(WriteDomain(Db(), local, 0));
    ASSERT_TRUE(WriteDomainAliases(Db(), local.id, {"alias.resolve.test"}));

    struct Case {
        const char* address;
        const char* resolved; // the address afterwards
        const char* mailbox;  // "keep": not written
        const char* domain;   // "": not written
        bool found;           // the caller starts with true for "bob@"
        bool local;           // the record holds the local domain
    } cases[] = {
        {"bob", "bob@resolve.test", "bob", "resolve.test", true, true},
        {"Bob@Resolve.TEST", "Bob@Resolve.TEST", "Bob", "Resolve.TEST", true, true},
        {"x@alias.resolve.test", "x@alias.resolve.test", "x", "alias.resolve.test", true, true},
        {"x@elsewhere.test", "x@elsewhere.test", "x", "elsewhere.test", false, false},
        {"a@b@resolve.test", "a@b@resolve.test", "a@b", "resolve.test", true, true},
        {"@resolve.test", "@resolve.test", "keep", "resolve.test", true, true},
        {"bob@", "bob@", "bob", "", true, false},
    };
    for (const auto& c : cases) {
        std::string address = c.address;
        // A marker instead of an empty string, so that a mailbox left alone, as for
        // "@resolve.test", can be told from one set to empty.
        std::string mailbox = "keep";
        std::string domain;
        // Starting "bob@" with true and expecting true shows that the call leaves the flag as it
        // was when no domain follows the "@". The rows that start with false and expect true need
        // a domain to be found.
        bool found = std::string(c.address) == "bob@";
        DomainRecord record;
        ResolveAddressDomain(mailbox, address, Db(), local.id, domain, found, record);
        EXPECT_EQ(address, c.resolved) << c.address;
        EXPECT_EQ(mailbox, c.mailbox) << c.address;
        EXPECT_EQ(domain, c.domain) << c.address;
        EXPECT_EQ(found, c.found) << c.address;
        if (c.local) {
            EXPECT_EQ(record.id, local.id) << c.address;
            EXPECT_EQ(record.Name, "resolve.test") << c.address;
        }
    }
}

} // namespace
