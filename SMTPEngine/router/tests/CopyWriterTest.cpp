// Copies written on the writer's threads: each text lands whole in a file of
// its own, in the order of its number; a copy that cannot be written is
// reported empty and leaves nothing behind.
#include "SMTPEngine/router/CopyWriter.h"
#include "testsupport/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

namespace {

namespace fs = std::filesystem;

TEST(CopyWriterTest, EachTextLandsInAFileOfItsOwnByItsNumber) {
    struct Case {
        const char* name;
        std::size_t threads;
    };
    const Case cases[] = {{"two threads", 2}, {"one thread", 1}, {"no thread: written at once", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qmtest::TempDir folder("qmcopies");
        CopyWriter writer(c.threads);
        for (int round = 0; round < 2; ++round) { // numbers start again after Finish
            // Write returns the copy's number, counted from 0, and the same number is its index in
            // what Finish returns, even if two threads end their copies in another order.
            for (int i = 0; i < 50; ++i)
                EXPECT_EQ(writer.Write(folder.Str(), "copy " + std::to_string(round) + "/" + std::to_string(i)),
                          std::size_t(i));
            const std::vector<std::string> files = writer.Finish();
            ASSERT_EQ(files.size(), 50u);
            for (int i = 0; i < 50; ++i)
                EXPECT_EQ(qmtest::ReadFile(files[i]), "copy " + std::to_string(round) + "/" + std::to_string(i));
            // A set drops duplicates, so equal sizes mean that no two copies share a file.
            EXPECT_EQ(std::set<std::string>(files.begin(), files.end()).size(), files.size());
            for (const std::string& file : files) fs::remove(file);
        }
        // Nothing was written since the last Finish, so the earlier names must not be handed out
        // again.
        EXPECT_TRUE(writer.Finish().empty());
    }
}

TEST(CopyWriterTest, CopyThatCannotBeWrittenIsEmptyAndHoldsBackNoOther) {
    qmtest::TempDir folder("qmcopies");
    CopyWriter writer;
    writer.Write(folder.Str(), "first");
    writer.Write(folder.Str() + "/missing", "lost");
    writer.Write(folder.Str(), "third");
    const std::vector<std::string> files = writer.Finish();
    // A failed copy keeps its place: files[1] is empty and "third" stays at index 2, so callers
    // can still match numbers to texts.
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(qmtest::ReadFile(files[0]), "first");
    EXPECT_TRUE(files[1].empty());
    EXPECT_EQ(qmtest::ReadFile(files[2]), "third");
    // Two entries, not three: the failed copy leaves no partial or temporary file in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder.Str()), fs::directory_iterator()), 2);
}

TEST(CopyWriterTest, WriterEndingWithCopiesQueuedWritesThemFirst) {
    qmtest::TempDir folder("qmcopies");
    {
        CopyWriter writer;
        // Finish is not called, so the destructor at the closing brace has to wait for all 50
        // writes, or the count below falls short.
        for (int i = 0; i < 50; ++i) writer.Write(folder.Str(), std::string(10000, 'x'));
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(folder.Str()), fs::directory_iterator()), 50);
}

} // namespace
