// Messages per second of 1 MB messages scanned through the ClamAV plug-in,
// beside clamdscan --stream on the same files, both against a private clamd.
#include "foundation/config/EngineServices.h"
#include "foundation/log/SessionLog.h"
#include "screening/av/AVPlugin.h"
#include "screening/av/tests/ClamdInstance.h"

#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

constexpr int kFiles = 8;

// Starts the private daemon, lays out an install folder with the plug-in and its settings, writes
// the messages and only then loads the plug-in. A failed start or load aborts the program, since
// nothing could be measured without them.
struct Setup {
    std::string root;
    qmtest::ClamdInstance clamd;
    std::vector<std::string> files;

    Setup() {
        // mkdtemp writes the final name into its argument, so this must be a writable array and
        // not a string literal.
        char pattern[] = "/tmp/qm-avbench-XXXXXX";
        root = mkdtemp(pattern);
        // mkdtemp creates the folder with mode 0700; a process running as another user could not
        // enter it without this.
        chmod(root.c_str(), 0755);
        if (!clamd.Start(root + "/clamd", "4M")) std::abort();
        std::string folder = root + "/Plugins/ClamAV";
        std::filesystem::create_directories(folder);
        chmod((root + "/Plugins").c_str(), 0755);
        chmod(folder.c_str(), 0755);
        std::filesystem::copy_file(QM_CLAMAV_PLUGIN, folder + "/QMAV_ClamAVPlugin.so");
        // The socket path comes from the instance started above. The stream closes with the
        // statement, so the settings are on disk before the plug-in loads.
        std::ofstream(folder + "/ClamAV.ini") << "Socket=" << clamd.SocketPath() << "\n";
        for (int i = 0; i < kFiles; ++i) {
            std::string path = root + "/m" + std::to_string(i) + ".eml";
            std::ofstream out(path);
            out << "Subject: bench " << i << "\r\n\r\n";
            // 16384 lines of just under 64 bytes make each body a little less than 1 MB.
            for (int line = 0; line < 1024 * 1024 / 64; ++line)
                out << "line " << i << " " << line << " of a one megabyte test message body .........\r\n";
            files.push_back(path);
        }
        // The Plugins folder was laid out under this root, so the root has to be set before
        // LoadPlugins.
        SetInstallRoot(root);
        CAVPluginList::Instance().SetLogSink([](const std::string&, int) {});
        // Exactly one plug-in was copied in, so any other count means the benchmark would measure
        // something else.
        if (!CAVPluginList::Instance().LoadPlugins(AVPluginSettings{}, true) || CAVPluginList::Instance().Count() != 1)
            std::abort();
    }
    ~Setup() {
        // The plug-in goes first, while its daemon still runs and its library file still exists.
        CAVPluginList::Instance().UnloadAll(true);
        clamd.Stop();
        std::filesystem::remove_all(root);
    }
};

Setup& Shared() {
    static Setup setup;
    return setup;
}

void BM_PluginScan(benchmark::State& state) {
    Setup& setup = Shared();
    size_t next = 0;
    for (auto _ : state) {
        std::string name;
        CSessionLog log;
        // The index wraps: after files 0 to 7 the ninth pass takes file 0 again. Any result but 0
        // ends the run as an error.
        if (CAVPluginList::Instance().ScanFile(name, log, setup.files[next++ % kFiles]) != 0)
            state.SkipWithError("scan failed");
    }
    state.counters["messages/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PluginScan)->UseRealTime();

// Each pass pays for a shell and a new clamdscan process as well as the scan, whereas the plug-in
// is already loaded in this process.
void BM_ClamdscanStream(benchmark::State& state) {
    Setup& setup = Shared();
    size_t next = 0;
    for (auto _ : state) {
        std::string command = "clamdscan --no-summary --stream -c " + setup.clamd.ConfigPath() + " " +
                              setup.files[next++ % kFiles] + " >/dev/null";
        if (std::system(command.c_str()) != 0) state.SkipWithError("clamdscan failed");
    }
    state.counters["messages/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ClamdscanStream)->UseRealTime();

} // namespace
