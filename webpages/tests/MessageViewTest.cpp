// The single-message pages on the real database: who may see a message, the
// view's header fields, attachments and a body fit for display (hostile
// HTML, other charsets, plain text), the source cut at 64 KB and still well
// formed, the transcripts' lines, the download, and no temporary file left.
#include "database/connection/Records.h"
#include "database/connection/RecordsDb.h"
#include "database/directory/Administrators.h"
#include "database/directory/Domains.h"
#include "database/directory/Users.h"
#include "database/messages/Attachments.h"
#include "database/messages/Messages.h"
#include "database/messages/Transcripts.h"
#include "foundation/log/SessionLog.h"
#include "services/PageRegistry.h"
#include "services/Services.h"
#include "services/tests/TestRequest.h"
#include "testsupport/TestSupport.h"
#include "webpages/MessageLog.h"
#include "webpages/tests/MessagePageFixture.h"
#include "webpages/tests/PageCall.h"
#include "webpages/tests/PageRender.h"
#include "webpages/tests/PageXmlReader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace messageviewtest {
namespace {

using pagetest::Answer;
using pagetest::Caller;
using pagetest::PageXml;

// Hostile mail: every way of running script or reaching outside that the
// view must stop, inside an HTML body next to an attachment.
const std::string kHostileHtml =
    "<html><head><meta http-equiv=\"refresh\" content=\"0;url=http://127.0.0.2/refresh\">"
    "<base href=\"http://127.0.0.2/\"><link rel=stylesheet href=\"http://127.0.0.2/x.css\"></head>"
    "<body onload=\"window.__pwned=1\" style=\"color: rgb(200, 0, 0)\">"
    "<script>window.__pwned=1</script><ScRiPt>window.__pwned=2</ScRiPt>"
    "<img src=\"http://127.0.0.2/img.png\" onerror=\"window.__pwned=3\">"
    "<img src=\"cid:logo@x.example\">"
    "<svg onload=\"window.__pwned=4\"></svg>"
    "<a href=\"javascript:window.__pwned=5\">js</a> <a href=\"#top\">top</a>"
    "</iframe><script>window.__pwned=6</script> ]]> end\x01 ";

// The multipart mail puts the HTML part first and a base64 PDF with a Content-ID second. The
// Subject mixes an encoded word with raw markup, so header decoding and escaping are exercised
// together. The boundary is "b", so kHostileHtml must never contain a line starting with "--b".
std::string HtmlMail() {
    return "From: Eve <eve@evil.example>\r\nTo: cy@beta.test\r\n"
           "Subject: =?utf-8?q?Gr=C3=BC=C3=9Fe?= </iframe><script>\r\n"
           "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
           "--b\r\nContent-Type: text/html; charset=utf-8\r\n\r\n" +
           kHostileHtml +
           "\r\n--b\r\nContent-Type: application/pdf\r\nContent-ID: <part1@x.example>\r\n"
           "Content-Disposition: attachment; filename=\"invoice.pdf\"\r\nContent-Transfer-Encoding: base64\r\n\r\n"
           "JVBERi0xLjQK\r\n--b--\r\n";
}

// The rendered view: its links to the message's other pages, its text.
class ViewPage : public pagetest::HtmlPage {
public:
    // Moves the rendered page into the base, so the page passed in must not be used afterwards.
    explicit ViewPage(pagetest::HtmlPage&& page) : HtmlPage(std::move(page)) {}
    // Takes only anchors that are direct children of the links paragraph, in document order. The
    // href comes back whole, and the caller cuts off the part before the query.
    std::vector<std::string> Links() const {
        std::vector<std::string> hrefs;
        for (xmlNodePtr node : Select("//p[@id='qm-message-links']/a")) hrefs.push_back(Attribute(node, "href"));
        return hrefs;
    }
    // Gives an empty string when the page has no body element, so a search for an error text then
    // finds nothing instead of failing on a null node.
    std::string BodyText() const {
        const std::vector<xmlNodePtr> body = Select("//body");
        return body.empty() ? std::string() : Text(body.front());
    }
};

// Fixture for tests that store a message and open its pages as different callers. The domains,
// users and body files are static and shared by the tests, while the temporary folder from the
// base belongs to one test and must be empty when it ends.
class MessageViewTest : public pagetest::MessagePageTest {
protected:
    // The base opens the database and sets the temporary folder, so it has to run first. When it
    // skips or fails there is nothing to write to, and the world is not made.
    void SetUp() override {
        pagetest::MessagePageTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // A nonzero id means an earlier test in this process already made the world. The statics
        // keep it, so the domains and users are written once.
        if (alpha_.id == 0) MakeWorld();
    }
    // Checks the folder before the base teardown takes it out of use. A test that downloads a
    // message must therefore delete the file itself, or this expectation fails.
    void TearDown() override {
        // Every page is done with its temporary files.
        EXPECT_TRUE(std::filesystem::is_empty(temp_.Path()));
        pagetest::MessagePageTest::TearDown();
    }

    // Makes three domains: alpha for the sender, beta for the recipient and gamma for neither. The
    // unique tag keeps the names apart from other rows in the shared database. It returns void
    // because the ASSERT macros need that.
    void MakeWorld() {
        const std::string tag = Unique("v");
        alpha_.Name = "alpha" + tag + ".test";
        beta_.Name = "beta" + tag + ".test";
        gamma_.Name = "gamma" + tag + ".test";
        // The domains come before the users because the users and their administrator rights refer
        // to the domain ids.
        ASSERT_TRUE(WriteDomain(Db(), alpha_, 0));
        ASSERT_TRUE(WriteDomain(Db(), beta_, 0));
        ASSERT_TRUE(WriteDomain(Db(), gamma_, 0));
        bob_ = AddUser("bob", alpha_.id);
        cy_ = AddUser("cy", beta_.id);
        // ann shares the sender's domain but is neither sender nor recipient, which shows that a
        // common domain alone gives an ordinary user no access.
        ann_ = AddUser("ann", alpha_.id);
        bossA_ = AddUser("bossa", alpha_.id, {alpha_.id});
        bossB_ = AddUser("bossb", beta_.id, {beta_.id});
        bossG_ = AddUser("bossg", gamma_.id, {gamma_.id});
    }

    // An empty adminOf makes an ordinary user; otherwise it lists the domain ids the user
    // administers.
    int64_t AddUser(const std::string& mailbox, int64_t domainId, const std::vector<int64_t>& adminOf = {}) {
        return pagetest::AddUser(Db(), mailbox, domainId, adminOf);
    }

    // A message from bob to cy (local at both ends), stored with its body.
    int64_t Store(const std::string& raw, int64_t fileSize = -1) {
        MessageRecord m;
        // Both users and both domains are set, so that the sender, the recipient and the
        // administrators at either end can be matched to the row. The addresses inside raw play no
        // part in this and may differ.
        m.fromuserid = bob_;
        m.fromdomainid = alpha_.id;
        m.touserid = cy_;
        m.todomainid = beta_.id;
        m.state = 6;
        m.quarant = MessageQuarant::User;
        m.rcptto = "cy@" + beta_.Name;
        m.mailfrom = "bob@" + alpha_.Name;
        m.fromuser = "bob";
        m.fromdomain = alpha_.Name;
        m.subject = "view";
        // The destination carries the recipient domain's id: with beta_.id 12 it is "L:12".
        m.destination = "L:" + std::to_string(beta_.id);
        m.datetime = fb::Timestamp::NowUtc();
        // A negative size, the default, means the real length of raw. Zero or more is stored as
        // given, even if it differs from the file.
        m.filesize = fileSize < 0 ? int64_t(raw.size()) : fileSize;
        // The file must exist before WriteMessage, which is given its path. A unique name keeps
        // one stored message from overwriting another in the shared folder.
        m.messageFile = files_.WriteFile(Unique("m") + ".eml", raw).string();
        // EXPECT is used because ASSERT cannot return from a function with a result. On failure
        // the database error is printed and the test runs on with whatever id the record has.
        EXPECT_TRUE(WriteMessage(m, Db(), false, false)) << Db().LastError();
        return m.id;
    }

    // Runs the page with the shared token and gives back its XML together with the error it
    // raised. Refusals are found in the error field.
    Answer Call(const Caller& caller, const std::string& query) {
        return pagetest::CallPage<CMessageLog>(Db(), services_, caller, kToken, query);
    }
    // Calls as the global administrator, so that tests of a page's content do not depend on access
    // rights.
    Answer View(const std::string& query) { return Call(Global(), query); }

    // message_download as the controller runs it: the answer's descriptor
    // and the page error, if any.
    PageDescriptor Download(const Caller& caller, int64_t id, std::string& error) {
        // The request is built here instead of through Call because the test needs the descriptor,
        // which Answer is not used for. The caller's identity and rights are therefore copied by
        // hand.
        webtest::TestRequest r("GET", "view=message_download&id=" + std::to_string(id), {}, {}, &Db(), &services_);
        r.data.User().userId = caller.id;
        r.data.User().isAdmin = caller.admin;
        r.data.User().isGlobalAdmin = caller.global;
        CMessageLog page(r.data);
        PageDescriptor descriptor;
        // Starts as an ordinary XSLT page. If the page throws before choosing a file, this kind
        // remains, and the tests take it as the sign that nothing was handed out.
        descriptor.kind = kPageXslt;
        descriptor.templateName = "download.xsl";
        try {
            page.HandleRequest(descriptor);
        } catch (const CExceptObj& e) {
            // Written only when the page throws. On success error keeps its old value, so callers
            // must pass an empty string or clear it between calls.
            error = e.message.c_str();
        }
        // For a temporary file, templateName holds its path, and the caller of this helper has to
        // remove that file.
        return descriptor;
    }

    // The fields are id, administrator and global administrator. Id 0 belongs to none of the users
    // made above, so access comes from the flags alone.
    Caller Global() const { return {0, true, true}; }

    // Refers into program_ of the base class, which is constructed before this member and
    // destroyed after it.
    Services& services_ = program_.Get();
    // An id of zero means not made yet; SetUp relies on this for alpha_.
    static inline DomainRecord alpha_, beta_, gamma_;
    static inline int64_t bob_ = 0, cy_ = 0, ann_ = 0, bossA_ = 0, bossB_ = 0, bossG_ = 0;
    // Kept apart from temp_ on purpose: stored bodies live on after a test, and in temp_ they
    // would break the check for an empty folder.
    static inline qmtest::TempDir files_{"qmview"};
};

// Tries seven callers against four pages: three through Call, and the download through its own
// helper. An administrator without rights and a user without rights get different refusal texts,
// 7650 and 7654.
TEST_F(MessageViewTest, OnlyThoseWhoMayReachSenderOrRecipientSeeTheMessage) {
    const int64_t id = Store(HtmlMail());
    const std::string n = std::to_string(id);
    struct Who {
        const char* name;
        Caller caller;
        int refusal; // the text of the refusal, 0 for one who sees it
    };
    const Who callers[] = {
        {"global administrator", Global(), 0},
        {"administrator of the sender's domain", {bossA_, true, false}, 0},
        {"administrator of the recipient's domain", {bossB_, true, false}, 0},
        {"administrator of another domain", {bossG_, true, false}, 7650},
        {"recipient", {cy_, false, false}, 0},
        {"sender", {bob_, false, false}, 0},
        {"another user", {ann_, false, false}, 7654},
    };
    const std::string queries[] = {"view=view_message&id=" + n, "view=message_source&id=" + n,
                                   "view=message_source&transcript=1&id=" + n};
    for (const Who& who : callers) {
        SCOPED_TRACE(who.name);
        const bool sees = who.refusal == 0;
        // Text is not asked for id 0; someone who may see the message is expected to get an empty
        // error.
        const std::string refusal = sees ? "" : Text(who.refusal);
        for (const std::string& query : queries) {
            const Answer answer = Call(who.caller, query);
            EXPECT_EQ(answer.error, refusal) << query;
        }
        // Declared anew for each caller, because a successful download does not clear an earlier
        // refusal.
        std::string error;
        const PageDescriptor page = Download(who.caller, id, error);
        EXPECT_EQ(error, refusal);
        EXPECT_EQ(page.kind, sees ? kPageTempFile : kPageXslt);
        // Only a caller who sees the message leaves a file behind, and TearDown requires it to be
        // gone.
        if (sees) std::filesystem::remove(page.templateName);
    }
    // No id at all: the missing parameter.
    EXPECT_NE(View("view=view_message").error.find("id"), std::string::npos);
}

TEST_F(MessageViewTest, HostileHtmlBecomesAFramedDisplaySafeBody) {
    const int64_t id = Store(HtmlMail());
    // The same mail is viewed twice, because only outside images depend on the parameter; the
    // other expectations must hold in both runs.
    for (const bool images : {false, true}) {
        SCOPED_TRACE(images ? "with outside images" : "without outside images");
        const Answer answer =
            View("view=view_message&id=" + std::to_string(id) + (images ? "&ShowExternalImages=1" : ""));
        ASSERT_EQ(answer.error, "");
        const PageXml page(answer.xml);
        ASSERT_TRUE(page.WellFormed()) << answer.xml;
        // The marker is present exactly when outside images were held back: one element without
        // the parameter, none with it.
        EXPECT_EQ(page.Count("/root/BlockedExternalImages[. = 'YES']"), images ? 0u : 1u);
        const std::string body = page.One("/root/Body");
        // Covers both the body and the svg element, since each of them carries an onload in the
        // mail.
        EXPECT_EQ(body.find("onload"), std::string::npos) << body;
        EXPECT_EQ(body.find("onerror"), std::string::npos);
        EXPECT_EQ(body.find("<meta"), std::string::npos);
        EXPECT_EQ(body.find("<base"), std::string::npos);
        EXPECT_EQ(body.find("<link"), std::string::npos);
        // The script text stays in the body, but its type is no longer one a browser runs.
        EXPECT_NE(body.find("<script type=\"disabled\">window.__pwned=1"), std::string::npos);
        EXPECT_NE(body.find("<ScRiPt>"), std::string::npos); // only lower case is disabled
        // A cid reference points to a part of the mail itself, so it stays whether or not outside
        // images are shown.
        EXPECT_NE(body.find("src=\"cid:logo@x.example\""), std::string::npos);
        EXPECT_EQ(body.find("http://127.0.0.2/img.png") != std::string::npos, images);
        EXPECT_NE(body.find("href=\"javascript:window.__pwned=5\" target=\"_blank\""), std::string::npos);
        // The closing bracket directly after the href shows that a link within the page gets no
        // target attribute, unlike the link before it.
        EXPECT_NE(body.find("<a href=\"#top\">"), std::string::npos);
        EXPECT_NE(body.find(" ]]> end"), std::string::npos); // the CDATA split is undone by the reader
        EXPECT_NE(body.find("style=\"color: rgb(200, 0, 0)\""), std::string::npos);
        // XML 1.0 does not allow this control character, so leaving it in would also make the
        // document malformed.
        EXPECT_EQ(body.find('\x01'), std::string::npos);
    }
}

TEST_F(MessageViewTest, HeaderFieldsAttachmentsAndBodiesOfOtherCharsets) {
    const Answer html = View("view=view_message&id=" + std::to_string(Store(HtmlMail())));
    const PageXml page(html.xml);
    ASSERT_TRUE(page.WellFormed()) << html.xml;
    const auto names = page.All("/root/Headers/Header/Name");
    // Only the top-level header fields are listed, in the order of the mail. The fields of the two
    // parts, such as Content-Disposition, do not appear.
    EXPECT_EQ(names, (std::vector<std::string>{"From", "To", "Subject", "MIME-Version", "Content-Type"}));
    // Searching backwards from position 0 is a starts-with test; the boundary parameter after the
    // type is left open.
    EXPECT_EQ(page.One("/root/Headers/Header[Name='Content-Type']/Value").rfind("multipart/mixed", 0), 0u);
    // The encoded word is decoded while the raw markup after it stays text. The expected literal
    // is split because the letter e is a hex digit and would otherwise be read as part of the \x9F
    // escape.
    EXPECT_EQ(page.One("/root/Headers/Header[Name='Subject']/Value"),
              "Gr\xC3\xBC\xC3\x9F"
              "e </iframe><script>");
    ASSERT_EQ(page.Count("/root/Attachments/Attachment"), 1u);
    // The id is the part's Content-ID without its angle brackets.
    EXPECT_EQ(page.One("/root/Attachments/Attachment/@id"), "part1@x.example");
    EXPECT_EQ(page.One("/root/Attachments/Attachment/Type"), "application/pdf");
    EXPECT_EQ(page.One("/root/Attachments/Attachment/Name"), "invoice.pdf");
    EXPECT_FALSE(page.One("/root/Attachments/Attachment/@size").empty());

    const std::string latin1 =
        "Subject: caf\xE9\r\nMIME-Version: 1.0\r\nContent-Type: text/html; "
        "charset=iso-8859-1\r\n\r\n<p>caf\xE9</p>\r\n";
    const PageXml converted(View("view=view_message&id=" + std::to_string(Store(latin1))).xml);
    ASSERT_TRUE(converted.WellFormed());
    // The single ISO-8859-1 byte E9 must arrive as the two UTF-8 bytes C3 A9.
    EXPECT_NE(converted.One("/root/Body").find("<p>caf\xC3\xA9</p>"), std::string::npos);

    // A single-part message's own type and encoding are header fields too.
    const std::string encoded =
        "Subject: encoded\r\nContent-Type: text/plain; charset=utf-8\r\nMIME-Version: 1.0\r\n"
        "Content-Transfer-Encoding: quoted-printable\r\nX-Last: 1\r\n\r\ncaf=C3=A9\r\n";
    const PageXml fields(View("view=view_message&id=" + std::to_string(Store(encoded))).xml);
    ASSERT_TRUE(fields.WellFormed());
    // X-Last stands after the encoding field in the mail, so this order shows that the type and
    // encoding fields keep their place and are not moved to the end.
    EXPECT_EQ(
        fields.All("/root/Headers/Header/Name"),
        (std::vector<std::string>{"Subject", "Content-Type", "MIME-Version", "Content-Transfer-Encoding", "X-Last"}));
    EXPECT_EQ(fields.One("/root/Headers/Header[Name='Content-Type']/Value").rfind("text/plain", 0), 0u);
    EXPECT_EQ(fields.One("/root/Headers/Header[Name='Content-Transfer-Encoding']/Value"), "quoted-printable");
    // The header still names quoted-printable, yet the body is already decoded: =C3=A9 has become
    // the bytes C3 A9.
    EXPECT_NE(fields.One("/root/Body").find("caf\xC3\xA9"), std::string::npos);

    const std::string plain = "Subject: plain\r\n\r\nA & B <script>alert(1)</script>\r\nsecond ]]> line\r\n";
    const PageXml text(View("view=view_message&id=" + std::to_string(Store(plain))).xml);
    ASSERT_TRUE(text.WellFormed());
    // Plain text has no images to hold back, so the element is missing altogether, not merely set
    // to another value.
    EXPECT_EQ(text.Count("/root/BlockedExternalImages"), 0u);
    const std::string body = text.One("/root/Body");
    // The XML reader has already removed one layer of escaping, so the entities seen here belong
    // to the HTML of the body.
    EXPECT_NE(body.find("A &amp; B &lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos) << body;
    EXPECT_NE(body.find("<br>second ]]&gt; line"), std::string::npos) << body;
}

TEST_F(MessageViewTest, SourceIsTheFirst64KilobytesAndStaysWellFormed) {
    struct Case {
        const char* what;
        std::string tail; // from two bytes before the limit on
    };
    const Case cases[] = {
        {"plain text", "xxxx"},
        {"]]> across the limit", "]]>"},
        {"a multibyte character cut at the limit", "\xE2\x82\xAC"},
        {"a NUL and bad bytes", std::string("\0\xFF", 2)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string raw = "Subject: big\r\n\r\n";
        // Pads to 65534 bytes so that the tail straddles the limit of 65536. Of "]]>" the two
        // brackets fall inside and the ">" outside; of the three-byte character, E2 82 falls
        // inside and AC outside.
        raw += std::string(65534 - raw.size(), 'a');
        raw += c.tail;
        // The filler after the tail is a different letter and runs well past the limit.
        raw += std::string(70000 - raw.size(), 'b');
        ASSERT_EQ(raw.size(), 70000u);
        const Answer answer = View("view=message_source&id=" + std::to_string(Store(raw)));
        const PageXml page(answer.xml);
        ASSERT_TRUE(page.WellFormed()) << c.what;
        // XML reads CR LF as LF: the source's first 64 KB as a reader sees them.
        std::string expected = raw.substr(0, 65536);
        // The two header line ends lose their CR, so 65536 bytes become 65534 expected characters.
        std::erase(expected, '\r');
        const std::string data = page.One("/root/Data");
        // Only the plain tail must come back unchanged; the others may be altered where the cut or
        // a bad byte falls.
        if (c.tail == "xxxx") EXPECT_EQ(data, expected);
        // Leaves out the last two characters, which come from the tail, and compares the 65532
        // before them.
        EXPECT_EQ(data.compare(0, expected.size() - 2, expected, 0, expected.size() - 2), 0);
        // FF never occurs in valid UTF-8, and NUL is not allowed in XML, so neither may reach the
        // reader.
        EXPECT_EQ(data.find('\xFF'), std::string::npos);
        EXPECT_EQ(data.find('\0'), std::string::npos);
    }
}

TEST_F(MessageViewTest, TranscriptLinesAreMarkedByKind) {
    const int64_t id = Store("Subject: t\r\n\r\nbody\r\n");
    // Asked before a transcript is added, the page answers with an error element instead of lines.
    EXPECT_EQ(PageXml(View("view=message_source&transcript=1&id=" + std::to_string(id)).xml).One("/root/Error"),
              Text(1692));
    CSessionLog log;
    log.AddLine("<-- MAIL FROM:<eve@evil.example>\r\n", 1);
    log.AddLine("--> 250 OK\r\n", 1);
    log.AddLine("# connection from 127.0.0.1\r\n", 1);
    log.AddLine("** virus found ]]> \x01\r\n", 1);
    log.AddLine("========== rule one\r\n", 1);
    log.AddLine("plain line\r\n", 1);
    int64_t logId = 0;
    // Ties the log to the message id; without this the page would still give the error checked
    // above.
    ASSERT_TRUE(AppendMessageTranscript(Db(), log, id, logId));
    const Answer answer = View("view=message_source&transcript=1&id=" + std::to_string(id));
    const PageXml page(answer.xml);
    ASSERT_TRUE(page.WellFormed()) << answer.xml;
    struct Expected {
        const char* mark;
        const char* data;
    };
    // The mark follows from how the line begins, and a line with no known beginning has none. The
    // control character comes back as a question mark, while "]]>" is kept.
    const Expected lines[] = {{"in", "<-- MAIL FROM:<eve@evil.example>"},
                              {"out", "--> 250 OK"},
                              {"info", "# connection from 127.0.0.1"},
                              {"alert", "** virus found ]]> ?"},
                              {"rule", "========== rule one"},
                              {"", "plain line"}};
    // The expected count must be right before the loop, which pairs lines by position.
    ASSERT_EQ(page.Count("/root/Line"), std::size(lines)) << answer.xml;
    for (size_t i = 0; i < std::size(lines); ++i) {
        // XPath positions start at 1, so index 0 reads Line[1].
        const std::string line = "/root/Line[" + std::to_string(i + 1) + "]";
        SCOPED_TRACE(lines[i].data);
        EXPECT_EQ(page.One(line + "/Data"), lines[i].data);
        // Counting the attributes shows that a line has no second mark besides the expected one.
        EXPECT_EQ(page.Count(line + "/@*"), *lines[i].mark ? 1u : 0u);
        if (*lines[i].mark) EXPECT_EQ(page.One(line + "/@" + lines[i].mark), "1");
    }
}

TEST_F(MessageViewTest, TimeColonAndBlankSplitOffTheReceivedCommand) {
    // The lines are handed straight to the page below, so no message with id 1 has to exist; the
    // request only supplies the document to write to.
    webtest::TestRequest r("GET", "view=message_source&transcript=1&id=1", {}, {}, &Db(), &services_);
    CMessageLog page(r.data);
    page.WriteTranscriptLines("Mon 2026-12-14 07:00:00: <-- HELO x\r\nno time here\n\n");
    const PageXml xml(std::string(r.data.Document().GetDocumentText().c_str()));
    ASSERT_TRUE(xml.WellFormed());
    // The input mixes CR LF and LF. The empty line between the last two line feeds counts as the
    // third, and the final line feed does not start a fourth.
    ASSERT_EQ(xml.Count("/root/Line"), 3u);
    // Time keeps its colon and blank, so Data starts exactly at the arrow from which the "in" mark
    // is derived.
    EXPECT_EQ(xml.One("/root/Line[1]/Time"), "Mon 2026-12-14 07:00:00: ");
    EXPECT_EQ(xml.One("/root/Line[1]/Data"), "<-- HELO x");
    EXPECT_EQ(xml.One("/root/Line[1]/@in"), "1");
    EXPECT_EQ(xml.One("/root/Line[2]/Time"), "");
    EXPECT_EQ(xml.One("/root/Line[2]/Data"), "no time here");
}

TEST_F(MessageViewTest, WithoutAStoredBodyEachPageSaysSo) {
    const int64_t id = Store("Subject: gone\r\n\r\nbody\r\n");
    // Removes the body but leaves the message row, so the pages still find the message and must
    // report the missing body themselves.
    ASSERT_TRUE(RemoveMsgBody(Db(), id));
    const std::string n = std::to_string(id);
    EXPECT_EQ(PageXml(View("view=view_message&id=" + n).xml).One("/root/Error"), Text(1693));
    EXPECT_EQ(PageXml(View("view=message_source&id=" + n).xml).One("/root/Error"), Text(1694));
    std::string error;
    EXPECT_EQ(Download(Global(), id, error).kind, kPageXslt);
    EXPECT_EQ(error, Text(1694));
    // No such message at all.
    EXPECT_EQ(PageXml(View("view=view_message&id=999999999").xml).One("/root/Error"), Text(1693));
    EXPECT_EQ(PageXml(View("view=message_source&transcript=1&id=999999999").xml).One("/root/Error"), Text(1692));
    // Download writes error only on failure, so the text of the earlier call would otherwise
    // remain and hide a missing one.
    error.clear();
    Download(Global(), 999999999, error);
    // A missing row gives a different text from a missing body, which gave 1694 above.
    EXPECT_EQ(error, Text(1468));
}

// Every page of a message (the view, its source, its transcript) links
// only to what is kept: the body's pages where the body is, the transcript
// where one is. A body is gone when the row's body id is cleared or when
// the record it names is removed. Each link shown leads to its page, none
// to an error.
TEST_F(MessageViewTest, EachPageLinksOnlyToWhatIsKept) {
    enum class Body { Kept, Cleared, RecordGone };
    struct Page {
        const char* name;
        const char* query; // before "&id="
        const char* xsl;
        const char* self;     // the link it never shows, to itself
        int textWithout;      // its error when what it shows is not kept
        bool showsTranscript; // what it shows: the transcript, else the body
    };
    const Page pages[] = {
        {"view", "view=view_message", "view_message.xsl", "", 1693, false},
        {"source", "view=message_source", "message_source.xsl", "qm-message-source-link", 1694, false},
        {"transcript", "view=message_source&transcript=1", "message_source.xsl", "qm-message-transcript-link", 1692,
         true},
    };
    // Three body states with and without a transcript, each seen from three pages, make 18
    // rendered pages. A new message is stored for each combination, so one state cannot affect the
    // next.
    for (const Body body : {Body::Kept, Body::Cleared, Body::RecordGone}) {
        for (const bool transcript : {false, true}) {
            const int64_t id = Store("Subject: kept\r\n\r\nbody\r\n");
            const std::string n = std::to_string(id);
            if (body == Body::Cleared) ASSERT_TRUE(RemoveMsgBody(Db(), id));
            // Deletes the record while the message row keeps its id, so a page that looks only at
            // the id would wrongly take the body as present.
            if (body == Body::RecordGone)
                Exec("delete from messagebodies where id=(select msgbodyid from messages where id=" + n + ")");
            if (transcript) {
                CSessionLog log;
                log.AddLine("<-- MAIL FROM:<bob@example.test>\r\n", 1);
                int64_t logId = 0;
                ASSERT_TRUE(AppendMessageTranscript(Db(), log, id, logId));
            }
            const bool bodyKept = body == Body::Kept;
            for (const Page& page : pages) {
                SCOPED_TRACE(std::string(page.name) + ", body " +
                             (bodyKept                ? "kept"
                              : body == Body::Cleared ? "cleared"
                                                      : "record gone") +
                             (transcript ? ", transcript" : ", no transcript"));
                const std::string query = std::string(page.query) + "&id=" + n;
                // The query's parameters as the web server adds them to the page.
                std::string xml = View(query).xml;
                const std::string transcriptParameter = page.showsTranscript ? "<TRANSCRIPT>1</TRANSCRIPT>" : "";
                // Inserted before the last closing root tag so that the stylesheet finds the
                // parameters inside the document. Without that tag, insert would throw on the
                // missing position.
                xml.insert(xml.rfind("</root>"), "<Document><URLPARAMETERS><ID>" + n + "</ID>" + transcriptParameter +
                                                     "</URLPARAMETERS></Document>");
                const ViewPage rendered(pagetest::RenderPage(page.xsl, xml, Global()));
                // Exactly one element counts as shown, so a link that appears twice fails just
                // like a missing one.
                auto shown = [&](const std::string& link) { return rendered.Count("//*[@id='" + link + "']") == 1u; };
                const std::string self = page.self;
                // The view has an empty self, which equals no link id, so it is expected to show
                // both links whenever their targets are kept.
                EXPECT_EQ(shown("qm-message-source-link"), bodyKept && self != "qm-message-source-link");
                EXPECT_EQ(shown("qm-message-download-link"), bodyKept);
                EXPECT_EQ(shown("qm-message-transcript-link"), transcript && self != "qm-message-transcript-link");
                // Chooses what this page depends on. The transcript page with a kept body but no
                // transcript gives false, so its error text 1692 must be on the page.
                const bool showsKept = page.showsTranscript ? transcript : bodyKept;
                EXPECT_EQ(rendered.BodyText().find(Text(page.textWithout)) != std::string::npos, !showsKept);
                for (const std::string& href : rendered.Links()) {
                    SCOPED_TRACE(href);
                    // Keeps what follows the question mark. Without one, npos + 1 wraps to 0 and
                    // the whole href is used.
                    const std::string target = href.substr(href.find('?') + 1);
                    // The download answers with a file descriptor instead of XML, so it is
                    // followed through its own helper and its file is removed at once.
                    if (target.rfind("view=message_download", 0) == 0) {
                        std::string error;
                        const PageDescriptor download = Download(Global(), id, error);
                        EXPECT_EQ(error, "");
                        if (download.kind == kPageTempFile) std::filesystem::remove(download.templateName);
                        continue;
                    }
                    const Answer answer = View(target);
                    // A refusal shows up here, whereas something not kept is reported in the
                    // document's Error element, so both places are checked.
                    EXPECT_EQ(answer.error, "");
                    // The view stands for the row, kept body or not.
                    if (target.rfind("view=view_message", 0) != 0)
                        EXPECT_EQ(PageXml(answer.xml).Count("/root/Error"), 0u);
                }
            }
        }
    }
}

TEST_F(MessageViewTest, DownloadIsTheStoredMessageAsATemporaryFile) {
    const std::string raw = HtmlMail();
    const int64_t id = Store(raw);
    std::string error;
    const PageDescriptor page = Download(Global(), id, error);
    ASSERT_EQ(error, "");
    EXPECT_EQ(page.kind, kPageTempFile);
    EXPECT_EQ(page.contentType, "message/rfc822");
    // The name is built from the message id: id 42 gives "QM42.MSG".
    EXPECT_EQ(page.downloadName, "QM" + std::to_string(id) + ".MSG");
    // The download must match the stored mail byte for byte, hostile markup included, unlike the
    // view, which rewrites the body. The file has to be read before it is removed below.
    EXPECT_EQ(qmtest::ReadFile(page.templateName), raw);
    // The controller deletes it after sending.
    std::filesystem::remove(page.templateName);
}

} // namespace
} // namespace messageviewtest
