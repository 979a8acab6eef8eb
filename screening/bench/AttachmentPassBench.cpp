// The attachment-text pass over a message carrying a 20 MB zip of text
// files (every entry unpacked, extracted and searched for a key that is not
// there), beside `unzip -p` piped to `grep -c` on the same zip.
#include "foundation/files/MimeLookup.h"
#include "foundation/files/QueueFiles.h"
#include "foundation/mail/MimeMessage.h"
#include "screening/SieveQM.h"
#include "screening/tests/ArchiveFixtures.h"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace {

// 200 texts of at least 102400 bytes each give about 20 MB before compression. The pass benchmark
// also compares its item count with this number.
constexpr int kFiles = 200;
constexpr size_t kFileBytes = 100 * 1024;

// Sets the message path straight into the record, so the text test can run on a saved file without
// a mail session having filled it in.
class BenchSession : public CSieveQM {
public:
    void UseMessage(const std::string& path) { record_.messageFile = path; }
};

// Everything both benchmarks read is made here once: a private folder, the zip on disk for the
// shell command, and a message carrying the same zip bytes. The process id in the folder name
// keeps runs at the same time apart.
struct Fixture {
    fs::path dir = fs::temp_directory_path() / ("qm-pass-bench-" + std::to_string(::getpid()));
    std::string zipPath, messagePath;
    int64_t textBytes = 0;

    Fixture() {
        fs::create_directories(dir / "temp");
        qm::SetTempFolder((dir / "temp").string());
        // The unnamed stream closes at the end of this statement, so the type list is complete on
        // disk before Load reads it.
        std::ofstream(dir / "mime.types") << "application/zip zip\ntext/plain txt\n";
        CMimeLookup::Instance().Load((dir / "mime.types").string());
        std::vector<qmtest::ZipEntry> entries;
        for (int i = 0; i < kFiles; ++i) {
            std::string text;
            // The loop ends with the first line that reaches kFileBytes, so a text overshoots by
            // less than one line. The sizes added to textBytes are therefore the real ones, not
            // 200 times the constant.
            for (int line = 0; text.size() < kFileBytes; ++line)
                text += "file " + std::to_string(i) + " line " + std::to_string(line) + " of plain words to search\n";
            textBytes += int64_t(text.size());
            qmtest::ZipEntry entry;
            entry.name = "docs/f" + std::to_string(i) + ".txt";
            entry.data = text;
            entries.push_back(entry);
        }
        const std::string zip = qmtest::MakeZip(entries);
        zipPath = (dir / "bundle.zip").string();
        std::ofstream(zipPath, std::ios::binary) << zip;
        CMimeMessage message;
        message.SetSubject("bench");
        message.SetTextBody("see the zip");
        message.AddAttachment("bundle.zip", zip, "application/zip");
        messagePath = (dir / "message.eml").string();
        message.SaveFile(messagePath);
    }
    ~Fixture() { fs::remove_all(dir); }
};

// Built on the first call, which both benchmarks make before their timed loops, so the setup stays
// out of the measurement. The folder goes when the static is destroyed at exit.
Fixture& Shared() {
    static Fixture fixture;
    return fixture;
}

void BM_AttachmentPassOverZip(benchmark::State& state) {
    Fixture& f = Shared();
    SieveTest test;
    test.id = SieveTestBody;
    test.args.tags = {SieveTagText};
    test.args.matchType = SieveTagContains;
    test.arg1 = {"absent needle"};
    for (auto _ : state) {
        // A new session for each pass keeps counters and results of one pass out of the next.
        BenchSession session;
        session.UseMessage(f.messagePath);
        if (session.TestBody(test)) state.SkipWithError("matched");
        // Without this check a pass that skipped files would look fast: no match is the expected
        // result either way.
        if (session.state_.content.attachmentWalk.itemsCounted != kFiles)
            state.SkipWithError("not every file searched");
    }
    // Both benchmarks count uncompressed text bytes, which makes their rates comparable.
    state.SetBytesProcessed(state.iterations() * f.textBytes);
}
BENCHMARK(BM_AttachmentPassOverZip)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_UnzipPipedToGrep(benchmark::State& state) {
    Fixture& f = Shared();
    // The path is the benchmark's own, so it is safe in a shell line.
    const std::string command = "unzip -p '" + f.zipPath + "' | grep -c 'absent needle'";
    for (auto _ : state) {
        FILE* pipe = ::popen(command.c_str(), "r");
        // Leaving the loop here also keeps the null pipe away from fgets and pclose.
        if (!pipe) {
            state.SkipWithError("popen failed");
            break;
        }
        char line[64];
        // grep prints its count only after its input ends, so reading to end of file waits for the
        // whole pipeline.
        while (std::fgets(line, sizeof line, pipe)) {
        }
        ::pclose(pipe);
    }
    state.SetBytesProcessed(state.iterations() * f.textBytes);
}
// The work happens in child processes, which this process's own CPU time does not show, hence wall
// time.
BENCHMARK(BM_UnzipPipedToGrep)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
