/*
 * Checks how a disclaimer template becomes an HTML and a text form, and how these are put into
 * mail messages. A template is prepared, then split, and the resulting item is inserted into
 * sample messages, most of which are written out as bytes and parsed again, so the checks cover
 * what a reader of the mail gets. Type 0 sets the disclaimer before the original, type 1 after it,
 * and type 2 lets the template mark the place. Two tests hand the output to outside programs and
 * need python3 and node on the path.
 */
#include "SMTPEngine/router/Disclaimer.h"

#include "foundation/mail/MimeMessage.h"

#include "testsupport/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Marks in a prepared template where the original message goes.
const std::string kPh(kDisclaimerPlaceholder);

// The order of the two calls matters: preparing rewrites record.templ into a full HTML page with
// the placeholder, and splitting derives html and text from that.
DisclaimerItem Prepared(int type, bool escape, const std::string& templ) {
    DisclaimerItem item;
    item.record.type = static_cast<int16_t>(type);
    item.record.escapehtml = escape ? 1 : 0;
    item.record.templ = templ;
    PrepareDisclaimerHtml(item);
    SplitDisclaimerTemplate(item);
    return item;
}

// prepared is the whole expected template, with its html, head and body tags, not a fragment of
// it.
struct PrepareCase {
    int type;
    bool escape;
    std::string templ;
    std::string prepared;
};

TEST(DisclaimerPrepare, NormalisesTemplates) {
    // With escaping on, markup becomes visible text and a newline gains a <br>, but the
    // original_body element is still recognised, whatever its case, and gives way to the
    // placeholder along with its content "old". With escaping off, existing html and body tags are
    // kept and a missing head is added. An open comment is closed before the placeholder, which
    // would otherwise vanish inside it, and <header> must not be taken for <head>.
    const PrepareCase cases[] = {
        {0, true, "word", "<HTML><HEAD></HEAD><BODY>word" + kPh + "</BODY></HTML>"},
        {1, true, "word", "<HTML><HEAD></HEAD><BODY>" + kPh + "word</BODY></HTML>"},
        {2, true, "word", "<HTML><HEAD></HEAD><BODY>word</BODY></HTML>"},
        {0, true, "AT&T <b>\nx", "<HTML><HEAD></HEAD><BODY>AT&amp;T &lt;b&gt;\n<br>x" + kPh + "</BODY></HTML>"},
        {2, true, "a<b <qm:original_body field=\"body:all\">old</QM:ORIGINAL_BODY> c>",
         "<HTML><HEAD></HEAD><BODY>a&lt;b " + kPh + " c&gt;</BODY></HTML>"},
        {0, false, "<html><body bgcolor=red>Hi<br></body></html>",
         "<html><HEAD></HEAD><body bgcolor=red>Hi<br>" + kPh + "</body></html>"},
        {0, false, "a <!-- open", "<HTML><HEAD></HEAD><BODY>a <!-- open-->" + kPh + "</BODY></HTML>"},
        {1, false, "<header>x</header>", "<HTML><HEAD></HEAD><BODY>" + kPh + "<header>x</header></BODY></HTML>"},
    };
    for (const auto& c : cases) {
        DisclaimerItem item;
        item.record.type = static_cast<int16_t>(c.type);
        item.record.escapehtml = c.escape;
        item.record.templ = c.templ;
        PrepareDisclaimerHtml(item);
        EXPECT_EQ(item.record.templ, c.prepared) << c.templ;
    }
}

TEST(DisclaimerSplit, BuildsBothVariants) {
    const DisclaimerItem first = Prepared(0, true, "word");
    // Splitting puts a <BR/> between disclaimer and original in the HTML form, where the text form
    // has a newline.
    EXPECT_EQ(first.html, "<HTML><HEAD></HEAD><BODY>word<BR/>" + kPh + "</BODY></HTML>");
    EXPECT_EQ(first.text, "word\n{Original Email}");
    const DisclaimerItem last = Prepared(1, true, "word");
    EXPECT_EQ(last.text, "{Original Email}\nword");

    // One template feeds both forms: the HTML form loses the TEXT_ONLY section, and the text form
    // loses the HTML_ONLY section, the script and the link's tags. Section names are matched in
    // either case.
    const DisclaimerItem sections =
        Prepared(0, false,
                 "<p>Both</p><qm:TEXT_ONLY>plain only</qm:TEXT_ONLY><QM:html_only><b>rich &amp; only</b></QM:html_only>"
                 "<script>x()</script><a href=\"http://x\">link</a>");
    EXPECT_EQ(sections.html.find("plain only"), std::string::npos);
    EXPECT_NE(sections.html.find("<b>rich &amp; only</b>"), std::string::npos);
    EXPECT_EQ(sections.html.find("qm:html_only"), std::string::npos);
    // "plain only" and "link" run together because nothing between them in the template breaks a
    // line, while the end of the paragraph after "Both" does.
    EXPECT_EQ(sections.text, "Both\nplain onlylink\n{Original Email}");
}

TEST(DisclaimerText, ConvertsHtml) {
    // Ends of paragraphs and divs, <br> and list items each give one line break, the style's
    // content is dropped, and no break is left after the last item.
    EXPECT_EQ(HtmlToText("<p>a &amp; b</p><div>c<br>d</div><style>p{}</style><ul><li>e</li><li>f</li></ul>"),
              "a & b\nc\nd\ne\nf");
    // As in HTML layout, a run of spaces and newlines counts as one space; those at either end
    // disappear.
    EXPECT_EQ(HtmlToText("  many   spaces\n here "), "many spaces here");
}

// us-ascii cannot hold the "é" of some disclaimers, so a text body that takes one cannot keep this
// charset.
const char* kTextOnly =
    "From: a@x\r\nTo: b@y\r\nSubject: t\r\nMIME-Version: 1.0\r\n"
    "Content-Type: text/plain; charset=us-ascii\r\n\r\nOriginal text\r\n";
// The style in the head and the bgcolor on the body are there to be found again after an insert.
const char* kHtmlOnly =
    "From: a@x\r\nTo: b@y\r\nSubject: h\r\nMIME-Version: 1.0\r\n"
    "Content-Type: text/html; charset=utf-8\r\n\r\n"
    "<html><head><style>p{color:red}</style></head><body bgcolor=\"#ffeeee\">"
    "<p>Original html</p></body></html>\r\n";
const char* kHtmlPlain =
    "From: a@x\r\nTo: b@y\r\nSubject: p\r\nMIME-Version: 1.0\r\n"
    "Content-Type: text/html; charset=us-ascii\r\n\r\n"
    "<html><body><p>Original html</p></body></html>\r\n";
// In iso-8859-1, =E9 is "é", and a "=" at the end of a line is a soft break, so the body reads
// "Café plain, a soft break".
const char* kLatinQuotedPrintable =
    "From: a@x\r\nTo: b@y\r\nSubject: q\r\nMIME-Version: 1.0\r\n"
    "Content-Type: text/plain; charset=iso-8859-1\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
    "Caf=E9 plain, a soft=\r\n break\r\n";
// The two bodies sit one level down, in an alternative part inside the mixed one, next to an
// attachment that an insert must not touch.
const char* kAlternative =
    "From: a@x\r\nTo: b@y\r\nSubject: m\r\nMIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=\"OUT\"\r\n\r\n"
    "--OUT\r\nContent-Type: multipart/alternative; boundary=\"IN\"\r\n\r\n"
    "--IN\r\nContent-Type: text/plain; charset=iso-8859-1\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
    "Caf=E9 plain\r\n"
    "--IN\r\nContent-Type: text/html; charset=iso-8859-1\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
    "<html><body><p>Caf=E9 html</p></body></html>\r\n"
    "--IN--\r\n"
    "--OUT\r\nContent-Type: application/octet-stream; name=\"a.bin\"\r\nContent-Disposition: attachment; "
    "filename=\"a.bin\"\r\nContent-Transfer-Encoding: base64\r\n\r\nAAECAwQFBgc=\r\n"
    "--OUT--\r\n";
// Any change to a signed part breaks its signature, so this message must come back without the
// disclaimer.
const char* kSigned =
    "From: a@x\r\nTo: b@y\r\nSubject: s\r\nMIME-Version: 1.0\r\n"
    "Content-Type: multipart/signed; protocol=\"application/pgp-signature\"; micalg=pgp-sha256; boundary=\"S\"\r\n\r\n"
    "--S\r\nContent-Type: text/plain\r\n\r\nSigned text\r\n"
    "--S\r\nContent-Type: application/pgp-signature\r\n\r\nsig\r\n--S--\r\n";

// Returns the message's bytes whether or not anything was inserted, so a caller who needs to know
// passes changed. The load is checked with EXPECT because ASSERT returns without a value and
// cannot be used in a function that returns a string.
std::string Insert(const char* bytes, const DisclaimerItem& item, bool* changed = nullptr) {
    CMimeMessage message;
    EXPECT_TRUE(message.LoadBytes(bytes));
    const bool done = InsertDisclaimer(item, message);
    if (changed) *changed = done;
    return message.ToBytes();
}

TEST(DisclaimerInsert, SampleMessagesInEveryType) {
    for (int type : {0, 1, 2})
        for (bool escape : {true, false}) {
            // Type 2 needs a template with its own original_body element and has a section for
            // each form; the other types get plain words with "é" and "&", which test the charset
            // and the escaping.
            const std::string templ = type == 2 ? "<p>Top Disc</p><qm:ORIGINAL_BODY Field=\"body:all\">"
                                                  "{Original Email}</qm:ORIGINAL_BODY><p>Bottom Disc</p>"
                                                  "<qm:TEXT_ONLY>TextSide</qm:TEXT_ONLY><qm:HTML_ONLY>HtmlSide"
                                                  "</qm:HTML_ONLY>"
                                                : "Disc Caf\xC3\xA9 AT&T";
            const DisclaimerItem item = Prepared(type, escape, templ);
            SCOPED_TRACE(testing::Message() << "type " << type << " escape " << escape);
            for (const char* sample : {kTextOnly, kHtmlPlain, kAlternative, kHtmlOnly, kLatinQuotedPrintable}) {
                bool changed = false;
                CMimeMessage out;
                ASSERT_TRUE(out.LoadBytes(Insert(sample, item, &changed)));
                EXPECT_TRUE(changed);
                const std::string html = out.HtmlBody(), text = out.TextBody();
                const std::string disc = type == 2 ? "Top Disc" : "Disc Caf\xC3\xA9";
                if (!html.empty() && escape && type != 2) {
                    EXPECT_NE(html.find("AT&amp;T"), std::string::npos);
                }
                // Escaping turns the template's own <p> tags into visible text, so they must
                // appear as &lt;p&gt;.
                if (!html.empty() && escape && type == 2) {
                    EXPECT_NE(html.find("&lt;p&gt;"), std::string::npos);
                }
                // Each body: its original (either sample's wording), and the
                // section meant for it rather than the other one's.
                struct Side {
                    const std::string& body;
                    const char *original, *latinOriginal, *own, *other;
                };
                for (const Side& side : {Side{html, "Original html", "Caf\xC3\xA9 html", "HtmlSide", "TextSide"},
                                         Side{text, "Original text", "Caf\xC3\xA9 plain", "TextSide", "HtmlSide"}}) {
                    // A sample with a single body leaves the other one empty, and there is nothing
                    // to check in it.
                    if (side.body.empty()) continue;
                    EXPECT_NE(side.body.find(disc), std::string::npos) << side.body;
                    EXPECT_EQ(side.body.find("{Original Email}"), std::string::npos) << side.body;
                    size_t original = side.body.find(side.original);
                    // The samples word their originals differently: "Original text" in kTextOnly,
                    // for example, but "Café plain" in kAlternative.
                    if (original == std::string::npos) original = side.body.find(side.latinOriginal);
                    ASSERT_NE(original, std::string::npos) << side.body;
                    // Both sides compare first occurrences. For type 2, disc is "Top Disc", which
                    // stands above the original, so type 1 alone has the original first.
                    EXPECT_EQ(original < side.body.find(disc), type == 1) << side.body;
                    if (type == 2 && !escape) {
                        EXPECT_NE(side.body.find(side.own), std::string::npos) << side.body;
                        EXPECT_EQ(side.body.find(side.other), std::string::npos) << side.body;
                    }
                }
            }
        }
}

// A changed message still ends its last line, whichever body took the
// disclaimer.
TEST(DisclaimerInsert, TheLastLineKeepsItsLineEnd) {
    for (int type : {0, 1, 2}) {
        const DisclaimerItem item = Prepared(type, true, type == 2 ? "<p>Top</p><qm:ORIGINAL_BODY Field=\"body:all\">"
                                                                     "{Original Email}</qm:ORIGINAL_BODY><p>Bottom</p>"
                                                                   : "Disc line");
        for (const char* sample : {kTextOnly, kHtmlPlain, kAlternative, kHtmlOnly, kLatinQuotedPrintable}) {
            SCOPED_TRACE(testing::Message() << "type " << type << "\n" << sample);
            const std::string out = Insert(sample, item);
            ASSERT_FALSE(out.empty());
            EXPECT_EQ(out.back(), '\n') << out;
            CMimeMessage reread;
            ASSERT_TRUE(reread.LoadBytes(out));
            // In kAlternative the bytes end with the closing boundary, so the last byte says
            // nothing about the text body; it is read back and checked by itself.
            const std::string text = reread.TextBody();
            if (!text.empty()) {
                EXPECT_EQ(text.back(), '\n') << text;
            }
        }
    }
}

// The part structure of each file as Python's email package reads it.
std::vector<std::string> PythonStructure(const std::vector<std::string>& files) {
    // QM_SOURCE_DIR is a string literal that the compiler joins to its neighbours, so it must be
    // defined with quotes. All files go to one run of the script, which is expected to print one
    // line for each.
    std::string command = "python3 " QM_SOURCE_DIR "/screening/tests/disclaimer/mime_structure.py";
    for (const auto& file : files) command += " " + file;
    std::vector<std::string> lines;
    FILE* pipe = popen(command.c_str(), "r");
    // Returning no lines is enough to fail the test, which compares their number with the number
    // of files.
    if (!pipe) return lines;
    // fgets keeps the newline, so an expected line ends in "\n". A line of more than 4095 bytes
    // would be split into two entries and upset the count.
    char line[4096];
    while (fgets(line, sizeof line, pipe)) lines.emplace_back(line);
    pclose(pipe);
    return lines;
}

TEST(DisclaimerInsert, OutputsReparseWithTheSameStructure) {
    qmtest::TempDir folder{"qmdisclaimer"};
    // The order matters: expected[2] below is kAlternative and expected[4] is
    // kLatinQuotedPrintable.
    const char* samples[] = {kTextOnly, kHtmlPlain, kAlternative, kHtmlOnly, kLatinQuotedPrintable};
    std::vector<std::string> originals;
    for (size_t s = 0; s < std::size(samples); ++s) {
        originals.push_back(folder.Str() + "/in" + std::to_string(s) + ".eml");
        // The unnamed stream is closed at the end of the statement, so the file is complete before
        // python3 reads it.
        std::ofstream(originals.back(), std::ios::binary) << samples[s];
    }
    const std::vector<std::string> expected = PythonStructure(originals);
    ASSERT_EQ(expected.size(), originals.size());
    EXPECT_NE(expected[2].find("text/plain:cafe text/html:cafe application/octet-stream:"), std::string::npos)
        << expected[2];
    EXPECT_EQ(expected[4], "text/plain:cafe\n");
    for (int type : {0, 1, 2})
        for (bool escape : {true, false}) {
            // The last word starts with a euro sign in UTF-8, which neither us-ascii nor
            // iso-8859-1 can hold. The bodies therefore need another charset, yet the structure
            // must read the same as before.
            const DisclaimerItem item =
                Prepared(type, escape, "<qm:TEXT_ONLY>T</qm:TEXT_ONLY><qm:HTML_ONLY>H</qm:HTML_ONLY>\xE2\x82\xAC uro");
            std::vector<std::string> outputs;
            for (size_t s = 0; s < std::size(samples); ++s) {
                outputs.push_back(folder.Str() + "/out" + std::to_string(s) + ".eml");
                std::ofstream(outputs.back(), std::ios::binary) << Insert(samples[s], item);
            }
            EXPECT_EQ(PythonStructure(outputs), expected) << "type " << type << " escape " << escape;
        }
}

TEST(DisclaimerInsert, KeepsHeadBodyAttributesAndAttachment) {
    const DisclaimerItem item = Prepared(0, true, "Disc");
    CMimeMessage out;
    ASSERT_TRUE(out.LoadBytes(Insert(kHtmlOnly, item)));
    const std::string html = out.HtmlBody();
    // The page around the result comes from the prepared template, hence the upper-case </HEAD>
    // and <BODY>, while the original's style and body attributes are carried over into it.
    EXPECT_NE(html.find("<style>p{color:red}</style></HEAD>"), std::string::npos) << html;
    EXPECT_NE(html.find("<BODY bgcolor=\"#ffeeee\">Disc<BR/><p>Original html</p></BODY>"), std::string::npos) << html;

    // The replaced bodies declare a charset that carries their bytes.
    const std::string bytes = Insert(kAlternative, item);
    // The attachment's base64 text must come through unchanged.
    EXPECT_NE(bytes.find("AAECAwQFBgc="), std::string::npos);
    ASSERT_TRUE(out.LoadBytes(bytes));
    // The original =E9 is read back as the UTF-8 pair C3 A9; a wrong charset label on the new body
    // would garble it.
    EXPECT_NE(out.TextBody().find("Caf\xC3\xA9 plain"), std::string::npos) << bytes;
    EXPECT_NE(out.HtmlBody().find("Caf\xC3\xA9 html"), std::string::npos) << bytes;
}

TEST(DisclaimerInsert, IllFormedOriginalsKeepTheirBytes) {
    const std::string nested = std::string(20000, 'x');
    std::string deep;
    // 50000 open divs, none of them closed: code that calls itself once per level could run out of
    // stack here.
    for (int i = 0; i < 50000; ++i) deep += "<div>";
    deep += "deep";
    const std::string originals[] = {
        "<p>unclosed <b>bold <i>text",
        "<body>before <!-- </BODY> --> after</body>",
        "<html><body>one</body> tail</html>",
        "<p>open comment <!-- never closed",
        deep,
    };
    // Type 1 puts the disclaimer last, where an unclosed comment or tag of the original could
    // swallow it.
    const DisclaimerItem item = Prepared(1, true, "Disc");
    for (const std::string& original : originals) {
        CMimeMessage message;
        message.SetHtmlBody(original);
        ASSERT_TRUE(InsertDisclaimer(item, message));
        const std::string html = message.HtmlBody();
        // For an original that starts with <body>, 6 is the length of that tag and 13 adds the 7
        // of </body>, which leaves the text between them. The </BODY> inside the comment must not
        // end the body early. In the <html> case, the text after </body> is kept and joined on:
        // "one" and " tail" give "one tail".
        const std::string content = original.find("<body>") == 0
                                        ? original.substr(6, original.size() - 13)
                                        : (original.find("<html>") == 0 ? std::string("one tail") : original);
        if (original.find("<html>") == 0) {
            EXPECT_NE(html.find("one tail"), std::string::npos) << html;
        } else {
            EXPECT_NE(html.find(content), std::string::npos) << original.substr(0, 60);
        }
        // The search runs from the end because the disclaimer comes after the original.
        const size_t disc = html.rfind("Disc");
        ASSERT_NE(disc, std::string::npos);
        // An open comment of the original has to be closed ahead of the disclaimer, so no "-->"
        // may follow it.
        EXPECT_EQ(html.find("-->", disc), std::string::npos) << "the disclaimer must not sit in a comment";
    }
}

TEST(DisclaimerInsert, OneItemIntoTwoMessages) {
    const DisclaimerItem item = Prepared(2, false, "<p>D</p><qm:original_body/>");
    // Kept to show that an insert leaves the item as it was, since one item serves many messages.
    const DisclaimerItem copy = item;
    CMimeMessage first, second;
    first.SetHtmlBody("<html><head><title>FirstHead</title></head><body class=one>FIRST</body></html>");
    second.SetHtmlBody("<p>SECOND</p>");
    ASSERT_TRUE(InsertDisclaimerHtml(first, item));
    ASSERT_TRUE(InsertDisclaimerHtml(second, item));
    EXPECT_EQ(item.html, copy.html);
    const std::string html = second.HtmlBody();
    // Head, attributes and text of the first message must not stay in the item and turn up in the
    // second.
    for (const char* leak : {"FIRST", "FirstHead", "class=one"}) EXPECT_EQ(html.find(leak), std::string::npos) << html;
    EXPECT_NE(html.find("<p>D</p><p>SECOND</p>"), std::string::npos) << html;
}

TEST(DisclaimerInsert, NoPlaceholderAndSignedMessages) {
    // A type 2 template without an original_body element gets no placeholder, so the HTML form has
    // no place for the original. The HTML insert then refuses and leaves the body alone, while the
    // text insert still succeeds and must keep the original next to the disclaimer.
    const DisclaimerItem item = Prepared(2, true, "Only disc");
    CMimeMessage html;
    html.SetHtmlBody("<p>keep</p>");
    EXPECT_FALSE(InsertDisclaimerHtml(html, item));
    EXPECT_EQ(html.HtmlBody(), "<p>keep</p>");
    CMimeMessage text;
    ASSERT_TRUE(text.LoadBytes(kTextOnly));
    EXPECT_TRUE(InsertDisclaimerText(item, text));
    EXPECT_NE(text.TextBody().find("Original text"), std::string::npos);
    EXPECT_NE(text.TextBody().find("Only disc"), std::string::npos);

    // Starts as true, so the false expected below can only come from Insert.
    bool changed = true;
    EXPECT_EQ(Insert(kSigned, Prepared(0, true, "Disc"), &changed).find("Disc"), std::string::npos);
    EXPECT_FALSE(changed);
}

// Each HTML output as a browser shows it: the disclaimer and the original in
// the order of the type, "é" intact. The rendered DOM and a screenshot of
// each stay in the artifact folder.
TEST(DisclaimerInsert, BrowserShowsDisclaimerAndOriginalInTheTypesOrder) {
    const char* folderEnv = std::getenv("QM_DISCLAIMER_ARTIFACTS");
    // An environment variable that is unset or empty falls back to the folder fixed at build time
    // by the macro of the same name.
    const std::string artifacts = folderEnv && *folderEnv ? folderEnv : QM_DISCLAIMER_ARTIFACTS;
    qmtest::TempDir folder{"qmdisclaimerhtml"};
    struct Sample {
        const char* name;
        const char* bytes;
        const char* original;
    };
    const Sample samples[] = {{"html-only", kHtmlOnly, "Original html"},
                              {"html-plain", kHtmlPlain, "Original html"},
                              {"alternative", kAlternative, "Caf\xC3\xA9 html"}};
    // Makes a JSON string by escaping quotes and backslashes, which is enough as long as the paths
    // and phrases hold no control characters such as newlines.
    auto quoted = [](const std::string& text) {
        std::string out = "\"";
        for (char c : text) {
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        return out + "\"";
    };
    // A JSON list with one entry for each file, giving its path and the phrases in the order they
    // must appear on the page.
    std::string manifest = "[";
    for (int type : {0, 1, 2})
        for (bool escape : {true, false}) {
            const std::string templ = type == 2 ? "<p>Top Disc</p><qm:ORIGINAL_BODY Field=\"body:all\">"
                                                  "{Original Email}</qm:ORIGINAL_BODY><p>Bottom Disc</p>"
                                                : "Disc Caf\xC3\xA9 AT&T";
            const DisclaimerItem item = Prepared(type, escape, templ);
            for (const Sample& sample : samples) {
                CMimeMessage out;
                ASSERT_TRUE(out.LoadBytes(Insert(sample.bytes, item)));
                const std::string file = folder.Str() + "/type" + std::to_string(type) + (escape ? "-escaped-" : "-") +
                                         sample.name + ".html";
                // The body is UTF-8 now; the mark says so to the browser.
                std::ofstream(file, std::ios::binary) << "\xEF\xBB\xBF" << out.HtmlBody();
                std::vector<std::string> order;
                // These are the phrases as displayed, so "AT&T" stands for the escaped and the
                // unescaped template alike.
                if (type == 0) order = {"Disc Caf\xC3\xA9 AT&T", sample.original};
                if (type == 1) order = {sample.original, "Disc Caf\xC3\xA9 AT&T"};
                if (type == 2) order = {"Top Disc", sample.original, "Bottom Disc"};
                // A length of 1 means that only the opening bracket is there, so the first entry
                // gets no comma.
                if (manifest.size() > 1) manifest += ",";
                manifest += "{\"file\":" + quoted(file) + ",\"order\":[";
                for (size_t i = 0; i < order.size(); ++i) manifest += (i ? "," : "") + quoted(order[i]);
                manifest += "]}";
            }
        }
    manifest += "]";
    const std::string manifestFile = folder.Str() + "/manifest.json";
    std::ofstream(manifestFile, std::ios::binary) << manifest;
    // 2>&1 adds the script's error output to what is read, so a failed check can print it.
    const std::string command = "node " QM_SOURCE_DIR "/screening/tests/disclaimer/browser_check.js '" + manifestFile +
                                "' '" + artifacts + "' 2>&1";
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char line[4096];
    while (fgets(line, sizeof line, pipe)) output += line;
    const int status = pclose(pipe);
    EXPECT_EQ(status, 0) << output;
    // 18 is 3 types times 2 escape settings times 3 samples, so it changes with any of these. The
    // exit status alone would not show that every file was looked at.
    EXPECT_NE(output.find("checked 18 files, 0 problems"), std::string::npos) << output;
}

} // namespace
