/*
 * Checks the translation of errno and getaddrinfo results to Winsock numbers against literal
 * values, so that a changed mapping shows up here.
 */
#include "platform/WinsockErrors.h"

#include <gtest/gtest.h>

#include <netdb.h>
#include <cerrno>

namespace {

TEST(WinsockErrors, NumbersTheMailCodeTestsFor) {
    struct Case {
        int err;
        int wsa;
    };
    // Several errno values may share one number, and one that has no translation, such as EISDIR,
    // comes back unchanged.
    const Case cases[] = {
        {0, 0},
        {EWOULDBLOCK, 10035},
        {EINPROGRESS, 10035},
        {ECONNABORTED, 10053},
        {EPIPE, 10053},
        {ECONNRESET, 10054},
        {ETIMEDOUT, 10060},
        {ECONNREFUSED, 10061},
        {EHOSTUNREACH, 10065},
        {EADDRINUSE, 10048},
        {ENOTCONN, 10057},
        {EISDIR, EISDIR},
    };
    for (const Case& c : cases) EXPECT_EQ(qm::WinsockErrorFromErrno(c.err), c.wsa) << c.err;
    EXPECT_EQ(qm::WinsockErrorFromAddrInfo(EAI_NONAME, 0), 11001);
    EXPECT_EQ(qm::WinsockErrorFromAddrInfo(EAI_AGAIN, 0), 11002);
    EXPECT_EQ(qm::WinsockErrorFromAddrInfo(EAI_SYSTEM, ECONNREFUSED), 10061);
}

} // namespace
