/*
 * Checks a reference-counted file stream: when it deletes itself, and how reading, seeking and
 * asking for the size affect each other. The fixture writes files with predictable content into a
 * temporary folder, which goes away after each test. The counting tests use a subclass whose
 * destructor raises a shared counter, reset before each test; the others leave the release to a
 * RefPtr. Missing files and sizes beyond the int range are covered as well.
 */
#include "screening/av/FileStream.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

namespace {

// Atomic because the last Release, and with it the destructor, may run on any thread.
std::atomic<int> g_deleted{0};

// Counts its deletions, which only the last release may cause.
class WatchedStream : public CFileStream {
public:
    using CFileStream::CFileStream;

protected:
    // Being protected, it keeps tests from deleting a stream directly or placing one on the stack.
    ~WatchedStream() override { ++g_deleted; }
};

class FileStreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test programs running at the same time out of each other's folders.
        dir_ = std::filesystem::temp_directory_path() / ("qm-filestream-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
        g_deleted = 0;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string WriteFile(const std::string& name, size_t size) {
        const std::string path = (dir_ / name).string();
        std::ofstream out(path, std::ios::binary);
        // Byte i is 'a' + i % 26, so a byte read tells its position: offset 10 holds 'k'.
        for (size_t i = 0; i < size; ++i) out.put(static_cast<char>('a' + i % 26));
        return path;
    }
    // Starts at the current position, so the total is what was left to read, not the file's size.
    static int ReadAll(CFileStream& s, std::string* text = nullptr) {
        char buf[64];
        int total = 0, got = 0;
        do {
            s.Read(buf, sizeof buf, &got);
            if (text) text->append(buf, got);
            total += got;
        } while (got > 0);
        return total;
    }

    std::filesystem::path dir_;
};

TEST_F(FileStreamTest, TheLastReleaseDeletesTheStream) {
    WatchedStream* stream = new WatchedStream(WriteFile("m.eml", 10));
    {
        ASAPSDK::RefPtr<ASAPSDK::IStream> holder(stream);
        ASAPSDK::RefPtr<ASAPSDK::IStream> copy = holder;
        // Two RefPtr objects hold the stream, so a third reference gives 3. A new stream therefore
        // starts at 0 and belongs to nobody until the first AddRef.
        EXPECT_EQ(stream->AddRef(), 3);
        EXPECT_EQ(stream->Release(), 2);
        copy.Reset();
        EXPECT_EQ(g_deleted, 0);
    }
    EXPECT_EQ(g_deleted, 1);
}

TEST_F(FileStreamTest, ReferencesFromSeveralThreadsDeleteOnce) {
    WatchedStream* stream = new WatchedStream(WriteFile("m.eml", 10));
    // Without it the count would touch 0 between a thread's AddRef and Release, and the stream
    // would be deleted while others use it.
    stream->AddRef(); // the creator's hold, let go after the threads
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([stream] {
            for (int i = 0; i < 10000; ++i) {
                stream->AddRef();
                stream->Release();
            }
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(g_deleted, 0);
    EXPECT_EQ(stream->Release(), 0);
    EXPECT_EQ(g_deleted, 1);
}

TEST_F(FileStreamTest, SizeKeepsTheReadPosition) {
    ASAPSDK::RefPtr<CFileStream> s(new CFileStream(WriteFile("m.eml", 1000)));
    char buf[10];
    int got = 0;
    s->Read(buf, 10, &got);
    ASSERT_EQ(got, 10);
    EXPECT_EQ(s->Size(), 1000);
    s->Read(buf, 1, &got);
    EXPECT_EQ(buf[0], 'a' + 10);
    // Also after reading to the end: the size, and the end stays the end.
    EXPECT_EQ(ReadAll(*s), 989);
    EXPECT_EQ(s->Size(), 1000);
    EXPECT_EQ(ReadAll(*s), 0);
}

TEST_F(FileStreamTest, SeekToTheStartReadsAgain) {
    ASAPSDK::RefPtr<CFileStream> s(new CFileStream(WriteFile("m.eml", 100)));
    std::string first, second;
    EXPECT_EQ(ReadAll(*s, &first), 100);
    s->Seek(0);
    EXPECT_EQ(ReadAll(*s, &second), 100);
    EXPECT_EQ(first, second);
    s->Seek(98);
    EXPECT_EQ(ReadAll(*s), 2);
}

TEST_F(FileStreamTest, AReadReportsWhatTheFileHeld) {
    ASAPSDK::RefPtr<CFileStream> s(new CFileStream(WriteFile("m.eml", 100)));
    std::vector<char> buf(4096);
    // Starts at -1 so that a Read which leaves the count unset is noticed.
    int got = -1;
    s->Read(buf.data(), 4096, &got);
    EXPECT_EQ(got, 100);
}

TEST_F(FileStreamTest, AMissingFileReadsNothing) {
    ASAPSDK::RefPtr<CFileStream> s(new CFileStream((dir_ / "absent.eml").string()));
    char buf[16];
    int got = -1;
    s->Read(buf, 16, &got);
    EXPECT_EQ(got, 0);
    EXPECT_EQ(s->Size(), -1);
    s->Seek(0);
    s->Read(buf, 16, &got);
    EXPECT_EQ(got, 0);
}

TEST_F(FileStreamTest, ASizeBeyondTheIntRangeIsNotWrapped) {
    const std::string path = (dir_ / "big.eml").string();
    { std::ofstream touch(path); }
    // Cut to 32 bits this size would be 5, a believable but wrong answer; -1 is expected instead.
    // Reading still works, as the last lines show.
    std::filesystem::resize_file(path, (uint64_t(1) << 32) + 5); // sparse
    ASAPSDK::RefPtr<CFileStream> s(new CFileStream(path));
    EXPECT_EQ(s->Size(), -1);
    char buf[4];
    int got = 0;
    s->Read(buf, 4, &got);
    EXPECT_EQ(got, 4);
}

} // namespace
