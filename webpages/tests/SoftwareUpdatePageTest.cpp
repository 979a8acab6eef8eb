// The software update pages on a real database: what they announce from
// section Updates, the progress in its order of precedence, the install
// requests and the immediate check (through a scripted update control: the
// engine's thread never downloads, so its other states cannot be reached
// for real), the saved settings, and the rights.
#include "webpages/tests/SettingsPageTestSupport.h"

#include "services/UpdateControl.h"
#include "webpages/SoftwareUpdatePage.h"

namespace {

using namespace settingstest;

// Records what the pages ask for and answers with whatever the test put into its public fields.
// The pages reach it through the fixture's services_.updates, so a test sets the state before a
// call and reads checks and starts after it.
class ScriptedUpdates : public IUpdateControl {
public:
    // Counts the call and leaves the database alone. A test can therefore see that a check was
    // asked for, while no newer version ever turns up as a result of it.
    bool CheckNow(CSmtpDB&) override {
        ++checks;
        return false;
    }
    // Keeps the flags in the order of the calls, so a single comparison shows both how many
    // installs were asked for and of which kind.
    void StartInstall(bool addOn) override { starts.push_back(addOn); }
    std::string Messages() const override { return messages; }
    void DownloadProgress(int& expected, int& reached) const override {
        expected = expectedSize;
        reached = bytesSoFar;
    }
    bool IsBusy() const override { return busy; }
    bool IsInstalling() const override { return installing; }

    int checks = 0;
    std::vector<bool> starts;
    std::string messages;
    int expectedSize = 0, bytesSoFar = 0;
    bool busy = false, installing = false;
};

class SoftwareUpdatePageTest : public SettingsPageTest {
protected:
    void SetUp() override {
        SettingsPageTest::SetUp();
        // A skip or a fatal failure in the base SetUp returns from that function alone, so it has
        // to be tested here again before the services are touched.
        if (IsSkipped() || HasFatalFailure()) return;
        services_.updates = &updates_;
    }
    // Loads the section before changing it, so the save starts from the rows in the database and
    // not from what an earlier test left in the shared map. The ASSERT ends this helper but not
    // the test that called it.
    void Store(const char* name, const std::string& value) {
        CGlobalSettingsMap& section = GlobalSettings("Updates");
        section.Load(&db_, "Updates");
        section.SetString(name, value);
        ASSERT_TRUE(section.Save(&db_));
    }
    // Looks only at domain 0. A missing row comes back as an empty string, so this cannot tell it
    // from a row that holds an empty value.
    std::string Stored(const char* section, const char* name) {
        const SettingsRows rows = ReadSettingsRows();
        const auto found = rows.find({0, section, name});
        return found == rows.end() ? "" : found->second;
    }
    // A plain substring search. Callers pass an unclosed tag such as "<Error" to find the element
    // whatever it contains, and a full element when the value matters as well.
    static bool Has(const std::string& xml, const std::string& text) { return xml.find(text) != std::string::npos; }

    ScriptedUpdates updates_;
};

TEST_F(SoftwareUpdatePageTest, AVersionNewerThanTheProgramsIsAnnouncedWithItsSize) {
    const struct {
        const char* stored;
        // An equal version, an older one, an empty one and an equal one with a letter behind it
        // are not announced. 1.0.1 and the shorter 2.0 are, so the number of parts does not
        // decide.
        bool announced;
    } cases[] = {{"1.0.0", false}, {"1.0.1", true}, {"0.9", false}, {"", false}, {"1.0.0a", false}, {"2.0", true}};
    // 1572864 bytes are 1.5 times 1048576, hence the 1.50 MB below. The size stays stored through
    // all the cases, so its absence from the page comes from the version alone.
    Store("NewestKnownSize", "1572864");
    for (const auto& c : cases) {
        Store("NewestKnownVersion", c.stored);
        const Outcome outcome = Call(Caller::Global, "view=software_update");
        ASSERT_TRUE(outcome.error.empty()) << outcome.error;
        EXPECT_EQ(Has(outcome.xml, "<QMUpdateAvailable>1</QMUpdateAvailable>"), c.announced) << c.stored;
        EXPECT_EQ(Has(outcome.xml, "<NewestKnownSize>1.50 MB</NewestKnownSize>"), c.announced) << outcome.xml;
        EXPECT_TRUE(Has(outcome.xml, "<Settings type=\"Updates\"")) << outcome.xml;
        EXPECT_TRUE(Has(outcome.xml, "<URLs")) << outcome.xml;
    }
}

TEST_F(SoftwareUpdatePageTest, WithoutTheAddOnEveryKnownAddOnVersionIsNewer) {
    Store("NewestKnownVersionVT", "0.1");
    // 2048 bytes are 2 times 1024 and show as 2.00 KB: a size below one megabyte is given in the
    // smaller unit.
    Store("NewestKnownSizeVT", "2048");
    const Outcome outcome = Call(Caller::Global, "view=software_update_details");
    ASSERT_TRUE(outcome.error.empty()) << outcome.error;
    EXPECT_TRUE(Has(outcome.xml, "<VTUpdateAvailable>1</VTUpdateAvailable>")) << outcome.xml;
    EXPECT_TRUE(Has(outcome.xml, "<NewestKnownSizeVT>2.00 KB</NewestKnownSizeVT>")) << outcome.xml;
    EXPECT_FALSE(Has(outcome.xml, "<VTVersion")) << outcome.xml;
}

TEST_F(SoftwareUpdatePageTest, ProgressFollowsItsOrderOfPrecedence) {
    // The first row sets a message, busy and installing together, and the message must win.
    // Installing then beats downloading, and finished needs all three to be off. In the download
    // row 524288 of 2097152 bytes are 0.50 of 2.00 MB, or 25 percent; the space before these
    // figures is part of the expected text. The row with an expected size of 0 guards the
    // division: progress is 0 even though bytes have arrived.
    const struct {
        const char* messages;
        bool busy, installing;
        int expected, reached;
        std::vector<std::string> shown, absent;
    } cases[] = {
        {"Install it with apt\r\n", true, true, 0, 0, {"<Error>Install it with apt"}, {"<Finished", "<Downloading"}},
        {"", false, false, 0, 0, {"<Finished>1</Finished>"}, {"<Error", "<Downloading", "<Installing"}},
        {"", true, true, 0, 0, {"<Installing>1</Installing>"}, {"<Finished", "<Downloading"}},
        {"",
         true,
         false,
         2097152,
         524288,
         {"<Downloading>1</Downloading>", "<Downloaded> 0.50</Downloaded>", "<Total> 2.00</Total>",
          "<Progress>25</Progress>"},
         {"<Finished"}},
        {"", true, false, 0, 524288, {"<Total> 0.00</Total>", "<Progress>0</Progress>"}, {}},
        {"", true, false, 1000, 0, {"<Progress>0</Progress>"}, {}},
    };
    for (const auto& c : cases) {
        updates_.messages = c.messages;
        updates_.busy = c.busy;
        updates_.installing = c.installing;
        updates_.expectedSize = c.expected;
        updates_.bytesSoFar = c.reached;
        const Outcome outcome = Call(Caller::Global, "view=software_update_details&Action=downloadCheck");
        ASSERT_TRUE(outcome.error.empty()) << outcome.error;
        for (const std::string& text : c.shown) EXPECT_TRUE(Has(outcome.xml, text)) << text << "\n" << outcome.xml;
        for (const std::string& text : c.absent) EXPECT_FALSE(Has(outcome.xml, text)) << text << "\n" << outcome.xml;
    }
    // The overview page shows no progress.
    updates_.messages.clear();
    // With no message and not busy, the details page would answer Finished, as the second case
    // above shows. The last case left busy on, so without this line the check below would prove
    // nothing.
    updates_.busy = false;
    EXPECT_FALSE(Has(Call(Caller::Global, "view=software_update&Action=downloadCheck").xml, "<Finished"));
}

TEST_F(SoftwareUpdatePageTest, InstallRequestsGoToTheUpdateThreadWithTheToken) {
    EXPECT_TRUE(Call(Caller::Global, "view=software_update_details&Action=downloadQM").error.empty());
    EXPECT_TRUE(Call(Caller::Global, "view=software_update_details&Action=downloadVT").error.empty());
    EXPECT_EQ(updates_.starts, (std::vector<bool>{false, true}));
    // The same request with the last argument false must be forbidden. The count of two at the end
    // also covers this call, since a start made before the refusal would add a third entry.
    EXPECT_TRUE(Call(Caller::Global, "view=software_update_details&Action=downloadQM", {}, false).forbidden);
    // The overview page starts nothing.
    Call(Caller::Global, "view=software_update&Action=downloadQM");
    EXPECT_EQ(updates_.starts.size(), 2u);
}

TEST_F(SoftwareUpdatePageTest, SavingStoresOnlyTheUpdatesRecordsAndUpdateNowChecksFirst) {
    // Mixes a record of this page with one of section HTTP in the same body. The foreign one must
    // be dropped without an error, so that this page cannot change settings that belong to
    // another.
    const std::string body = PostBody({{"Updates", "CheckForUpdates", "NO"}, {"HTTP", "HttpIn", "81"}}, 0);
    Outcome outcome = Call(Caller::Global, "view=software_update", body);
    ASSERT_TRUE(outcome.error.empty()) << outcome.error;
    EXPECT_EQ(Stored("Updates", "CheckForUpdates"), "NO");
    EXPECT_NE(Stored("HTTP", "HttpIn"), "81");
    EXPECT_EQ(updates_.checks, 0);
    // The shared section sees the change at once.
    EXPECT_FALSE(GlobalSettings("Updates").GetBool("CheckForUpdates", true));

    outcome = Call(Caller::Global, "view=software_update&Action=UpdateNow",
                   PostBody({{"Updates", "CheckForUpdates", "YES"}}, 0));
    ASSERT_TRUE(outcome.error.empty()) << outcome.error;
    EXPECT_EQ(updates_.checks, 1);
    EXPECT_EQ(Stored("Updates", "CheckForUpdates"), "YES");
}

TEST_F(SoftwareUpdatePageTest, OnlyAGlobalAdministratorReachesThePages) {
    Store("CheckForUpdates", "YES");
    // Taken after the Store, so the snapshot holds YES. The UpdateNow requests below post NO, and
    // a save that ran before the rights were checked would show up as a difference.
    const SettingsRows before = ReadSettingsRows();
    for (Caller caller : {Caller::AdminA, Caller::User}) {
        EXPECT_TRUE(Call(caller, "view=software_update").denied);
        EXPECT_TRUE(Call(caller, "view=software_update_details&Action=downloadCheck").denied);
        EXPECT_TRUE(Call(caller, "view=software_update_details&Action=downloadQM").denied);
        EXPECT_TRUE(
            Call(caller, "view=software_update&Action=UpdateNow", PostBody({{"Updates", "CheckForUpdates", "NO"}}, 0))
                .denied);
    }
    EXPECT_TRUE(updates_.starts.empty());
    EXPECT_EQ(updates_.checks, 0);
    EXPECT_EQ(ReadSettingsRows(), before);
}

} // namespace
