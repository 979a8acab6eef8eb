/*
 * Checks extraction end to end: each fixture test puts files in a scratch directory, builds a
 * CTextExtraction from a configuration file written there, and compares the text and LastError()
 * with what is expected. The extension tables and the limits are tested directly, with no files.
 * Office documents are built on the spot with libarchive and OLE property sets with libgsf, while
 * PDF, RTF and old Office samples come from the fixtures folder. Scripts in that folder take the
 * place of an extractor through the Extractor<family> settings to bring about failures. The tool
 * comparison also runs pdftotext, unrtf, catdoc and xls2csv directly, so these must be installed.
 */
#include "screening/content/TextExtraction.h"

#include "foundation/config/Settings.h"
#include "platform/ChildProcess.h"
#include "platform/ConfigFile.h"

#include <archive.h>
#include <archive_entry.h>
#include <gsf/gsf.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Ends in a slash, so a file name can be appended as it is.
const std::string kFixtures = std::string(QM_SOURCE_DIR) + "/screening/tests/extraction/";

// A file that cannot be opened gives an empty string; the hang test turns that into its "the
// script never ran" failure.
std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The stream is a temporary, closed at the end of the statement, so the content is in the file
// before the caller hands its path to an extractor.
void WriteFile(const fs::path& path, const std::string& content) { std::ofstream(path, std::ios::binary) << content; }

// What a tool prints for a file, run the plain way beside the extraction.
std::string ToolOutput(const std::vector<std::string>& argv) {
    qm::ChildOptions options;
    options.argv = argv;
    options.output = qm::ChildOutput::Pipe;
    options.errorsToOutput = false;
    qm::ChildProcess child;
    std::string out;
    // A tool that cannot be started gives no text, so the word checks on the direct output fail
    // and point at the tool, not at the extraction.
    if (!child.Start(options)) return "";
    child.ReadOutput(&out, 1 << 20, 30000);
    child.Finish();
    return out;
}

// A zip archive of (name, content) entries: the shape of an OOXML document.
void WriteZip(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& entries) {
    archive* a = archive_write_new();
    archive_write_set_format_zip(a);
    archive_write_open_filename(a, path.c_str());
    for (const auto& [name, content] : entries) {
        archive_entry* e = archive_entry_new();
        // Path, size and type belong to the entry's header, so they are set before
        // archive_write_header; the data that follows is counted against that size.
        archive_entry_set_pathname(e, name.c_str());
        archive_entry_set_size(e, la_int64_t(content.size()));
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_perm(e, 0644);
        archive_write_header(a, e);
        archive_write_data(a, content.data(), content.size());
        archive_entry_free(e);
    }
    // Closing writes the zip's central directory, without which a reader could not find the
    // entries.
    archive_write_close(a);
    archive_write_free(a);
}

// g_value_init needs zero-filled memory, hence g_new0. The string is copied into the value; the
// value itself is handed on to the metadata by WriteOle and not freed by the caller.
GValue* StringValue(const char* text) {
    GValue* v = g_new0(GValue, 1);
    g_value_init(v, G_TYPE_STRING);
    g_value_set_string(v, text);
    return v;
}

GValue* IntValue(int n) {
    GValue* v = g_new0(GValue, 1);
    g_value_init(v, G_TYPE_INT);
    g_value_set_int(v, n);
    return v;
}

// An OLE compound document holding the two property sets of `meta`.
void WriteOle(const fs::path& path, const std::vector<std::pair<const char*, GValue*>>& props) {
    gsf_init();
    GsfDocMetaData* meta = gsf_doc_meta_data_new();
    // The metadata takes over both the name and the value, so the literal name is duplicated on
    // the heap first, and a GValue made for one WriteOle call must not be used in another.
    for (const auto& [name, value] : props) gsf_doc_meta_data_insert(meta, g_strdup(name), value);
    GError* err = nullptr;
    GsfOutput* file = gsf_output_stdio_new(path.c_str(), &err);
    // ASSERT_NE returns from the function it stands in, which is why this helper has to return
    // void.
    ASSERT_NE(file, nullptr);
    GsfOutfile* ole = gsf_outfile_msole_new(file);
    for (bool document : {false, true}) {
        // The byte 5 in front is part of the stream name of an OLE property set. It is written in
        // octal because such an escape ends after three digits; in hexadecimal the D of "Document"
        // would be read as one more digit.
        GsfOutput* set =
            gsf_outfile_new_child(ole, document ? "\005DocumentSummaryInformation" : "\005SummaryInformation", FALSE);
        EXPECT_TRUE(gsf_doc_meta_data_write_to_msole(meta, set, document));
        gsf_output_close(set);
        g_object_unref(set);
    }
    // The container is closed after both of its streams, since closing it writes the directory
    // that lists them.
    gsf_output_close(GSF_OUTPUT(ole));
    g_object_unref(ole);
    g_object_unref(file);
    g_object_unref(meta);
}

// A process killed with its group may take a moment to finish dying: its
// end is awaited on its pidfd (a zombie has ended too).
bool IsGone(pid_t pid) {
    qm::ProcessRef process(pid);
    // A pid that no longer yields a valid reference counts as gone; otherwise the process gets a
    // limited time to end, and false means it outlived the wait.
    return !process.Valid() || process.WaitGone(10000);
}

// Gives each test an empty scratch directory and removes it with all its content afterwards. The
// pid in the name keeps test processes that run side by side apart; tests within one process use
// the same path in turn.
class TextExtractionTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("qm-extract-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // The extraction as the given configuration-file lines set it up.
    CTextExtraction Extraction(const std::string& lines = "") {
        // The extra lines follow the helper's line in the same section, so several settings can be
        // passed, each ended by a line break. The file is read into the returned object at once,
        // so a later call may overwrite it, as the loop over failures does.
        const fs::path conf = dir_ / "quillmere.conf";
        WriteFile(conf, "[Quillmere]\nTextExtractProgram=" QM_TEXTEXTRACT_PATH "\n" + lines);
        return CTextExtraction(ReadExtractorConfig(qm::ConfigFile(conf.string())));
    }
    std::string Extract(CTextExtraction& x, const fs::path& path, bool links = false) {
        // Starting from "stale" shows that old content never survives a call: a failed extraction
        // must empty the text, and a successful one must replace it. The check below ties the
        // result to the text, true exactly when some came back.
        std::string text = "stale";
        const bool ok = x.ExtractWithIFilter(path.string(), text, links);
        EXPECT_EQ(ok, !text.empty()) << path;
        return text;
    }

    fs::path dir_;
};

TEST(TextExtractionTables, ExtensionsAreTakenAfterTheLastDot) {
    const std::pair<const char*, const char*> cases[] = {
        {"  Report.PDF \t", "pdf"}, {"backup.tar.zip", "zip"}, {"README", "readme"}, {"name.", ""}, {"   ", ""},
        {"a.b.DocX", "docx"},
    };
    for (const auto& [name, expected] : cases) {
        // The old value has to go even when the result is false: "name." has nothing after its dot
        // and must leave an empty extension. "README" has no dot, so the whole name counts and
        // gives "readme".
        std::string extension = "old";
        EXPECT_EQ(GetExtension(name, extension), *expected != '\0') << name;
        EXPECT_EQ(extension, expected) << name;
    }
}

// "TEXT" and "RAR" show that the case of the extension does not matter; "docxx" and ".pdf" show
// that it must match as a whole and without its dot. No extension is in both tables.
TEST(TextExtractionTables, DocumentAndArchiveTables) {
    for (const char* e : {"docx", "docm", "doc",  "xlsx", "xlsb", "xlsm", "xls", "pptx", "pptm", "ppt", "pdf", "rtf",
                          "wri",  "htm",  "html", "xml",  "bat",  "faq",  "ini", "log",  "sig",  "txt", "TEXT"}) {
        EXPECT_TRUE(IsFilterableExtension(e)) << e;
        EXPECT_FALSE(IsArchiveExtension(e)) << e;
    }
    for (const char* e : {"zip", "RAR"}) {
        EXPECT_TRUE(IsArchiveExtension(e)) << e;
        EXPECT_FALSE(IsFilterableExtension(e)) << e;
    }
    for (const char* e : {"", "exe", "odt", "tar", "docxx", ".pdf"}) {
        EXPECT_FALSE(IsFilterableExtension(e)) << e;
        EXPECT_FALSE(IsArchiveExtension(e)) << e;
    }
}

TEST(TextExtractionTables, LimitsComeFromSpecialOrTheirDefaults) {
    CTextExtraction x{ExtractorConfig{}};
    // The empty section yields the defaults. Loading the same object again further down shows that
    // new settings replace the earlier limits. Both size settings count in units of 1048576 bytes,
    // so 7 becomes 7340032.
    CSettings special;
    x.LoadLimits(special);
    EXPECT_EQ(x.MaxBytes(), 100LL * 1048576);
    EXPECT_EQ(x.MaxFileSize(), 25LL * 1048576);
    EXPECT_EQ(x.MaxFiles(), 1000);
    EXPECT_EQ(x.MaxDepth(), 16);
    special.SetInt("BodyTestMaxBytes", 3000);
    special.SetInt("BodyTestFileSize", 7);
    special.SetInt("BodyTestMaxFiles", 20);
    special.SetInt("BodyTestMaxDepth", 2);
    x.LoadLimits(special);
    EXPECT_EQ(x.MaxBytes(), 3000LL * 1048576); // beyond the int range once in bytes
    EXPECT_EQ(x.MaxFileSize(), 7LL * 1048576);
    EXPECT_EQ(x.MaxFiles(), 20);
    EXPECT_EQ(x.MaxDepth(), 2);
}

TEST_F(TextExtractionTest, OfficeOpenXmlGivesTheTextOfItsParts) {
    // The upper-case XLSM also shows that the family is chosen without regard to case. In the Word
    // file two runs of one paragraph join to "Walrus tundra", the blank coming from the second
    // run, and the next paragraph starts a new line. styles.xml holds the same text element, but
    // is not a part whose text counts.
    const std::string docx = dir_ / "report.docx", xlsx = dir_ / "sheet.XLSM", pptx = dir_ / "slides.pptx";
    WriteZip(docx, {{"[Content_Types].xml", "<Types/>"},
                    {"word/document.xml",
                     "<w:document xmlns:w=\"w\"><w:body><w:p><w:r><w:t>Walrus</w:t></w:r><w:r><w:t xml:space="
                     "\"preserve\"> tundra</w:t></w:r></w:p><w:p><w:r><w:t>gr\xc3\xbc\x6e</w:t></w:r></w:p>"
                     "</w:body></w:document>"},
                    {"word/styles.xml", "<w:styles xmlns:w=\"w\"><w:t>NotText</w:t></w:styles>"}});
    WriteZip(xlsx, {{"xl/sharedStrings.xml", "<sst><si><t>Ledger</t></si><si><t>Quince</t></si></sst>"}});
    WriteZip(pptx,
             {{"ppt/slides/slide1.xml", "<p:sld xmlns:p=\"p\" xmlns:a=\"a\"><a:p><a:t>Beacon</a:t></a:p></p:sld>"},
              {"ppt/slides/slide2.xml", "<p:sld xmlns:p=\"p\" xmlns:a=\"a\"><a:p><a:t>Harbor</a:t></a:p></p:sld>"}});
    CTextExtraction x = Extraction();
    const std::string word = Extract(x, docx);
    EXPECT_NE(word.find("Walrus tundra\ngr\xc3\xbcn"), std::string::npos) << word;
    EXPECT_EQ(word.find("NotText"), std::string::npos);
    EXPECT_EQ(Extract(x, xlsx), "Ledger\nQuince\n");
    EXPECT_EQ(Extract(x, pptx), "Beacon\nHarbor\n");
    // Successful extractions leave no error number behind.
    EXPECT_EQ(x.LastError(), 0);
}

TEST_F(TextExtractionTest, HtmlGivesLinkTargetsOnlyWhenAsked) {
    const fs::path page = dir_ / "page.html";
    WriteFile(page,
              "<html><head><title>Kestrel</title><style>p{color:red}</style><script>var hidden=1;</script>"
              "</head><body><p>Visit <a href=\"http://links.example/path\">the marsh</a> &amp; more</p>"
              "</body></html>");
    CTextExtraction x = Extraction();
    // The link text runs on without a gap, the entity is decoded, and style and script content is
    // dropped, as a reader of the page would see it.
    const std::string plain = Extract(x, page);
    EXPECT_NE(plain.find("Kestrel"), std::string::npos);
    EXPECT_NE(plain.find("Visit the marsh & more"), std::string::npos) << plain;
    EXPECT_EQ(plain.find("links.example"), std::string::npos);
    EXPECT_EQ(plain.find("hidden"), std::string::npos);
    EXPECT_EQ(plain.find("color"), std::string::npos);
    // Link targets are a matter of the single call: the same object, asked again with the flag
    // set, now gives them.
    EXPECT_NE(Extract(x, page, true).find("http://links.example/path"), std::string::npos);

    const fs::path xml = dir_ / "data.xml";
    // The entity points to a local file whose usual content includes "root:", so that string would
    // turn up if the entity were replaced by the file. The other two words show that the rest of
    // the document is still read, CDATA included.
    WriteFile(xml,
              "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY e SYSTEM \"file:///etc/passwd\">]>"
              "<r><a>Pelican</a><b><![CDATA[Saffron]]></b><c>&e;</c></r>");
    const std::string data = Extract(x, xml);
    EXPECT_NE(data.find("Pelican"), std::string::npos);
    EXPECT_NE(data.find("Saffron"), std::string::npos);
    EXPECT_EQ(data.find("root:"), std::string::npos) << "external entities are never loaded";
}

TEST_F(TextExtractionTest, PlainTextIsReadAndMadeUtf8) {
    const fs::path latin = dir_ / "notes.TXT";
    // The NUL in the middle is why the length comes from sizeof less the terminator; a plain C
    // string would end at it. The "e" after \xe9 is written \x65 because it would otherwise be
    // taken as another hex digit. The expected text has the NUL removed and each accented letter
    // as two UTF-8 bytes.
    const char latin1[] = "Caf\xe9 cr\xe8me\0 br\xfbl\xe9\x65 \xe0 la fa\xe7on de ma m\xe8re";
    WriteFile(latin, std::string(latin1, sizeof latin1 - 1));
    CTextExtraction x = Extraction();
    EXPECT_EQ(Extract(x, latin),
              "Caf\xc3\xa9 cr\xc3\xa8me br\xc3\xbbl\xc3\xa9\x65 \xc3\xa0 la fa\xc3\xa7on de ma m\xc3\xa8re");
    std::string text;
    // The extension is a known one, so a file that cannot be read is reported as not run, not as
    // lacking an extractor.
    EXPECT_FALSE(x.ExtractWithIFilter((dir_ / "absent.log").string(), text, false));
    EXPECT_EQ(x.LastError(), CTextExtraction::kExtractorNotRun);
}

TEST_F(TextExtractionTest, DebianToolsGiveTheWordsTheyPrintThemselves) {
    CTextExtraction x = Extraction();
    struct Case {
        std::string file;
        std::vector<std::string> tool;
        std::vector<const char*> words;
    } cases[] = {
        {kFixtures + "words.pdf",
         {"pdftotext", "-enc", "UTF-8", kFixtures + "words.pdf", "-"},
         {"Heron", "quarry", "lantern"}},
        {kFixtures + "words.rtf", {"unrtf", "--text", kFixtures + "words.rtf"}, {"Otter", "meadow", "riddle"}},
        {kFixtures + "words.doc", {"catdoc", kFixtures + "words.doc"}, {"Badger", "orchard", "willow", "memo"}},
        {kFixtures + "words.xls", {"xls2csv", kFixtures + "words.xls"}, {"Maple ledger", "Cobalt", "Amount"}},
    };
    for (const Case& c : cases) {
        // Running the tool directly separates the causes: a word missing here points to the tool
        // or the sample, a word missing only from the second result points to the extraction.
        const std::string direct = ToolOutput(c.tool);
        const std::string text = Extract(x, c.file);
        for (const char* word : c.words) {
            EXPECT_NE(direct.find(word), std::string::npos) << c.file << ": " << word;
            EXPECT_NE(text.find(word), std::string::npos) << c.file << ": " << word << " in " << text;
        }
    }
    // unrtf speaks Latin-1 and prefixes a banner: the text is UTF-8 without it.
    const std::string rtf = Extract(x, kFixtures + "words.rtf");
    EXPECT_NE(rtf.find("caf\xc3\xa9"), std::string::npos) << rtf;
    EXPECT_EQ(rtf.find("UnRTF"), std::string::npos) << rtf;
}

TEST_F(TextExtractionTest, AFileNameThatLooksLikeAnOptionIsOnlyAFile) {
    const std::string name = "-rf $(id).pdf";
    fs::copy_file(kFixtures + "words.pdf", dir_ / name);
    const fs::path before = fs::current_path();
    // The bare name has to reach the extraction, since a directory in front would hide the leading
    // dash. The working directory belongs to the whole process, so it is put back before TearDown
    // removes this one.
    fs::current_path(dir_);
    CTextExtraction x = Extraction();
    std::string text;
    const bool ok = x.ExtractWithIFilter(name, text, false);
    fs::current_path(before);
    EXPECT_TRUE(ok) << x.LastError();
    EXPECT_NE(text.find("Heron quarry lantern"), std::string::npos) << text;
    EXPECT_TRUE(fs::exists(dir_ / name));
}

TEST_F(TextExtractionTest, FailuresAreNumberedByWhatWentWrong) {
    const fs::path pdf = dir_ / "doc.pdf";
    fs::copy_file(kFixtures + "words.pdf", pdf);
    // A program killed by a signal or a limit is a fault, one that ends in failure without text
    // was not run, and an absent program or unserved extension means no extractor. The files of
    // the last cases are never created, so their number does not depend on a readable file. "xlsb"
    // is in the table of filterable extensions and still has no extractor.
    struct Case {
        const char* what;
        std::string config;
        std::string file;
        int error;
    } cases[] = {
        {"crash", "ExtractorPdf=" + kFixtures + "segv.sh\n", pdf, CTextExtraction::kExtractorFault},
        {"memory", "ExtractorPdf=" + kFixtures + "memory.sh\nExtractMemoryLimit=64\n", pdf,
         CTextExtraction::kExtractorFault},
        {"failure", "ExtractorPdf=" + kFixtures + "fails.sh\n", pdf, CTextExtraction::kExtractorNotRun},
        {"missing program", "ExtractorPdf=/nonexistent/extractor\n", pdf, CTextExtraction::kNoExtractor},
        {"helper missing", "ExtractorHtml=/nonexistent/extractor\n", dir_ / "a.htm", CTextExtraction::kNoExtractor},
        {"unknown extension", "", dir_ / "archive.xyz", CTextExtraction::kNoExtractor},
        {"no extractor", "", dir_ / "book.xlsb", CTextExtraction::kNoExtractor},
        {"no extension", "", dir_ / "README", CTextExtraction::kNoExtractor},
    };
    for (const Case& c : cases) {
        CTextExtraction x = Extraction(c.config);
        std::string text = "stale";
        EXPECT_FALSE(x.ExtractWithIFilter(c.file, text, false)) << c.what;
        EXPECT_EQ(text, "") << c.what;
        EXPECT_EQ(x.LastError(), c.error) << c.what;
    }
}

TEST_F(TextExtractionTest, AHangingExtractorIsEndedWithItsChildren) {
    const fs::path pdf = dir_ / "doc.pdf";
    fs::copy_file(kFixtures + "words.pdf", pdf);
    // The script writes its own pid (its process group) and its child's
    // beside its argument.
    CTextExtraction x = Extraction("ExtractorPdf=" + kFixtures + "hang.sh\nExtractTimeLimit=2\n");
    std::string text;
    EXPECT_FALSE(x.ExtractWithIFilter(pdf.string(), text, false));
    // The two-second limit ends the script, and reaching a limit counts as a fault, like a crash.
    EXPECT_EQ(x.LastError(), CTextExtraction::kExtractorFault);
    std::istringstream pids(ReadFile(pdf.string() + ".pids"));
    std::vector<pid_t> written;
    for (pid_t pid; pids >> pid;) written.push_back(pid);
    // Has to stop the test here, because written.front() is used below and needs an element.
    ASSERT_FALSE(written.empty()) << "the script never ran";
    for (pid_t pid : written) EXPECT_TRUE(IsGone(pid)) << pid;
    // Nothing of its group is left, whether or not its pid was written.
    for (const fs::directory_entry& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename();
        // Only the all-digit names in /proc are processes; this also keeps std::stoi from being
        // given a name it cannot convert.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // The script leads its process group, so the first pid it wrote is the group's id. A
        // process that ended since the directory was read gives -1 and matches nothing.
        if (::getpgid(pid_t(std::stoi(name))) == written.front()) {
            EXPECT_TRUE(IsGone(std::stoi(name))) << name;
        }
    }
}

TEST_F(TextExtractionTest, OutputStopsAtTheMaximumBytes) {
    const fs::path page = dir_ / "big.html";
    WriteFile(page, "<p>" + std::string(3 * 1048576, 'z') + "</p>");
    CTextExtraction x = Extraction();
    CSettings special;
    special.SetInt("BodyTestMaxBytes", 1);
    x.LoadLimits(special);
    // Three times the limit goes in and exactly 1048576 bytes come out. Extract() also expects
    // success here, so cutting the text is not a failure.
    EXPECT_EQ(Extract(x, page).size(), 1048576u);
}

TEST_F(TextExtractionTest, PropertiesGiveTheTextValuesBackToBack) {
    const fs::path full = dir_ / "props.doc", numeric = dir_ / "numbers.doc", other = dir_ / "page.html";
    WriteOle(full, {{GSF_META_NAME_TITLE, StringValue("Quarterly report")},
                    {GSF_META_NAME_CREATOR, StringValue("Anna Smith")},
                    {GSF_META_NAME_KEYWORDS, StringValue("budget")},
                    {GSF_META_NAME_PAGE_COUNT, IntValue(12)},
                    {"Project", StringValue("Alpha")}});
    WriteOle(numeric, {{GSF_META_NAME_PAGE_COUNT, IntValue(3)}, {GSF_META_NAME_WORD_COUNT, IntValue(400)}});
    WriteFile(other, "<p>not a compound document</p>");
    CTextExtraction x = Extraction();
    // The text is appended to, unlike in ExtractWithIFilter, so what was there stays in front.
    // Values follow one another without a separator, the page count of 12 is left out, and the
    // custom property gives its name as well as its value.
    std::string text = "pre:";
    EXPECT_TRUE(x.ExtractProperties(full.string(), text));
    EXPECT_EQ(text, "pre:Quarterly reportAnna SmithbudgetProjectAlpha");
    text.clear();
    // True here means that the file is a compound document, even when it has no text value to
    // give; only other or missing files give false.
    EXPECT_TRUE(x.ExtractProperties(numeric.string(), text));
    EXPECT_EQ(text, "");
    EXPECT_FALSE(x.ExtractProperties(other.string(), text));
    EXPECT_FALSE(x.ExtractProperties((dir_ / "absent.doc").string(), text));
}

} // namespace
