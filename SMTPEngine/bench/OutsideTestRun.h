#pragma once
// A test fixture's database, peers and helpers used by a benchmark, outside
// a test run: the suite's set-up opens, each Reset empties as a test's
// set-up does, Close ends the suite.
#include <string>

template <typename Fixture>
class OutsideTestRun : public Fixture {
public:
    static bool Open() {
        Fixture::SetUpTestSuite();
        return Fixture::opened_;
    }
    static void Close() { Fixture::TearDownTestSuite(); }
    void Reset() { this->SetUp(); }
    void TestBody() override {}
};

// The 20 KB body of every benchmark message.
inline std::string BenchBody() {
    std::string body;
    while (body.size() < 20 * 1024) body += "Line of a benchmark message body, long enough to matter.\r\n";
    return body;
}
