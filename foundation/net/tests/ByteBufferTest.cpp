/*
 * Checks ByteBuffer, a byte queue consumed at the front and filled at the tail, either by Append
 * or by Reserve, a write at Tail and Commit. The single cases pin down its limits, growth, reuse
 * of consumed room, appends of its own bytes and moves. The last test runs random operations on a
 * buffer and a std::string side by side and compares them.
 */
#include <gtest/gtest.h>

#include "foundation/net/ByteBuffer.h"

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <utility>

namespace {

// The length comes from Size, so NUL bytes, which the random test produces, are compared too.
std::string Text(const ByteBuffer& b) { return std::string(b.Data(), b.Size()); }

ByteBuffer Holding(const std::string& text) {
    // EXPECT_TRUE is used because ASSERT_TRUE does not compile in a function that returns a value.
    ByteBuffer b;
    EXPECT_TRUE(b.Append(text.data(), text.size()));
    return b;
}

TEST(ByteBufferTest, EmptyBufferTakesNothingAndGivesNothing) {
    ByteBuffer b;
    EXPECT_TRUE(b.Empty());
    EXPECT_EQ(b.Size(), 0u);
    EXPECT_EQ(b.TailRoom(), 0u);
    b.Consume(0);
    b.Consume(10);
    b.Commit(5); // no room: nothing is added
    EXPECT_TRUE(b.Append(nullptr, 0));
    EXPECT_TRUE(b.Reserve(0));
    EXPECT_TRUE(b.Empty());
    EXPECT_EQ(Text(b), "");
}

TEST(ByteBufferTest, ConsumeDropsFromTheFront) {
    struct Case {
        size_t consume;
        // 7 and SIZE_MAX exceed the six bytes held; they must empty the buffer, not wrap its size
        // around.
        const char* left;
    } cases[] = {{0, "abcdef"}, {1, "bcdef"}, {5, "f"}, {6, ""}, {7, ""}, {SIZE_MAX, ""}};
    for (const Case& c : cases) {
        ByteBuffer b = Holding("abcdef");
        b.Consume(c.consume);
        EXPECT_EQ(Text(b), c.left) << c.consume;
        EXPECT_EQ(b.Empty(), *c.left == 0);
        // What comes next lands behind what is left.
        ASSERT_TRUE(b.Append("XY", 2));
        EXPECT_EQ(Text(b), std::string(c.left) + "XY") << c.consume;
    }
}

TEST(ByteBufferTest, ReserveGrowsToExactlyWhatIsAskedAndKeepsTheBytes) {
    ByteBuffer b;
    ASSERT_TRUE(b.Reserve(100));
    EXPECT_EQ(b.TailRoom(), 100u);
    EXPECT_TRUE(b.Empty());
    ASSERT_TRUE(b.Append("hello", 5));
    EXPECT_EQ(b.TailRoom(), 95u);
    // Reserve takes the total of bytes held and free room, not the extra room: 5 held and 95 free
    // cover 50.
    ASSERT_TRUE(b.Reserve(50)); // already room: unchanged
    EXPECT_EQ(b.TailRoom(), 95u);
    ASSERT_TRUE(b.Reserve(300));
    EXPECT_EQ(Text(b), "hello");
    EXPECT_EQ(b.Size() + b.TailRoom(), 300u);
}

// Bytes consumed at the front free their room for a reservation without a
// new allocation: what is left moves to the front.
TEST(ByteBufferTest, ConsumedFrontIsReusedInPlace) {
    ByteBuffer b;
    ASSERT_TRUE(b.Reserve(16));
    ASSERT_TRUE(b.Append("0123456789abcdef", 16));
    const char* start = b.Data();
    b.Consume(10);
    // The ten consumed bytes lie in front of the data, so they do not count as tail room until
    // Reserve moves the rest.
    EXPECT_EQ(b.TailRoom(), 0u);
    ASSERT_TRUE(b.Reserve(16));
    EXPECT_EQ(b.Data(), start);
    EXPECT_EQ(Text(b), "abcdef");
    // Of the room of 16, the six bytes left take 6.
    EXPECT_EQ(b.TailRoom(), 10u);
    b.Consume(6); // all taken: the whole room is free again
    EXPECT_EQ(b.TailRoom(), 16u);
}

TEST(ByteBufferTest, FillingInPlaceCommitsAtMostTheRoom) {
    ByteBuffer b = Holding("ab");
    ASSERT_TRUE(b.Reserve(b.Size() + 4));
    ASSERT_GE(b.TailRoom(), 4u);
    std::memcpy(b.Tail(), "cd", 2);
    b.Commit(2);
    EXPECT_EQ(Text(b), "abcd");
    // The expectations use the room actually there, as the test asks only for at least 4.
    const size_t room = b.TailRoom();
    std::memset(b.Tail(), 'z', room);
    b.Commit(room + 100);
    EXPECT_EQ(Text(b), "abcd" + std::string(room, 'z'));
    EXPECT_EQ(b.TailRoom(), 0u);
}

// Appending bytes that lie in the buffer itself, also when making room moves
// or grows it.
TEST(ByteBufferTest, AppendsItsOwnBytes) {
    struct Case {
        size_t consumed; // taken from the front first
        size_t reserve;  // room asked for first
        size_t from, count;
        const char* expected;
    } cases[] = {
        {0, 0, 0, 6, "abcdefabcdef"},                            // grows
        {0, 64, 0, 6, "abcdefabcdef"},                           // fits behind
        {0, 0, 2, 3, "abcdefcde"},     {3, 0, 0, 3, "defdef"},   // moves to the front (room of 6 held)
        {3, 0, 1, 2, "defef"},         {2, 0, 0, 4, "cdefcdef"}, // grows after a consume
    };
    for (const Case& c : cases) {
        ByteBuffer b;
        ASSERT_TRUE(b.Reserve(6));
        ASSERT_TRUE(b.Append("abcdef", 6));
        ASSERT_TRUE(b.Reserve(c.reserve));
        b.Consume(c.consumed);
        // The pointer is taken after the consume, so `from` counts from the first byte left: with
        // 3 consumed, from 1 and count 2 append "ef" to "def".
        ASSERT_TRUE(b.Append(b.Data() + c.from, c.count));
        EXPECT_EQ(Text(b), c.expected) << c.consumed << " " << c.from;
    }
}

TEST(ByteBufferTest, AppendTooLargeToCountFailsAndChangesNothing) {
    ByteBuffer b = Holding("abc");
    // The count alone must cause the refusal: 3 + SIZE_MAX wraps to 2, which would look like a
    // size that fits.
    EXPECT_FALSE(b.Append(b.Data(), SIZE_MAX));
    EXPECT_EQ(Text(b), "abc");
}

TEST(ByteBufferTest, MovingHandsTheBytesOver) {
    ByteBuffer source = Holding("abcdef");
    // The moved data then no longer begins with the first byte stored, so the move has to carry
    // the consumed state too.
    source.Consume(2);
    ByteBuffer built(std::move(source));
    EXPECT_EQ(Text(built), "cdef");
    EXPECT_TRUE(source.Empty());
    EXPECT_EQ(source.TailRoom(), 0u);
    ASSERT_TRUE(source.Append("new", 3)); // a moved-from buffer is usable
    EXPECT_EQ(Text(source), "new");

    ByteBuffer target = Holding("old");
    target = std::move(built);
    EXPECT_EQ(Text(target), "cdef");
    EXPECT_TRUE(built.Empty());
    // The alias makes the next line a move onto itself, which must keep the bytes.
    ByteBuffer& alias = target;
    target = std::move(alias);
    EXPECT_EQ(Text(target), "cdef");
}

// Any mix of appends, consumes, reservations and fills in place keeps the
// same bytes as a string given the same operations.
TEST(ByteBufferTest, AgreesWithAStringOverRandomOperations) {
    // The fixed seed repeats the same operations on each run, so a reported step can be reached
    // again.
    std::mt19937 random(20240611);
    ByteBuffer b;
    std::string model;
    for (int step = 0; step < 20000; ++step) {
        const unsigned op = random() % 5;
        if (op == 0) {
            std::string bytes(random() % 300, '\0');
            for (char& ch : bytes) ch = char(random());
            ASSERT_TRUE(b.Append(bytes.data(), bytes.size()));
            model += bytes;
        } else if (op == 1 && !model.empty()) {
            // An empty model takes the last branch instead, so there is no remainder by zero. The
            // + 1 lets the range reach the last byte: from 4 of 10 allows counts 0 to 6.
            const size_t from = random() % model.size();
            const size_t count = random() % (model.size() - from + 1);
            ASSERT_TRUE(b.Append(b.Data() + from, count));
            model += model.substr(from, count);
        } else if (op == 2) {
            const size_t count = random() % 400;
            // The count may exceed what is held; Consume must then stop at the end, as erase does.
            b.Consume(count);
            model.erase(0, count);
        } else if (op == 3) {
            // The model stays as it is, since a reservation must not change the content.
            ASSERT_TRUE(b.Reserve(model.size() + random() % 500));
        } else {
            const size_t count = random() % 200;
            ASSERT_TRUE(b.Reserve(b.Size() + count));
            for (size_t i = 0; i < count; ++i) b.Tail()[i] = char('a' + i % 26);
            b.Commit(count);
            for (size_t i = 0; i < count; ++i) model += char('a' + i % 26);
        }
        ASSERT_EQ(b.Size(), model.size()) << step;
        // The size is compared at each step, the whole content only at every 97th to save time.
        if (step % 97 == 0) {
            ASSERT_EQ(Text(b), model) << step;
        }
        // An append of own bytes can nearly double the content in one step; this cut holds the
        // growth down and adds large consumes to the mix.
        if (model.size() > 20000) {
            b.Consume(15000);
            model.erase(0, 15000);
        }
    }
    EXPECT_EQ(Text(b), model);
}

} // namespace
