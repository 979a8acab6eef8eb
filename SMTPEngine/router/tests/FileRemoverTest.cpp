// The router's file removal on threads of its own: a drain or the end of the
// remover leaves none of the queued files, whatever number of threads.
#include "SMTPEngine/router/FileRemover.h"
#include "testsupport/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

namespace {

namespace fs = std::filesystem;

// Writes small files into a temporary folder, hands their paths to a FileRemover, and looks at the
// disk once the remover has been drained or destroyed. With worker threads a removal may still be
// under way when Remove returns, so existence is checked only after Drain or the destructor. A
// thread count of zero goes through the same steps.
std::vector<std::string> MakeFiles(const qmtest::TempDir& folder, int count) {
    std::vector<std::string> paths;
    for (int i = 0; i < count; ++i) {
        paths.push_back(folder.Str() + "/f" + std::to_string(i) + ".tmp");
        // The stream is a temporary, closed at the end of this statement, so the file is complete
        // before its path is handed out.
        std::ofstream(paths.back()) << "x";
    }
    return paths;
}

TEST(FileRemoverTest, NoQueuedFileOutlivesADrainOrTheRemover) {
    struct Case {
        const char* name;
        std::size_t threads;
        bool drain; // else the remover ends with the files still queued
    };
    const Case cases[] = {{"two threads, drained", 2, true},
                          {"one thread, drained", 1, true},
                          {"no thread: removed at once", 0, true},
                          {"two threads, ended", 2, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before the remover, so it is destroyed after it and the folder outlasts the
        // queued work.
        qmtest::TempDir folder("qmremover");
        const std::vector<std::string> paths = MakeFiles(folder, 200);
        auto remover = std::make_unique<FileRemover>(c.threads);
        for (const std::string& path : paths) remover->Remove(path);
        remover->Remove(folder.Str() + "/never-there.tmp"); // no error, no wait
        if (c.drain)
            remover->Drain();
        else
            remover.reset();
        for (const std::string& path : paths) EXPECT_FALSE(fs::exists(path)) << path;
        // The pointer is null in the ended case, so only a drained remover gets a second round.
        if (remover) {
            // Drained and still usable.
            const std::vector<std::string> more = MakeFiles(folder, 3);
            for (const std::string& path : more) remover->Remove(path);
            remover->Drain();
            for (const std::string& path : more) EXPECT_FALSE(fs::exists(path)) << path;
        }
    }
}

TEST(FileRemoverTest, FileAndTheOneAfterItBothGo) {
    struct Case {
        const char* name;
        std::size_t threads;
        bool firstThere; // else only the second is left to remove
    };
    const Case cases[] = {{"two threads", 2, true}, {"no thread", 0, true}, {"first gone already", 2, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qmtest::TempDir folder("qmremover");
        const std::vector<std::string> messages = MakeFiles(folder, 20);
        std::vector<std::string> controls;
        FileRemover remover(c.threads);
        for (const std::string& message : messages) {
            controls.push_back(message + ".ctl");
            std::ofstream(controls.back()) << "x";
            // With the first file already gone, its failed removal must not keep the second from
            // being removed.
            if (!c.firstThere) fs::remove(message);
            remover.Remove(message, controls.back());
        }
        remover.Drain();
        for (size_t i = 0; i < messages.size(); ++i) {
            EXPECT_FALSE(fs::exists(messages[i])) << messages[i];
            EXPECT_FALSE(fs::exists(controls[i])) << controls[i];
        }
    }
}

} // namespace
