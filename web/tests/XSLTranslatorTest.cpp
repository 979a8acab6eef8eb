/*
 * Runs small stylesheets through CXSLTranslator and checks the HTML it returns or the exception it
 * throws. The tests cover translated markers, the cleaning of page XML, the wording of errors,
 * what a stylesheet may read or write, and use from several threads. The fixture sets up the
 * language strings once for the whole suite and holds a temporary directory for the templates.
 * Render writes a template there and transforms it; Failure expects the same call to throw and
 * hands the error back for inspection.
 */
#include <gtest/gtest.h>

#include "database/connection/GlobalSettings.h"
#include "foundation/config/LanguageStrings.h"
#include "foundation/text/ExceptObj.h"
#include "services/XSLTranslator.h"
#include "testsupport/TestSupport.h"

#include <filesystem>
#include <set>
#include <thread>
#include <vector>

namespace {

// The marker stands once in an attribute and once in text, so one render shows both places
// translated. The declared ISO-8859-1 output is deliberate input too: the tests still expect UTF-8
// bytes in the result.
const char* kPage = R"(<?xml version="1.0"?>
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
<xsl:output method="html" encoding="ISO-8859-1"/>
<xsl:template match="/root">
<p title="[$Save$]">[$Save$] <xsl:value-of select="Name"/></p>
</xsl:template>
</xsl:stylesheet>
)";

class XSLTranslatorTest : public ::testing::Test {
protected:
    // The language strings are shared by the process, so their folder is set once, before the
    // first test of the suite renders anything.
    static void SetUpTestSuite() {
        CLanguageStrings::SetFilePlaces(std::string(QM_SOURCE_DIR) + "/Templates", "");
        CLanguageStrings::Instance().ResetForTest();
    }
    // Directory iteration has no defined order; a set lets the result be compared as a whole.
    std::set<std::string> Files() const {
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir_.Path()))
            names.insert(entry.path().filename().string());
        return names;
    }
    // The template is named page.xsl on each call, so several renders in one test still leave a
    // single file. An exception from Transform passes through to the caller.
    std::string Render(const std::string& style, const std::string& language, const std::string& xml) {
        std::string out;
        CXSLTranslator().Transform(dir_.WriteFile("page.xsl", style).string(), language, xml, out);
        return out;
    }
    // The error is returned by value, so a test can examine it after the handler has ended.
    CExceptObj Failure(const std::string& style, const std::string& xml) {
        try {
            Render(style, "en", xml);
        } catch (const CExceptObj& error) {
            return error;
        }
        // ADD_FAILURE marks the test as failed but does not leave the function, so a value must
        // still be returned after it.
        ADD_FAILURE() << "no failure";
        return CExceptObj(CStr(""), "", 0);
    }

    qmtest::TempDir dir_{"qmxslt"};
};

TEST_F(XSLTranslatorTest, RendersInEnglishAndGermanWithoutAnyFileBesideTheTemplate) {
    struct Case {
        const char* language;
        const char* expected;
    };
    for (const Case& c :
         {Case{"en", "<p title=\"Save\">Save Box</p>"}, Case{"de", "<p title=\"Speichern\">Speichern Box</p>"}}) {
        const std::string out = Render(kPage, c.language, "<root><Name>Box</Name></root>");
        EXPECT_NE(out.find(c.expected), std::string::npos) << c.language << ": " << out;
        // Rendering in either language must leave nothing beside the template, such as a
        // translated copy.
        EXPECT_EQ(Files(), std::set<std::string>{"page.xsl"});
    }
}

TEST_F(XSLTranslatorTest, MarkersInTheDataAreTranslatedAndOutputIsUtf8) {
    // The marker comes from the XML here, not from the template, so translation must also reach
    // the data. The two bytes C3 BC are one UTF-8 letter; in the declared ISO-8859-1 it would be
    // the single byte FC.
    const std::string out = Render(kPage, "de", "<root><Name>[$Save$] \xC3\xBC</Name></root>");
    EXPECT_NE(out.find("Speichern \xC3\xBC"), std::string::npos) << out;
}

TEST_F(XSLTranslatorTest, TranslationsAreInsertedEscaped) {
    std::string text = "[$Unknown & <b>phrase</b>$]";
    // The string is changed in place: only the marker's delimiters go, and the ampersand and tags
    // between them stay as they are.
    CXSLTranslator::TranslateMarkers(text, "en");
    EXPECT_EQ(text, "Unknown & <b>phrase</b>"); // English: the source's own text
    text = "<a title=\"[$Save$]\">";
    CXSLTranslator::TranslateMarkers(text, "de");
    EXPECT_EQ(text, "<a title=\"Speichern\">");
}

TEST_F(XSLTranslatorTest, PageXmlIsCleanedBeforeParsing) {
    struct Case {
        std::string in;
        std::string out;
    };
    // The first literal is split because a hex escape takes as many digits as follow: with the b
    // attached it would be the one byte 7B. A lead byte without its continuation becomes one
    // U+FFFD and the next character survives. ED A0 80 encodes a surrogate, which UTF-8 forbids,
    // and each of its three bytes is replaced on its own.
    for (const Case& c :
         {Case{"a\x07"
               "b",
               "a?b"},
          Case{"t\tn\nr\r", "t\tn\nr\r"}, Case{"\xC3(", "\xEF\xBF\xBD("},
          Case{"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}, Case{"ok \xE2\x82\xAC", "ok \xE2\x82\xAC"}})
        EXPECT_EQ(CXSLTranslator::CleanXmlText(c.in), c.out);
    // The same cleaning must happen inside Transform: XML 1.0 does not allow the character 07, so
    // the parser would otherwise reject the page.
    const std::string out = Render(kPage, "en", "<root><Name>a\x07z\xFF</Name></root>");
    EXPECT_NE(out.find("a?z\xEF\xBF\xBD"), std::string::npos) << out;
}

TEST_F(XSLTranslatorTest, BrokenStylesheetGivesLineAndColumn) {
    const CExceptObj error = Failure(
        "<xsl:stylesheet version=\"1.0\"\n "
        "xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">\n<oops></xsl:stylesheet>",
        "<root/>");
    const std::string message = error.message.c_str();
    EXPECT_NE(message.find("line 3"), std::string::npos) << message;
    EXPECT_NE(message.find("column"), std::string::npos) << message;
    EXPECT_NE(message.find("page.xsl"), std::string::npos) << message;
}

TEST_F(XSLTranslatorTest, BadPageXmlAndMissingStylesheetFail) {
    const std::string message = Failure(kPage, "<root><a></root>").message.c_str();
    EXPECT_NE(message.find("line 1"), std::string::npos) << message;
    std::string out;
    // Transform is called directly because Render would first create the stylesheet.
    EXPECT_THROW(CXSLTranslator().Transform(dir_.Str() + "/missing.xsl", "en", "<root/>", out), CExceptObj);
}

// Every failure of a template names it by its name under the Templates
// folder (or its file name elsewhere), never by the folder it lies in.
TEST_F(XSLTranslatorTest, TemplateErrorsNameTheTemplateWithoutItsFolder) {
    const std::string head = R"(<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">)";
    const std::string tail = "</xsl:stylesheet>";
    struct Case {
        const char* name;
        const char* file; // under the folder
        std::string text; // none: the file is missing
        const char* named;
    };
    // The cases fail at different stages: opening the file, parsing it, compiling it, resolving an
    // import and running it. An import is resolved against the sheet that names it, so
    // parts/absent.xsl in sub/imports.xsl is reported as sub/parts/absent.xsl.
    const Case cases[] = {
        {"missing", "absent.xsl", "", "absent.xsl"},
        {"not well-formed", "sub/broken.xsl", head + "<oops>" + tail, "sub/broken.xsl"},
        {"not XSLT", "sub/wrong.xsl", head + "<xsl:template/>" + tail, "sub/wrong.xsl"},
        {"missing import", "sub/imports.xsl", head + R"(<xsl:import href="parts/absent.xsl"/>)" + tail,
         "sub/parts/absent.xsl"},
        {"fails while applied", "sub/runtime.xsl",
         head + R"(<xsl:template match="/"><xsl:message terminate="yes">stop</xsl:message></xsl:template>)" + tail,
         "sub/runtime.xsl"},
    };
    // The second round points Templates at another folder, so the same files then lie outside it.
    for (bool underTemplates : {true, false}) {
        CGlobalSettingsMap& directories = GlobalSettings("Directories");
        directories.SetString("Templates", underTemplates ? dir_.Str() + "/" : std::string("/nowhere/"));
        directories.MergeChanges();
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (underTemplates ? " under Templates" : " elsewhere"));
            const std::string path = dir_.Str() + "/" + c.file;
            if (!c.text.empty()) dir_.WriteFile(c.file, c.text);
            std::string out, message;
            // Only CTemplateError is caught; an exception of another type escapes the test body
            // and GoogleTest counts it as a failure.
            try {
                CXSLTranslator().Transform(path, "en", "<root/>", out);
                ADD_FAILURE() << "no failure";
            } catch (const CTemplateError& error) {
                message = error.message.c_str();
            }
            EXPECT_EQ(message.find(dir_.Str()), std::string::npos) << message;
            // Elsewhere only the stylesheet's own folder is left out.
            const std::string named = underTemplates || std::string(c.file).find('/') == std::string::npos
                                          ? c.named
                                          : std::string(c.named).substr(std::string(c.named).find('/') + 1);
            EXPECT_NE(message.find(named), std::string::npos) << message;
        }
    }
    // The setting outlives this test, so it is cleared again for those that run later.
    CGlobalSettingsMap& directories = GlobalSettings("Directories");
    directories.SetString("Templates", "");
    directories.MergeChanges();
}

TEST_F(XSLTranslatorTest, EntitiesAndDtdsAreNotExpanded) {
    dir_.WriteFile("secret.txt", "SECRET");
    const std::string xml =
        "<!DOCTYPE root [<!ENTITY x SYSTEM \"file://" + dir_.Str() + "/secret.txt\">]><root><Name>&x;</Name></root>";
    std::string out;
    // Both outcomes are accepted: the translator may refuse the document, which leaves out empty,
    // or render it without the entity. Only the file's content must not appear.
    try {
        out = Render(kPage, "en", xml);
    } catch (const CExceptObj&) {
    }
    EXPECT_EQ(out.find("SECRET"), std::string::npos) << out;
}

TEST_F(XSLTranslatorTest, TransformsMayNotWriteFilesOrReachTheNetwork) {
    const std::string target = dir_.Str() + "/written.txt";
    // The exsl:document element is the EXSLT extension that writes a result to a file. The
    // template text is joined from two raw strings around the target path.
    const std::string write = R"(<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform"
 xmlns:exsl="http://exslt.org/common" extension-element-prefixes="exsl">
<xsl:template match="/"><exsl:document href=")" +
                              target + R"("><x/></exsl:document>done</xsl:template>
</xsl:stylesheet>)";
    EXPECT_THROW(Render(write, "en", "<root/>"), CExceptObj);
    EXPECT_FALSE(std::filesystem::exists(target));
    // The delimiter X is needed because the text itself contains a closing parenthesis followed by
    // a quote, which would end a plain raw string.
    const std::string network = R"X(<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
<xsl:template match="/"><xsl:copy-of select="document('http://127.0.0.1:9/x.xml')"/></xsl:template>
</xsl:stylesheet>)X";
    EXPECT_THROW(Render(network, "en", "<root/>"), CExceptObj);
}

TEST_F(XSLTranslatorTest, FourThreadsRenderAtOnceWithTheirOwnErrors) {
    const std::string good = dir_.WriteFile("good.xsl", kPage).string();
    const std::string bad =
        dir_.WriteFile(
                "bad.xsl",
                "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\"><xsl:template "
                "match=\"/\"><xsl:value-of select=\"1 +\"/></xsl:template></xsl:stylesheet>")
            .string();
    // Sized before the threads start, so each thread writes only its own element and no lock is
    // needed. An empty entry means that nothing went wrong.
    std::vector<std::string> results(4);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // The loop variable is captured by value because it changes while the threads run; the
        // rest is captured by reference and outlives them through the joins below.
        threads.emplace_back([&, t] {
            // One translator serves all twenty rounds of its thread, so state left over from an
            // earlier transform would show up in a later one.
            CXSLTranslator translator;
            for (int i = 0; i < 20; ++i) {
                std::string out;
                try {
                    translator.Transform(t % 2 ? bad : good, "en",
                                         "<root><Name>T" + std::to_string(t) + "</Name></root>", out);
                    if (out.find("Save T" + std::to_string(t)) == std::string::npos) results[t] = "wrong: " + out;
                } catch (const CExceptObj& error) {
                    const std::string message = error.message.c_str();
                    // Even threads must not fail. Odd ones must, and their message has to quote
                    // their own broken expression.
                    if (t % 2 == 0)
                        results[t] = "unexpected: " + message;
                    else if (message.find("1 +") == std::string::npos && results[t].empty())
                        results[t] = "foreign error: " + message;
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    for (int t = 0; t < 4; ++t) EXPECT_EQ(results[t], "") << t;
}

} // namespace
