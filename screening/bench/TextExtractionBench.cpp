// Extracting a corpus of 100 documents through CTextExtraction (a child per
// file with its limits, output captured and made UTF-8), beside the same
// extractors started directly on the same files with their output dropped.
#include "screening/content/TextExtraction.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

const std::string kFixtures = std::string(QM_SOURCE_DIR) + "/screening/tests/extraction/";

// One file with two ways to read it: path goes to CTextExtraction, which picks the extractor by
// extension, and direct is the argument list for starting the tool without it.
struct Document {
    std::string path;
    std::vector<std::string> direct; // the extractor's own command
};

// The corpus folder, removed when the program ends.
struct CorpusFolder {
    fs::path dir = fs::temp_directory_path() / ("qm-extract-bench-" + std::to_string(::getpid()));
    CorpusFolder() { fs::create_directories(dir); }
    ~CorpusFolder() { fs::remove_all(dir); }
};

// 20 each of pdf, rtf, doc, xls and html.
const std::vector<Document>& Corpus() {
    // Declared before the corpus, so it is destroyed after it. The corpus itself is built once, by
    // the first benchmark that asks.
    static CorpusFolder folder;
    static std::vector<Document> corpus = [] {
        const fs::path& dir = folder.dir;
        std::vector<Document> docs;
        for (int i = 0; i < 20; ++i) {
            const std::string n = std::to_string(i);
            // Each document is its own copy, numbered and with the fixture's extension, because
            // CTextExtraction chooses by extension. Overwriting lets a folder left by an earlier
            // process with the same id be reused.
            const auto copy = [&](const char* fixture, const std::string& name) {
                fs::copy_file(kFixtures + fixture, dir / name, fs::copy_options::overwrite_existing);
                return (dir / name).string();
            };
            std::string pdf = copy("words.pdf", "d" + n + ".pdf");
            // The commands here match the built-in ones of CTextExtraction for the same
            // extensions, so the difference between the benchmarks is the handling around the
            // tool.
            docs.push_back({pdf, {"pdftotext", "-q", "-enc", "UTF-8", pdf, "-"}});
            std::string rtf = copy("words.rtf", "d" + n + ".rtf");
            docs.push_back({rtf, {"unrtf", "--text", "--nopict", rtf}});
            std::string doc = copy("words.doc", "d" + n + ".doc");
            docs.push_back({doc, {"catdoc", "-d", "utf-8", "-w", doc}});
            std::string xls = copy("words.xls", "d" + n + ".xls");
            docs.push_back({xls, {"xls2csv", "-d", "utf-8", xls}});
            const std::string html = (dir / ("d" + n + ".html")).string();
            // The page is written rather than copied; the stream closes at the end of the
            // statement, before any extractor opens the file.
            std::ofstream(html) << "<html><body><p>Document " << n << " with <a href=\"http://x.example/\">a link</a>"
                                << std::string(2000, 'w') << "</p></body></html>";
            docs.push_back({html, {QM_TEXTEXTRACT_PATH, "html", html}});
        }
        return docs;
    }();
    return corpus;
}

// Names the helper by its build path instead of looking beside the benchmark program. The other
// fields keep their defaults, so the built-in commands and the usual time and memory limits apply.
ExtractorConfig Config() {
    ExtractorConfig config;
    config.helperProgram = QM_TEXTEXTRACT_PATH;
    return config;
}

void BM_ExtractCorpusThroughTextExtraction(benchmark::State& state) {
    const std::vector<Document>& corpus = Corpus();
    CTextExtraction extraction(Config());
    size_t bytes = 0;
    for (auto _ : state) {
        for (const Document& d : corpus) {
            std::string text;
            // An empty text also counts as failure here, so a missing tool or an empty result ends
            // the run with the document's path as the message.
            if (!extraction.ExtractWithIFilter(d.path, text, false)) state.SkipWithError(d.path.c_str());
            bytes += text.size();
        }
    }
    state.counters["documents"] =
        benchmark::Counter(double(corpus.size()) * double(state.iterations()), benchmark::Counter::kIsRate);
    state.SetBytesProcessed(int64_t(bytes));
}
BENCHMARK(BM_ExtractCorpusThroughTextExtraction)->Unit(benchmark::kMillisecond);

void BM_ExtractCorpusDirectly(benchmark::State& state) {
    const std::vector<Document>& corpus = Corpus();
    // Prepared once and reused for every start: in the child, descriptors 1 and 2 are opened on
    // /dev/null, so no output is read or converted.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    for (auto _ : state) {
        for (const Document& d : corpus) {
            std::vector<char*> argv;
            // posix_spawnp takes non-const pointers. They point into the strings of the corpus,
            // which outlive the call, and the list must end with a null pointer.
            for (const std::string& a : d.direct) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            pid_t pid = 0;
            // The tools are found through PATH, and the child inherits this process's whole
            // environment, unlike a child of CTextExtraction.
            if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
                state.SkipWithError(argv[0]);
                break;
            }
            // Waiting before the next start keeps the extractors one at a time, as in the other
            // benchmark, and leaves no zombies.
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
    }
    posix_spawn_file_actions_destroy(&actions);
    state.counters["documents"] =
        benchmark::Counter(double(corpus.size()) * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ExtractCorpusDirectly)->Unit(benchmark::kMillisecond);

} // namespace
