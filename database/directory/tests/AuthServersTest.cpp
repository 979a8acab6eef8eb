// Verification sources, their ordered links and settings rows against the
// real server.
#include "database/directory/AuthServers.h"
#include "database/directory/Domains.h"
#include "database/schema/tests/RecordsTestDb.h"

namespace {

class AuthServersData : public dbtest::SharedDatabaseTest {
protected:
    // With nouvs 1 the domain takes no verification: its list of sources comes back empty even
    // when it has one linked and fall-back is asked for.
    int64_t NewDomain(int16_t nouvs = 0) {
        DomainRecord d;
        d.Name = Unique("as") + ".test";
        d.nouvs = nouvs;
        EXPECT_TRUE(WriteDomain(Db(), d, 0));
        return d.id;
    }
    // With isDefault 1 the source is also linked to domain 0, the global list.
    int64_t NewSource(const std::string& name, int16_t isDefault = 0) {
        AuthServerRecord r;
        r.Name = name;
        r.Host = name + ".host";
        r.type = 4;
        r.port = 389;
        r.Default = isDefault;
        int64_t id = 0;
        EXPECT_TRUE(WriteAuthServer(Db(), r, id)) << Db().LastError();
        return id;
    }
    int16_t Pref(int64_t domain, int64_t source) {
        return static_cast<int16_t>(
            Int("select preference from domainauthservers where domainid=? and authid=?", domain, source));
    }
    // Counts rows, so that an expected 1 also rules out a doubled link.
    int64_t Links(int64_t domain, int64_t source) {
        return Int("select count(*) from domainauthservers where domainid=? and authid=?", domain, source);
    }
};

// The only test that writes global sources, so the global list is known.
TEST_F(AuthServersData, GlobalListAndFallBack) {
    // This record is written again further down with single fields changed; the id in `g1` makes
    // those writes updates of the same source.
    AuthServerRecord r;
    r.Name = "Global";
    r.Host = "vetto.test";
    r.type = 1;
    r.requireauth = 1;
    r.AuthLogon = "key";
    r.AuthPassword = "apw";
    r.Default = 1;
    int64_t g1 = 0;
    ASSERT_TRUE(WriteAuthServer(Db(), r, g1));
    // Saving a default source a second time must neither add another link to domain 0 nor move its
    // place.
    ASSERT_TRUE(WriteAuthServer(Db(), r, g1));
    EXPECT_EQ(Links(0, g1), 1);
    EXPECT_EQ(Pref(0, g1), 10);
    const int64_t g2 = NewSource("global2", 1);
    // A new link goes ten past the last place: the first default source took 10, so this one gets
    // 20.
    EXPECT_EQ(Pref(0, g2), 20);

    AuthServerRecord back;
    ASSERT_TRUE(ReadAuthServer(Db(), back, g1));
    EXPECT_EQ(back.Host, "vetto.test");
    EXPECT_EQ(back.AuthPassword, "apw");
    EXPECT_EQ(back.type, 1);
    EXPECT_EQ(back.Default, 1);
    EXPECT_FALSE(ReadAuthServer(Db(), back, 999999));

    const int64_t plain = NewDomain();
    const int64_t off = NewDomain(1);
    const int64_t own = NewDomain(0);
    const int64_t local = NewSource("local");
    ASSERT_TRUE(AddDomainForAuthServer(Db(), own, local));
    // Gives `off` a source of its own, so that its empty list below comes from nouvs and not from
    // a lack of links.
    ASSERT_TRUE(AddDomainForAuthServer(Db(), off, local));

    struct Case {
        const char* name;
        int64_t domain;
        bool fallBack;
        std::vector<int64_t> ids;
    };
    const Case cases[] = {
        {"global list", 0, true, {g1, g2}},       {"falls back", plain, true, {g1, g2}},
        {"no fall-back asked", plain, false, {}}, {"not verified", off, true, {}},
        {"own sources", own, true, {local}},
    };
    for (const auto& c : cases) {
        // Starts with one blank record to show that the function empties the list first; a
        // leftover would appear as an extra id.
        std::vector<AuthServerRecord> list{AuthServerRecord()};
        ASSERT_TRUE(GetAuthServersByDomainID(Db(), c.domain, list, c.fallBack)) << c.name;
        std::vector<int64_t> ids;
        for (const auto& s : list) ids.push_back(s.id);
        EXPECT_EQ(ids, c.ids) << c.name;
    }

    // Clearing Default removes the link to domain 0, so the source leaves the global list while
    // its own row stays.
    r.Default = 0;
    ASSERT_TRUE(WriteAuthServer(Db(), r, g1));
    EXPECT_EQ(Links(0, g1), 0);
    r.AuthPassword = std::string(64, 'k');
    EXPECT_FALSE(WriteAuthServer(Db(), r, g1));
}

TEST_F(AuthServersData, PreferencesAcrossLinkFunctions) {
    const int64_t a = NewDomain();
    const int64_t b = NewDomain();
    const int64_t s5 = NewSource("five"), s7 = NewSource("seven"), s8 = NewSource("eight");

    ASSERT_TRUE(AddDomainForAuthServer(Db(), a, s5));
    ASSERT_TRUE(AddDomainForAuthServer(Db(), a, s7));
    // Adding the same link again changes nothing: there is still one row, and its place remains 20
    // instead of moving to 30.
    ASSERT_TRUE(AddDomainForAuthServer(Db(), a, s7));
    EXPECT_EQ(Links(a, s7), 1);
    EXPECT_EQ(Pref(a, s5), 10);
    EXPECT_EQ(Pref(a, s7), 20);

    // The place is the position in the list times ten, counted from 0. The id 0 gets no link but
    // still uses up its position, so s7 at index 2 gets 20, not 10.
    ASSERT_TRUE(WriteDomainAuthServers(Db(), b, {s5, 0, s7}));
    EXPECT_EQ(Pref(b, s5), 0);
    EXPECT_EQ(Pref(b, s7), 20);

    // Re-saving a source's domains keeps its places; new domains go last.
    ASSERT_TRUE(WriteAuthServerDomains(Db(), s7, {a, b}));
    EXPECT_EQ(Pref(a, s7), 20);
    EXPECT_EQ(Pref(b, s7), 20);
    ASSERT_TRUE(WriteAuthServerDomains(Db(), s8, {a}));
    // Domain a already has the places 10 and 20, so the newly linked source goes to 30.
    EXPECT_EQ(Pref(a, s8), 30);
    std::vector<AuthServerRecord> list;
    // Without fall-back this reads the domain's own links, in order of preference: s5 at 10, s7 at
    // 20, s8 at 30.
    ASSERT_TRUE(GetAuthServersByDomainID(Db(), a, list, false));
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].id, s5);
    EXPECT_EQ(list[2].id, s8);

    std::vector<DomainRecord> domains;
    ASSERT_TRUE(GetAuthServerDomainList(Db(), s7, domains));
    EXPECT_EQ(domains.size(), 2u);

    int64_t total = 0;
    std::vector<AuthServerRecord> page;
    // The page goes by name, not by preference: "eight" has the last place, 30, yet comes first.
    ASSERT_TRUE(ReadAuthServersPage(Db(), page, 10, 0, total, a));
    EXPECT_EQ(total, 3);
    ASSERT_EQ(page.size(), 3u);
    EXPECT_EQ(page[0].Name, "eight"); // by lower-cased name

    ASSERT_TRUE(DeleteDomainForAuthServer(Db(), a, s5));
    EXPECT_EQ(Links(a, s5), 0);
    // An empty list removes the source from all its domains. Counts can't be negative, so a sum of
    // 0 proves both links gone.
    ASSERT_TRUE(WriteAuthServerDomains(Db(), s7, {}));
    EXPECT_EQ(Links(a, s7) + Links(b, s7), 0);
}

// Settings are inserted by source and name but updated by row id, so a caller has to read them
// first to learn the id.
TEST_F(AuthServersData, SettingsRows) {
    const int64_t s = NewSource("settings");
    InsertAuthServerSetting(Db(), s, "BaseDN", "dc=test");
    InsertAuthServerSetting(Db(), s, "Filter", "(mail=%s)");
    SettingValueMap map;
    EXPECT_EQ(ReadAuthServerSettings(Db(), map, s), 2);
    ASSERT_EQ(map.count("BaseDN"), 1u);
    const int64_t row = map["BaseDN"].id;
    EXPECT_NE(row, 0);
    UpdateAuthServerSetting(Db(), row, "dc=other");
    // Reads into the map that still holds the earlier values, so the old "dc=test" must be
    // overwritten. The count of 2 and the same id show that the update changed the row and added
    // none.
    EXPECT_EQ(ReadAuthServerSettings(Db(), map, s), 2);
    EXPECT_EQ(map["BaseDN"].value, "dc=other");
    EXPECT_EQ(map["BaseDN"].id, row);
}

} // namespace
