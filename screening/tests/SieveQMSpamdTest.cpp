// The text prepared for the spam daemon, read by Debian's spamd through
// spamc: its relay header shows the inserted Received line as parsed.
#include <gtest/gtest.h>

#include "screening/tests/SieveQMTestSession.h"
#include "screening/spamd/tests/SpamdInstance.h"

namespace {

// Runs a short message through PrepareSpamdMessage and passes the result to a real spam daemon,
// whose added header lists the relays it parsed. The client address, HELO name and receiving host
// must come back from that header, which shows that the inserted line is readable to the daemon
// and not just well formed here. The daemon has to be ready, and the host name set, before the
// text is prepared.
TEST(SieveQMSpamdTest, DaemonReadsTheInsertedReceivedLine) {
    qmtest::SpamdInstance spamd("add_header all Relays _RELAYSUNTRUSTED_\n");
    ASSERT_TRUE(spamd.Ready()) << "spamd did not start (scripts/setup.sh installs it):\n" << spamd.Output();
    qmtest::HeloDomainSetting by("gw.quillmere.test");

    qmtest::TempDir dir("qmsieveqmspamd");
    qmtest::TestSession session;
    session.Record().messageFile = dir.WriteFile("message.eml",
                                                 "From: a@sender.test\r\nTo: b@quillmere.test\r\nSubject: lunch\r\n"
                                                 "Message-ID: <l1@sender.test>\r\n\r\nShall we meet at noon?\r\n")
                                       .string();
    session.Record().ip = "192.0.2.7";
    session.Record().mailfrom = "a@sender.test";
    ScreeningState state;
    state.envelope.Helo = "mx.sender.test";
    state.lookups.PTRHostName = "mx.sender.test";
    session.state_ = state;
    size_t length = 0;
    auto text = session.PrepareSpamdMessage(1 << 20, length);
    ASSERT_TRUE(text.has_value());

    const std::string checked = spamd.Spamc(*text);
    const size_t at = checked.find("X-Spam-Relays:");
    ASSERT_NE(at, std::string::npos) << checked;
    // The header with its continuation lines.
    size_t end = checked.find('\n', at);
    // A line break followed by a space or tab continues the header, so the search moves on to the
    // next one. The size check comes before the character is read.
    while (end != std::string::npos && end + 1 < checked.size() &&
           (checked[end + 1] == ' ' || checked[end + 1] == '\t'))
        end = checked.find('\n', end + 1);
    // If no line break was found, end is npos and substr runs to the end of the text.
    const std::string relays = checked.substr(at, end - at);
    EXPECT_NE(relays.find("ip=192.0.2.7"), std::string::npos) << relays;
    EXPECT_NE(relays.find("helo=mx.sender.test"), std::string::npos) << relays;
    EXPECT_NE(relays.find("by=gw.quillmere.test"), std::string::npos) << relays;
}

} // namespace
