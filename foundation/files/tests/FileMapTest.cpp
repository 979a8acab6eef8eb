/*
 * Exercises a buffer that holds small bodies in memory and larger ones in a temporary file read
 * through windows of 64 KB. The order is Create, then Write, then Read or Compare, and Close at
 * the end removes the temporary file. Read hands back a pointer into the current window and the
 * bytes available there, so callers loop until it returns 0. The fixture supplies the temporary
 * folder, which is a process-wide setting.
 */
#include "foundation/files/FileMap.h"

#include "foundation/files/QueueFiles.h"
#include "foundation/text/ExceptObj.h"
#include "testsupport/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace fs = std::filesystem;

namespace {

// Points temporary files at a folder of the test's own.
class FileMapTest : public ::testing::Test {
protected:
    void SetUp() override { qm::SetTempFolder(dir_.Str()); }
    // Resets the shared setting so that later tests do not inherit this test's folder.
    void TearDown() override { qm::SetTempFolder(""); }

    qmtest::TempDir dir_{"qmfilemap"};
};

// Builds letters that differ between neighbouring windows, so reading the wrong window shows up.
// Offset 0 gives 'a', but offset 65536 gives (458752 + 1) % 26 = 9, which is 'j'.
std::string Pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = char('a' + (i * 7 + i / 65536) % 26);
    return s;
}

} // namespace

TEST_F(FileMapTest, TenMegabytesWrittenInPiecesReadAcrossWindows) {
    const size_t size = 10 * 1024 * 1024;
    std::string body = Pattern(size);
    CFilemap map;
    map.Create(size);
    std::string temp = map.TempFileName();
    ASSERT_FALSE(temp.empty());
    // 7000 does not divide 65536, so some pieces cross a window boundary. The last of the 1498
    // pieces holds 6760 bytes.
    for (size_t at = 0; at < size; at += 7000) {
        size_t n = std::min<size_t>(7000, size - at);
        ASSERT_EQ(map.Write(n, at, body.data() + at), n);
    }
    std::string back;
    uint64_t offset = 0;
    while (true) {
        const char* p = nullptr;
        size_t n = map.Read(offset, &p);
        if (n == 0) break;
        EXPECT_LE(n, CFilemap::kWindow);
        EXPECT_EQ(map.WindowStart() % CFilemap::kWindow, 0u);
        back.append(p, n);
        offset += n;
    }
    EXPECT_EQ(back.size(), size);
    EXPECT_TRUE(back == body);

    // Comparisons straddling window boundaries, equal and not.
    EXPECT_EQ(map.Compare(65534, body.data() + 65534, 4), 0);
    EXPECT_EQ(map.Compare(3 * 65536 - 100, body.data() + 3 * 65536 - 100, 200000), 0);
    // The four bytes lie two on each side of offset 65536. Changing the last one puts the
    // difference in the second window, where a comparison that stopped at the boundary would miss
    // it.
    std::string changed = body.substr(65534, 4);
    changed[3] ^= 1;
    EXPECT_NE(map.Compare(65534, changed.data(), 4), 0);
    EXPECT_NE(map.Compare(size - 2, body.data() + size - 2, 3), 0); // runs past the end
    EXPECT_NE(map.Compare(size, "x", 1), 0);

    EXPECT_TRUE(fs::exists(temp));
    map.Close();
    EXPECT_FALSE(fs::exists(temp));
    EXPECT_EQ(map.Size(), 0u);
}

TEST_F(FileMapTest, MemoryOrFileByTheThreshold) {
    CFilemap map;
    // 51200 bytes is the largest size kept in memory; one byte more, as below, creates a file.
    map.Create(51200);
    EXPECT_TRUE(map.TempFileName().empty());
    std::string body = Pattern(51200);
    EXPECT_EQ(map.Write(body.size(), 0, body.data()), body.size());
    EXPECT_EQ(map.Write(10, 51195, "0123456789"), 5u); // only what fits
    const char* p = nullptr;
    EXPECT_EQ(map.Read(0, &p), 51200u);
    EXPECT_EQ(std::string(p, 51195), body.substr(0, 51195));
    EXPECT_EQ(std::string(p + 51195, 5), "01234");
    EXPECT_EQ(map.Read(51200, &p), 0u);

    map.Create(51201);
    std::string temp = map.TempFileName();
    EXPECT_FALSE(temp.empty());
    EXPECT_TRUE(fs::exists(temp));
    map.Close();
    EXPECT_FALSE(fs::exists(temp));
}

TEST_F(FileMapTest, WindowEdges) {
    CFilemap map;
    map.Create(70000);
    std::string body = Pattern(70000);
    map.Write(body.size(), 0, body.data());
    const char* p = nullptr;
    // From 66000 the data ends before the window does, leaving 4000 bytes. Going back to offset 10
    // must map the first window again, which gives 65536 - 10 = 65526.
    EXPECT_EQ(map.Read(66000, &p), 4000u);
    EXPECT_EQ(*p, body[66000]);
    EXPECT_EQ(map.Read(69999, &p), 1u);
    EXPECT_EQ(*p, body[69999]);
    EXPECT_EQ(map.Read(10, &p), 65526u);
    EXPECT_THROW(map.Write(1, 70000, "x"), CExceptObj); // no more writing once read
}

TEST_F(FileMapTest, EmptyBuffersReadNothing) {
    CFilemap map;
    const char* p = nullptr;
    map.Create(0);
    EXPECT_EQ(map.Read(0, &p), 0u);
    // Reading is bounded by what was written, not by the size given to Create.
    map.Create(100000); // nothing written
    EXPECT_EQ(map.Read(0, &p), 0u);
    EXPECT_NE(map.Compare(0, "a", 1), 0);
}

TEST_F(FileMapTest, NoTemporaryFolderIsAClearError) {
    qm::SetTempFolder(dir_.Str() + "/missing");
    CFilemap map;
    try {
        map.Create(1000000);
        FAIL() << "expected an exception";
    } catch (const CExceptObj& e) {
        EXPECT_EQ(std::string(e.message), "Unable to create temporary file");
    }
    // The failed Create leaves the object usable.
    map.Create(10); // a small one needs no folder
    EXPECT_EQ(map.Write(3, 0, "abc"), 3u);
    EXPECT_EQ(map.Compare(0, "abc", 3), 0);
}
