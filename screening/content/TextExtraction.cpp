/*
 * Turns a document file into UTF-8 text, choosing the method by the file's extension. Plain text
 * is read in this process; other types go to an external tool or the helper program, run by
 * RunChild with limits on time, memory and output. Both ways end in MakeUtf8Text.
 * ExtractWithIFilter resets lastError_ and then sets it to the reason for a failure, so it
 * describes the latest such call only. The extension functions at the end let callers sort names
 * before extracting.
 */
#include "screening/content/TextExtraction.h"

#include "database/connection/GlobalSettings.h"
#include "foundation/config/Settings.h"
#include "foundation/text/Charset.h"
#include "platform/ChildProcess.h"
#include "platform/ConfigFile.h"
#include "platform/ProcessPaths.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

constexpr int64_t kMegabyte = 1048576;

// None stands both for an unknown extension and for a listed one without an extractor;
// ExtractWithIFilter treats the two alike.
enum class Family { None, Plain, Pdf, Ooxml, Doc, Xls, Ppt, Rtf, Html, Xml };

struct ExtensionFamily {
    const char* extension;
    Family family;
};

// The documents for text extraction; xlsb and wri have no extractor here.
constexpr ExtensionFamily kDocuments[] = {
    {"docx", Family::Ooxml}, {"docm", Family::Ooxml}, {"doc", Family::Doc},    {"xlsx", Family::Ooxml},
    {"xlsb", Family::None},  {"xlsm", Family::Ooxml}, {"xls", Family::Xls},    {"pptx", Family::Ooxml},
    {"pptm", Family::Ooxml}, {"ppt", Family::Ppt},    {"pdf", Family::Pdf},    {"rtf", Family::Rtf},
    {"wri", Family::None},   {"htm", Family::Html},   {"html", Family::Html},  {"xml", Family::Xml},
    {"bat", Family::Plain},  {"faq", Family::Plain},  {"ini", Family::Plain},  {"log", Family::Plain},
    {"sig", Family::Plain},  {"txt", Family::Plain},  {"text", Family::Plain},
};
constexpr const char* kArchives[] = {"zip", "rar"};

// Changes ASCII letters only, so the result does not depend on the locale and UTF-8 bytes pass
// through unchanged.
std::string Lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return text;
}

// A path without a dot comes back from GetExtension whole: "/tmp/QM1F" becomes "/tmp/qm1f", which
// matches no table entry and gives None.
Family FamilyOf(const std::string& path) {
    std::string extension;
    if (!GetExtension(path, extension)) return Family::None;
    for (const ExtensionFamily& e : kDocuments)
        if (extension == e.extension) return e.family;
    return Family::None;
}

// The program's own folder holds the helper.
std::string DefaultHelper() {
    const std::filesystem::path self = qm::ExecutablePath();
    return (self.parent_path() / "QMTextExtract").string();
}

// Tools get an absolute path, so that no file name can read as an option.
std::string AbsolutePath(const std::string& path) {
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    return ec ? "./" + path : absolute.lexically_normal().string();
}

// A directory also passes the X_OK test, where it means permission to enter, so directories are
// ruled out separately.
bool IsRunnable(const std::string& program) {
    const std::string found = qm::FindProgram(program);
    return !found.empty() && ::access(found.c_str(), X_OK) == 0 && !std::filesystem::is_directory(found);
}

// Output is UTF-8 without NULs, whatever the tool wrote.
void MakeUtf8Text(std::string& text) {
    // NUL is valid UTF-8, so the check below would let it through. Removing it first also turns
    // UTF-16 text of ASCII letters into plain ASCII.
    text.erase(std::remove(text.begin(), text.end(), '\0'), text.end());
    if (!IsValidUtf8(text.data(), text.size()))
        text = ConvertToUtf8(text.data(), text.size(), DetectCodePage(text.data(), text.size()));
}

// unrtf opens with "###" banner lines and a line of dashes: not the document's.
void DropUnrtfBanner(std::string& text) {
    if (text.rfind("###", 0) != 0) return;
    const size_t rule = text.find("\n-----------------\n");
    // 19 is the length of the text searched for, both newlines included, so the document starts
    // right after the dashes. Without that line the text stays whole.
    if (rule != std::string::npos) text.erase(0, rule + 19);
}

} // namespace

// Missing keys keep the defaults of ExtractorConfig. A configured limit of 0 is raised to 1 second
// or 16 MB, so it cannot be taken for no limit. An empty extractor entry selects the built-in
// command in ExtractWithIFilter.
ExtractorConfig ReadExtractorConfig(const qm::ConfigFile& config) {
    ExtractorConfig c;
    c.timeLimitSeconds = std::max<uint32_t>(1, config.GetDword("ExtractTimeLimit", c.timeLimitSeconds));
    c.memoryLimitMb = std::max<uint32_t>(16, config.GetDword("ExtractMemoryLimit", c.memoryLimitMb));
    c.helperProgram = config.GetString("TextExtractProgram", DefaultHelper());
    c.pdf = config.GetString("ExtractorPdf", "");
    c.ooxml = config.GetString("ExtractorOoxml", "");
    c.doc = config.GetString("ExtractorDoc", "");
    c.xls = config.GetString("ExtractorXls", "");
    c.ppt = config.GetString("ExtractorPpt", "");
    c.rtf = config.GetString("ExtractorRtf", "");
    c.html = config.GetString("ExtractorHtml", "");
    c.xml = config.GetString("ExtractorXml", "");
    return c;
}

// When started is false, exit and output hold only their initial values and say nothing about the
// document.
struct CTextExtraction::ChildResult {
    bool started = false;
    qm::ChildExit exit;
    std::string output;
};

CTextExtraction::CTextExtraction() : CTextExtraction(ReadExtractorConfig(qm::ConfigFile())) {}

CTextExtraction::CTextExtraction(ExtractorConfig config) : config_(std::move(config)) { LoadLimits(); }

CTextExtraction::~CTextExtraction() = default;

void CTextExtraction::LoadLimits() { LoadLimits(GlobalSettings("Special")); }

// The two sizes are set in megabytes and kept in bytes: 100 becomes 104857600. The file count and
// depth are plain numbers. In the extraction here only maxBytes_ is applied, to child output and
// plain text alike.
void CTextExtraction::LoadLimits(const CSettings& special) {
    maxBytes_ = int64_t(special.GetInt("BodyTestMaxBytes", 100)) * kMegabyte;
    maxFileSize_ = int64_t(special.GetInt("BodyTestFileSize", 25)) * kMegabyte;
    maxFiles_ = special.GetInt("BodyTestMaxFiles", 1000);
    maxDepth_ = special.GetInt("BodyTestMaxDepth", 16);
}

// Arguments are passed as a list, not as a shell line, so spaces or quotes in a file name need no
// escaping.
CTextExtraction::ChildResult CTextExtraction::RunChild(const std::string& program, std::vector<std::string> args,
                                                       const std::string& file) const {
    ChildResult result;
    qm::ChildOptions options;
    options.argv.push_back(program);
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    // The child sees nothing of the gateway's environment (database
    // credentials among it) and works in the attachment's own folder.
    const char* path = ::getenv("PATH");
    // PATH is passed on so that tools can still find programs, and the fixed locale keeps their
    // output from depending on how the gateway was started.
    options.environment =
        std::vector<std::string>{std::string("PATH=") + (path ? path : "/usr/bin:/bin"), "LC_ALL=C.UTF-8"};
    options.workingDir = fs::path(file).parent_path().string();
    options.output = qm::ChildOutput::Pipe;
    // Tool warnings must not mix with the document's text, where a search could match them.
    options.errorsToOutput = false;
    options.cpuSeconds = config_.timeLimitSeconds;
    options.memoryBytes = uint64_t(config_.memoryLimitMb) * kMegabyte;
    // The CPU limit stops a child that computes without end; the wall time, from the same setting,
    // stops one that merely waits.
    options.wallTimeMs = config_.timeLimitSeconds * 1000;
    qm::ChildProcess child;
    if (!child.Start(options)) return result;
    result.started = true;
    // A zero or negative limit becomes 0 here; converted directly, a negative one would turn into
    // a huge size.
    const size_t cap = maxBytes_ > 0 ? size_t(maxBytes_) : 0;
    child.ReadOutput(&result.output, cap, options.wallTimeMs);
    // Finish ends the group once the wall time is spent; the destructor
    // would too, so no child outlives this call.
    result.exit = child.Finish();
    return result;
}

// An empty file returns false with lastError_ still 0, which tells it apart from a file that could
// not be opened.
bool CTextExtraction::ReadPlainText(const std::string& path, std::string& text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        lastError_ = kExtractorNotRun;
        return false;
    }
    // Only as much room as the file needs: a buffer of the whole byte limit
    // per file made every small text cost 100 MB of zeroed memory.
    std::error_code ec;
    const auto fileSize = fs::file_size(path, ec);
    // A 10240 byte file under the 100 MB limit gets 10240 bytes of room. If the size cannot be
    // read the room is 0, so the text stays empty.
    const int64_t room = std::min<int64_t>(std::max<int64_t>(maxBytes_, 0), ec ? 0 : int64_t(fileSize));
    text.resize(size_t(room));
    in.read(text.data(), std::streamsize(text.size()));
    // Cuts the buffer to what was really read, in case the file has shrunk since its size was
    // taken.
    text.resize(size_t(in.gcount()));
    MakeUtf8Text(text);
    return !text.empty();
}

// Picks a command by family, runs it and judges the result. False with lastError_ at 0 means the
// extraction ran but gave no text; the other failures set a reason.
bool CTextExtraction::ExtractWithIFilter(const std::string& path, std::string& text, bool searchLinks) {
    text.clear();
    // A failure of an earlier file must not be reported for this one.
    lastError_ = 0;
    const Family family = FamilyOf(path);
    if (family == Family::Plain) return ReadPlainText(path, text);

    const std::string file = AbsolutePath(path);
    // A configured program replaces the whole built-in command and receives the file as its only
    // argument. So it is not told about searchLinks.
    const auto own = [&](const std::string& configured, std::vector<std::string> builtIn) {
        return configured.empty() ? builtIn : std::vector<std::string>{configured, file};
    };
    std::vector<std::string> argv;
    switch (family) {
        case Family::Pdf:
            argv = own(config_.pdf, {"pdftotext", "-q", "-enc", "UTF-8", file, "-"});
            break;
        case Family::Ooxml:
            argv = own(config_.ooxml, {config_.helperProgram, "ooxml", file});
            break;
        case Family::Doc:
            argv = own(config_.doc, {"catdoc", "-d", "utf-8", "-w", file});
            break;
        case Family::Xls:
            argv = own(config_.xls, {"xls2csv", "-d", "utf-8", file});
            break;
        case Family::Ppt:
            argv = own(config_.ppt, {"catppt", "-d", "utf-8", file});
            break;
        case Family::Rtf:
            argv = own(config_.rtf, {"unrtf", "--text", "--nopict", file});
            break;
        case Family::Html:
            argv = own(config_.html, {config_.helperProgram, searchLinks ? "html-links" : "html", file});
            break;
        case Family::Xml:
            argv = own(config_.xml, {config_.helperProgram, "xml", file});
            break;
        // Listed types without an extractor, such as xlsb, and unknown ones leave argv empty and
        // end as kNoExtractor below.
        default:
            break;
    }
    // The empty test must come first, since argv[0] is read next. Checking the program before
    // starting it separates a tool that is not installed from one that fails to start.
    if (argv.empty() || !IsRunnable(argv[0])) {
        lastError_ = kNoExtractor;
        return false;
    }
    // Copied before the erase shifts the list; RunChild puts the program back in front of the
    // arguments itself.
    const std::string program = argv[0];
    argv.erase(argv.begin());
    ChildResult run = RunChild(program, std::move(argv), file);
    if (!run.started) {
        lastError_ = kExtractorNotRun;
        return false;
    }
    // After a timeout or a death by signal the partial output is dropped, even if it holds text.
    if (run.exit.timedOut || run.exit.signal != 0) {
        lastError_ = kExtractorFault;
        return false;
    }
    // A failing exit code counts only when there is no output: a tool that complains about a
    // damaged document may still have delivered most of its text.
    if (!run.exit.Succeeded() && run.output.empty()) {
        lastError_ = kExtractorNotRun;
        return false;
    }
    text = std::move(run.output);
    // The banner comes from the built-in unrtf command; the output of a configured program is left
    // as it is, even if it starts with "###".
    if (family == Family::Rtf && config_.rtf.empty()) DropUnrtfBanner(text);
    MakeUtf8Text(text);
    return !text.empty();
}

// Appends to text instead of replacing it, so properties can follow a body already extracted.
// Unlike ExtractWithIFilter it insists on a successful exit, leaves lastError_ alone and returns
// true even for empty output.
bool CTextExtraction::ExtractProperties(const std::string& path, std::string& text) {
    if (!IsRunnable(config_.helperProgram)) return false;
    const std::string file = AbsolutePath(path);
    ChildResult run = RunChild(config_.helperProgram, {"properties", file}, file);
    if (!run.started || !run.exit.Succeeded()) return false;
    MakeUtf8Text(run.output);
    text += run.output;
    return true;
}

// " Report.PDF " gives "pdf". A name without a dot is returned whole, so "README" gives "readme",
// while "name." and a blank name give an empty extension and false.
bool GetExtension(const std::string& fileName, std::string& extension) {
    std::string name = fileName;
    const size_t first = name.find_first_not_of(" \t\r\n");
    const size_t last = name.find_last_not_of(" \t\r\n");
    name = first == std::string::npos ? "" : name.substr(first, last - first + 1);
    name = Lower(name);
    const size_t dot = name.rfind('.');
    extension = dot == std::string::npos ? name : name.substr(dot + 1);
    return !extension.empty();
}

// True for each listed type, including xlsb and wri, for which ExtractWithIFilter then reports
// kNoExtractor.
bool IsFilterableExtension(const std::string& extension) {
    const std::string lower = Lower(extension);
    for (const ExtensionFamily& e : kDocuments)
        if (lower == e.extension) return true;
    return false;
}

// Expects the bare extension, as GetExtension returns it: "ZIP" matches, ".zip" does not.
bool IsArchiveExtension(const std::string& extension) {
    const std::string lower = Lower(extension);
    for (const char* a : kArchives)
        if (lower == a) return true;
    return false;
}
