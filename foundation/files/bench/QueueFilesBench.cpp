// Cost of naming one queue file in a folder that already holds 100, 1,000
// or 20,000 waiting files: it should not grow with the folder.
#include "foundation/files/QueueFiles.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;

// A fresh folder under the temporary folder holding `files` queue files
// numbered from 1, with the counter past them as after a restart.
class QueueFolder {
public:
    explicit QueueFolder(int files) {
        std::string pattern = (fs::temp_directory_path() / "qmnamingXXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        path_ = pattern + "/";
        for (int n = 1; n <= files; ++n) {
            char name[32];
            std::snprintf(name, sizeof name, "QM%09d.MSG", n);
            int fd = ::open((path_ + name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            if (fd < 0) std::abort();
            ::close(fd);
        }
        FILE* counter = std::fopen((path_ + "HIWATER.MRK").c_str(), "w");
        if (!counter) std::abort();
        std::fprintf(counter, "[Highest]\nCount=%d\n", files);
        std::fclose(counter);
    }
    ~QueueFolder() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

// Each new file is removed again (untimed), so the folder keeps its size.
void BM_NameQueueFile(benchmark::State& state) {
    QueueFolder folder(int(state.range(0)));
    ::unlink(qm::CreateQueueFileName(folder.Path(), "MSG").c_str()); // first use of the folder
    for (auto _ : state) {
        std::string name = qm::CreateQueueFileName(folder.Path(), "MSG", "QM", false, true);
        if (name.empty()) {
            state.SkipWithError("no name");
            break;
        }
        state.PauseTiming();
        ::unlink(name.c_str());
        ::unlink(qm::LockFileName(name).c_str());
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NameQueueFile)->Arg(100)->Arg(1000)->Arg(20000)->Unit(benchmark::kMicrosecond);

} // namespace
