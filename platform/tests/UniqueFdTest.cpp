#include <gtest/gtest.h>

#include "platform/UniqueFd.h"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>

#include <utility>

namespace {

bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// A pipe whose write end the test hands to owners: the read end sees end of
// stream exactly when the write end has been closed.
class Pipe {
public:
    Pipe() {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
        read_ = fds[0];
        write_ = fds[1];
    }
    ~Pipe() { ::close(read_); }
    int WriteEnd() const { return write_; }
    bool WriteEndClosed() const {
        char byte;
        return ::read(read_, &byte, 1) == 0; // EAGAIN while a writer is open
    }

private:
    int read_ = -1;
    int write_ = -1;
};

TEST(UniqueFdTest, EmptyOwnsNothing) {
    for (int fd : {-1, -5}) {
        qm::UniqueFd none(fd);
        EXPECT_EQ(none.get(), -1);
        EXPECT_FALSE(none);
        EXPECT_EQ(none.release(), -1);
    }
    qm::UniqueFd none;
    none.reset(); // nothing to close
    EXPECT_FALSE(none);
}

TEST(UniqueFdTest, ClosesWhenDestroyedOrReset) {
    Pipe destroyed;
    {
        qm::UniqueFd owner(destroyed.WriteEnd());
        EXPECT_TRUE(owner);
        EXPECT_FALSE(destroyed.WriteEndClosed());
    }
    EXPECT_TRUE(destroyed.WriteEndClosed());

    Pipe first, second;
    qm::UniqueFd owner(first.WriteEnd());
    owner.reset(second.WriteEnd());
    EXPECT_TRUE(first.WriteEndClosed());
    EXPECT_FALSE(second.WriteEndClosed());
    EXPECT_EQ(owner.get(), second.WriteEnd());
    owner.reset(second.WriteEnd()); // its own descriptor again: kept open
    EXPECT_FALSE(second.WriteEndClosed());
    owner.reset();
    EXPECT_TRUE(second.WriteEndClosed());
    EXPECT_FALSE(owner);
}

// Moving hands the one ownership over: the source closes nothing later, and
// the target's earlier descriptor is closed.
TEST(UniqueFdTest, MovesHandOwnershipOver) {
    Pipe moved, replaced;
    qm::UniqueFd source(moved.WriteEnd());
    qm::UniqueFd built(std::move(source));
    EXPECT_FALSE(source);
    EXPECT_EQ(built.get(), moved.WriteEnd());

    qm::UniqueFd target(replaced.WriteEnd());
    target = std::move(built);
    EXPECT_TRUE(replaced.WriteEndClosed());
    EXPECT_FALSE(built);
    EXPECT_EQ(target.get(), moved.WriteEnd());
    EXPECT_FALSE(moved.WriteEndClosed());

    qm::UniqueFd& alias = target;
    target = std::move(alias); // onto itself: still owned, still open
    EXPECT_EQ(target.get(), moved.WriteEnd());
    EXPECT_FALSE(moved.WriteEndClosed());
    target.reset();
    EXPECT_TRUE(moved.WriteEndClosed());
}

// After its one close, no owner touches the number again, even once the
// system has given it to another file.
TEST(UniqueFdTest, ClosesExactlyOnce) {
    Pipe pipe, other;
    const int number = pipe.WriteEnd();
    {
        qm::UniqueFd source(number);
        qm::UniqueFd target(std::move(source));
        qm::UniqueFd last(std::move(target));
        last.reset();
        EXPECT_FALSE(IsOpen(number));
        ASSERT_EQ(::dup2(other.WriteEnd(), number), number); // the number names another file now
    }                                                        // the three owners go: none may close it again
    EXPECT_TRUE(IsOpen(number));
    ::close(number);
    ::close(other.WriteEnd());
}

TEST(UniqueFdTest, ReleaseGivesTheDescriptorUpOpen) {
    Pipe pipe;
    int released;
    {
        qm::UniqueFd owner(pipe.WriteEnd());
        released = owner.release();
        EXPECT_FALSE(owner);
    }
    EXPECT_EQ(released, pipe.WriteEnd());
    EXPECT_FALSE(pipe.WriteEndClosed());
    ::close(released);
    EXPECT_TRUE(pipe.WriteEndClosed());

    // Descriptor 0 is owned like any other (released here, so stdin stays).
    qm::UniqueFd zero(0);
    EXPECT_TRUE(zero);
    EXPECT_EQ(zero.release(), 0);
}

} // namespace
