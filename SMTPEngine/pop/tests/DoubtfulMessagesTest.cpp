// What is remembered of messages whose end was in doubt: by account and
// UIDL, fetched alone after one doubt, skipped after two, and bounded.
#include "SMTPEngine/pop/DoubtfulMessages.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using Standing = DoubtfulMessages::Standing;

TEST(DoubtfulMessages, OneDoubtFetchesAloneTwoSkip) {
    DoubtfulMessages doubts;
    EXPECT_EQ(doubts.Of(1, "u2"), Standing::Clear);
    EXPECT_EQ(doubts.Doubted(1, "u2"), Standing::FetchAlone);
    EXPECT_EQ(doubts.Of(1, "u2"), Standing::FetchAlone);
    EXPECT_EQ(doubts.Of(2, "u2"), Standing::Clear) << "another account's message";
    EXPECT_EQ(doubts.Doubted(1, "u2"), Standing::Skip);
    // A third doubt leaves the standing at Skip: the steps run Clear, FetchAlone, Skip and stay
    // there until Forget puts the message back to Clear.
    EXPECT_EQ(doubts.Doubted(1, "u2"), Standing::Skip);
    EXPECT_EQ(doubts.Of(1, "u2"), Standing::Skip);
    doubts.Forget(1, "u2");
    EXPECT_EQ(doubts.Of(1, "u2"), Standing::Clear);
}

TEST(DoubtfulMessages, WhatTheServerNoLongerListsIsForgotten) {
    DoubtfulMessages doubts;
    for (const char* uidl : {"a", "b", "c"}) doubts.Doubted(1, uidl);
    doubts.Doubted(2, "a");
    // The list holds the UIDLs account 1 still has on the server: "a" and "c" go, "b" stays, and
    // "x", never in doubt, is not added. With account 2's "a" that makes the 2 entries counted
    // below.
    doubts.Prune(1, {"b", "x"});
    EXPECT_EQ(doubts.Of(1, "a"), Standing::Clear);
    EXPECT_EQ(doubts.Of(1, "b"), Standing::FetchAlone);
    EXPECT_EQ(doubts.Of(1, "c"), Standing::Clear);
    EXPECT_EQ(doubts.Of(2, "a"), Standing::FetchAlone) << "another account's stay";
    EXPECT_EQ(doubts.Size(), 2u);
}

TEST(DoubtfulMessages, TheOldestMakesRoomForANewOne) {
    DoubtfulMessages doubts;
    // Ten more than the bound go in, m0 first, so m0 to m9 have to leave: m9 is the last one gone
    // and m10 the oldest still remembered.
    for (size_t i = 0; i < DoubtfulMessages::kMostRemembered + 10; ++i) doubts.Doubted(7, "m" + std::to_string(i));
    EXPECT_EQ(doubts.Size(), DoubtfulMessages::kMostRemembered);
    EXPECT_EQ(doubts.Of(7, "m9"), Standing::Clear);
    EXPECT_EQ(doubts.Of(7, "m10"), Standing::FetchAlone);
    EXPECT_EQ(doubts.Of(7, "m" + std::to_string(DoubtfulMessages::kMostRemembered + 9)), Standing::FetchAlone);
}

} // namespace
