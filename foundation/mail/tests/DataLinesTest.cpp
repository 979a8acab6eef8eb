// The lines of message data: where the data ends, which pieces start a line
// after CR LF, and how much of a header line is kept.
#include "foundation/mail/DataLines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr size_t kPiece = DataLineReader::kDataPiece;

// The pieces of the bytes, each marked "^" when it starts a line after
// CR LF, and what was left after the end ("" when the data did not end).
struct Read {
    std::vector<std::string> pieces;
    std::string after;
    bool ended = false;
};

Read ReadAll(const std::string& bytes, size_t readSize) {
    DataLineReader reader;
    Read result;
    const auto handler = [&](const std::string& piece, bool lineStart) {
        result.pieces.push_back((lineStart ? "^" : "") + piece);
    };
    size_t at = 0;
    while (at < bytes.size() && !reader.Ended()) {
        const size_t count = std::min(readSize, bytes.size() - at);
        const size_t taken = reader.Feed(bytes.data() + at, count, handler);
        at += taken;
        if (taken < count) break;
    }
    result.ended = reader.Ended();
    result.after = bytes.substr(at);
    return result;
}

TEST(DataLineReader, OnlyCrLfDotCrLfEndsTheData) {
    const std::string a(kPiece - 1, 'a');
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<std::string> pieces;
        bool ended;
        std::string after;
    } cases[] = {
        {"plain end, the rest left", "one\r\n.\r\nQUIT\r\n", {"^one\r\n"}, true, "QUIT\r\n"},
        {"at once", ".\r\n", {}, true, ""},
        {"bare LF dot line", "a\n.\nb\r\n.\r\n", {"^a\n", ".\n", "b\r\n"}, true, ""},
        {"bare CR dot", "a\r.\r\n.\rb\r\n.\r\n", {"^a\r.\r\n", "^.\rb\r\n"}, true, ""},
        {"dot line after a bare LF", "a\n.\r\n.\r\n", {"^a\n", ".\r\n"}, true, ""},
        {"CR LF cut by the piece size", a + "\r\n.\r\n", {"^" + a, "\r\n"}, true, ""},
        {"a dot where a long line's piece begins", a + "b.\r\n.\r\n", {"^" + a + "b", ".\r\n"}, true, ""},
        {"no end", "one\r\ntwo", {"^one\r\n"}, false, ""},
    };
    for (const Case& c : cases) {
        for (const size_t readSize : {size_t(1), size_t(2), size_t(7), c.bytes.size()}) {
            SCOPED_TRACE(std::string(c.name) + ", reads of " + std::to_string(readSize));
            const Read read = ReadAll(c.bytes, readSize);
            // However the bytes are cut into reads, the pieces are the same.
            EXPECT_EQ(read.pieces, c.pieces);
            EXPECT_EQ(read.ended, c.ended);
            EXPECT_EQ(read.after, c.after);
        }
    }
}

TEST(DataLineReader, TheRestOfAnUnfinishedLineIsHandedOnAtTheEnd) {
    DataLineReader reader;
    std::vector<std::string> pieces;
    const auto handler = [&](const std::string& piece, bool lineStart) {
        pieces.push_back((lineStart ? "^" : "") + piece);
    };
    const std::string bytes = "one\r\ntw";
    EXPECT_EQ(reader.Feed(bytes.data(), bytes.size(), handler), bytes.size());
    reader.TakeRest(handler);
    reader.TakeRest(handler);
    EXPECT_EQ(pieces, (std::vector<std::string>{"^one\r\n", "^tw"}));
}

TEST(HeaderLineGatherer, KeepsAtMostTheLongestLine) {
    constexpr size_t kLongest = HeaderLineGatherer::kLongestHeaderLine;
    HeaderLineGatherer gatherer;
    const std::string piece(kPiece, 'x');
    size_t sent = 0;
    while (sent < 4 * kLongest) {
        EXPECT_FALSE(gatherer.Add(piece));
        sent += piece.size();
    }
    EXPECT_TRUE(gatherer.Add("y\r\n"));
    EXPECT_EQ(gatherer.Take(), std::string(kLongest, 'x'));
    EXPECT_TRUE(gatherer.LastWasCut());

    // Exactly the longest line, its line end beyond it: nothing is lost.
    EXPECT_TRUE(gatherer.Add("X: " + std::string(kLongest - 3, 'v') + "\r\n"));
    EXPECT_EQ(gatherer.Take().size(), kLongest);
    EXPECT_FALSE(gatherer.LastWasCut());
}

} // namespace
