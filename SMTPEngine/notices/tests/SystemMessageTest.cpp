// The system's own messages: who a template-built message goes to and from,
// its key and language, the subject element, the logo, the attached
// message, header texts from data, and what a mail reader makes of it.
#include "SMTPEngine/notices/DeliveryNotices.h"
#include "SMTPEngine/notices/tests/MaintenanceTestSupport.h"
#include "database/schema/tests/RecordsTestDb.h"
#include "database/screendata/Selectors.h"
#include "foundation/xml/XmlDocument.h"
#include "screening/verify/BatvTag.h"
#include "services/SystemMessage.h"
#include "services/tests/SystemMessageTestSupport.h"

#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <string>

namespace {

using namespace systemmsgtest;

// Domains, the user and her language setting are inserted once and shared by the tests, while the
// message table is emptied and the environment object rebuilt before each one. A test can
// therefore count queued rows from zero.
class SystemMessageTest : public dbtest::SharedDatabaseTest {
protected:
    void SetUp() override {
        dbtest::SharedDatabaseTest::SetUp();
        // A skip raised in the base SetUp ends only that function, so without this return the
        // statements below would still run.
        if (IsSkipped()) return;
        environment_ = std::make_unique<Environment>();
        for (const char* sql : {
                 "insert into domains (id, name) values (5, 'default.example')",
                 "insert into domains (id, name) values (7, 'own.example')",
                 "insert into users (id, isvalid, isenabled, mailbox, realname) values (20, 1, 1, 'anna', "
                 "'Anna Adler')",
                 "insert into domainusers (id, domainid, userid) values (1, 7, 20)",
                 "insert into usersettings (id, userid, section, name, val) values (1, 20, 'UserOptions', "
                 "'Language', 'de')",
             })
            if (!filled_) Exec(sql);
        // Set after the loop because the loop tests the flag for each statement; set inside it,
        // the flag would drop the inserts after the first.
        filled_ = true;
        Exec("delete from messages");
        // Discards log text left from earlier work, so that a later DrainLog in the test body
        // returns what the test itself caused.
        maintenancetest::DrainLog();
    }
    // A skipped SetUp leaves the pointer empty, and reset does nothing then.
    void TearDown() override { environment_.reset(); }

    // Builds the data the templates render: two elements below the root. The transcript holds
    // angle brackets on purpose, so that tests can tell text escaped once from text escaped twice,
    // and the failed address turns up at the end of the expected subjects.
    static CXmlDocument Document() {
        CXmlDocument doc;
        doc.AddElement("root");
        doc.EnterElement();
        doc.AddElement("Transcript", "<-- 550 5.1.1 <user@example> unknown\r\n");
        doc.AddElement("FailedAddress", "user@example");
        doc.LeaveElement();
        return doc;
    }

    std::unique_ptr<Environment> environment_;
    // Both accessors dereference environment_, so they may be called only after a SetUp that was
    // not skipped.
    const Folders& Dirs() const { return environment_->Dirs(); }
    const CSystemMessageQueue& Messages() const { return environment_->Messages(); }
    // Static because GoogleTest makes a new fixture object for each test; an ordinary member would
    // be false again every time and the fixed ids would be inserted twice.
    static inline bool filled_ = false;
};

// Each case loads a template for one recipient. A failed load must leave a log entry and no queued
// row; a successful one is queued and then checked twice, in the database row and in the mail as a
// reader parses it.
TEST_F(SystemMessageTest, TemplateMessagesTakeTheirRouteFromTheRecipient) {
    // The stylesheet is XML itself, so the subject text is Q&A <1> with a blank on either side.
    // The expected subject has neither entities nor outer blanks, which checks unescaping and
    // trimming together.
    Dirs().AddTemplate("qa.xsl", Stylesheet("<subject> Q&amp;A &lt;1&gt; </subject><p>body</p>"));
    // An unclosed subject element would make the stylesheet ill-formed, so the start tag is
    // written as text with output escaping disabled. The rendering succeeds and the search for the
    // closing tag is what fails.
    Dirs().AddTemplate(
        "nosubject.xsl",
        Stylesheet("<xsl:text disable-output-escaping=\"yes\">&lt;subject&gt;never closed</xsl:text><p>body</p>"));
    Dirs().AddTemplate("nologo.xsl", Stylesheet("<subject>plain</subject><p>no logo here</p>"));
    struct Case {
        const char* name;
        const char* recipient;
        const char* templateName;
        bool rendered;
        const char* key;      // "" when nothing is queued
        const char* mailFrom; // envelope sender of the row
        const char* from;     // From address
        const char* language;
        const char* subject;
    };
    const Case cases[] = {
        {"local user", "anna@own.example", "perm_delivery_failure.xsl", true, "L:7", "", "noreply@own.example", "de",
         "Delivery failed: user@example"},
        {"local domain, no user", "nobody@own.example", "perm_delivery_failure.xsl", true, "L:7", "",
         "noreply@own.example", "en", "Delivery failed: user@example"},
        {"remote address", "bob@far.example", "temp_delivery_failure.xsl", true, "D:far.example",
         "noreply@default.example", "noreply@default.example", "en", "Delivery delayed: user@example"},
        {"no end of the subject", "bob@far.example", "nosubject.xsl", false, "", "", "", "en", ""},
        {"missing template", "bob@far.example", "absent.xsl", false, "", "", "", "en", ""},
        {"entities in the subject", "bob@far.example", "qa.xsl", true, "D:far.example", "noreply@default.example",
         "noreply@default.example", "en", "Q&A <1>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the row of the previous case, since the check below expects exactly one queued
        // message.
        Exec("delete from messages");
        CSystemGeneratedMsg message(Db(), Messages());
        ASSERT_EQ(message.LoadTemplate(Document(), c.templateName, c.recipient), c.rendered);
        if (!c.rendered) {
            // Draining here also keeps this failure's text from satisfying the log checks of the
            // next failing case.
            const std::string log = maintenancetest::DrainLog();
            EXPECT_NE(log.find(std::string("Unable to generate email from template: ") + c.templateName + ", "),
                      std::string::npos)
                << log;
            // The general message appears for both failing templates; this second text tells an
            // unclosed subject from a template file that is absent.
            if (std::string(c.templateName) == "nosubject.xsl")
                EXPECT_NE(log.find("Subject tag was not found!"), std::string::npos) << log;
            // Queue has not been called in this branch, so the check shows that a failed
            // LoadTemplate stores nothing by itself.
            EXPECT_TRUE(QueuedMessages(Db(), Dirs().Temp()).empty());
            continue;
        }
        EXPECT_EQ(message.Language(), c.language);
        EXPECT_EQ(message.subject, c.subject);
        ASSERT_TRUE(message.Queue(Db()));
        const auto queued = QueuedMessages(Db(), Dirs().Temp());
        ASSERT_EQ(queued.size(), 1u);
        const MessageRecord& row = queued[0].row;
        EXPECT_EQ(row.destination, c.key);
        EXPECT_EQ(row.mailfrom, c.mailFrom);
        EXPECT_EQ(row.rcptto, c.recipient);
        EXPECT_EQ(row.state, kMsgQueued);
        EXPECT_EQ(row.retryat, 0);
        // The sender's mailbox is recorded even where the envelope sender is empty, as for
        // recipients in a local domain.
        EXPECT_EQ(row.fromuser, "noreply");
        EXPECT_EQ(row.subject, c.subject);
        // The recorded size has to equal the byte count of the stored message, headers included.
        EXPECT_EQ(row.filesize, int64_t(queued[0].eml.size()));
        const auto mail = ReadAsMailReader(queued[0].eml, Dirs().Temp());
        EXPECT_EQ(mail.at("subject"), c.subject);
        // The address is searched for with its angle brackets, so a display name in front of it
        // does not matter and a longer address does not match.
        EXPECT_NE(mail.at("from").find(std::string("<") + c.from + ">"), std::string::npos) << mail.at("from");
        EXPECT_EQ(mail.at("defects"), "0");
    }
}

TEST_F(SystemMessageTest, EachQueueRendersThroughItsOwnRenderer) {
    // Two programs' queues side by side: neither takes the other's renderer.
    const CSystemMessageQueue fixed([](const std::string&, const std::string& language, const std::string&,
                                       std::string& out) { out = "<subject>fixed " + language + "</subject>body"; });
    // A queue may be built without a renderer; LoadTemplate then answers false and leaves the
    // subject empty, as the last case expects.
    const CSystemMessageQueue none(nullptr);
    struct Case {
        const char* name;
        const CSystemMessageQueue& queue;
        bool renders;
        const char* subject;
    } cases[] = {
        {"xsltproc", Messages(), true, "Delivery failed: user@example"},
        {"fixed", fixed, true, "fixed en"},
        {"no renderer", none, false, ""},
    };
    // Template, data and recipient are the same in each pass, so a differing result can come only
    // from the queue. The fixed renderer ignores the template and echoes the language it was
    // given, hence "fixed en" for a remote recipient.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CSystemGeneratedMsg message(Db(), c.queue);
        EXPECT_EQ(message.LoadTemplate(Document(), "perm_delivery_failure.xsl", "bob@far.example"), c.renders);
        EXPECT_EQ(message.subject, c.subject);
    }
}

// The same steps run with a template that has the logo marker and with one that has none. The
// first must give a multipart/related message with an image part, the second a bare text/html
// message.
TEST_F(SystemMessageTest, TheLogoIsRelatedOnlyWhereTheBodyAsksForIt) {
    Dirs().AddTemplate("nologo.xsl", Stylesheet("<subject>plain</subject><p>no logo here</p>"));
    for (const char* templateName : {"perm_delivery_failure.xsl", "nologo.xsl"}) {
        SCOPED_TRACE(templateName);
        Exec("delete from messages");
        CSystemGeneratedMsg message(Db(), Messages());
        ASSERT_TRUE(message.LoadTemplate(Document(), templateName, "bob@far.example"));
        ASSERT_TRUE(message.Queue(Db()));
        const auto queued = QueuedMessages(Db(), Dirs().Temp());
        ASSERT_EQ(queued.size(), 1u);
        const auto mail = ReadAsMailReader(queued[0].eml, Dirs().Temp());
        const bool logo = std::string(templateName) != "nologo.xsl";
        EXPECT_EQ(mail.at("top"), logo ? "multipart/related" : "text/html");
        if (logo) {
            // An empty id would turn the next search into "image/gif;cid=;", which an image part
            // without an id could satisfy, so emptiness is checked first.
            EXPECT_FALSE(mail.at("cids").empty());
            EXPECT_NE(mail.at("part").find("image/gif;cid=" + mail.at("cids") + ";"), std::string::npos)
                << mail.at("part");
        } else {
            EXPECT_EQ(mail.at("part").find("image/"), std::string::npos) << mail.at("part");
        }
    }
}

TEST_F(SystemMessageTest, WithoutALogoFileTheMarkerStays) {
    // The file has to go before LoadTemplate, because the marker in the body is already settled
    // when that call returns. A missing logo is not an error: loading and queueing both still
    // succeed.
    std::filesystem::remove(Dirs().Templates() / "Images" / "QuillmereLogo.gif");
    CSystemGeneratedMsg message(Db(), Messages());
    ASSERT_TRUE(message.LoadTemplate(Document(), "perm_delivery_failure.xsl", "bob@far.example"));
    EXPECT_NE(message.htmlBody.find("QM:LOGO_MAIN"), std::string::npos);
    ASSERT_TRUE(message.Queue(Db()));
}

TEST_F(SystemMessageTest, AnAttachedTemporaryFileArrivesAsEml) {
    // These are 51 bytes with CR LF line ends. The attachment's size is compared with that number
    // below, so a changed line end or a dropped blank line would show.
    const std::string original = "Subject: the original\r\nFrom: a@b.example\r\n\r\nhello\r\n";
    const auto file = Dirs().Temp() / "QM1A2B.TMP";
    WriteAll(file, original);
    CSystemGeneratedMsg message(Db(), Messages());
    // The file is attached before the template is loaded, which also checks that LoadTemplate
    // keeps attachments made earlier.
    EXPECT_TRUE(message.AttachMessageFile(file.string()));
    // A file that cannot be found is refused with false, and the message stays usable: the calls
    // after this one still succeed with the single good attachment.
    EXPECT_FALSE(message.AttachMessageFile((Dirs().Temp() / "missing.tmp").string()));
    ASSERT_TRUE(message.LoadTemplate(Document(), "perm_delivery_failure.xsl", "bob@far.example"));
    ASSERT_TRUE(message.Queue(Db()));
    const auto queued = QueuedMessages(Db(), Dirs().Temp());
    ASSERT_EQ(queued.size(), 1u);
    const auto mail = ReadAsMailReader(queued[0].eml, Dirs().Temp());
    // With an attachment the outermost type is multipart/mixed, although this template's body also
    // brings the logo.
    EXPECT_EQ(mail.at("top"), "multipart/mixed");
    // The attachment keeps the base name of the temporary file and gets the extension eml in place
    // of TMP.
    EXPECT_NE(mail.at("part").find(";filename=QM1A2B.eml"), std::string::npos) << mail.at("part");
    EXPECT_EQ(mail.at("attached-bytes"), std::to_string(original.size()));
    // The transcript shows as text, once escaped.
    EXPECT_NE(mail.at("text").find("550 5.1.1 <user@example> unknown"), std::string::npos) << mail.at("text");

    // The project's own MIME class reads it back the same way.
    CMimeMessage parsed;
    ASSERT_TRUE(parsed.LoadBytes(queued[0].eml));
    EXPECT_EQ(parsed.Subject(), "Delivery failed: user@example");
    EXPECT_EQ(parsed.GetHeader("Auto-Submitted"), "auto-generated");
    EXPECT_EQ(parsed.GetHeader("X-Mailer"), "Quillmere Mail Gateway");
    EXPECT_NE(parsed.HtmlBody().find("&lt;user@example&gt;"), std::string::npos) << parsed.HtmlBody();
    // A transcript escaped both when the XML is built and again when it is rendered would contain
    // this sequence.
    EXPECT_EQ(parsed.HtmlBody().find("&amp;lt;"), std::string::npos);
}

// Names and subjects may hold line breaks and non-ASCII text. The test reads the raw header block
// first, to see that no additional header line appears, and then the parsed mail, to see that the
// text survived as part of its own header.
TEST_F(SystemMessageTest, HeaderTextsFromDataStayInTheirHeaders) {
    CEmail message;
    // UTF-8 for a name with an umlaut, followed by a line break and text shaped like a header. The
    // parsed To header is expected to hold it all on one line, with a single space where the break
    // was.
    message.toName = "M\xC3\xBCller\r\nBcc: victim@example";
    message.toAddress = message.rcptTo = "m@far.example";
    message.fromName = "Quillmere";
    message.fromAddress = "noreply@default.example";
    // The literal is split because a hex escape takes as many hex digits as follow: joined, the
    // letter e would be read as part of \x9F.
    message.subject =
        "Gr\xC3\xBC\xC3\x9F"
        "e\r\nX-Injected: yes";
    message.recipientDomain = "far.example";
    message.htmlBody = "<p>hi</p>";
    message.autoSubmitted = "auto-generated";
    // A fixed clock makes the Date header and the row's time predictable.
    maintenancetest::TestClock clock;
    clock.local = maintenancetest::At(2026, 7, 1, 14, 30, 5);
    ASSERT_TRUE(message.Queue(Db(), clock));
    const auto queued = QueuedMessages(Db(), Dirs().Temp());
    ASSERT_EQ(queued.size(), 1u);
    const std::string& eml = queued[0].eml;
    // The two added characters keep the CR LF of the last header line, so a search for a whole
    // line with its end also works when that line is the last.
    const std::string head = eml.substr(0, eml.find("\r\n\r\n") + 2);
    // CR LF line ends only, 7-bit headers, nothing smuggled in.
    EXPECT_EQ(head.find("\n"), head.find("\r\n") + 1);
    // Looks at each line feed in the header block and requires a carriage return directly before
    // it.
    for (size_t at = head.find('\n'); at != std::string::npos; at = head.find('\n', at + 1))
        EXPECT_EQ(head[at - 1], '\r');
    for (unsigned char c : head) EXPECT_LT(c, 0x80);
    // The leading CR LF matters: the text "Bcc:" may well stand inside the To header, but it must
    // not begin a line.
    EXPECT_EQ(head.find("\r\nBcc:"), std::string::npos) << head;
    EXPECT_EQ(head.find("\r\nX-Injected:"), std::string::npos) << head;
    // Since the header block is 7-bit, the umlauts have to travel as encoded words, which begin
    // with these two characters.
    EXPECT_NE(head.find("=?"), std::string::npos) << head;
    EXPECT_NE(head.find("X-Mailer: Quillmere Mail Gateway\r\n"), std::string::npos) << head;
    const auto mail = ReadAsMailReader(eml, Dirs().Temp());
    EXPECT_NE(mail.at("to").find("M\xC3\xBCller Bcc: victim@example"), std::string::npos) << mail.at("to");
    EXPECT_EQ(mail.at("subject"),
              "Gr\xC3\xBC\xC3\x9F"
              "e X-Injected: yes");
    EXPECT_EQ(mail.at("auto-submitted"), "auto-generated");
    qm::SystemTime utc;
    // The expected time is converted from the clock's local time here, so the test holds in
    // whatever time zone it runs.
    qm::LocalToUtc(clock.local, utc);
    char expected[32];
    std::snprintf(expected, sizeof expected, "%02u:%02u:%02u +0000", utc.wHour, utc.wMinute, utc.wSecond);
    EXPECT_NE(mail.at("date").find(expected), std::string::npos) << mail.at("date");
    EXPECT_NE(mail.at("received").find("for <m@far.example>;"), std::string::npos) << mail.at("received");
    EXPECT_NE(mail.at("message-id").find("@gateway.test>"), std::string::npos) << mail.at("message-id");
    // The row must name the same instant as the Date header, both taken from the clock passed to
    // Queue.
    EXPECT_EQ(queued[0].row.datetime.ToUnixTime(), qm::SystemTimeToUnix(utc));

    // An address with a line break is refused, and nothing is stored.
    Exec("delete from messages");
    // Unlike a display name or subject, where the break becomes a space, an address with a break
    // makes the whole Queue call fail.
    CEmail bad;
    bad.toAddress = bad.rcptTo = "m@far.example\r\nRCPT TO:<x@y>";
    bad.recipientDomain = "far.example";
    EXPECT_FALSE(bad.Queue(Db()));
    EXPECT_TRUE(QueuedMessages(Db(), Dirs().Temp()).empty());
}

TEST_F(SystemMessageTest, ServerAddressForLinks) {
    struct Case {
        const char* hostName;
        const char* httpIn;
        const char* httpsIn;
        const char* url;
    };
    // The port is added only when it differs from the scheme's default: 8080 is shown for http, 80
    // is not, and likewise 8443 and 443 for https. A scheme in the host name selects which port
    // setting counts, a port in it wins over the setting (81 over 8080), and a final slash is not
    // doubled. An empty host name falls back to default.example, and port 0 adds nothing.
    const Case cases[] = {
        {"mail.example", "80", "443", "http://mail.example/Quillmere.dll"},
        {"mail.example", "8080", "443", "http://mail.example:8080/Quillmere.dll"},
        {"https://mail.example/", "80", "443", "https://mail.example/Quillmere.dll"},
        {"https://mail.example", "80", "8443", "https://mail.example:8443/Quillmere.dll"},
        {"http://mail.example:81/", "8080", "443", "http://mail.example:81/Quillmere.dll"},
        {"", "80", "443", "http://default.example/Quillmere.dll"},
        {"", "0", "443", "http://default.example/Quillmere.dll"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.hostName) + " " + c.httpIn + " " + c.httpsIn);
        Folders::Set("HTTP", "HostName", c.hostName);
        Folders::Set("HTTP", "HttpIn", c.httpIn);
        Folders::Set("HTTP", "HttpsIn", c.httpsIn);
        EXPECT_EQ(GetServerURL(Db()), c.url);
    }
    Folders::Set("HTTP", "HostName", "");
}

TEST_F(SystemMessageTest, NoticeTemplatesRenderTheNoticeDataWithOneSubject) {
    CXmlDocument xml;
    MessageRecord message;
    message.rcptto = "user@example";
    // The transcript goes in unescaped; the two checks below require exactly one level of escaping
    // in the document text.
    BuildNoticeXml(xml, "<-- 550 5.1.1 <user@example> unknown\r\n", message);
    EXPECT_NE(xml.GetDocumentText().find("&lt;user@example&gt;"), std::string::npos) << xml.GetDocumentText();
    EXPECT_EQ(xml.GetDocumentText().find("&amp;lt;"), std::string::npos) << xml.GetDocumentText();
    for (const char* name : {"temp_delivery_failure.xsl", "perm_delivery_failure.xsl"}) {
        SCOPED_TRACE(name);
        // The sender cuts the subject out of the rendered page, so each template has to yield one
        // subject element, not none and not two.
        EXPECT_EQ(SubjectElements(Dirs().Templates() / name, xml.GetDocumentText(), Dirs().Temp()), 1);
    }
}

// Mail leaving the system gets a tagged return path the validator accepts;
// mail to a local domain keeps its empty one.
TEST_F(SystemMessageTest, ARemoteReturnPathCarriesABatvTag) {
    // Clears the selectors of domain 0 so that no earlier key competes with the one written below.
    Exec("delete from selectors where domainid=0");
    DkimSelectorRecord key;
    key.Name = "2026/01/01";
    key.PrivateKey = "notice-key";
    key.PublicKey = "public";
    ASSERT_TRUE(WriteSelector(Db(), key)) << Db().LastError();
    struct Case {
        const char* recipient;
        bool enabled;
        const char* plainMailFrom;
        bool tagged;
    };
    // The remote recipient is tried with tagging on and off. The local one is tried with it on, to
    // show that an empty return path stays empty.
    const Case cases[] = {
        {"bob@far.example", true, "noreply@default.example", true},
        {"bob@far.example", false, "noreply@default.example", false},
        {"anna@own.example", true, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.recipient) + (c.enabled ? " on" : " off"));
        Exec("delete from messages");
        // The setting and the keys must be in place before Queue, whose stored row shows whether
        // the return path was tagged.
        Folders::Set("BATV", "Enable", c.enabled ? "YES" : "NO");
        GetBATV().LoadKeys(Db());
        CSystemGeneratedMsg message(Db(), Messages());
        ASSERT_TRUE(message.LoadTemplate(Document(), "perm_delivery_failure.xsl", c.recipient));
        ASSERT_TRUE(message.Queue(Db()));
        const auto queued = QueuedMessages(Db(), Dirs().Temp());
        ASSERT_EQ(queued.size(), 1u);
        std::string mailFrom = queued[0].row.mailfrom;
        if (!c.tagged) {
            EXPECT_EQ(mailFrom, c.plainMailFrom);
            continue;
        }
        EXPECT_TRUE(std::regex_match(mailFrom, std::regex("prvs=1[0-9]{3}[0-9a-f]{6}=noreply@default\\.example")))
            << mailFrom;
        // Validate works on a writable buffer and removes the tag in place, so it gets a copy;
        // afterwards the buffer must hold the plain address.
        char buffer[256];
        std::snprintf(buffer, sizeof buffer, "%s", mailFrom.c_str());
        EXPECT_EQ(GetBATV().Validate(buffer, nullptr), CBATV::kValid);
        EXPECT_STREQ(buffer, c.plainMailFrom);
        // The From header stays untagged.
        EXPECT_NE(ReadAsMailReader(queued[0].eml, Dirs().Temp()).at("from").find("<noreply@default.example>"),
                  std::string::npos);
    }
    // Setting and key are global to the tests, so both are cleared for those that follow.
    Folders::Set("BATV", "Enable", "");
    Exec("delete from selectors where domainid=0");
}

// The templates' phrases are numbered texts of the language file, so a
// translation there shows in the message.
TEST_F(SystemMessageTest, TemplatePhrasesComeFromTheLanguageFile) {
    CLanguageStrings::PhraseIndex english;
    ASSERT_TRUE(CLanguageStrings::Instance().GetEnglishIndex(english));
    for (const char* name : {"temp_delivery_failure.xsl", "perm_delivery_failure.xsl", "quarantine_report.xsl"}) {
        const std::string text = ReadAll(Dirs().Templates() / name);
        int phrases = 0;
        // Walks over the phrases between the opening and closing markers. For "[$Hi$]" the opening
        // is at 0 and the closing at 4, so substr(2, 2) gives "Hi".
        for (size_t open = text.find("[$"); open != std::string::npos; open = text.find("[$", open + 2)) {
            const size_t close = text.find("$]", open);
            ASSERT_NE(close, std::string::npos);
            const std::string phrase = text.substr(open + 2, close - open - 2);
            EXPECT_EQ(english.count(phrase), 1u) << name << ": " << phrase;
            ++phrases;
        }
        // Guards against an empty pass: if the markers were not found, the loop would check
        // nothing and still succeed.
        EXPECT_GT(phrases, 5) << name;
    }

    // A language file with German texts for two of them.
    std::string file = ReadAll(fs::path(QM_SOURCE_DIR) / "Templates" / "Languages.ini");
    const size_t german = file.find("[de]\n");
    ASSERT_NE(german, std::string::npos);
    // The searched text "[de]\n" is 5 characters long, so the new lines land directly below the
    // section header and belong to the German section.
    file.insert(german + 5, "2266=Zustellung fehlgeschlagen\n2267=Ihre Nachricht konnte nicht zugestellt werden\n");
    WriteAll(Dirs().Templates() / "Languages.ini", file);
    // The changed copy is in the environment's template folder, not in the source tree. The reset
    // follows the change of place so that the strings are taken from the new file.
    CLanguageStrings::SetFilePlaces(Dirs().Templates().string(), "");
    CLanguageStrings::Instance().ResetForTest();
    struct Case {
        const char* recipient;
        const char* subject;
        const char* heading;
    };
    const Case cases[] = {
        {"anna@own.example", "Zustellung fehlgeschlagen: user@example",
         "Ihre Nachricht konnte nicht zugestellt werden"},
        {"bob@far.example", "Delivery failed: user@example", "Your message could not be delivered"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.recipient);
        CSystemGeneratedMsg message(Db(), Messages());
        ASSERT_TRUE(message.LoadTemplate(Document(), "perm_delivery_failure.xsl", c.recipient));
        // Only the phrase is translated; the failed address after the colon is data and stays the
        // same in both languages.
        EXPECT_EQ(message.subject, c.subject);
        EXPECT_NE(message.htmlBody.find(c.heading), std::string::npos) << message.htmlBody;
        // An untranslated phrase stays English; no marker is left.
        EXPECT_NE(message.htmlBody.find("Your message is attached."), std::string::npos);
        EXPECT_EQ(message.htmlBody.find("[$"), std::string::npos);
    }
}

} // namespace
