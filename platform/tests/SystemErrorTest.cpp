// System error texts for errno values and the socket layer's Winsock numbers.
#include "platform/SystemError.h"

#include <gtest/gtest.h>

namespace {

TEST(FormatSystemErrorTest, WinsockNumbersAndErrnoValuesGetTheSystemText) {
    struct Case {
        int code;
        const char* text;
    };
    const Case cases[] = {
        {10060, "Connection timed out (10060)"},
        {10061, "Connection refused (10061)"},
        {10053, "Software caused connection abort (10053)"},
        {10054, "Connection reset by peer (10054)"},
        {2, "No such file or directory (2)"},
        {9999, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(qm::FormatSystemError(c.code), c.text) << c.code;
}

} // namespace
