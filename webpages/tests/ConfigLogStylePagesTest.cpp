// The configuration overview, the log viewer and the logo pages on a real
// database: the overview's runs of settings with secrets hidden and its
// download, the log folder's listing, paging and refused names, the log
// settings' conversions, the logos served by host name with uploads checked
// by their bytes, and the backup pages' changes by GET only with the token.
#include "webpages/tests/SettingsPageTestSupport.h"

#include "database/backup/BurpList.h"
#include "database/backup/BurpThread.h"
#include "database/connection/Records.h"
#include "database/connection/SettingsRows.h"
#include "foundation/config/EngineServices.h"
#include "foundation/files/QueueFiles.h"
#include "foundation/log/LogThread.h"
#include "foundation/xml/XmlDocument.h"
#include "screening/av/TScanner.h"
#include "testsupport/TestSupport.h"
#include "webpages/CustomDomainStyling.h"
#include "webpages/LogViewer.h"
#include "webpages/SettingsEditor.h"

#include <sys/stat.h>
#include <utime.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

namespace {

using namespace settingstest;
namespace fs = std::filesystem;

// What a call answered, with the descriptor the page left.
struct Answer {
    // After a refusal the xml stays empty and the error, denied or forbidden members tell what
    // happened.
    Outcome outcome; // its xml without line ends
    PageDescriptor page;
    // Needed where line ends matter, as in the log lines and the comparison with a downloaded
    // file.
    std::string raw; // the document as written
};

// The request's extras beyond a plain GET or posted settings document.
struct Extras {
    std::string host;
    std::string cookie;
    // A body that is not empty turns the request into a POST.
    std::string body;
    std::string contentType;
    // On by default, so that a refusal in a test of rights or names cannot come from a missing
    // token.
    bool token = true;
};
Extras NoToken() {
    Extras extras;
    extras.token = false;
    return extras;
}
Extras FromHost(const std::string& host) {
    Extras extras;
    extras.host = host;
    return extras;
}
Extras WithCookie(const std::string& cookie) {
    Extras extras;
    extras.cookie = cookie;
    return extras;
}
Extras Posting(const std::string& body, const std::string& contentType) {
    Extras extras;
    extras.body = body;
    extras.contentType = contentType;
    return extras;
}

// Only the eight signature bytes are real and the rest is filler, which is enough for a check of
// the first bytes. A size below eight would cut the signature itself.
std::string Png(size_t size = 64) {
    std::string bytes("\x89PNG\r\n\x1a\n", 8);
    bytes.resize(size, 'p');
    return bytes;
}

// Builds a body with a single part. The boundary QMB must match the one in the content type that
// Upload sends, and type is merely what the sender claims, so it may disagree with the bytes.
std::string Multipart(const std::string& fileName, const std::string& type, const std::string& bytes) {
    return "--QMB\r\nContent-Disposition: form-data; name=\"CustomLogoImage\"; filename=\"" + fileName +
           "\"\r\nContent-Type: " + type + "\r\n\r\n" + bytes + "\r\n--QMB--\r\n";
}

// The texts of every element of that name, in document order.
std::vector<std::string> Texts(const std::string& xml, const std::string& tag) {
    std::vector<std::string> texts;
    const std::string open = "<" + tag + ">", close = "</" + tag + ">";
    // A plain text search: it finds opening tags without attributes only, and takes the text up to
    // the next closing tag, so nested elements of the same name are not supported.
    for (size_t at = xml.find(open); at != std::string::npos; at = xml.find(open, at)) {
        at += open.size();
        const size_t end = xml.find(close, at);
        // An element that is never closed ends the scan, and the texts found so far are returned.
        if (end == std::string::npos) break;
        texts.push_back(xml.substr(at, end - at));
        at = end;
    }
    return texts;
}

// Points the temporary folder and two directory settings at places of the test's own and puts them
// back afterwards. Send then takes a query through the same steps for every page: request, user,
// token, page object, answer.
class SystemPagesTest : public SettingsPageTest {
protected:
    void SetUp() override {
        SettingsPageTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // Both the folder and the settings are shared by the process, so the old values are kept
        // before they are replaced.
        savedTemp_ = qm::TempFolder();
        qm::SetTempFolder(temp_.Str() + "/");
        CGlobalSettingsMap& directories = GlobalSettings("Directories");
        savedLogFiles_ = directories.GetString("LogFiles");
        savedTemplates_ = directories.GetString("Templates");
        directories.SetString("LogFiles", logs_.Str());
        directories.SetString("Templates", std::string(QM_SOURCE_DIR) + "/Templates/");
        // The new values are merged after being set, here and wherever else a test in this file
        // changes the directories.
        directories.MergeChanges();
    }
    void TearDown() override {
        qm::SetTempFolder(savedTemp_);
        // Also undoes a log folder that a test set for itself, so the setting does not keep naming
        // a temporary folder that is about to go.
        GlobalSettings("Directories").SetString("LogFiles", savedLogFiles_);
        GlobalSettings("Directories").SetString("Templates", savedTemplates_);
        GlobalSettings("Directories").MergeChanges();
        SettingsPageTest::TearDown();
    }

    // The page of the view's row as the caller (0: no session at all).
    Answer Send(int64_t callerId, const std::string& query, const Extras& extras = {}) {
        const bool post = !extras.body.empty();
        webtest::TestRequest r(post ? "POST" : "GET", query, extras.body, extras.contentType, &db_);
        if (!extras.host.empty()) SetField(r.http.host, extras.host);
        if (!extras.cookie.empty()) SetField(r.http.cookie, extras.cookie);
        // The request's half of the token. The browser's half is set further down in every case,
        // so a call with NoToken fails the comparison instead of finding nothing to compare with.
        if (extras.token) SetField(r.http.token, kToken);
        // Host, cookie and token are filled in before this call, so the page data starts from a
        // complete request.
        r.data.Init(&r.response, &r.log, &r.file, &r.http, &db_, &services_);
        if (callerId != 0) {
            // The id has to be in place first, since Load is given only the database and finds the
            // user by it.
            r.data.User().userId = callerId;
            r.data.User().Load(db_);
        }
        r.data.Browser().token = kToken;
        r.data.Browser().language = "en";
        Answer answer;
        try {
            // The view named in the query selects the factory, so a test reaches a page by its
            // view and not by its class.
            std::unique_ptr<CXMLDataClass> object(Factory(r.data.View())(r.data));
            EXPECT_EQ(object->HandleRequest(answer.page), 0);
            // Reached only if the page returned normally; an exception leaves both raw and xml
            // empty.
            answer.raw = r.data.Document().GetDocumentText().c_str();
            answer.outcome.xml = answer.raw;
            // Without line ends a test can search for neighbouring elements as one string, however
            // the document was broken into lines.
            std::erase(answer.outcome.xml, '\r');
            std::erase(answer.outcome.xml, '\n');
        } catch (const CExceptObj& e) {
            answer.outcome.error = e.message.c_str();
            // Sorts refusals by their text, while the field stays available for errors that point
            // at one input.
            answer.outcome.denied = IsRefusalText(answer.outcome.error);
            answer.outcome.refusedField = e.formField.c_str();
        } catch (const HttpStatus& status) {
            // A status exception carries no message here; only 403 is recorded, as that is what a
            // missing token leads to.
            answer.outcome.forbidden = status.Code() == 403;
        }
        return answer;
    }
    Answer Send(Caller caller, const std::string& query, const Extras& extras = {}) {
        return Send(CallerId(caller), query, extras);
    }

    // Lets the checks name a message by its id, so a change of wording in the language file does
    // not break them.
    static std::string Text(int id) { return CLanguageStrings::Instance().GetString("en", id); }

    qmtest::TempDir temp_{"qm-syspages-temp"};
    qmtest::TempDir logs_{"qm-syspages-logs"};
    std::string savedTemp_, savedLogFiles_, savedTemplates_;
};

// ---- config -----------------------------------------------------------------------------

// The runs of the overview as (section, domain) in document order.
std::vector<std::pair<std::string, std::string>> Runs(const std::string& xml) {
    std::vector<std::pair<std::string, std::string>> runs;
    // Relies on type and domain being the first two attributes, in that order.
    const std::regex run("<Settings type=\"([^\"]*)\" domain=\"([^\"]*)\"");
    for (auto it = std::sregex_iterator(xml.begin(), xml.end(), run); it != std::sregex_iterator(); ++it)
        runs.emplace_back((*it)[1], (*it)[2]);
    return runs;
}

TEST_F(SystemPagesTest, TheOverviewGroupsRunsOfSectionAndDomainAndHidesSecrets) {
    // Four rows prepare the cases: a domain that deviates in one setting, a section name in
    // another letter case, a password with a value and one without.
    Exec("insert into settings (domainid, section, name, val) values (" + std::to_string(alpha_.id) +
         ", 'SpamD', 'Enable', 'NO')");
    Exec("insert into settings (domainid, section, name, val) values (0, 'logs', 'Odd', '1')");
    Exec("insert into settings (domainid, section, name, val) values (0, 'Advanced', 'NTPassword', 'pa55word')");
    Exec("insert into settings (domainid, section, name, val) values (0, 'Advanced', 'ProxyPassword', '')");
    const Answer shown = Send(Caller::Global, "view=config");
    ASSERT_TRUE(shown.outcome.error.empty()) << shown.outcome.error;
    const auto runs = Runs(shown.outcome.xml);
    // Gives the position of a run, or runs.size() if there is none, so a result below the size
    // means the run was found.
    const auto at = [&](const std::string& section, const std::string& domain) {
        return size_t(std::find(runs.begin(), runs.end(), std::make_pair(section, domain)) - runs.begin());
    };
    const std::string alpha = std::to_string(alpha_.id);
    ASSERT_LT(at("SpamD", "0"), runs.size());
    // The deviating domain's one row is its own run, right after the global one.
    EXPECT_EQ(at("SpamD", alpha), at("SpamD", "0") + 1);
    // One section in two letter cases: two runs.
    EXPECT_LT(at("Logs", "0"), runs.size());
    EXPECT_LT(at("logs", "0"), runs.size());
    // As many distinct pairs as runs means that no section of a domain was split into two runs.
    EXPECT_EQ(std::set(runs.begin(), runs.end()).size(), runs.size());
    EXPECT_EQ(shown.outcome.xml.find("pa55word"), std::string::npos);
    EXPECT_NE(shown.outcome.xml.find("<Name>NTPassword</Name><Value>********</Value>"), std::string::npos);
    // The name element is 26 characters long and an empty value element written in full is 15, so
    // this cuts out just the value. An empty password is shown as empty and not as asterisks, in
    // either spelling of an empty element.
    const std::string proxy = shown.outcome.xml.substr(shown.outcome.xml.find("<Name>ProxyPassword</Name>") + 26, 15);
    EXPECT_TRUE(proxy.rfind("<Value/>", 0) == 0 || proxy.rfind("<Value></Value>", 0) == 0) << proxy;
    EXPECT_NE(shown.outcome.xml.find("<Name>alpha.test</Name>"), std::string::npos);
    // A plain view leaves the descriptor alone; the answer is the document itself.
    EXPECT_EQ(shown.page.kind, kPageNone);
}

TEST_F(SystemPagesTest, TheOutbreakRulesShowOnlyWithTheScannerReady) {
    ScriptRecord rule;
    rule.editor = 16;
    rule.event = 6;
    rule.name = "outbreak-rule-16";
    rule.script = "keep;";
    ASSERT_TRUE(WriteScript(db_, rule));
    // Handing over the scanner is not enough: until it is ready the page must leave the rule out,
    // although the script is in the database.
    services_.outbreakScanner = &CTScanner::Instance();
    // The scanner is a single object for the process, so this makes sure that no earlier test left
    // it running.
    ASSERT_FALSE(CTScanner::Instance().IsReady());
    EXPECT_EQ(Send(Caller::Global, "view=config").outcome.xml.find("outbreak-rule-16"), std::string::npos);

    qmtest::TempDir root("qm-syspages-root");
    const std::string saved = InstallRoot();
    SetInstallRoot(root.Str());
    fs::create_directories(root.Path() / "App");
    fs::copy_file(QM_FAKE_CLASSIFIER, root.Path() / "App/classifier.so");
    CTScanConfig config;
    config.classifierLibrary = "App/classifier.so";
    ASSERT_TRUE(CTScanner::Instance().Init(config));
    EXPECT_NE(Send(Caller::Global, "view=config").outcome.xml.find("outbreak-rule-16"), std::string::npos);
    // Stopped while the temporary root still exists and before the old root returns, so that later
    // tests find the scanner not ready again.
    CTScanner::Instance().Shutdown();
    SetInstallRoot(saved);
}

TEST_F(SystemPagesTest, ADownloadParameterOfZeroStillDownloadsAPrivateTemporaryFile) {
    Exec("insert into settings (domainid, section, name, val) values (0, 'Advanced', 'NTPassword', 'pa55word')");
    // Here the presence of the parameter decides and its value does not, unlike in the log viewer,
    // where Download=0 shows the page.
    const Answer answer = Send(Caller::Global, "view=config&Download=0");
    ASSERT_TRUE(answer.outcome.error.empty()) << answer.outcome.error;
    EXPECT_EQ(answer.page.kind, kPageTempFile);
    EXPECT_EQ(answer.page.downloadName, "qm_config.xml");
    EXPECT_EQ(answer.page.contentType, "application/octet-stream");
    // A search that may match only at position 0 is a test for a prefix: the file has to lie in
    // the folder set up for this test.
    ASSERT_EQ(answer.page.templateName.rfind(temp_.Str(), 0), 0u) << answer.page.templateName;
    struct stat info {};
    ASSERT_EQ(stat(answer.page.templateName.c_str(), &info), 0);
    // Only the owner may read or write the file, which holds the configuration of the whole
    // server.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    const std::string saved = qmtest::ReadFile(answer.page.templateName);
    // Compared with raw because the file keeps its line ends.
    EXPECT_EQ(saved, answer.raw);
    EXPECT_NE(saved.find("<Scripts>"), std::string::npos);
    // The password must be hidden in the saved file as well as on the page.
    EXPECT_EQ(saved.find("pa55word"), std::string::npos);
}

// ---- rights -----------------------------------------------------------------------------

TEST_F(SystemPagesTest, OnlyGlobalAdministratorsReachTheOverviewAndTheLogPages) {
    // All of these are sent with the token, so the refusal can come only from the caller's rights.
    // Both a domain administrator and a plain user are tried.
    for (const char* query :
         {"view=config", "view=config&Download=1", "view=logfile_list", "view=logfile_view&File=a.log",
          "view=logs_config", "view=backup", "view=burp_post&statuscheck=1", "view=restore", "view=restore_ajax",
          "view=restore_progress"})
        for (const Caller caller : {Caller::AdminA, Caller::User}) {
            const Answer answer = Send(caller, query);
            EXPECT_EQ(answer.outcome.error, Text(1141)) << query;
            EXPECT_EQ(answer.page.kind, kPageNone) << query;
        }
    // The refused download must not have written its file before the rights were checked.
    EXPECT_TRUE(fs::is_empty(temp_.Path()));
}

// ---- logfile_list -------------------------------------------------------------------------

std::vector<std::string> Sorted(std::vector<std::string> names) {
    // Takes the page's own order out of the comparison. Capitals sort before small letters, hence
    // B.LOG ahead of a.log.
    std::sort(names.begin(), names.end());
    return names;
}

TEST_F(SystemPagesTest, TheListHoldsLogsAndTheirBackupsOnlyBesideALog) {
    // The ending counts in either letter case; a text file does not belong in the list.
    for (const char* name : {"a.log", "B.LOG", "System(1).OLD", "notes.txt"}) logs_.WriteFile(name, "x\n");
    // A folder whose name ends like a log must not be listed.
    fs::create_directories(logs_.Path() / "folder.log");
    const Answer answer = Send(Caller::Global, "view=logfile_list", WithCookie("LogList=date,0"));
    ASSERT_TRUE(answer.outcome.error.empty()) << answer.outcome.error;
    EXPECT_EQ(Sorted(Texts(answer.outcome.xml, "Name")), (std::vector<std::string>{"B.LOG", "System(1).OLD", "a.log"}));
    // The sort order kept in the browser's cookie is handed back in the document.
    EXPECT_NE(answer.outcome.xml.find("<Cookies><LogList>date,0</LogList></Cookies>"), std::string::npos);
    EXPECT_NE(answer.outcome.xml.find("<Size>2 Bytes</Size>"), std::string::npos);

    qmtest::TempDir onlyOld("qm-syspages-old");
    onlyOld.WriteFile("System(1).OLD", "x\n");
    // The setting ends with a slash here and without one in SetUp; the page has to cope with both.
    // A folder holding nothing but an old backup lists no file at all.
    GlobalSettings("Directories").SetString("LogFiles", onlyOld.Str() + "/");
    GlobalSettings("Directories").MergeChanges();
    EXPECT_EQ(Send(Caller::Global, "view=logfile_list").outcome.xml.find("<LogFile>"), std::string::npos);
}

TEST(LogListDateTest, LocalTimeOfTheFilesOwnDateWithoutSeconds) {
    const char* saved = std::getenv("TZ");
    // Copied at once, because setenv may invalidate the text that getenv pointed to. Afterwards
    // the pointer serves only to tell whether the variable was set.
    const std::string savedZone = saved ? saved : "";
    setenv("TZ", "Europe/Berlin", 1);
    // Makes the C library take up the changed zone before the first conversion.
    tzset();
    struct Case {
        int64_t utc;
        const char* expected; // C locale short date, blank, hours and minutes
        const char* iso;      // the same as the lists show dates
    } cases[] = {
        {1783159953, "07/04/26 12:12", "2026-07-04 12:12"}, // 2026-07-04 10:12:33 UTC, summer time
        {1768216353, "01/12/26 12:12", "2026-01-12 12:12"}, // 2026-01-12 11:12:33 UTC, winter time
    };
    for (const Case& c : cases) {
        struct timespec written {};
        written.tv_sec = c.utc;
        // 500 nanoseconds are five units of 100, the 5 at the end of the expected sort value.
        written.tv_nsec = 500;
        EXPECT_EQ(LogListDate(written), c.expected) << c.utc;
        EXPECT_EQ(LogListIsoDate(written), c.iso) << c.utc;
        // The sort value counts units of 100 nanoseconds from 1601: the constant moves the start
        // from 1970, the factor turns seconds into units. It stays in UTC and keeps the seconds
        // that the shown dates leave out.
        EXPECT_EQ(LogListSortDate(written), (c.utc + 11644473600LL) * 10000000LL + 5);
    }
    if (saved)
        setenv("TZ", savedZone.c_str(), 1);
    else
        unsetenv("TZ");
    // The conversions keep the zone they last read, so the restored variable has to be read again
    // as well.
    tzset();
}

// ---- logfile_list delete ------------------------------------------------------------------

TEST_F(SystemPagesTest, DeleteNamesLeavingTheFolderAreRefusedBeforeAnyFileGoes) {
    const fs::path inside = logs_.WriteFile("a.log", "a\n");
    logs_.WriteFile("b.log", "b\n");
    fs::create_directories(logs_.Path() / "sub");
    const fs::path nested = logs_.WriteFile("sub/x.log", "n\n");
    qmtest::TempDir outside("qm-syspages-outside");
    const fs::path victim = outside.WriteFile("x.log", "keep\n");
    // Both temporary folders share a parent, so one step up from the logs and down again really
    // reaches the file outside. Without that the test would prove nothing.
    const std::string up = "../" + outside.Path().filename().string() + "/x.log";
    // Three of the lists begin with a.log, a valid name. It must survive them, which shows that
    // the whole list is checked before the first file is deleted.
    for (const std::string& selected : {up, std::string("sub/x.log"), std::string("a.log,..\\x.log"),
                                        std::string("a.log,notes.txt"), std::string("a.log,..")}) {
        const Answer answer =
            Send(Caller::Global, "view=logfile_list&Action=Delete&Selected=" + selected + "&QMToken=" + kToken);
        EXPECT_EQ(answer.outcome.error, Text(7703)) << selected;
    }
    EXPECT_TRUE(fs::exists(inside));
    // The name sub/x.log stays inside the log folder but is refused too, since only plain file
    // names are taken.
    EXPECT_TRUE(fs::exists(nested));
    EXPECT_EQ(qmtest::ReadFile(victim), "keep\n");

    // Without the token a GET deletes nothing.
    EXPECT_TRUE(Send(Caller::Global, "view=logfile_list&Action=Delete&Selected=a.log", NoToken()).outcome.forbidden);
    EXPECT_TRUE(fs::exists(inside));

    // Quoted names keep their commas; a missing one is reported after the rest went.
    logs_.WriteFile("c,d.log", "c\n");
    // %22 is a double quote. The name gone.LOG passes the check of names but has no file, so the
    // error comes only after the two existing files were deleted.
    const Answer answer = Send(Caller::Global, "view=logfile_list&Action=Delete&Selected=a.log,%22c,d.log%22,gone.LOG");
    EXPECT_EQ(answer.outcome.error, Text(1631));
    EXPECT_FALSE(fs::exists(inside));
    EXPECT_FALSE(fs::exists(logs_.Path() / "c,d.log"));
    EXPECT_TRUE(fs::exists(logs_.Path() / "b.log"));
    // "Action" compares exactly.
    EXPECT_TRUE(Send(Caller::Global, "view=logfile_list&Action=delete&Selected=b.log").outcome.error.empty());
    // The word in small letters is no delete request, so the page shows its list and reports no
    // error.
    EXPECT_TRUE(fs::exists(logs_.Path() / "b.log"));
}

// ---- logfile_view ---------------------------------------------------------------------------

TEST_F(SystemPagesTest, AViewShowsAThousandLinesAPageAndRefusesNamesOutsideTheLogs) {
    std::string text;
    // 2500 lines make two full pages and a third of 500.
    for (int i = 1; i <= 2500; ++i) text += "line " + std::to_string(i) + "\r\n";
    logs_.WriteFile("big.log", text);
    // Page n begins at line (n - 1) * 1000 + 1, so page 3 begins at 2001. The parameter is taken
    // in either spelling, and page 9 falls back to the last page there is.
    struct Case {
        std::string query;
        std::string firstLine;
        size_t lines;
        int current;
    } cases[] = {
        {"File=big.log", "line 1\r", 1000, 1},
        {"File=big.log&Page=3", "line 2001\r", 500, 3},
        {"File=big.log&page=2", "line 1001\r", 1000, 2},
        {"File=big.log&Page=9", "line 2001\r", 500, 3},
    };
    for (const Case& c : cases) {
        const Answer answer = Send(Caller::Global, "view=logfile_view&" + c.query);
        ASSERT_TRUE(answer.outcome.error.empty()) << c.query << answer.outcome.error;
        // Taken from raw, since only the line feed ends a line: the carriage return stays in the
        // text and would be missing from xml.
        const auto lines = Texts(answer.raw, "LogLine");
        ASSERT_EQ(lines.size(), c.lines) << c.query << answer.raw.substr(0, 400);
        EXPECT_EQ(lines.front(), c.firstLine) << c.query;
        EXPECT_NE(answer.outcome.xml.find("<Current>" + std::to_string(c.current) + "</Current><Count>3</Count>"),
                  std::string::npos)
            << c.query;
        EXPECT_NE(answer.outcome.xml.find("<FileName>big.log</FileName>"), std::string::npos);
    }
    // The last line has no line feed and must still be shown.
    logs_.WriteFile("System(1).OLD", "old\nlast without feed");
    const Answer old = Send(Caller::Global, "view=logfile_view&File=System(1).OLD");
    EXPECT_NE(old.outcome.xml.find("<LogLine>last without feed</LogLine>"), std::string::npos) << old.outcome.xml;

    // These are refused for the name alone: a backslash, a leading dot and slash, an ending that
    // is no log's, a parent folder.
    for (const char* refused : {"..\\x.log", "./a.log", "a.txt", "../x.log"})
        EXPECT_EQ(Send(Caller::Global, std::string("view=logfile_view&File=") + refused).outcome.error, Text(7703))
            << refused;
    // An acceptable name without a file gets a different message, which contains the name.
    EXPECT_EQ(Send(Caller::Global, "view=logfile_view&File=missing.log").outcome.error,
              CStr("en", 1514).FormatResource(1514, "missing.log"));
    EXPECT_EQ(Send(Caller::Global, "view=logfile_view&File=current_nothing.log").outcome.error,
              CStr("en", 1514).FormatResource(1514, "current_nothing.log"));
}

TEST_F(SystemPagesTest, ALineLongerThanTheWindowComesInPiecesAndTheReadingGoesOn) {
    // The line is 204800 letters and the word tail. Three pieces of 65535 take 196605, leaving
    // 8195 letters and tail as the fourth; the short next line makes five.
    logs_.WriteFile("long.log", std::string(200 * 1024, 'z') + "tail\nnext\n");
    const Answer answer = Send(Caller::Global, "view=logfile_view&File=long.log");
    ASSERT_TRUE(answer.outcome.error.empty()) << answer.outcome.error;
    const auto lines = Texts(answer.raw, "LogLine");
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], std::string(65535, 'z'));
    EXPECT_EQ(lines[3], std::string(200 * 1024 - 3 * 65535, 'z') + "tail");
    EXPECT_EQ(lines[4], "next");
}

TEST_F(SystemPagesTest, ADownloadOrAPostSendsTheWholeFile) {
    const fs::path file = logs_.WriteFile("a.log", "a\n");
    // A POST without a Download parameter counts as a download too, whatever its body holds.
    for (const auto& [query, extras] : std::vector<std::pair<std::string, Extras>>{
             {"view=logfile_view&File=a.log&Download=1", Extras()},
             {"view=logfile_view&File=a.log", Posting("x=1", "application/x-www-form-urlencoded")}}) {
        const Answer answer = Send(Caller::Global, query, extras);
        ASSERT_TRUE(answer.outcome.error.empty()) << query << answer.outcome.error;
        EXPECT_EQ(answer.page.kind, kPageFile);
        // The page names the log itself and not a temporary copy, so the kind must be kPageFile
        // and not kPageTempFile.
        EXPECT_EQ(answer.page.templateName, file.string());
        EXPECT_EQ(answer.page.downloadName, "a.log");
    }
    // In this view a zero does mean no download.
    EXPECT_EQ(Send(Caller::Global, "view=logfile_view&File=a.log&Download=0").page.kind, kPageNone);
}

// ---- logs_config ----------------------------------------------------------------------------

class LogSettingsTest : public SystemPagesTest {
protected:
    void SetUp() override {
        SystemPagesTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // Fills the shared Logs section from this test's database, so no value from an earlier
        // test remains in it.
        ASSERT_TRUE(GlobalSettings("Logs").Load(&db_, "Logs"));
    }
    // Builds the posted document with all eleven fields, less the one named by skip. No field has
    // an empty name, so the default leaves out none.
    static std::string Form(const std::string& type, const std::string& maxSize, const std::string& skip = {}) {
        const std::vector<std::pair<std::string, std::string>> fields = {
            {"LogLevel", "3"},           {"Type", type},
            {"LimitFileSize", "1"},      {"MaxSize", maxSize},
            {"LimitRollOverFiles", "0"}, {"AutoBackupCount", "7"},
            {"ArchiveLogs", "1"},        {"ArchiveAge", "21"},
            {"DeleteZips", "1"},         {"DeleteZipsAfterDays", "30"},
            {"OverwriteLogs", "0"}};
        std::string body = "<root>";
        for (const auto& [name, value] : fields)
            if (name != skip) body += "<" + name + ">" + Escape(value) + "</" + name + ">";
        return body + "</root>";
    }
    // Asks the database and not the settings in memory, so it shows what was really saved.
    std::string Stored(const std::string& name) {
        std::string value;
        ReadSetting(db_, 0, "Logs", name, value);
        return value;
    }
};

TEST_F(LogSettingsTest, TheElevenFieldsAreStoredWithTheSizeInBytes) {
    // The size is posted in units of 1024 bytes: 2048 becomes 2097152. 50 is raised to 100, hence
    // 102400, while 0 stays 0. The one Type field becomes two settings, and a type that is neither
    // of the two known ones turns both off.
    struct Case {
        std::string type, maxSize, stored, daily, byDay;
    } cases[] = {
        {"DailyLogs", "50", "102400", "YES", "NO"},
        {"LogByDay", "0", "0", "NO", "YES"},
        {"Neither", "2048", "2097152", "NO", "NO"},
    };
    for (const Case& c : cases) {
        const Answer answer =
            Send(Caller::Global, "view=logs_config&POSTXML=1", Posting(Form(c.type, c.maxSize), "text/xml"));
        ASSERT_TRUE(answer.outcome.error.empty()) << answer.outcome.error;
        EXPECT_EQ(Stored("MaxSize"), c.stored) << c.maxSize;
        EXPECT_EQ(Stored("DailyLogs"), c.daily) << c.type;
        EXPECT_EQ(Stored("LogByDay"), c.byDay) << c.type;
    }
    // The fields that were the same in each round: numbers are stored as posted, while 0 and 1
    // become NO and YES.
    EXPECT_EQ(Stored("LogLevel"), "3");
    EXPECT_EQ(Stored("LimitRollOverFiles"), "NO");
    EXPECT_EQ(Stored("AutoBackupCount"), "7");
    EXPECT_EQ(Stored("ArchiveAge"), "21");
    EXPECT_EQ(Stored("DeleteZipsAfterDays"), "30");
    EXPECT_EQ(Stored("DeleteZips"), "YES");
    // Saving must tell the log thread to load its settings again. The event is reset because the
    // thread is shared with later tests.
    EXPECT_TRUE(GetLogThread()->ReloadEvent().IsSet());
    GetLogThread()->ReloadEvent().Reset();
    // The page gives the size back in bytes as stored, here the value of the last case, and does
    // not convert it to the posted unit.
    EXPECT_NE(Send(Caller::Global, "view=logs_config").outcome.xml.find("<Name>MaxSize</Name><Value>2097152</Value>"),
              std::string::npos);
}

TEST_F(LogSettingsTest, AMissingFieldNamesItselfAndSavesNothing) {
    const SettingsRows before = ReadSettingsRows();
    for (const char* field : {"LogLevel", "Type", "OverwriteLogs", "MaxSize"}) {
        const Answer answer =
            Send(Caller::Global, "view=logs_config&POSTXML=1", Posting(Form("DailyLogs", "50", field), "text/xml"));
        EXPECT_EQ(answer.outcome.error, CStr("en", 1271).FormatResource(1271, field)) << field;
    }
    // Fields that were present must not be saved either, wherever in the document the missing one
    // stood.
    EXPECT_EQ(ReadSettingsRows(), before);
}

// ---- custom_file and custom_style_editor --------------------------------------------------

class LogoPagesTest : public SystemPagesTest {
protected:
    // Opens a transaction of its own on each call and so counts what the pages have committed by
    // then. -1 cannot be mistaken for a count.
    int64_t StoredCount() {
        fb::Transaction tr(Db());
        tr.Start();
        fb::Statement st(Db(), tr);
        st.Execute("select count(*) from customdomainstyles");
        return st.Fetch() ? st.GetInt64(1) : -1;
    }
    // Type 0 is the large logo and anything else the small one; the files are those the Templates
    // setting points to.
    std::string DefaultLogo(int type) {
        return qmtest::ReadFile(std::string(QM_SOURCE_DIR) + "/Templates/Images/" +
                                (type == 0 ? "QuillmereLogo.gif" : "QuillmereLogoSmall.gif"));
    }
    // The type is only what the upload claims for itself; a test can pass one that contradicts the
    // bytes.
    Answer Upload(Caller caller, const std::string& query, const std::string& name, const std::string& bytes,
                  const std::string& type = "image/png") {
        return Send(caller, "view=custom_style_editor&" + query,
                    Posting(Multipart(name, type, bytes), "multipart/form-data; boundary=QMB"));
    }
};

TEST_F(LogoPagesTest, AnUploadIsStoredWithTheTypeItsBytesShow) {
    const std::string png = Png();
    // The upload calls itself text/html, yet the stored type must come from the PNG signature.
    const Answer answer = Upload(Caller::AdminA, "type=0", "logo.png", png, "text/html");
    ASSERT_TRUE(answer.outcome.error.empty()) << answer.outcome.error;
    std::string contentType, bytes;
    ASSERT_TRUE(ReadDomainStyle(db_, alpha_.id, 0, contentType, bytes));
    EXPECT_EQ(contentType, "image/png");
    EXPECT_EQ(bytes, png);
    EXPECT_NE(answer.outcome.xml.find("<Deviates>YES</Deviates>"), std::string::npos) << answer.outcome.xml;
    // The temporary file of the upload must not be left behind, after success or refusal.
    EXPECT_TRUE(fs::is_empty(temp_.Path()));
}

TEST_F(LogoPagesTest, RefusedUploadsSayWhyAndLeaveTheImagesAlone) {
    // Stores an image first, so that the refusals below have something they could damage.
    ASSERT_TRUE(Upload(Caller::AdminA, "type=1", "first.gif", "GIF89a....").outcome.error.empty());
    // The ending is checked before the content: logo.PNG fails although its bytes are a PNG, and
    // the SVG gets the same message for its name. HTML under a proper name fails by its bytes, and
    // two megabytes are too large.
    struct Case {
        std::string name, bytes;
        int text;
    } cases[] = {
        {"logo.PNG", Png(), 2800},
        {"logo.png", "<html><script>alert(1)</script></html>", 2801},
        {"logo.png", Png(2 * 1024 * 1024), 2802},
        {"logo.svg", "<svg/>", 2800},
    };
    for (const Case& c : cases) {
        const Answer answer = Upload(Caller::AdminA, "type=1", c.name, c.bytes);
        EXPECT_EQ(answer.outcome.error, Text(c.text)) << c.name;
        EXPECT_EQ(answer.outcome.refusedField, "CustomLogoImage");
    }
    EXPECT_EQ(StoredCount(), 1);
    std::string contentType, bytes;
    ASSERT_TRUE(ReadDomainStyle(db_, alpha_.id, 1, contentType, bytes));
    // Still the GIF from the start: none of the refused files replaced it.
    EXPECT_EQ(contentType, "image/gif");
    // Other types store nothing.
    EXPECT_TRUE(Upload(Caller::AdminA, "type=2", "logo.png", Png()).outcome.error.empty());
    // Type 2 brings no error but stores nothing, so the count stays at one.
    EXPECT_EQ(StoredCount(), 1);
    EXPECT_TRUE(fs::is_empty(temp_.Path()));
}

TEST_F(LogoPagesTest, TheEditorIsForTheDomainsOwnAdministrators) {
    const std::string beta = std::to_string(beta_.id);
    // Another domain named in the query gives a different message than a missing right does.
    EXPECT_EQ(Upload(Caller::AdminA, "type=0&domain=" + beta, "logo.png", Png()).outcome.error, Text(7650));
    // A user's default is the global logo.
    EXPECT_EQ(Upload(Caller::User, "type=0", "logo.png", Png()).outcome.error, Text(1141));
    // Looking at the other domain's page and resetting it are refused just as the upload is.
    EXPECT_EQ(Send(Caller::AdminA, "view=custom_style_editor&domain=" + beta).outcome.error, Text(7650));
    EXPECT_EQ(Send(Caller::AdminA, "view=custom_style_editor&resetDomainDeviation=" + beta).outcome.error, Text(7650));
    EXPECT_EQ(StoredCount(), 0);
}

TEST_F(LogoPagesTest, AResetRemovesTheDomainsImagesOnlyWithTheToken) {
    ASSERT_TRUE(WriteDomainStyle(db_, alpha_.id, 0, "image/png", Png()));
    // The second domain's image shows afterwards that a reset reaches no further than one domain.
    ASSERT_TRUE(WriteDomainStyle(db_, beta_.id, 0, "image/png", Png()));
    EXPECT_TRUE(Send(Caller::AdminA, "view=custom_style_editor&resetDomainDeviation=0", NoToken()).outcome.forbidden);
    EXPECT_EQ(StoredCount(), 2);
    // Zero does not mean the global logo for a domain administrator: it is alpha's image that
    // goes.
    ASSERT_TRUE(Send(Caller::AdminA, "view=custom_style_editor&resetDomainDeviation=0").outcome.error.empty());
    EXPECT_FALSE(HasDomainStyle(db_, alpha_.id));
    EXPECT_TRUE(HasDomainStyle(db_, beta_.id));
}

TEST_F(LogoPagesTest, TheGlobalPageListsTheDeviatingDomainsOnce) {
    // Two images for one domain, which must still appear only once among the deviating domains.
    ASSERT_TRUE(WriteDomainStyle(db_, alpha_.id, 0, "image/png", Png()));
    ASSERT_TRUE(WriteDomainStyle(db_, alpha_.id, 1, "image/png", Png()));
    const Answer global = Send(Caller::Global, "view=custom_style_editor");
    ASSERT_TRUE(global.outcome.error.empty()) << global.outcome.error;
    const std::string& xml = global.outcome.xml;
    const size_t deviants = xml.find("<Deviants>"), settings = xml.find("<Settings domain=\"0\"");
    ASSERT_LT(deviants, settings) << xml;
    // Only the part ahead of the settings is searched, so names elsewhere in the document do not
    // count.
    EXPECT_EQ(Texts(xml.substr(deviants, settings - deviants), "Name"), std::vector<std::string>{"alpha.test"});
    EXPECT_GT(xml.find("<HasCustomDomainStyle>NO</HasCustomDomainStyle>"), settings) << xml;
    EXPECT_EQ(xml.find("<Deviates>"), std::string::npos);
    // The domain's page is the reverse of the global one: it says whether it deviates and lists no
    // other domains.
    const Answer own = Send(Caller::AdminA, "view=custom_style_editor");
    EXPECT_EQ(own.outcome.xml.find("<Deviants>"), std::string::npos);
    EXPECT_NE(own.outcome.xml.find("<Deviates>YES</Deviates>"), std::string::npos);
}

TEST_F(LogoPagesTest, ALogoRequestIsAnsweredByTheHostsDomain) {
    const std::string png = Png(100);
    ASSERT_TRUE(WriteDomainStyle(db_, alpha_.id, 0, "image/png", png));
    // The default domain has an image of its own while beta has none, so the answer tells whether
    // a host was matched or fell back to the default.
    Exec("update or insert into settings (domainid, section, name, val) values (0, 'Domain', 'DefaultDomainID', '" +
         std::to_string(alpha_.id) + "') matching (domainid, section, name)");
    ASSERT_TRUE(GlobalSettings("Domain").Load(&db_, "Domain"));
    // Host names match in any letter case. A matched domain without an image gets the built-in
    // logo, not the default domain's image, and a domain given in the query goes before the host.
    struct Case {
        std::string host, query;
        std::string body;
    } cases[] = {
        {"alpha.test", "type=0", png},
        {"ALPHA.test", "type=0", png},
        {"beta.test", "type=0", DefaultLogo(0)},
        {"beta.test", "type=1", DefaultLogo(1)},
        {"beta.test:4000", "type=0", png}, // with a port no name matches: the default domain
        {"beta.test", "type=0&domain=" + std::to_string(alpha_.id), png},
    };
    for (const Case& c : cases) {
        // The id 0 stands for no session, because a logo has to be served before anyone has logged
        // in. The cast selects the overload that takes an id.
        const Answer answer = Send(int64_t(0), "view=custom_file&" + c.query, FromHost(c.host));
        ASSERT_TRUE(answer.outcome.error.empty()) << c.host << answer.outcome.error;
        EXPECT_EQ(answer.page.kind, kPageAttachment) << c.host;
        // For an attachment templateName holds the bytes to send and not a path.
        EXPECT_EQ(answer.page.templateName, c.body) << c.host << " " << c.query;
        EXPECT_EQ(answer.page.downloadName, "image");
        EXPECT_EQ(answer.page.contentType, c.body == png ? "image/png" : "image/gif") << c.host;
    }
    // An unknown type is answered with nothing, while a missing one is an error that names the
    // parameter.
    EXPECT_EQ(Send(int64_t(0), "view=custom_file&type=2", FromHost("alpha.test")).page.kind, kPageNone);
    EXPECT_EQ(Send(int64_t(0), "view=custom_file", FromHost("alpha.test")).outcome.error,
              CStr("en", 1550).FormatResource(1550, "type"));
}

TEST(ImageCheckTest, TheFirstBytesDecideTheType) {
    // The first four bytes of a PNG are not enough, and text such as SVG has no accepted
    // signature. Empty input gives an empty type and no error.
    struct Case {
        std::string bytes, type;
    } cases[] = {{Png(), "image/png"},
                 {"GIF87a..", "image/gif"},
                 {"GIF89a..", "image/gif"},
                 {"\xff\xd8\xff\xe0..", "image/jpeg"},
                 {"\x89PNG", ""},
                 {"<svg xmlns='http://www.w3.org/2000/svg'/>", ""},
                 {"", ""}};
    for (const Case& c : cases) EXPECT_EQ(DetectImageType(c.bytes), c.type) << c.bytes;
    for (const char* name : {"a.png", "a.gif", "a.jpg", "a.jpeg", "a.jpe"}) EXPECT_TRUE(HasImageFileEnding(name));
    // The ending must be in small letters, must be the last one and needs its dot.
    for (const char* name : {"a.PNG", "a.Gif", "a.png.html", "png", "a.bmp"}) EXPECT_FALSE(HasImageFileEnding(name));
}

// ---- backup pages ---------------------------------------------------------------------------

TEST_F(SystemPagesTest, BackupChangesByGetNeedTheToken) {
    qmtest::TempDir backups("qm-syspages-backup");
    const std::string folder = backups.Str() + "/";
    Exec("update or insert into settings (domainid, section, name, val) values (0, 'Directories', 'Backup', '" +
         folder + "') matching (domainid, section, name)");
    const std::string file = backups.WriteFile("Backup20240101120000.fbk", "data").string();
    CBackupList list(BackupListFile(folder));
    ASSERT_TRUE(list.Add(file));
    // The list file is kept as text, so any rewriting by a refused request would show.
    const std::string before = qmtest::ReadFile(BackupListFile(folder));
    // Each of these would change something: request a restore, delete a file or start a job. The
    // caller has every right, so only the token is missing.
    for (const char* query : {"view=restore&restore=Backup0", "view=restore_ajax&delete=1&Selected=Backup0",
                              "view=backup&delete=1&Selected=Backup0", "view=burp_post", "view=burp_post&export=1"}) {
        EXPECT_TRUE(Send(Caller::Global, query, NoToken()).outcome.forbidden) << query;
    }
    EXPECT_EQ(qmtest::ReadFile(BackupListFile(folder)), before);
    EXPECT_TRUE(fs::exists(file));
    // Neither of the two burp_post requests may have started a job.
    EXPECT_FALSE(GetBurpThread().IsRunning());
    // Reading needs none.
    const Answer listed = Send(Caller::Global, "view=restore_ajax", NoToken());
    EXPECT_NE(listed.outcome.xml.find(">Backup20240101120000.fbk</Backup>"), std::string::npos) << listed.outcome.error;
    // A download only reads, so it too goes through without the token.
    EXPECT_EQ(Send(Caller::Global, "view=restore&download=Backup0", NoToken()).page.kind, kPageFile);
    // With the token the delete goes through.
    Send(Caller::Global, "view=restore_ajax&delete=1&Selected=Backup0");
    EXPECT_FALSE(fs::exists(file));
}

} // namespace
