// The CSV files of domains, users and lists and their download and import
// pages on the real database: every export read back by Python's csv module
// as a spreadsheet would, values that need quoting through export and
// import unchanged, the import's edge cases with their counts, who may
// download and import what, and the one list import at a time.
#include "database/connection/Records.h"
#include "database/connection/SmtpDB.h"
#include "database/directory/Administrators.h"
#include "database/directory/Domains.h"
#include "database/directory/Users.h"
#include "database/schema/tests/RecordsTestDb.h"
#include "database/screendata/Lists.h"
#include "foundation/config/LanguageStrings.h"
#include "foundation/files/QueueFiles.h"
#include "foundation/text/ExceptObj.h"
#include "foundation/text/PasswordScrambler.h"
#include "services/ListImportGate.h"
#include "services/PageRegistry.h"
#include "services/tests/TestRequest.h"
#include "testsupport/TestProgram.h"
#include "testsupport/TestSupport.h"
#include "webpages/CsvFields.h"
#include "webpages/CsvPages.h"
#include "webpages/tests/PageCall.h"
#include "webpages/tests/PageTestWorld.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace csvtest {
namespace {

using pagetest::Answer;
using pagetest::Caller;
using Row = std::vector<std::string>;

// Call hands this token to CallPage for every request, and Import repeats it in the query as
// QMToken. An import POST whose query lacks it is answered with status 403.
constexpr const char* kToken = "0123456789abcdef0123456789abcdef";
// What a value may hold that the files must carry unchanged.
const std::string kNasty = "Smith, \"Jo\" =1+1";
// Begins with "=", so the files write it behind an apostrophe. kNasty has its "=" in the middle
// and gets only the doubled quotes, so the two values together cover both rules.
const std::string kFormula = "=HYPERLINK(\"http://x.test\",\"y\")";

// Takes the expected message from the language table by its id, so the tests compare which text
// was chosen and do not break when its wording changes.
std::string Text(int id) { return CLanguageStrings::Instance().GetString("en", id); }

TEST(CsvFields, LinesSplitAsTheFilesAreWritten) {
    struct Case {
        std::string line;
        Row fields;
    };
    // The cases fix the less obvious rules. A last field that is empty counts only when quoted:
    // "a," gives one field, a,"" gives two. Blanks around a field are dropped, and quotes inside
    // an unquoted field vanish. One leading apostrophe goes only when a formula-like value stands
    // behind it: '=1+1 becomes =1+1 and ''=x becomes '=x, while 'plain keeps its apostrophe.
    for (const Case& c : {
             Case{"a,b", {"a", "b"}},
             Case{"\"a, b\", c ", {"a, b", "c"}},
             Case{"a,", {"a"}},
             Case{"a,\"\"", {"a", ""}},
             Case{"\"a \"\"q\"\" b\",x", {"a \"q\" b", "x"}},
             Case{"ab\"c\"d", {"abcd"}},
             Case{"\"'=1+1\",\"'-2\",\"'@x\"", {"=1+1", "-2", "@x"}},
             Case{"\"''=x\",\"'plain\"", {"'=x", "'plain"}},
             Case{"  ,x", {"", "x"}},
             Case{"", {}},
         }) {
        EXPECT_EQ(SplitCsvLine(c.line), c.fields) << c.line;
    }
    // Writing and reading must be exact inverses. The second field "next" shows that the value
    // neither swallows the separator nor leaves a quote open. Values that already start with an
    // apostrophe are here because adding and removing one must balance.
    for (const std::string& value : {kNasty, kFormula, std::string("\tx"), std::string("'=x"), std::string("'x"),
                                     std::string("+1"), std::string(""), std::string("a,b")})
        EXPECT_EQ(SplitCsvLine(QuoteCsvField(value) + "," + QuoteCsvField("next")), (Row{value, "next"})) << value;
    // The written form itself, since a round trip alone would also pass if writer and reader
    // shared the same mistake.
    EXPECT_EQ(QuoteCsvField("=1"), "\"'=1\"");
    EXPECT_EQ(QuoteCsvField("say \"hi\""), "\"say \"\"hi\"\"\"");
}

// Names are found whatever their case, and "From" is accepted for "Address": BlackListFromDomain
// is type 11, which is written as BlackListAddressDomain. Type 0 is a real list, so an unknown
// name has to give -1. A number between the ranges, such as 7, has the empty name.
TEST(CsvFields, ListTypeNames) {
    EXPECT_EQ(ListTypeByName("blacklistfromdomain"), 11);
    EXPECT_EQ(ListTypeByName("WhiteListFromGlobal"), 0);
    EXPECT_EQ(ListTypeByName("WHITELISTIPDOMAIN"), 14);
    EXPECT_EQ(ListTypeByName("NoSuchList"), -1);
    EXPECT_EQ(ListTypeName(0), "WhiteListAddressGlobal");
    EXPECT_EQ(ListTypeName(11), "BlackListAddressDomain");
    EXPECT_EQ(ListTypeName(21), "BlackListUser");
    EXPECT_EQ(ListTypeName(7), "");
}

// Fields of one multipart upload.
std::string Upload(const std::string& content, bool createDomains = false, bool withFile = true,
                   const std::string& fileName = "list.csv") {
    // The boundary QMB must be the one Call names in its content type, or the page would find no
    // parts in the body.
    std::string body;
    if (withFile)
        body += "--QMB\r\nContent-Disposition: form-data; name=\"import_file\"; filename=\"" + fileName +
                "\"\r\nContent-Type: text/csv\r\n\r\n" + content + "\r\n";
    // The part is sent only when domains are to be created, as a browser leaves out a checkbox
    // that is not ticked.
    if (createDomains) body += "--QMB\r\nContent-Disposition: form-data; name=\"create_domains\"\r\n\r\n1\r\n";
    // Without a file some other field stands in, so the body is still a well-formed upload and
    // only the file is absent.
    if (!withFile) body += "--QMB\r\nContent-Disposition: form-data; name=\"other\"\r\n\r\nx\r\n";
    return body + "--QMB--\r\n";
}

// Gives each test two fresh domains A and B with a global administrator, A's administrator and a
// plain user living in A, and another plain user in B. Tests send requests through Download and
// Import, read files back with PythonRows and compare the numbers taken out by Counts. The
// temporary folder belongs to the test, so a copy left behind by an import can be seen.
class CsvPagesTest : public dbtest::SharedDatabaseTest {
protected:
    void SetUp() override {
        dbtest::SharedDatabaseTest::SetUp();
        // A return from the base's SetUp does not end this one, so a skip or fatal failure there
        // has to be asked for before anything is written to the database.
        if (IsSkipped() || HasFatalFailure()) return;
        // The old folder has to be saved before the new one is set, as TearDown puts it back from
        // here.
        savedTemp_ = qm::TempFolder();
        qm::SetTempFolder(temp_.Str() + "/");
        MakeWorld();
    }
    void TearDown() override {
        qm::SetTempFolder(savedTemp_);
        // The hooks set by the gate tests capture locals of the test body by reference, so none
        // may stay set once that body has returned.
        program_.Get().listImports->whileRunning = nullptr;
    }

    // The domains come first because their ids, filled in by WriteDomain, are the homes of the
    // users. Unique names keep them apart from rows already in the shared database.
    void MakeWorld() {
        a_.Name = Unique("csva") + ".test";
        b_.Name = Unique("csvb") + ".test";
        ASSERT_TRUE(WriteDomain(Db(), a_, 0));
        ASSERT_TRUE(WriteDomain(Db(), b_, 0));
        // An administered domain id of 0 makes the global administrator. His mailbox lies in A on
        // purpose: the rights tests need an account inside A that A's own administrator may not
        // touch.
        global_ = AddUser("root", a_.id, "Root-pass-1", {0});
        adminA_ = AddUser("dom", a_.id, "Dom-pass-1", {a_.id});
        ann_ = AddUser("ann", a_.id, "Ann-pass-1");
        bea_ = AddUser("bea", b_.id, "Bea-pass-1");
    }

    // The id starts at 0 for a new user and is set by WriteUser, so the administered domains can
    // only be written after it. A failed write is reported but does not stop the test here.
    int64_t AddUser(const std::string& mailbox, int64_t domainId, const std::string& password,
                    const std::vector<int64_t>& adminOf = {}, const std::string& realName = {}, int16_t enabled = 1) {
        UserRecord user;
        user.Mailbox = mailbox;
        user.Password = password;
        user.RealName = realName;
        user.isenabled = enabled;
        int64_t id = 0;
        EXPECT_TRUE(WriteUser(Db(), id, user, domainId));
        if (!adminOf.empty()) WriteUserAdminDomains(Db(), id, adminOf);
        return id;
    }

    // The flags after the id are "administrator" and "global administrator". They go to the page
    // call as they stand, so they have to agree with what MakeWorld stored for the same user.
    Caller Global() const { return {global_, true, true}; }
    Caller AdminA() const { return {adminA_, true, false}; }
    Caller Ann() const { return {ann_, false, false}; }

    // An empty posted body makes the request a GET, which is how the tests ask for a page's form
    // alone.
    template <class Page>
    Answer Call(const Caller& caller, const std::string& query, const std::string& posted = {}) {
        return pagetest::CallPage<Page>(Db(), program_.Get(), caller, kToken, query, posted,
                                        "multipart/form-data; boundary=QMB");
    }
    Answer Download(const Caller& caller, const std::string& query) {
        return Call<CDownload>(caller, "view=download&" + query);
    }
    // An import page's POST of the file, with the token.
    template <class Page>
    Answer Import(const Caller& caller, const std::string& view, const std::string& query, const std::string& content,
                  bool createDomains = false) {
        // The token and the list's parameters travel in the query, while the file and the
        // create_domains field travel in the multipart body.
        return Call<Page>(caller, "view=" + view + "&QMToken=" + kToken + (query.empty() ? "" : "&" + query),
                          Upload(content, createDomains));
    }

    // The rows Python's csv module reads from the text.
    std::vector<Row> PythonRows(const std::string& text) {
        // The file lies beside the test's temporary folder, not in it, so that it cannot disturb
        // TempEmpty. Taking over the folder's own name keeps it apart from other tests' files.
        const auto file = temp_.Path().parent_path() / (temp_.Path().filename().string() + "-oracle.csv");
        {
            // The block closes the stream, so the whole text is on disk before Python opens it.
            // Binary mode keeps the \r\n line ends as the page wrote them.
            std::ofstream out(file, std::ios::binary);
            out << text;
        }
        const std::string command =
            "/usr/bin/python3 " + std::string(QM_SOURCE_DIR) + "/webpages/tests/csv_rows.py " + file.string();
        std::vector<Row> rows;
        FILE* pipe = popen(command.c_str(), "r");
        EXPECT_NE(pipe, nullptr);
        if (!pipe) return rows;
        std::string output;
        char buffer[4096];
        for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
        // pclose gives the script's exit status, so a file that Python refuses fails the test here
        // instead of passing as fewer rows.
        EXPECT_EQ(pclose(pipe), 0) << "Python's csv module refused:\n" << text;
        std::filesystem::remove(file);
        size_t at = 0;
        // The script prints one line for each row, its fields as hex digits with one blank between
        // them, so commas, quotes and line ends inside a value cannot be mistaken for structure.
        // For example "6162 63" is the row "ab", "c".
        while (at < output.size()) {
            const size_t end = output.find('\n', at);
            const std::string line = output.substr(at, end - at);
            // Without a final newline the rest of the output is the last row, and the position
            // moves to the end so that the loop stops.
            at = end == std::string::npos ? output.size() : end + 1;
            Row row;
            size_t field = 0;
            // The "<=" keeps an empty last field. In "61 " the first field ends at 2, the next
            // starts at 3, which equals the line's length, and is read as "". With "<" that field
            // would be lost.
            while (field <= line.size()) {
                // Behind the last blank find gives npos, which min turns into the end of the line.
                const size_t blank = std::min(line.find(' ', field), line.size());
                std::string value;
                for (size_t i = field; i + 1 < blank; i += 2) value += char(std::stoi(line.substr(i, 2), nullptr, 16));
                row.push_back(value);
                field = blank + 1;
            }
            rows.push_back(row);
        }
        return rows;
    }

    // Rows come in the order ReadList gives them, and several tests take entries by index and rely
    // on it.
    std::vector<ListEntryRecord> List(int64_t owner, int16_t type) {
        std::vector<ListEntryRecord> list;
        EXPECT_TRUE(ReadList(Db(), owner, FromStoredNumber<ListType>(type), list));
        return list;
    }
    int64_t Count(const std::string& sql, int64_t param) { return Int(sql, param); }
    // Holds once the import pages have removed their copies of the uploads; nothing else may be
    // written to this folder during a test.
    bool TempEmpty() const { return std::filesystem::is_empty(temp_.Path()); }

    // The counts an import page wrote, as "lines di ds ui us li ls".
    static std::string Counts(const std::string& xml) {
        const size_t at = xml.find("<CSVImport ");
        // No such element means that no import ran, which "none" keeps apart from an import whose
        // counts are all 0.
        if (at == std::string::npos) return "none";
        std::string counts;
        for (const char* name : {"lines", "domainsimported", "domainsskipped", "usersimported", "usersskipped",
                                 "listsimported", "listsskipped"}) {
            // The leading blank and the closing =" tie the search to a whole attribute name. Two
            // imported users and nothing else give "2 0 0 2 0 0 0".
            const std::string key = std::string(" ") + name + "=\"";
            const size_t value = xml.find(key, at) + key.size();
            counts += (counts.empty() ? "" : " ") + xml.substr(value, xml.find('"', value) - value);
        }
        return counts;
    }

    pagetest::ProjectLanguageTexts texts_;
    qmtest::TestProgram program_;
    // As a member it is destroyed after TearDown, when the program's temporary folder has already
    // been set back to the old one.
    qmtest::TempDir temp_{"qm-csv-temp"};
    std::string savedTemp_;
    DomainRecord a_, b_;
    int64_t global_ = 0, adminA_ = 0, ann_ = 0, bea_ = 0;
};

// ---- exports, read as a spreadsheet reads them ---------------------------------

TEST_F(CsvPagesTest, DomainsFileReadsBackFieldForField) {
    std::vector<std::pair<std::string, Row>> expected;
    // Only a limit above 0 is written. Both -1 and 0 leave the line with the name as its single
    // field, and 25 adds a second field.
    for (int64_t limit : {-1, 0, 25}) {
        DomainRecord d;
        d.Name = Unique("limit") + ".test";
        d.maxusers = limit;
        ASSERT_TRUE(WriteDomain(Db(), d, 0));
        expected.push_back({d.Name, limit > 0 ? Row{d.Name, "25"} : Row{d.Name}});
    }
    const Answer answer = Download(Global(), "data=domains&format=csv");
    ASSERT_EQ(answer.error, "");
    EXPECT_EQ(answer.page.kind, kPageAttachment);
    EXPECT_EQ(answer.page.downloadName, "domains.csv");
    EXPECT_EQ(answer.page.contentType, "text/csv");
    // For an attachment, templateName holds the text of the file and not the name of a template.
    const std::string& text = answer.page.templateName;
    // rfind from position 0 finds the text only at the very start, so this checks that the file
    // begins with the header.
    EXPECT_EQ(text.rfind("\"Domain\", \"MaxUsers\"\r\n", 0), 0u);
    // The exact bytes of a line: the name in quotes, one blank behind the comma, and the number
    // without quotes. Python's reader alone would not show a difference in quoting. Index 2 is the
    // domain with limit 25.
    EXPECT_NE(text.find("\"" + expected[2].first + "\", 25\r\n"), std::string::npos) << text;
    const std::vector<Row> rows = PythonRows(text);
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.front(), (Row{"Domain", "MaxUsers"}));
    // The shared database may hold other domains too, so each expected row is looked for and must
    // occur once, instead of comparing the whole file.
    for (const auto& [name, row] : expected) EXPECT_EQ(std::count(rows.begin(), rows.end(), row), 1) << name;
}

TEST_F(CsvPagesTest, UsersFileReadsBackFieldForFieldAndImportsAsItWas) {
    DomainRecord c;
    c.Name = Unique("csvc") + ".test";
    ASSERT_TRUE(WriteDomain(Db(), c, 0));
    // Both passwords need care in the file: this one has a comma and quotes, the next starts with
    // "=". One user is enabled and the other is not, so an import that ignored that column would
    // show.
    const int64_t carl = AddUser("carl", c.id, "Pw, \"1\"", {}, kNasty, 1);
    const int64_t cora = AddUser("cora", c.id, "=2+3", {}, kFormula, 0);
    const Answer answer = Download(Global(), "data=users&format=csv&domain=" + std::to_string(c.id));
    ASSERT_EQ(answer.error, "");
    EXPECT_EQ(answer.page.downloadName, "users.csv");
    const std::vector<Row> rows = PythonRows(answer.page.templateName);
    // A spreadsheet shows a formula-like value as text, behind its "'".
    const std::vector<Row> expected = {
        {"Email", "MailBox", "Domain", "FullName", "Password", "Enabled"},
        {"carl@" + c.Name, "carl", c.Name, kNasty, "Pw, \"1\"", "1"},
        {"cora@" + c.Name, "cora", c.Name, "'" + kFormula, "'=2+3", "0"},
    };
    EXPECT_EQ(rows, expected);

    // Gone and imported again: the same users.
    ASSERT_TRUE(RemoveItem(Db(), "users", carl));
    // Both must be gone before the import, or the lines would meet existing accounts and prove
    // nothing about creating them.
    ASSERT_TRUE(RemoveItem(Db(), "users", cora));
    const Answer imported = Import<CUserImport>(Global(), "user_import", "", answer.page.templateName);
    // Two lines for three in the file, as the header is not counted.
    EXPECT_EQ(Counts(imported.xml), "2 0 0 2 0 0 0") << imported.xml;
    std::vector<UserRecord> users;
    ASSERT_TRUE(GetUserList(Db(), c.id, users));
    ASSERT_EQ(users.size(), 2u);
    EXPECT_EQ(users[0].RealName, kNasty);
    EXPECT_EQ(users[1].RealName, kFormula);
    EXPECT_EQ(users[0].isenabled, 1);
    EXPECT_EQ(users[1].isenabled, 0);
    std::string password;
    // The listed password is unscrambled before it is compared. The apostrophe that the file put
    // before =2+3 must be gone again.
    qm::DecodePassword(password, users[0].Password);
    EXPECT_EQ(password, "Pw, \"1\"");
    qm::DecodePassword(password, users[1].Password);
    EXPECT_EQ(password, "=2+3");
    EXPECT_TRUE(TempEmpty());
}

// A crafted full name cannot add fields to its line (an "Enabled" of 1).
TEST_F(CsvPagesTest, AQuoteInAFullNameStaysInsideItsField) {
    DomainRecord c;
    c.Name = Unique("csvq") + ".test";
    ASSERT_TRUE(WriteDomain(Db(), c, 0));
    // Written without doubled quotes, this name would end its field after x and supply the next
    // two itself: password "pw" and Enabled "1". The account is stored as disabled, so an escape
    // from the field would show as isenabled 1.
    const std::string crafted = "x\", \"pw\", \"1";
    const int64_t quin = AddUser("quin", c.id, "Quin-pass-1", {}, crafted, 0);
    // The file has to be taken while the account still exists; it is removed only afterwards, so
    // that the import can create it.
    const std::string file =
        Download(Global(), "data=users&format=csv&domain=" + std::to_string(c.id)).page.templateName;
    ASSERT_TRUE(RemoveItem(Db(), "users", quin));
    EXPECT_EQ(Counts(Import<CUserImport>(Global(), "user_import", "", file).xml), "1 0 0 1 0 0 0");
    std::vector<UserRecord> users;
    ASSERT_TRUE(GetUserList(Db(), c.id, users));
    ASSERT_EQ(users.size(), 1u);
    EXPECT_EQ(users[0].RealName, crafted);
    EXPECT_EQ(users[0].isenabled, 0);
}

TEST_F(CsvPagesTest, EachListKindReadsBackWithItsTypeNameAndImportsAsItWas) {
    const int64_t carl = AddUser("carl", a_.id, "Carl-pass-1");
    // One list: its type number, the query that selects it on both the download and the import
    // page, the owner (0, a domain's id or a user's id) and what its Domain and User columns must
    // show.
    struct Kind {
        int16_t type;
        std::string query;
        int64_t owner;
        std::string domain, user;
    };
    const std::string alpha = "domain=" + std::to_string(a_.id);
    const std::string user = "user=" + std::to_string(carl);
    const std::string address = "carl@" + a_.Name;
    // The numbers follow a pattern: 0 to 5 are the global lists, 10 to 15 a domain's, 20 and 21 a
    // user's. Even types are white and are asked for with whitelist=1, odd ones are black. Within
    // the first two groups the order is Addresses, Hosts, IPs.
    const std::vector<Kind> kinds = {
        {0, "type=Addresses&whitelist=1", 0, "", ""},
        {1, "type=Addresses", 0, "", ""},
        {2, "type=Hosts&whitelist=1", 0, "", ""},
        {3, "type=Hosts", 0, "", ""},
        {4, "type=IPs&whitelist=1", 0, "", ""},
        {5, "type=IPs", 0, "", ""},
        {10, alpha + "&type=Addresses&whitelist=1", a_.id, a_.Name, ""},
        {11, alpha + "&type=Addresses", a_.id, a_.Name, ""},
        {12, alpha + "&type=Hosts&whitelist=1", a_.id, a_.Name, ""},
        {13, alpha + "&type=Hosts", a_.id, a_.Name, ""},
        {14, alpha + "&type=IPs&whitelist=1", a_.id, a_.Name, ""},
        {15, alpha + "&type=IPs", a_.id, a_.Name, ""},
        {20, user + "&whitelist=1", carl, a_.Name, address},
        {21, user, carl, a_.Name, address},
    };
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.type);
        // The global lists have owner 0 and are shared by the whole database, so entries already
        // there would break the check for exactly two rows.
        Exec("delete from lists where listtype = " + std::to_string(kind.type) +
             " and ownerid = " + std::to_string(kind.owner));
        // Odd types carry the quoted text and even types the formula. Behind the unique prefix
        // neither starts like a formula, so only the second entry, with its leading "-" and its
        // comment starting with "=", is written behind an apostrophe.
        const std::string value = Unique("v") + (kind.type % 2 ? kNasty : kFormula);
        ListEntryRecord first, second;
        first.Value = value;
        first.IP = "192.0.2." + std::to_string(kind.type + 1);
        first.Comments = kNasty;
        second.Value = "-" + value;
        second.Comments = "=SUM(A1)";
        first.listtype = second.listtype = FromStoredNumber<ListType>(kind.type);
        ASSERT_TRUE(WriteListEntry(Db(), first, kind.owner));
        ASSERT_TRUE(WriteListEntry(Db(), second, kind.owner));

        const Answer answer = Download(Global(), "data=lists&format=csv&" + kind.query);
        ASSERT_EQ(answer.error, "");
        EXPECT_EQ(answer.page.downloadName, "lists.csv");
        const std::string name = ListTypeName(kind.type);
        ASSERT_FALSE(name.empty());
        std::vector<Row> expected = {{"Domain", "User", "IP", "Value", "Type", "Comments"}};
        // The expected rows are built from the stored entries in the order List returns them, so
        // the test itself fixes no sort order.
        for (const ListEntryRecord& entry : List(kind.owner, kind.type)) {
            // States the apostrophe rule a second time, apart from QuoteCsvField: a value starting
            // with =, +, - or @ gets one in front, an empty value stays empty.
            auto shown = [](const std::string& v) {
                return v.empty() || std::string("=+-@").find(v[0]) == std::string::npos ? v : "'" + v;
            };
            expected.push_back({kind.domain, kind.user, entry.IP, shown(entry.Value), name, shown(entry.Comments)});
        }
        // The header and two entries. Without this check an empty list would match a file that has
        // only its header.
        ASSERT_EQ(expected.size(), 3u);
        EXPECT_EQ(PythonRows(answer.page.templateName), expected);

        // Emptied and imported again on the same list's page: the same rows.
        const std::vector<ListEntryRecord> before = List(kind.owner, kind.type);
        // The rows were kept in "before" first, since after this delete there would be nothing
        // left to compare the import with.
        Exec("delete from lists where listtype = " + std::to_string(kind.type) +
             " and ownerid = " + std::to_string(kind.owner));
        const Answer imported = Import<CListImport>(Global(), "list_import", kind.query, answer.page.templateName);
        EXPECT_EQ(Counts(imported.xml), "2 0 0 0 0 2 0") << imported.xml;
        const std::vector<ListEntryRecord> after = List(kind.owner, kind.type);
        ASSERT_EQ(after.size(), before.size());
        for (size_t i = 0; i < after.size(); ++i) {
            EXPECT_EQ(after[i].Value, before[i].Value);
            EXPECT_EQ(after[i].IP, before[i].IP);
            EXPECT_EQ(after[i].Comments, before[i].Comments);
        }
    }
    EXPECT_TRUE(TempEmpty());
}

// ---- the import's edge cases ------------------------------------------------------

TEST_F(CsvPagesTest, ImportEdgeCasesCountAsTheFileSays) {
    // Made in place of the next line's domain: a user limit of 0 from its start.
    const std::string limited = Unique("limited") + ".test";
    // "create or alter" also works when a trigger of this name is still in the database.
    Exec(
        "create or alter trigger csv_test_limit for domains before insert as begin "
        "if (new.name = '" +
        limited + "') then new.maxusers = 0; end");
    const std::string fresh = Unique("fresh") + ".test";
    const std::string missing = Unique("missing") + ".test";
    // This query stands for type 14, which entries take when the file has no Type column. The one
    // below names no type, so there the file's own column decides.
    const std::string ip = "domain=" + std::to_string(a_.id) + "&type=IPs&whitelist=1";
    const std::string alpha = "domain=" + std::to_string(a_.id);
    struct Case {
        const char* what;
        const char* view;
        std::string query;
        std::string file;
        bool createDomains;
        std::string counts; // lines, domains imported/skipped, users, lists
    };
    // Headers and blank lines, even one of three spaces, are not counted. One line can count
    // twice: with create_domains, u@ in a new domain is one domain and one user imported. When the
    // new domain refuses its user, only the user counts as skipped and the domain not at all. The
    // domain file's 4 lines are two new names, A, which exists, and a name that is no domain: 2
    // imported, 2 skipped.
    const std::vector<Case> cases = {
        {"an unquoted Email, Password header", "user_import", "",
         "Email, Password\r\nnew1@" + a_.Name + ", Secret-1\r\n", false, "1 0 0 1 0 0 0"},
        {"a header-less list file of default type 14", "list_import", ip, "10.9.8.7\r\n10.9.8.6, ignored\r\n", false,
         "2 0 0 0 0 2 0"},
        {"BlackListFromDomain", "list_import", alpha,
         "Domain,Value,Type\r\n" + a_.Name + ",from-domain@x.test,BlackListFromDomain\r\n", false, "1 0 0 0 0 1 0"},
        {"an unknown type", "list_import", alpha, "Value,Type\r\nnone@x.test,GreyList\r\n", false, "1 0 0 0 0 0 1"},
        {"a missing domain without create_domains", "user_import", "", "Email\r\nu@" + missing + "\r\n", false,
         "1 0 0 0 1 0 0"},
        {"a missing domain with create_domains", "user_import", "", "Email\r\nu@" + fresh + "\r\n", true,
         "1 1 0 1 0 0 0"},
        {"a new domain whose limit refuses its user", "user_import", "", "Email\r\nu@" + limited + "\r\n", true,
         "1 0 0 0 1 0 0"},
        {"empty lines", "user_import", "",
         "\r\nEmail\r\n\r\nnew2@" + a_.Name + "\r\n   \r\n\r\nnew3@" + a_.Name + "\r\n\r\n", false, "2 0 0 2 0 0 0"},
        {"domains, limits and an existing one", "domain_import", "",
         "\"Domain\", \"MaxUsers\"\r\n\"" + Unique("imp") + ".test\", 7\r\n\"" + Unique("imp") + ".test\"\r\n\"" +
             a_.Name + "\"\r\n\"not a domain\"\r\n",
         false, "4 2 2 0 0 0 0"},
    };
    for (const Case& c : cases) {
        Answer answer;
        // The page is a template argument and must be fixed at compile time, so the view's name
        // selects the call. Only the user import is given createDomains.
        if (std::string(c.view) == "user_import")
            answer = Import<CUserImport>(Global(), c.view, c.query, c.file, c.createDomains);
        else if (std::string(c.view) == "list_import")
            answer = Import<CListImport>(Global(), c.view, c.query, c.file);
        else
            answer = Import<CDomainImport>(Global(), c.view, c.query, c.file);
        EXPECT_EQ(answer.error, "") << c.what;
        EXPECT_EQ(Counts(answer.xml), c.counts) << c.what << "\n" << answer.xml;
        EXPECT_NE(answer.xml.find("<UploadedFile"), std::string::npos) << c.what;
    }
    // The checks in the loop are EXPECTs, so a failed case still reaches this line and the trigger
    // does not stay behind in the shared schema.
    Exec("drop trigger csv_test_limit");
    EXPECT_TRUE(TempEmpty());

    UserRecord user;
    EXPECT_TRUE(ReadUserByAddress(Db(), a_.Name, "new1", user));
    EXPECT_TRUE(ReadUserByAddress(Db(), fresh, "u", user));
    // An id of 0 means that no such domain exists. For the limited one this shows that the domain
    // made for the line was not kept once its user had been refused.
    EXPECT_EQ(FindDomainId(Db(), missing), 0);
    EXPECT_EQ(FindDomainId(Db(), limited), 0);
    const std::vector<ListEntryRecord> ips = List(a_.id, 14);
    ASSERT_EQ(ips.size(), 2u);
    EXPECT_EQ(ips[0].IP, "10.9.8.6");
    EXPECT_EQ(ips[1].IP, "10.9.8.7");
    EXPECT_TRUE(ips[0].Value.empty());
    const std::vector<ListEntryRecord> black = List(a_.id, 11);
    ASSERT_EQ(black.size(), 1u);
    EXPECT_EQ(black[0].Value, "from-domain@x.test");
}

TEST_F(CsvPagesTest, DownloadEdgeCases) {
    // Without a domain the users file is its header alone, not the users of all domains.
    Answer answer = Download(Global(), "data=users&format=csv");
    EXPECT_EQ(answer.page.templateName,
              "\"Email\", \"MailBox\", \"Domain\", \"FullName\", \"Password\", \"Enabled\"\r\n");
    // The download's name and kind are found whatever the case of the parameters, but the text is
    // empty for "Domains" with "CSV", unlike for the lower-case spelling. The xml format below
    // likewise gives a name and no text.
    answer = Download(Global(), "data=Domains&format=CSV");
    EXPECT_EQ(answer.page.kind, kPageAttachment);
    EXPECT_EQ(answer.page.downloadName, "domains.csv");
    EXPECT_EQ(answer.page.templateName, "");
    answer = Download(Global(), "data=domains&format=xml");
    EXPECT_EQ(answer.page.downloadName, "domains.xml");
    EXPECT_EQ(answer.page.templateName, "");
    // Without a format the page is refused outright: an error and no attachment.
    answer = Download(Global(), "data=domains");
    EXPECT_NE(answer.error, "");
    EXPECT_EQ(answer.page.kind, kPageNone);
    // A kind the files do not know.
    webtest::TestRequest r("GET", "view=download", {}, {}, &Db(), &program_.Get());
    // Both rights are granted so that the exception can only come from the unknown kind passed to
    // Export, not from a check of rights.
    r.data.User().isGlobalAdmin = r.data.User().isAdmin = true;
    CDownload page(r.data);
    std::string out;
    try {
        page.Export(3, 0, out);
        ADD_FAILURE() << "an unknown kind was exported";
    } catch (const CExceptObj& e) {
        EXPECT_EQ(std::string(e.message.c_str()), Text(1299));
    }
    // The failed export must not leave a header or part of a file in the caller's string.
    EXPECT_EQ(out, "");
}

// ---- rights -----------------------------------------------------------------

TEST_F(CsvPagesTest, DownloadsGoOnlyToThoseWhoMayReadThem) {
    const std::string users = "data=users&format=csv&domain=" + std::to_string(a_.id);
    // The refusals differ by reason: 1141 for the domains file to both callers, 7651 for a plain
    // user asking for a users file, 7650 for an administrator asking for another's domain.
    EXPECT_EQ(Download(Ann(), "data=domains&format=csv").error, Text(1141));
    EXPECT_EQ(Download(Ann(), users).error, Text(7651));
    EXPECT_EQ(Download(AdminA(), "data=domains&format=csv").error, Text(1141));
    EXPECT_EQ(Download(AdminA(), "data=users&format=csv&domain=" + std::to_string(b_.id)).error, Text(7650));
    // A's administrator reads every account of A but the global
    // administrator's, which is not his to read at all.
    const Answer answer = Download(AdminA(), users);
    ASSERT_EQ(answer.error, "");
    std::map<std::string, std::string> passwords;
    // Column 1 is the mailbox and column 4 the password. The header goes in as well, under
    // "MailBox", which disturbs none of the checks.
    for (const Row& row : PythonRows(answer.page.templateName))
        if (row.size() == 6) passwords[row[1]] = row[4];
    // Asked with count, because operator[] would itself add an entry for "root". Below, a missing
    // account would give "" and fail the comparison.
    EXPECT_EQ(passwords.count("root"), 0u) << answer.page.templateName;
    EXPECT_EQ(passwords["dom"], "Dom-pass-1");
    EXPECT_EQ(passwords["ann"], "Ann-pass-1");
    // Lists: nothing at all for one who may not read the list.
    const Answer list = Download(Ann(), "data=lists&format=csv&type=Addresses");
    // Unlike the users file, a list that may not be read gives no error, only an empty text
    // without even the header.
    EXPECT_EQ(list.error, "");
    EXPECT_EQ(list.page.templateName, "");
    EXPECT_EQ(Download(Ann(), "data=lists&format=csv&user=" + std::to_string(bea_)).page.templateName, "");
    // No entries were written to Ann's own list here, yet its file is not empty, which sets a
    // permitted empty list apart from a refused one.
    EXPECT_NE(Download(Ann(), "data=lists&format=csv&user=" + std::to_string(ann_)).page.templateName, "");
}

TEST_F(CsvPagesTest, ImportsTakeTheRightsOfEachLine) {
    // Lines for B's lists from A's administrator are skipped; his own go in.
    const std::string file = "Domain,Value,Type\r\n" + b_.Name + ",b@x.test,BlackListAddressDomain\r\n" + a_.Name +
                             ",a@x.test,BlackListAddressDomain\r\n,g@x.test,BlackListAddressGlobal\r\n" +
                             "Domain,User,Value,Type\r\n";
    // The page is opened for A's list, but each line can name another target, so the right is
    // decided line by line.
    Answer answer = Import<CListImport>(AdminA(), "list_import", "domain=" + std::to_string(a_.id), file);
    // Only A's line goes in. B's line, the global one and the second header are skipped; a header
    // is recognised only at the top, and further down it counts as data.
    EXPECT_EQ(Counts(answer.xml), "4 0 0 0 0 1 3") << answer.xml;
    EXPECT_TRUE(List(b_.id, 11).empty());
    EXPECT_EQ(List(a_.id, 11).size(), 1u);
    // A user may fill his own list, not another's.
    answer =
        Import<CListImport>(Ann(), "list_import", "user=" + std::to_string(ann_) + "&whitelist=1", "mine@x.test\r\n");
    EXPECT_EQ(Counts(answer.xml), "1 0 0 0 0 1 0");
    // A refused target gives no error page: the line is read, counted as skipped and not stored.
    answer = Import<CListImport>(Ann(), "list_import", "user=" + std::to_string(bea_), "yours@x.test\r\n");
    EXPECT_EQ(Counts(answer.xml), "1 0 0 0 0 0 1");
    // Domains are the global administrator's, even to look at the page.
    EXPECT_EQ(Call<CDomainImport>(AdminA(), "view=domain_import").error, Text(1141));
    EXPECT_EQ(Call<CDomainImport>(Global(), "view=domain_import").error, "");
    // A domain administrator's user lines for another domain are skipped.
    answer =
        Import<CUserImport>(AdminA(), "user_import", "", "Email\r\nnewb@" + b_.Name + "\r\nnewa@" + a_.Name + "\r\n");
    EXPECT_EQ(Counts(answer.xml), "2 0 0 1 1 0 0");
}

// The global administrator in A is beyond A's administrator on every CSV
// path: his list is neither read nor written, his account not re-imported.
TEST_F(CsvPagesTest, AGlobalAdministratorsAccountIsNotADomainAdministrators) {
    ListEntryRecord kept;
    kept.Value = "kept@x.test";
    kept.listtype = ListType::UserBlack;
    // Puts an entry on the black list (type 21) of the global administrator, so that a leaked
    // download would have something to show and an overwritten list would be noticed.
    ASSERT_TRUE(WriteListEntry(Db(), kept, global_));
    const std::string root = "root@" + a_.Name;
    EXPECT_EQ(Download(AdminA(), "data=lists&format=csv&user=" + std::to_string(global_)).page.templateName, "");
    Answer answer = Import<CListImport>(AdminA(), "list_import", "user=" + std::to_string(global_), "x@evil.test\r\n");
    EXPECT_EQ(Counts(answer.xml), "1 0 0 0 0 0 1") << answer.xml;
    // The page is opened for Ann, whom A's administrator may manage, and only the User column
    // points at the global administrator. A check of the page's own user would miss this.
    answer = Import<CListImport>(AdminA(), "list_import", "user=" + std::to_string(ann_),
                                 "User,Value,Type\r\n" + root + ",y@evil.test,WhiteListUser\r\n");
    EXPECT_EQ(Counts(answer.xml), "1 0 0 0 0 0 1") << answer.xml;
    answer = Import<CUserImport>(AdminA(), "user_import", "", "Email,Password\r\n" + root + ",Taken-over-1\r\n");
    EXPECT_EQ(Counts(answer.xml), "1 0 0 0 1 0 0") << answer.xml;
    // The counts only tell what the page reported. These reads show that the stored lists and the
    // password are really unchanged.
    ASSERT_EQ(List(global_, 21).size(), 1u);
    EXPECT_TRUE(List(global_, 20).empty());
    UserRecord stored;
    ASSERT_TRUE(ReadUser(Db(), stored, global_));
    EXPECT_EQ(stored.Password, "Root-pass-1");
    // The same files from the global administrator go through as before.
    EXPECT_NE(Download(Global(), "data=lists&format=csv&user=" + std::to_string(global_))
                  .page.templateName.find("kept@x.test"),
              std::string::npos);
    answer = Import<CListImport>(Global(), "list_import", "user=" + std::to_string(global_), "x@evil.test\r\n");
    EXPECT_EQ(Counts(answer.xml), "1 0 0 0 0 1 0") << answer.xml;
}

// A line that is not UTF-8 is refused whole and counted skipped; the lines
// around it are imported as they stand.
TEST_F(CsvPagesTest, ALineThatIsNotUtf8IsRefused) {
    // \xE9 and \xFC are Latin-1 bytes, which do not form UTF-8 where they stand, and the last name
    // ends after \xC3, the first byte of a two-byte character. A hex escape in C++ takes in all
    // hex digits that follow, so the character behind each one must not be such a digit.
    const std::string file = "Email,FullName\r\nlatin@" + a_.Name + ",Ren\xE9 M\xFCller\r\nutf@" + a_.Name +
                             ",Ren\xC3\xA9 M\xC3\xBCller\r\ncut@" + a_.Name + ",Ren\xC3\r\n";
    Answer answer = Import<CUserImport>(Global(), "user_import", "", file);
    EXPECT_EQ(Counts(answer.xml), "3 0 0 1 2 0 0") << answer.xml;
    UserRecord user;
    EXPECT_FALSE(ReadUserByAddress(Db(), a_.Name, "latin", user));
    EXPECT_FALSE(ReadUserByAddress(Db(), a_.Name, "cut", user));
    ASSERT_TRUE(ReadUserByAddress(Db(), a_.Name, "utf", user));
    EXPECT_EQ(user.RealName, "Ren\xC3\xA9 M\xC3\xBCller");
    // With only a domain in the query the entries go to the domain's black list of addresses, type
    // 11, where the good line is looked for below.
    answer = Import<CListImport>(Global(), "list_import", "domain=" + std::to_string(a_.id),
                                 "bad\xFF@x.test\r\ngood@x.test\r\n");
    EXPECT_EQ(Counts(answer.xml), "2 0 0 0 0 1 1") << answer.xml;
    ASSERT_EQ(List(a_.id, 11).size(), 1u);
    EXPECT_EQ(List(a_.id, 11)[0].Value, "good@x.test");
}

TEST_F(CsvPagesTest, OnlyAPostWithTheTokenImports) {
    const std::string file = "Email\r\nnotoken@" + a_.Name + "\r\n";
    // The number of A's accounts before the refused requests. It is compared afterwards, so the
    // 403 is shown to have come before anything was written.
    const int64_t before = Count("select count(*) from domainusers where domainid = ?", a_.id);
    EXPECT_EQ(Call<CUserImport>(Global(), "view=user_import", Upload(file)).status, 403);
    EXPECT_EQ(Call<CListImport>(Global(), "view=list_import", Upload("x@y.test\r\n")).status, 403);
    EXPECT_EQ(Call<CDomainImport>(Global(), "view=domain_import", Upload("Domain\r\nno-token.test\r\n")).status, 403);
    // A GET shows the form alone.
    const Answer get = Call<CUserImport>(Global(), "view=user_import&QMToken=" + std::string(kToken));
    EXPECT_EQ(get.xml.find("CSVImport"), std::string::npos);
    EXPECT_EQ(Count("select count(*) from domainusers where domainid = ?", a_.id), before);
    // A post without a file: the warning, nothing imported.
    for (const Answer& answer :
         {Call<CUserImport>(Global(), "view=user_import&QMToken=" + std::string(kToken), Upload("", false, false)),
          Call<CListImport>(Global(), "view=list_import&QMToken=" + std::string(kToken), Upload("", false, false)),
          // What a browser sends when no file was chosen.
          Call<CDomainImport>(Global(), "view=domain_import&QMToken=" + std::string(kToken),
                              Upload("", false, true, ""))}) {
        // All three pages must give the warning and no counts, whether the file's part is absent
        // or present with an empty file name.
        EXPECT_NE(answer.xml.find("<Warning>" + Text(1266) + "</Warning>"), std::string::npos) << answer.xml;
        EXPECT_EQ(answer.xml.find("CSVImport"), std::string::npos);
    }
    EXPECT_TRUE(TempEmpty());
}

// The "File" of the counts names the temporary copy alone, no folder.
TEST_F(CsvPagesTest, TheCountsNameTheFileWithoutItsFolder) {
    // A header alone is enough: with no lines to import the counts are still written, and the name
    // with them.
    const Answer answer = Import<CDomainImport>(Global(), "domain_import", "", "Domain\r\n");
    const size_t at = answer.xml.find("<File>");
    ASSERT_NE(at, std::string::npos) << answer.xml;
    // 6 is the length of "<File>", so the cut is the text between the two tags.
    const std::string name = answer.xml.substr(at + 6, answer.xml.find("</File>") - at - 6);
    EXPECT_FALSE(name.empty());
    EXPECT_EQ(name.find('/'), std::string::npos);
    EXPECT_EQ(name.find(temp_.Str()), std::string::npos);
}

// ---- one list import at a time --------------------------------------------------

TEST_F(CsvPagesTest, ASecondListImportWaitsForNoneAndImportsNothing) {
    // Both imports go through the same program object and so meet at this one gate, though each
    // has its own database connection.
    CListImportGate& gate = *program_.Get().listImports;
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> events;
    bool release = false;
    // Notes the order of events under the lock and wakes whoever waits. Both threads use it, so
    // "events" may be touched only with the lock held while the importer runs.
    auto note = [&](const std::string& event) {
        std::lock_guard<std::mutex> hold(lock);
        events.push_back(event);
        changed.notify_all();
    };
    // Called by the import that holds the gate, in that import's thread, and keeps it there until
    // "release" is set. If the second import got through the gate, it would wait here too and the
    // test would hang.
    gate.whileRunning = [&] {
        note("first holds the gate");
        std::unique_lock<std::mutex> hold(lock);
        changed.wait(hold, [&] { return release; });
    };
    const std::string query = "domain=" + std::to_string(a_.id) + "&type=Hosts";
    Answer first;
    // The importer opens its own connection, as the test's one is used by the second import at the
    // same time.
    std::thread importer([&] {
        CSmtpDB own;
        ASSERT_TRUE(OpenDatabase(own));
        first = pagetest::CallPage<CListImport>(
            own, program_.Get(), Global(), kToken, "view=list_import&QMToken=" + std::string(kToken) + "&" + query,
            Upload("first-1.test\r\nfirst-2.test\r\n"), "multipart/form-data; boundary=QMB");
        CloseDatabase(own);
        note("first finished");
    });
    {
        // The second import may start only once the first is known to hold the gate; otherwise it
        // could come first and take the gate itself.
        std::unique_lock<std::mutex> hold(lock);
        changed.wait(hold, [&] { return !events.empty(); });
    }
    EXPECT_TRUE(gate.Running());
    // Returns although the first import is still held: an ordinary page without an error, but also
    // without counts.
    const Answer second = Import<CListImport>(Global(), "list_import", query, "second.test\r\n");
    note("second rendered");
    EXPECT_EQ(second.error, "");
    EXPECT_EQ(second.xml.find("CSVImport"), std::string::npos);
    {
        // Set under the lock, so that the importer cannot test "release" and go to sleep between
        // the change and the wake-up.
        std::lock_guard<std::mutex> hold(lock);
        release = true;
        changed.notify_all();
    }
    // After the join no other thread touches "events" or "first", so both can be read without the
    // lock.
    importer.join();
    // "second rendered" standing before "first finished" proves that the second request did not
    // wait for the first.
    EXPECT_EQ(events, (std::vector<std::string>{"first holds the gate", "second rendered", "first finished"}));
    EXPECT_EQ(Counts(first.xml), "2 0 0 0 0 2 0");
    const std::vector<ListEntryRecord> hosts = List(a_.id, 13);
    // Exactly the first file's two hosts: second.test was dropped, not queued for later.
    ASSERT_EQ(hosts.size(), 2u);
    EXPECT_EQ(hosts[0].Value, "first-1.test");
    EXPECT_FALSE(gate.Running());
}

TEST_F(CsvPagesTest, AnImportEndedByAnExceptionLeavesNoFlagAndNoFile) {
    CListImportGate& gate = *program_.Get().listImports;
    // The hook throws in the middle of an import that holds the gate, which is where a flag or
    // temporary file not released on the way out would stay behind.
    gate.whileRunning = [] {
        const CStr message("injected");
        throw CExceptObj(message, "test", 1);
    };
    const std::string query = "domain=" + std::to_string(a_.id) + "&type=IPs";
    const Answer failed = Import<CListImport>(Global(), "list_import", query, "10.1.1.1\r\n");
    // The exception ends up as the page's error text and does not leave CallPage.
    EXPECT_EQ(failed.error, "injected");
    EXPECT_FALSE(gate.Running());
    EXPECT_TRUE(TempEmpty());
    EXPECT_TRUE(List(a_.id, 15).empty());
    gate.whileRunning = nullptr;
    // The same list can be imported right afterwards, which shows that the gate is free in
    // practice and not only by its flag.
    EXPECT_EQ(Counts(Import<CListImport>(Global(), "list_import", query, "10.1.1.2\r\n").xml), "1 0 0 0 0 1 0");
    EXPECT_TRUE(TempEmpty());
}

} // namespace
} // namespace csvtest
