#include "platform/AtomicFile.h"
#include "platform/ParsedIniCache.h"

#include "testsupport/TestSupport.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

namespace {

std::optional<std::string> ValueOf(const std::shared_ptr<const qm::IniText>& parse) {
    return parse ? parse->Get("S", "Key") : std::nullopt;
}

void WriteInPlace(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Each change of a file that has settled (its change time well behind the
// clock) is seen by the next look-up; an unchanged one keeps its parse.
TEST(ParsedIniCache, ASettledFileIsParsedAgainOnlyWhenItChanged) {
    struct Case {
        const char* what;
        std::function<void(const std::string&)> change;
        std::optional<std::string> value;
    };
    const Case cases[] = {
        {"unchanged", [](const std::string&) {}, "one"},
        {"replaced by a file of the same size",
         [](const std::string& path) { ASSERT_TRUE(qm::WriteFileAtomically(path, "[S]\nKey=two\n", 0600)); }, "two"},
        {"rewritten in place, longer", [](const std::string& path) { WriteInPlace(path, "[S]\nKey=three\n"); },
         "three"},
        {"removed", [](const std::string& path) { ::unlink(path.c_str()); }, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        qmtest::TempDir dir;
        const std::string path = (dir.Path() / "q.conf").string();
        WriteInPlace(path, "[S]\nKey=one\n");
        qm::ParsedIniCache cache([] {
            timespec later = qm::ParsedIniCache::WallClock();
            later.tv_sec += 60;
            return later;
        });
        const auto first = cache.Get(path);
        ASSERT_EQ(ValueOf(first), "one");
        c.change(path);
        const auto next = cache.Get(path);
        EXPECT_EQ(ValueOf(next), c.value);
        if (c.value == "one") {
            EXPECT_EQ(next, first); // kept, not read again
        }
    }
}

// A file rewritten in place within one tick of the file system's clock can
// keep its size and change time: one that changed within the last second is
// read afresh each time.
TEST(ParsedIniCache, AFileJustChangedIsReadAgainEvenWithTheSameSizeAndTime) {
    qmtest::TempDir dir;
    const std::string path = (dir.Path() / "q.conf").string();
    qm::ParsedIniCache cache; // the real clock: the file has just been written
    for (const char* value : {"1", "2", "3", "4"}) {
        WriteInPlace(path, std::string("[S]\nKey=") + value + "\n");
        EXPECT_EQ(ValueOf(cache.Get(path)), value);
    }
}

} // namespace
