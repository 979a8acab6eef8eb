// The backup page over a request of the test's own (the web layer is not
// part of this program's tests), on a real database and backup folder.
#include "database/backup/BurpList.h"
#include "database/backup/BurpThread.h"
#include "database/schema/tests/DbFixture.h"
#include "database/schema/tests/DefaultRowsTestDb.h"
#include "foundation/config/EngineServices.h"
#include "foundation/config/IniFile.h"
#include "foundation/text/ExceptObj.h"
#include "foundation/xml/XmlDocument.h"
#include "testsupport/TestSupport.h"
#include "webpages/Burp.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// An in-memory request: a test fills the public fields, the page reads them through the overrides
// and writes its answer into doc. The database and settings are held by reference and belong to
// the fixture, so a request must not outlive the test that made it.
class TestRequest : public CBurpRequest {
public:
    TestRequest(CSmtpDB& db, CGlobalSettingsMap& settings) : db_(db), settings_(settings) {}

    CSmtpDB& Connection() override { return db_; }
    std::string View() const override { return view; }
    bool IsPost() const override { return post; }
    // Filling posted is enough to make this true, but post is a separate flag, so a test of saved
    // settings sets both.
    bool PostsSettings() const override { return !posted.empty(); }
    std::vector<SettingRecord> PostedSettings() const override { return posted; }
    // An absent name leaves value untouched and returns false; a name present with an empty value
    // still counts as given.
    bool GetParam(const char* name, std::string& value) const override {
        const auto it = params.find(name);
        if (it == params.end()) return false;
        value = it->second;
        return true;
    }
    bool IsGlobalAdmin() const override { return globalAdmin; }
    // Copies nothing: it hands the page the path of a file the test has already written. An empty
    // uploadName stands for a request without an upload.
    bool SaveUploadedFile(const char* field, std::string& tempPath, std::string& browserFileName) override {
        if (std::string(field) != "Restorefile" || uploadName.empty()) return false;
        tempPath = uploadTemp;
        browserFileName = uploadName;
        return true;
    }
    CXmlDocument& Document() override { return doc; }
    CGlobalSettingsMap& BackupSettings() override { return settings_; }

    std::string view = "backup";
    bool post = false;
    bool globalAdmin = true;
    std::vector<SettingRecord> posted;
    std::map<std::string, std::string> params;
    std::string uploadTemp, uploadName;
    CXmlDocument doc;

private:
    CSmtpDB& db_;
    CGlobalSettingsMap& settings_;
};

// Every test starts with three listed files of 10, 11 and 12 bytes, which the page knows as
// Backup0, Backup1 and Backup2 in the order they were added.
class BurpPageTest : public dbtest::FreshDatabaseTest {
protected:
    void SetUp() override {
        withDefaultRows_ = true; // the Backup section's default rows
        dbtest::FreshDatabaseTest::SetUp();
        // A skip in the base SetUp returns only from that function, so it has to be asked for here
        // before the database is used.
        if (IsSkipped()) return;
        // The slash belongs to the value, since file names such as backup.ini are appended to
        // folder_ directly.
        folder_ = backups_.Str() + "/";
        Exec("update or insert into settings (domainid, section, name, val) values (0, 'Directories', 'Backup', '" +
             folder_ + "') matching (domainid, section, name)");
        ASSERT_TRUE(settings_.Load(&db_, "Backup"));
        for (const char* name : {"Backup20240101120000.fbk", "Export20240102130405.fbk", "odd.fbk"}) {
            // The size grows with the files already added: the first gets 10 bytes, the third 12.
            // Distinct sizes let a test tell which file a key stands for.
            files_.push_back(backups_.WriteFile(name, std::string(10 + files_.size(), 'x')).string());
            ASSERT_TRUE(List().Add(files_.back()));
        }
        // The event is shared by the whole process, so a restore requested by an earlier test
        // could still be showing.
        ReInitializeEvent().Reset();
    }
    void TearDown() override {
        ReInitializeEvent().Reset();
        dbtest::FreshDatabaseTest::TearDown();
    }

    // Builds a new list object over the same file for each check, so no check relies on an object
    // made before the page ran.
    CBackupList List() const { return CBackupList(BackupListFile(folder_)); }

    // Runs the page; the document's text.
    std::string Run(TestRequest& request, BurpDownload* download = nullptr) {
        // Takes the download result for callers that have no interest in it. An exception from the
        // page is not caught here, so Run suits only requests that should succeed.
        BurpDownload ignored;
        CBurp page(request);
        EXPECT_EQ(page.ListFile(), folder_ + "backup.ini");
        EXPECT_EQ(page.HandleRequest(download ? *download : ignored), 0);
        return request.doc.GetDocumentText();
    }

    qmtest::TempDir backups_{"qmburppage"};
    std::string folder_;
    std::vector<std::string> files_;
    CGlobalSettingsMap settings_;
};

TEST_F(BurpPageTest, ListShowsExistingFilesWithSizeAndDate) {
    ASSERT_TRUE(List().Add(folder_ + "Backup20200101000000.fbk")); // listed, but the file is gone
    TestRequest request(db_, settings_);
    const std::string xml = Run(request);
    // The date is read from the digits of the name, 20240101120000 giving 2024-01-01 12:00:00; the
    // file itself was written only moments ago. The Export name below is read the same way.
    EXPECT_NE(
        xml.find("<Backup ID=\"Backup0\" Size=\"10\" Date=\"2024-01-01 12:00:00\">Backup20240101120000.fbk</Backup>"),
        std::string::npos)
        << xml;
    EXPECT_NE(
        xml.find("<Backup ID=\"Backup1\" Size=\"11\" Date=\"2024-01-02 13:04:05\">Export20240102130405.fbk</Backup>"),
        std::string::npos)
        << xml;
    // A name without a time stamp is still listed, with a question mark for its date.
    EXPECT_NE(xml.find("<Backup ID=\"Backup2\" Size=\"12\" Date=\"?\">odd.fbk</Backup>"), std::string::npos) << xml;
    EXPECT_EQ(xml.find("Backup20200101000000"), std::string::npos) << xml;
    const auto listEnd = xml.find("</Backups>");
    ASSERT_NE(listEnd, std::string::npos) << xml;
    // Searching from the end of the list finds the status element, which must follow the entries.
    EXPECT_NE(xml.find("<Backup Running=\"No\"/>", listEnd), std::string::npos) << xml;
    EXPECT_NE(xml.find("<Settings type=\"Backup\""), std::string::npos) << xml;
}

TEST_F(BurpPageTest, EveryBranchNeedsAGlobalAdministrator) {
    // The empty map is the plain listing; the others ask for a delete, a restore and a download
    // with keys that do exist, so only the missing right can stop them.
    const std::vector<std::map<std::string, std::string>> params = {
        {}, {{"delete", "1"}, {"Selected", "Backup0"}}, {{"restore", "Backup0"}}, {{"download", "Backup0"}}};
    for (const auto& p : params) {
        TestRequest request(db_, settings_);
        request.globalAdmin = false;
        request.params = p;
        CBurp page(request);
        BurpDownload download;
        try {
            page.HandleRequest(download);
            ADD_FAILURE() << "no rights error";
        } catch (const CExceptObj& e) {
            EXPECT_TRUE(e.flag);
        }
        EXPECT_FALSE(download.requested);
    }
    // Checked after all the refusals: list, files and restore event must be as SetUp left them.
    EXPECT_EQ(List().Count(), 3);
    for (const auto& file : files_) EXPECT_TRUE(fs::exists(file));
    EXPECT_FALSE(ReInitializeEvent().IsSet());
}

TEST_F(BurpPageTest, DeletingSelectedKeysRemovesExactlyThoseFiles) {
    TestRequest request(db_, settings_);
    // Blanks after a comma are accepted, while the unknown key Backup9 and the path are passed
    // over without an error, as Run expects a normal return.
    request.params = {{"delete", "1"}, {"Selected", "Backup0, Backup2,Backup9,../x"}};
    const std::string xml = Run(request);
    EXPECT_FALSE(fs::exists(files_[0]));
    EXPECT_TRUE(fs::exists(files_[1]));
    EXPECT_FALSE(fs::exists(files_[2]));
    EXPECT_EQ(List().Count(), 1);
    // Keys are positions, not lasting names: with the first and third entries gone, the file that
    // was Backup1 becomes Backup0. A key from an earlier listing may therefore mean another file.
    EXPECT_EQ(List().PathOfKey("Backup0"), files_[1]);
    EXPECT_NE(xml.find("ID=\"Backup0\" Size=\"11\""), std::string::npos) << xml;
}

TEST_F(BurpPageTest, DownloadAndRestoreTakeOnlyKeysOfTheList) {
    TestRequest request(db_, settings_);
    request.params = {{"download", "Backup1"}};
    BurpDownload download;
    Run(request, &download);
    EXPECT_TRUE(download.requested);
    EXPECT_EQ(download.path, files_[1]);
    EXPECT_EQ(download.name, "Export20240102130405.fbk");
    EXPECT_EQ(download.contentType, "application/octet-stream");

    for (const char* param : {"download", "restore"}) {
        // Backup3 is one past the last key, Backup01 has the number of a real key but not its
        // spelling, and the other two are no keys at all.
        for (const char* key : {"Backup3", "../../etc/passwd", "Backup01", "Count"}) {
            TestRequest bad(db_, settings_);
            bad.params = {{param, key}};
            CBurp page(bad);
            BurpDownload none;
            try {
                page.HandleRequest(none);
                ADD_FAILURE() << param << " " << key << " accepted";
            } catch (const CExceptObj& e) {
                EXPECT_EQ(std::string(e.formField), param);
            }
            EXPECT_FALSE(none.requested);
        }
    }
    // The default comes back only if the entry is missing, so this shows that none of the refused
    // keys was noted for a restore.
    EXPECT_EQ(qm::ReadPrivateProfileString("Restore", "File", "<none>", List().File()), "<none>");
    EXPECT_FALSE(ReInitializeEvent().IsSet());

    TestRequest restore(db_, settings_);
    restore.params = {{"restore", "Backup0"}};
    const std::string xml = Run(restore);
    // A restore request writes the chosen path into the list file and sets the event; the page
    // answers without the list of backups.
    EXPECT_EQ(qm::ReadPrivateProfileString("Restore", "File", "<none>", List().File()), files_[0]);
    EXPECT_TRUE(ReInitializeEvent().IsSet());
    EXPECT_EQ(xml.find("<Backups"), std::string::npos) << xml;
}

TEST_F(BurpPageTest, UploadStoresOnlyPlainBackupNamesInTheFolder) {
    qmtest::TempDir uploads("qmburpup");
    // The cases run in order on one folder, so countAfter is cumulative: three files at the start,
    // four after the first upload, five after the last.
    const struct {
        const char* name;
        bool stored;
        int countAfter;
    } cases[] = {
        {"Backup20250101120000.fbk", true, 4},
        {"Backup20250101120000.fbk", true, 4}, // replaces the file, no second entry
        {"notes.txt", false, 4},
        {"../Backup20250101120001.fbk", false, 4},
        {"Backup20250101120002.fbk/../../escaped.fbk", false, 4},
        {"Export20250101120003.fbk", true, 5},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The text differs in each round, so the second upload of the same name proves that the
        // content was replaced.
        const std::string content = "upload " + std::to_string(n);
        const std::string temp = uploads.WriteFile("tmp" + std::to_string(n++), content).string();
        TestRequest request(db_, settings_);
        request.post = true;
        request.uploadTemp = temp;
        request.uploadName = c.name;
        Run(request);
        // The temporary file has to be gone whether the upload was stored or refused.
        EXPECT_FALSE(fs::exists(temp));
        const std::string target = folder_ + c.name;
        if (c.stored) {
            EXPECT_EQ(qmtest::ReadFile(target), content);
            // A new entry goes to the end, so its key is the count less one: with four entries it
            // is Backup3. The repeated upload keeps that place.
            EXPECT_EQ(List().PathOfKey("Backup" + std::to_string(c.countAfter - 1)), target);
        }
        EXPECT_EQ(List().Count(), c.countAfter);
    }
    // Both refused paths would resolve to the parent of the backup folder, so that is where a
    // stray file would appear.
    EXPECT_FALSE(fs::exists(backups_.Path().parent_path() / "escaped.fbk"));
    EXPECT_FALSE(fs::exists(backups_.Path().parent_path() / "Backup20250101120001.fbk"));
}

TEST_F(BurpPageTest, PostedSettingsAreSaved) {
    TestRequest request(db_, settings_);
    request.post = true;
    request.posted = {{0, 0, "Backup", "AutoDeleteThreshold", "4"}, {0, 0, "Backup", "AutoDelete", "YES"}};
    const std::string xml = Run(request);
    EXPECT_EQ(Text("select val from settings where domainid = 0 and section = 'Backup' and name = "
                   "'AutoDeleteThreshold'"),
              "4");
    // Read without loading again: the page must update the map it was given as well as the
    // database row.
    EXPECT_EQ(settings_.GetString("AutoDelete"), "YES");
    EXPECT_EQ(List().Count(), 3);
}

TEST_F(BurpPageTest, StatusCheckReportsTheLastJobWithoutStartingOne) {
    // The backup thread is shared by the process, so a job from an earlier test must end before
    // the page can report that none is running.
    GetBurpThread().WaitForJob(300000);
    TestRequest request(db_, settings_);
    request.view = "burp_post";
    request.params = {{"statuscheck", "1"}};
    const std::string xml = Run(request);
    EXPECT_NE(xml.find("<Backup Running=\"No\""), std::string::npos) << xml;
    EXPECT_FALSE(GetBurpThread().IsRunning());
    EXPECT_EQ(List().Count(), 3);

    TestRequest check(db_, settings_);
    check.params = {{"restorationCheck", "1"}};
    EXPECT_NE(Run(check).find("<Restoration Finished=\"Yes\""), std::string::npos);
}

} // namespace
