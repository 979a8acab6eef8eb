// The engine knows its domains' own mail servers by address from its start:
// a MAIL rule that refuses them refuses a client at 127.0.0.1 as soon as a
// mail-server row names that address, and lets it through without one.
#include "SMTPEngine/e2e/EngineSuite.h"
#include "database/connection/SmtpDB.h"
#include "database/directory/MailServers.h"
#include "database/screendata/FilterScripts.h"

#include <gtest/gtest.h>

#include <string>

namespace e2e {
namespace {

class MailServerListE2E : public SmtpSuite {
protected:
    void SetUp() override {
        StartSmtp(false);
        if (!Ready()) return;
        H().HoldDeliveriesAt(holdingHost_);
        // Without the new database's own mail server ("localhost").
        ExecuteSQL("delete from domainmailservers", db_);
        ExecuteSQL("delete from mailservers", db_);
        rule_.event = 4; // MAIL
        rule_.ordinal = 1;
        rule_.name = "own servers";
        rule_.script = "require [\"quillmere\",\"reject\"];\nif ip \"des\" { reject \"Own mail server seen\"; }";
        ASSERT_TRUE(WriteScript(db_, rule_)) << db_.LastError();
    }
    void CleanUp() override {
        if (rule_.id) DeleteScript(db_, rule_.id);
        if (serverId_) RemoveItem(db_, "mailservers", serverId_);
    }

    // The stored transcripts, for a failure's message.
    std::string Transcripts() {
        std::string text;
        for (const auto& row : H().Messages()) text += H().Transcript(row.logid);
        return text;
    }
    // swaks' exit status; its dialogue into *output.
    int Send(std::string* output) {
        return RunCommand(
            "swaks --to one@example.com --from sender@example.org --server 127.0.0.1:" + std::to_string(port_), output);
    }

    ScriptRecord rule_;
    int64_t serverId_ = 0;
    SilentListener holdingHost_;
};

TEST_F(MailServerListE2E, AMailServerRowMakesItsAddressKnownFromTheStart) {
    MailServerRecord server;
    server.Name = "own relay";
    server.Server = "127.0.0.1";
    server.smtpport = 25;
    ASSERT_TRUE(WriteMailServer(db_, server, serverId_)) << db_.LastError();
    ASSERT_TRUE(H().Start());
    std::string output;
    EXPECT_NE(Send(&output), 0) << output;
    EXPECT_EQ(H().Stop(), 0);
    EXPECT_NE(output.find("Own mail server seen"), std::string::npos) << output << Transcripts();
}

TEST_F(MailServerListE2E, WithoutARowTheAddressIsNoMailServer) {
    ASSERT_TRUE(H().Start());
    std::string output;
    EXPECT_EQ(Send(&output), 0) << output;
    EXPECT_EQ(H().Stop(), 0);
    EXPECT_EQ(output.find("Own mail server seen"), std::string::npos) << output << Transcripts();
}

} // namespace
} // namespace e2e
