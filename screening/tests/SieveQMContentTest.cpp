// The body and attach tests against real MIME messages, and the
// attachment-text pass over zip and rar archives made by the tests,
// hostile ones among them.
#include <gtest/gtest.h>

#include "database/connection/GlobalSettings.h"
#include "database/screendata/FilterScripts.h"
#include "foundation/files/MimeLookup.h"
#include "foundation/files/QueueFiles.h"
#include "foundation/mail/MimeMessage.h"
#include "foundation/text/Str.h"
#include "screening/rules/RulesMgr.h"
#include "screening/sieve/SieveParser.h"
#include "screening/tests/ArchiveFixtures.h"
#include "screening/tests/DispatchSession.h"
#include "testsupport/ProjectTexts.h"
#include "screening/tests/SieveQMTestSession.h"
#include "testsupport/TestSupport.h"

#include <filesystem>
#include <memory>
#include <set>

namespace fs = std::filesystem;

namespace {

using qmtest::MakeRar4;
using qmtest::MakeRar5;
using qmtest::MakeZip;
using qmtest::RarEntry;
using qmtest::TestSession;
using qmtest::ZipEntry;

constexpr int64_t kMb = 1048576;

// Builds a body test as the parser would leave it. A tag of 0 adds no tag at all, which is how a
// case asks for the default transform.
std::unique_ptr<SieveTest> BodyTest(int tag, std::vector<std::string> keys, std::vector<std::string> types = {},
                                    int matchType = SieveTagContains) {
    auto test = std::make_unique<SieveTest>();
    test->id = SieveTestBody;
    if (tag) test->args.tags.push_back(tag);
    test->args.matchType = matchType;
    test->args.contentTypes = std::move(types);
    test->arg1 = std::move(keys);
    return test;
}

struct Attachment {
    std::string name, type, data;
};

// The message is encoded by the real MIME writer, so the tests also cover the decoding of
// attachments and not just the search.
std::string MessageWith(const std::vector<Attachment>& attachments, const std::string& body = "see attached") {
    CMimeMessage message;
    message.SetSubject("content");
    message.SetTextBody(body);
    for (const Attachment& a : attachments) message.AddAttachment(a.name, a.data, a.type);
    return message.ToBytes();
}

// Renders a log text from its resource id, so the expectations follow the wording of the language
// texts and do not repeat it. An unused second argument does no harm.
std::string Text(int id, const std::string& a = {}, const std::string& b = {}) {
    CStr text;
    text.FormatResource(id, a.c_str(), b.c_str());
    return text;
}

// The first two values are in megabytes, the others are counts. These are process-wide settings,
// so a test that lowers them relies on TearDown to put the usual values back.
void SetLimits(int maxBytesMb, int fileSizeMb, int maxFiles, int maxDepth) {
    CGlobalSettingsMap& special = GlobalSettings("Special");
    special.SetInt("BodyTestMaxBytes", maxBytesMb);
    special.SetInt("BodyTestFileSize", fileSizeMb);
    special.SetInt("BodyTestMaxFiles", maxFiles);
    special.SetInt("BodyTestMaxDepth", maxDepth);
    special.MergeChanges();
}

// Gives each test its own temporary folder, a small extension table and known limits. Session()
// then writes a message to disk and hands out a session that reads it, and the log helpers look at
// that latest session.
class SieveQMContentTest : public ::testing::Test {
protected:
    void SetUp() override {
        qmtest::UseProjectLanguageTexts();
        fs::create_directories(temp_);
        qm::SetTempFolder(temp_.string());
        // An attachment declared as octet-stream gets its type from this table by its extension.
        // Clearing the old entries first keeps the results independent of the machine's own table.
        const fs::path types = root_.WriteFile("mime.types",
                                               "application/pdf pdf\n"
                                               "application/zip zip\n"
                                               "application/x-rar-compressed rar\n"
                                               "text/plain txt text log\n"
                                               "text/html htm html\n"
                                               "image/png png\n");
        CMimeLookup::Instance().Clear();
        ASSERT_TRUE(CMimeLookup::Instance().Load(types.string()));
        SetLimits(100, 25, 1000, 16);
    }
    // The last session made by Session() is still alive at this point, so the folder can be empty
    // only if the pass removed its files itself and did not leave them to the session's
    // destructor.
    void TearDown() override {
        // Every pass, failing ones included, leaves the temporary folder empty.
        EXPECT_TRUE(fs::is_empty(temp_)) << "left in the temporary folder";
        CMimeLookup::Instance().Clear();
        qm::SetTempFolder("");
        SetLimits(100, 25, 1000, 16);
        qmtest::ForgetProjectLanguageTexts();
    }

    // A fresh session over the message.
    TestSession& Session(const std::string& raw) {
        session_ = std::make_unique<TestSession>();
        // The running number gives each message a file of its own, so a test may open several
        // sessions one after another.
        const fs::path file = root_.WriteFile("message" + std::to_string(++messages_) + ".eml", raw);
        session_->Record().messageFile = file.string();
        return *session_;
    }

    std::vector<std::pair<int, std::string>> LogLines() const {
        std::vector<std::pair<int, std::string>> lines;
        for (const auto& line : session_->SessionLog().Lines()) lines.push_back(line);
        return lines;
    }
    // How many lines hold the text, and at which level the first is.
    int Logged(const std::string& text, int* level = nullptr) const {
        // The level is written for the first match alone and left as it was when there is none;
        // callers therefore start it at 0.
        int count = 0;
        for (const auto& [lineLevel, line] : LogLines())
            if (line.find(text) != std::string::npos) {
                if (count++ == 0 && level) *level = lineLevel;
            }
        return count;
    }
    // Lines of text `id` whatever its argument.
    int LoggedAny(int id) const {
        // The text is rendered with the byte 1 in place of its argument and cut there. A line
        // counts when it holds the part before the byte and, somewhere after that, the part behind
        // it. The id must belong to a text that does show its first argument.
        const std::string text = Text(id, "\x01");
        const std::string head = text.substr(0, text.find('\x01')), tail = text.substr(text.find('\x01') + 1);
        int count = 0;
        for (const auto& line : LogLines()) {
            const size_t at = line.second.find(head);
            if (at != std::string::npos && line.second.find(tail, at + head.size()) != std::string::npos) ++count;
        }
        return count;
    }
    std::string Log() const { return session_->SessionLog().GetText(); }

    qmtest::TempDir root_{"qm-content"};
    // Built from root_, so it has to stay declared after it.
    fs::path temp_ = root_.Path() / "temp";
    std::unique_ptr<TestSession> session_;
    int messages_ = 0;
};

const char* const kPlain = "Subject: plain\nContent-Type: text/plain; charset=us-ascii\n\nHello plain world\n";
const char* const kHtml = "Subject: html\nContent-Type: text/html; charset=utf-8\n\n<p>Hello <b>html</b> page</p>\n";
// The =C3=A9 is one letter in UTF-8, and the = at the line's end is a soft break. Decoded, the
// text reads "softbreak" in one word, which no search of the raw message could find.
const char* const kQuotedPrintable =
    "Subject: qp\nContent-Type: text/plain; charset=utf-8\n"
    "Content-Transfer-Encoding: quoted-printable\n\ncaf=C3=A9 soft=\nbreak\n";
const char* const kBase64 =
    "Subject: b64\nContent-Type: text/plain; charset=us-ascii\n"
    "Content-Transfer-Encoding: base64\n\nU2VjcmV0IGJhc2U2NCB3b3Jk\n";
// In Latin-1 the accented letter is the single byte E9. Matching it against C3 A9 shows that the
// charset is converted after the transfer encoding is undone.
const char* const kLatin1 =
    "Subject: latin\nContent-Type: text/plain; charset=iso-8859-1\n"
    "Content-Transfer-Encoding: quoted-printable\n\n=E9t=E9 ici\n";

// One attachment is text by its declared type, one is no text at all, and the last is declared as
// octet-stream, so only its .txt name shows that it can be searched.
std::string MixedCorpusMessage() {
    return MessageWith({{"table.csv", "text/csv", "id,csvsecret\n"},
                        {"picture.png", "image/png", "\x89PNG pngsecret"},
                        {"notes.txt", "application/octet-stream", "octet txt words"}},
                       "the body part");
}

// Each key is chosen to be visible under one transform and hidden under another. The pairs of true
// and false on the same message are what proves that the right form was searched.
TEST_F(SieveQMContentTest, BodyTransformsOverAMessageCorpus) {
    struct Case {
        const char* what;
        std::string message;
        int tag;
        std::vector<std::string> types;
        std::string key;
        bool expected;
    };
    // Markup is not stripped for the text transform, so "<b>html</b>" is found as written. A
    // content type without a subtype, such as "text", covers all its subtypes, while "image/gif"
    // must not match a png.
    const std::vector<Case> cases = {
        {"plain text", kPlain, SieveTagText, {}, "plain world", true},
        {"no tag means text", kPlain, 0, {}, "plain world", true},
        {"html alternative is text", kHtml, SieveTagText, {}, "<b>html</b>", true},
        {"content text/html skips plain", kPlain, SieveTagContent, {"text/html"}, "plain", false},
        {"content text/plain", kPlain, SieveTagContent, {"text/plain"}, "plain", true},
        {"content main type", kHtml, SieveTagContent, {"text"}, "page", true},
        {"quoted-printable decoded", kQuotedPrintable, SieveTagText, {}, "caf\xc3\xa9 softbreak", true},
        {"raw keeps the encoding", kQuotedPrintable, SieveTagRaw, {}, "caf=C3=A9", true},
        {"raw does not decode", kQuotedPrintable, SieveTagRaw, {}, "caf\xc3\xa9", false},
        {"base64 decoded", kBase64, SieveTagText, {}, "Secret base64 word", true},
        {"raw sees base64", kBase64, SieveTagRaw, {}, "U2VjcmV0", true},
        {"raw misses decoded", kBase64, SieveTagRaw, {}, "Secret", false},
        {"latin-1 to UTF-8", kLatin1, SieveTagText, {}, "\xc3\xa9t\xc3\xa9", true},
        {"text attachment", MixedCorpusMessage(), SieveTagText, {}, "csvsecret", true},
        {"image is not text", MixedCorpusMessage(), SieveTagText, {}, "pngsecret", false},
        {"content image", MixedCorpusMessage(), SieveTagContent, {"image"}, "pngsecret", true},
        {"txt declared octet-stream is extracted", MixedCorpusMessage(), SieveTagText, {}, "octet txt", true},
        {"body part of a mixed message", MixedCorpusMessage(), SieveTagText, {}, "the body part", true},
        {"content image/gif misses png", MixedCorpusMessage(), SieveTagContent, {"image/gif"}, "pngsecret", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestSession& session = Session(c.message);
        auto test = BodyTest(c.tag, {c.key}, c.types);
        EXPECT_EQ(session.TestBody(*test), c.expected) << Log();
        // A match is logged once and a miss not at all.
        EXPECT_EQ(LoggedAny(1273), c.expected ? 1 : 0) << Log();
    }
}

TEST_F(SieveQMContentTest, BodyWithoutKeysOrMessage) {
    TestSession& session = Session(kPlain);
    // The session was made over a good file, and the path is then turned to one that does not
    // exist, so any attempt to load the message shows in the log.
    session.Record().messageFile = (root_.Path() / "missing.eml").string();
    auto noKeys = BodyTest(SieveTagText, {});
    EXPECT_FALSE(session.TestBody(*noKeys));
    EXPECT_EQ(Logged(Text(1417)), 0) << "an empty key list does not load the message";
    // The same missing file, now with a key: the load is tried, its failure is logged once at
    // level 4, and the test answers false.
    auto keyed = BodyTest(SieveTagText, {"x"});
    EXPECT_FALSE(session.TestBody(*keyed));
    int level = 0;
    EXPECT_EQ(Logged(Text(1417), &level), 1);
    EXPECT_EQ(level, 4);
}

// The list is split at commas, with spaces dropped and case ignored, so "exe, zip" matches a.ZIP.
// Both hits are logged, which means the walk does not stop at the first. A file named just "pdf"
// has no extension to compare.
TEST_F(SieveQMContentTest, AttachMatchesListedExtensions) {
    struct Case {
        const char* what;
        std::string list;
        bool expected;
        std::vector<std::string> logged;
    };
    const std::vector<Case> cases = {
        {"both listed", "exe, zip", true, {"a.ZIP", "b.exe"}},
        {"one listed", "exe", true, {"b.exe"}},
        {"a name without a dot never matches", "pdf", false, {}},
        {"empty list", "", false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestSession& session = Session(MessageWith({{"a.ZIP", "application/zip", "PK"},
                                                    {"b.exe", "application/octet-stream", "MZ"},
                                                    {"pdf", "application/pdf", "%PDF"}}));
        SieveTest test;
        test.id = SieveTestAttach;
        test.arg1 = {c.list};
        EXPECT_EQ(session.TestAttach(test), c.expected);
        int lines = 0;
        EXPECT_EQ(Logged(Text(1036, "pdf")), 0);
        for (const std::string& name : c.logged) {
            int level = 0;
            EXPECT_EQ(Logged(Text(1036, name), &level), 1) << name << "\n" << Log();
            EXPECT_EQ(level, 2);
            ++lines;
        }
        // The total must equal the expected hits, so a line of any other kind fails the case as
        // well.
        EXPECT_EQ(int(LogLines().size()), lines) << Log();
    }
}

// The outer archive is level one and the inner one level two. With a limit of 2 the text inside is
// found; with 1 the inner archive is named in the log and left closed, so the needle is missed.
TEST_F(SieveQMContentTest, NestedZipOpensToTheDepthLimit) {
    const std::string inner = MakeZip({{"deep/notes.txt", "the needle is here"}});
    const std::string outer = MakeZip({{"inner.zip", inner}});
    for (const int depth : {2, 1}) {
        SCOPED_TRACE(depth);
        SetLimits(100, 25, 1000, depth);
        TestSession& session = Session(MessageWith({{"outer.zip", "application/zip", outer}}));
        auto test = BodyTest(SieveTagText, {"needle"});
        EXPECT_EQ(session.TestBody(*test), depth == 2) << Log();
        int level = 0;
        EXPECT_EQ(Logged(Text(1730, "inner.zip"), &level), depth == 1 ? 1 : 0) << Log();
        if (depth == 1) {
            EXPECT_EQ(level, 3);
        }
    }
}

TEST_F(SieveQMContentTest, ContentTagMatchesAPdfWithoutKeysUnlessTooLarge) {
    // Declared as octet-stream, the pdf is typed by its extension in the pass.
    for (const int64_t size : {int64_t(2000), 30 * kMb}) {
        // The limit for one file is 25 MB, set in SetUp, so 2000 bytes pass and 30 MB do not.
        SCOPED_TRACE(size);
        std::string pdf = "%PDF-1.4\n";
        pdf.resize(size_t(size), ' ');
        TestSession& session = Session(MessageWith({{"report.pdf", "application/octet-stream", pdf}}));
        // The empty key asks for no text: the type alone decides. It differs from an empty key
        // list, for which the test is false at once.
        auto test = BodyTest(SieveTagContent, {""}, {"application/pdf"});
        const bool small = size < 25 * kMb;
        EXPECT_EQ(session.TestBody(*test), small) << Log();
        int level = 0;
        // The log names the declared type, although the match came from the type found by the
        // extension.
        EXPECT_EQ(Logged(Text(1697, "application/octet-stream"), &level), small ? 1 : 0) << Log();
        if (small) {
            EXPECT_EQ(level, 2);
        }
        // A file over the size limit is left out before it is counted.
        EXPECT_EQ(session.state_.content.attachmentWalk.itemsCounted, small ? 1 : 0);
    }
}

TEST_F(SieveQMContentTest, LaterBodyTestsOfTheStageReuseThePass) {
    TestSession& session =
        Session(MessageWith({{"bundle.zip", "application/zip", MakeZip({{"notes.txt", "alpha and beta"}})}}));
    auto first = BodyTest(SieveTagText, {"alpha"});
    auto second = BodyTest(SieveTagText, {"beta"});
    auto third = BodyTest(SieveTagText, {"gamma"});
    // The chain tells the first test which others will follow in the stage, so that one pass over
    // the attachments can try all their keys together. The miss of "gamma" must come from that
    // pass too, without a second extraction.
    const BodyTestChain chain{first.get(), second.get(), third.get()};
    session.SetBodyTestChain(&chain);
    EXPECT_TRUE(session.TestBody(*first));
    const int extractions = session.AttachmentExtractions();
    EXPECT_EQ(extractions, 1);
    EXPECT_TRUE(session.TestBody(*second));
    EXPECT_FALSE(session.TestBody(*third));
    EXPECT_EQ(session.AttachmentExtractions(), extractions) << "nothing saved or extracted again";
    // The chain is a local object, while the session lives on in the fixture; clearing the pointer
    // keeps it from dangling.
    session.SetBodyTestChain(nullptr);
}

// For the file limit, three of six entries are read and the log names the archive. For the byte
// limit of 1048576, b0 and b1 make 800000 and b2 would make 1200000, so two are counted and the
// log names b2.txt, the entry that did not fit.
TEST_F(SieveQMContentTest, FileAndByteLimitsStopTheWalk) {
    struct Case {
        const char* what;
        int maxBytesMb, maxFiles;
        std::vector<ZipEntry> entries;
        int text;
        std::string logged;
        int itemsCounted;
    };
    std::vector<ZipEntry> six, four;
    for (int i = 0; i < 6; ++i) six.push_back({"f" + std::to_string(i) + ".txt", "words"});
    for (int i = 0; i < 4; ++i) four.push_back({"b" + std::to_string(i) + ".txt", std::string(400000, 'b')});
    const std::vector<Case> cases = {
        {"files", 100, 3, six, 1731, "many.zip", 3},
        {"bytes", 1, 1000, four, 1733, "b2.txt", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetLimits(c.maxBytesMb, 25, c.maxFiles, 16);
        TestSession& session = Session(MessageWith({{"many.zip", "application/zip", MakeZip(c.entries)}}));
        auto test = BodyTest(SieveTagText, {"absent"});
        EXPECT_FALSE(session.TestBody(*test));
        int level = 0;
        EXPECT_EQ(Logged(Text(c.text, c.logged), &level), 1) << Log();
        EXPECT_EQ(level, 3);
        EXPECT_EQ(session.state_.content.attachmentWalk.itemsCounted, c.itemsCounted);
        // The byte total stays below the limit because the entry that would pass it is not added.
        EXPECT_LT(session.state_.content.attachmentWalk.bytesCounted, int64_t(c.maxBytesMb) * kMb);
    }
}

// An archive may carry any path as an entry name. The text of such an entry must still be
// searched, but nothing may be written where its name points.
TEST_F(SieveQMContentTest, HostileEntryNamesWriteOnlyTemporaryFiles) {
    const std::vector<std::string> names = {"../../x.txt", "/tmp/qm-content-escape.txt", "a\\..\\b.txt", "x.t/xt",
                                            "dir/../../up.txt"};
    std::vector<ZipEntry> zipEntries;
    std::vector<RarEntry> rarEntries;
    for (const std::string& name : names) {
        // Each entry contains its own name, so a key can tell exactly which one was read.
        zipEntries.push_back({name, "hostile text of " + name});
        rarEntries.push_back({name, "hostile text of " + name});
    }
    // Lists the whole test folder, so a file written beside the temporary folder shows up as a
    // difference. From there, "dir/../../up.txt" would land in the root, and "../../x.txt" one
    // level above it, which needs the check of its own below.
    const auto listing = [](const fs::path& folder) {
        std::set<std::string> names;
        for (const auto& entry : fs::recursive_directory_iterator(folder)) names.insert(entry.path().string());
        return names;
    };
    struct Case {
        const char* name;
        std::string data;
    };
    for (const Case& c : {Case{"h.zip", MakeZip(zipEntries)}, Case{"h4.rar", MakeRar4(rarEntries)},
                          Case{"h5.rar", MakeRar5(rarEntries)}}) {
        SCOPED_TRACE(c.name);
        TestSession& session = Session(MessageWith({{c.name, "application/octet-stream", c.data}}));
        const auto before = listing(root_.Path());
        // A file from some earlier run may already be there, so the state before and after is
        // compared instead of asking that the file be absent.
        const bool hadEscape = fs::exists("/tmp/qm-content-escape.txt");
        const bool hadUp = fs::exists(root_.Path().parent_path() / "x.txt");
        auto test = BodyTest(SieveTagText, {"hostile text of ../../x.txt"});
        EXPECT_TRUE(session.TestBody(*test)) << Log();
        auto other = BodyTest(SieveTagText, {"hostile text of x.t/xt"});
        // Forgets that the body was evaluated, so the next test starts a pass of its own and is
        // not answered from the one before.
        session.state_.EvaluatedBits = {};
        // The last dot in "x.t/xt" is followed by "t/xt". Taken as an extension, it would carry a
        // slash into the name of the temporary file.
        EXPECT_FALSE(session.TestBody(*other)) << "an extension with a slash is no extension";
        EXPECT_EQ(listing(root_.Path()), before);
        EXPECT_EQ(fs::exists("/tmp/qm-content-escape.txt"), hadEscape);
        EXPECT_EQ(fs::exists(root_.Path().parent_path() / "x.txt"), hadUp);
    }
}

// The two rar generations have different layouts, so both are read here. The .bin entry is passed
// over by its extension and does not count against the file limit.
TEST_F(SieveQMContentTest, RarVersionsAreSearched) {
    const std::vector<RarEntry> entries = {{"docs/readme.txt", "a rar needle"}, {"skip.bin", "binary"}};
    for (const auto& [name, data] : std::vector<std::pair<std::string, std::string>>{{"v4.rar", MakeRar4(entries)},
                                                                                     {"v5.rar", MakeRar5(entries)}}) {
        SCOPED_TRACE(name);
        TestSession& session = Session(MessageWith({{name, "application/x-rar-compressed", data}}));
        auto test = BodyTest(SieveTagText, {"rar needle"});
        EXPECT_TRUE(session.TestBody(*test)) << Log();
        EXPECT_EQ(session.state_.content.attachmentWalk.itemsCounted, 1) << "the .bin entry is no candidate";
    }
}

TEST_F(SieveQMContentTest, DamagedArchivesSkipOnlyTheirItem) {
    // Cut to 80 bytes below, the archive keeps its start and loses most of the 5007 bytes of its
    // entry.
    const std::string rar = MakeRar5({{"lost.txt", std::string(5000, 'r') + " needle"}});
    std::string corruptZip = MakeZip({{"x.txt", "needle"}});
    // A zip without a comment ends in a 22-byte record whose first four bytes are its signature.
    // With that overwritten, a reader cannot find the directory, although the entry's data is
    // intact.
    corruptZip.replace(corruptZip.size() - 22, 4, "XXXX"); // no end of directory
    TestSession& session = Session(MessageWith({{"good.zip", "application/zip", MakeZip({{"ok.txt", "needle"}})},
                                                {"corrupt.zip", "application/zip", "PK\x03\x04 broken"},
                                                {"nodir.zip", "application/zip", corruptZip},
                                                {"truncated.rar", "application/octet-stream", rar.substr(0, 80)}}));
    auto test = BodyTest(SieveTagText, {"needle"});
    // The sound archive comes first and matches, yet the damaged ones behind it are still
    // reported, so neither a match nor a broken item ends the pass early.
    EXPECT_TRUE(session.TestBody(*test)) << Log();
    EXPECT_GE(Logged(Text(1729, "corrupt.zip", "")), 1) << Log();
    EXPECT_GE(Logged(Text(1729, "truncated.rar", "")), 1) << Log();
    EXPECT_EQ(Logged(Text(1724, "ok.txt")), 1) << Log();
}

TEST_F(SieveQMContentTest, BombsEndAtTheLimitsWithRealBytesCounted) {
    // Nested zips of 1 MB text files: ten thousand of them unpacked.
    std::vector<ZipEntry> leaves;
    // Each round packs ten copies of the last result: 10 files, then 100, 1000 and 10000, or about
    // 10 GB. The message stays small because equal bytes compress well.
    for (int i = 0; i < 10; ++i) leaves.push_back({"f" + std::to_string(i) + ".txt", std::string(kMb, 'a')});
    std::string level = MakeZip(leaves);
    for (int depth = 0; depth < 3; ++depth) {
        std::vector<ZipEntry> copies;
        for (int i = 0; i < 10; ++i) copies.push_back({"z" + std::to_string(i) + ".zip", level});
        level = MakeZip(copies);
    }
    {
        TestSession& session = Session(MessageWith({{"bomb.zip", "application/zip", level}}));
        auto test = BodyTest(SieveTagText, {"needle"});
        EXPECT_FALSE(session.TestBody(*test));
        EXPECT_GE(LoggedAny(1733), 1) << "the byte limit ends it";
        // The total must end just under the limit of 100 MB. The lower bound of 90 MB shows that
        // the bytes really unpacked were counted and that the pass did not give up for another
        // reason, such as the depth.
        EXPECT_LT(session.state_.content.attachmentWalk.bytesCounted, 100 * kMb);
        EXPECT_GT(session.state_.content.attachmentWalk.bytesCounted, 90 * kMb);
        EXPECT_LE(session.state_.content.attachmentWalk.itemsCounted, 1000);
    }
    // One entry says 10 bytes and inflates to 1 GB.
    ZipEntry liar{"small.txt", ""};
    liar.declaredSize = 10;
    // The data is fed to the writer in pieces of 1 MB, 1024 times, so the test itself need not
    // hold 1 GB in memory.
    liar.stream = [](const std::function<void(const std::string&)>& sink) {
        const std::string zeros(kMb, '\0');
        for (int i = 0; i < 1024; ++i) sink(zeros);
    };
    TestSession& session = Session(MessageWith({{"liar.zip", "application/zip", MakeZip({liar})}}));
    auto test = BodyTest(SieveTagText, {"needle"});
    EXPECT_FALSE(session.TestBody(*test));
    int logLevel = 0;
    EXPECT_EQ(Logged(Text(1732, "small.txt"), &logLevel), 1) << Log();
    EXPECT_EQ(logLevel, 3);
    // With a limit of 25 MB, or 26214400 bytes, unpacking stops one byte short, at 26214399. The
    // partial entry still counts, so many such entries cannot get past the total limit.
    EXPECT_EQ(session.state_.content.attachmentWalk.bytesCounted, 25 * kMb - 1)
        << "the bytes written, not the 10 declared";
}

TEST_F(SieveQMContentTest, RegexMatchLimitOnABodyIsNoMatch) {
    // A million letters followed by "!" make the pattern below try a vast number of ways to split
    // the run before it can fail. The matcher's own limit ends that; the pattern is logged at
    // level 4 and the test counts as not matched.
    std::string body(kMb, 'a');
    body += "!";
    TestSession& session = Session(std::string("Subject: r\nContent-Type: text/plain\n\n") + body + "\n");
    auto test = BodyTest(SieveTagText, {"(a+)+$"}, {}, SieveTagRegex);
    EXPECT_FALSE(session.TestBody(*test));
    int level = 0;
    EXPECT_EQ(Logged(Text(1739, "(a+)+$"), &level), 1) << Log();
    EXPECT_EQ(level, 4);
}

} // namespace

namespace {

// Goes through EvaluateTest, as a rule does, to show that both test ids reach their handlers. The
// second attach call has another list and another answer, so its result is not carried over from
// the first.
TEST_F(SieveQMContentTest, DispatchAnswersBodyAndAttach) {
    TestSession& session = Session(MessageWith({{"tool.exe", "application/octet-stream", "MZ"}}, "the needle"));
    auto body = BodyTest(SieveTagText, {"needle"});
    EXPECT_TRUE(session.EvaluateTest(*body));
    SieveTest attach;
    attach.id = SieveTestAttach;
    attach.arg1 = {"exe"};
    EXPECT_TRUE(session.EvaluateTest(attach));
    attach.arg1 = {"zip"};
    EXPECT_FALSE(session.EvaluateTest(attach));
}

} // namespace

namespace {

// A DATA run of two rules: the pass that the first body test starts serves
// the second rule's body test too.
TEST_F(SieveQMContentTest, DataRunServesEveryBodyTestFromOnePass) {
    qmtest::DispatchSession session;
    const fs::path file = root_.WriteFile(
        "run.eml", MessageWith({{"bundle.zip", "application/zip", MakeZip({{"notes.txt", "alpha and beta"}})}}));
    session.Record().messageFile = file.string();
    StageRules rules;
    // Each rule is a script of its own and goes through the real parser, so the body tests are
    // linked into a stage by RunRules and not by hand as in the chain test above.
    for (const char* test : {"body :text :contains \"alpha\"", "body :contains \"beta\"", "body :contains \"gamma\""}) {
        auto entry = std::make_unique<SieveScriptEntry>();
        entry->record.event = 6;
        entry->record.name = test;
        entry->record.scope = ScriptScope::Global;
        entry->record.enabled = 1;
        entry->record.script = std::string("require [\"body\"];\nif ") + test + " { keep; }\n";
        std::string error;
        entry->block = CRulesMgr::ParseScript(*entry, &error);
        // A script that fails to parse would just never match, so the case stops here with the
        // parser's message.
        ASSERT_TRUE(entry->block && entry->block->complete) << error;
        rules.scripts.push_back(std::move(entry));
    }
    CRulesMgr::RunRules(rules, 6, 0, 0, session, &session);
    // The keep commands of "alpha" and "beta" are counted; "gamma" does not match, so its rule
    // gives none. The two stored matches below agree with this, and all three rules were served by
    // one extraction.
    EXPECT_EQ(session.commands, 2);
    EXPECT_EQ(session.AttachmentExtractions(), 1);
    EXPECT_EQ(session.state_.content.attachmentWalk.matched.size(), 2u);
}

} // namespace
