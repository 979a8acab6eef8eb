// The release of freed memory after a load: once on the first idle pass
// after busy ones, never while busy, never again while idle.
#include "SMTPEngine/router/FreedMemoryReturn.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(FreedMemoryReturnTest, ReleasesOnceWhenABusyStretchEnds) {
    struct Case {
        const char* name;
        std::string passes; // 'b' busy, 'i' idle
        std::vector<int> releasedAfter; // pass numbers, from 0
    };
    const Case cases[] = {
        {"idle from the start", "iii", {}},
        {"one busy stretch", "bbiii", {2}},
        {"two busy stretches", "bibbii", {1, 4}},
        {"still busy", "ibbb", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int> released;
        int pass = 0;
        FreedMemoryReturn freed([&] { released.push_back(pass); });
        for (; pass < int(c.passes.size()); ++pass) freed.AfterPass(c.passes[size_t(pass)] == 'b');
        EXPECT_EQ(released, c.releasedAfter);
    }
}

} // namespace
