// DKIM signing through the real Quillmere: a DATA rule asks for the
// signature on a local sender's mail, the router signs the stored copy, the
// send session hands it to smtp-sink, and dkimpy checks what arrived with
// the selector's public key as its only DNS.
#include "SMTPEngine/e2e/EngineSuite.h"
#include "SMTPEngine/delivery/tests/DeliveryTestSupport.h"

#include "database/connection/SmtpDB.h"
#include "database/screendata/FilterScripts.h"
#include "database/screendata/Selectors.h"
#include "foundation/files/Utils.h"
#include "platform/tests/TestDnsServer.h"
#include "testsupport/TestSupport.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

namespace e2e {
namespace {

using deliverytest::Sink;

// Must equal the literal 70 in the inserts of MakeSigningDomain, since the selector is tied to its
// domain by this id.
constexpr int64_t kSigningDomain = 70;

// The base64 text of a PEM public key: a key record's p= tag.
std::string KeyData(const std::string& publicPem) {
    std::string base64, line;
    std::istringstream lines(publicPem);
    // getline drops the line feed, so the base64 lines join into one unbroken string; the BEGIN
    // and END lines are skipped by their five leading dashes.
    while (std::getline(lines, line))
        if (line.rfind("-----", 0) != 0) base64 += line;
    return base64;
}

// smtp-sink keeps LF line ends; the signature was made over CR LF ones.
std::string WithCrLf(const std::string& text) {
    std::string out;
    // Expects bare LF input: "a\nb" becomes "a\r\nb", while a CR LF already present would come out
    // as CR CR LF.
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

class SigningE2E : public SmtpSuite {
protected:
    void SetUp() override {
        StartSmtp(true);
        if (!Ready()) return;
        Set("Domain", "HeloDomainName", "gateway.test");
        ExecuteSQL("delete from destinationips", db_);

        // The test later starts its sink on this address, which is where dns_ leads the engine for
        // far.test.
        mxAddress_ = ServeFarTestMx(dns_);
    }
    void CleanUp() override {
        // The id is set only once the rule has been stored, so a test that failed earlier has
        // nothing to delete.
        if (rule_.id) DeleteScript(db_, rule_.id);
    }

    // sign.test with the user sender and a 2048-bit selector "e2e".
    void MakeSigningDomain(DkimSelectorRecord& key) {
        for (const std::string& sql : {
                 std::string("insert into domains (id, name) values (70, 'sign.test')"),
                 std::string("insert into users (id, isvalid, isenabled, mailbox) values (71, 1, 1, 'sender')"),
                 std::string("insert into domainusers (id, domainid, userid) values (gen_id(gen_domainusers, 1), "
                             "70, 71)"),
             })
            ExecuteSQL(sql, db_);
        EVP_PKEY* pair = EVP_RSA_gen(2048);
        ASSERT_NE(pair, nullptr);
        // Fills in the key record, whose PublicKey the test later publishes for the verifier.
        ASSERT_TRUE(qm::GenerateRSAKeyPair(pair, key));
        key.domainid = kSigningDomain;
        key.Name = "e2e";
        ASSERT_TRUE(WriteSelector(db_, key)) << db_.LastError();
    }

    // Polls the message rows until one for this recipient reaches state 3; false after 90 seconds
    // without one.
    bool Delivered(const std::string& rcpt) {
        return qmtest::WaitUntil(
            [&] {
                for (const auto& row : H().Messages())
                    if (row.rcptto == rcpt && row.state == 3) return true;
                return false;
            },
            std::chrono::seconds(90));
    }

    ScriptRecord rule_;
    qmtest::TestDnsServer dns_;
    std::string mxAddress_;
};

TEST_F(SigningE2E, ALocalSendersMailArrivesWithADkimSignatureThatVerifies) {
    DkimSelectorRecord key;
    // A failed ASSERT in the helper only leaves the helper, so this wrapper is what ends the test.
    ASSERT_NO_FATAL_FAILURE(MakeSigningDomain(key));
    rule_.event = 6; // DATA
    rule_.ordinal = 1;
    rule_.name = "e2e signing";
    // "e2e" here must match the Name of the stored selector.
    rule_.script = "sign \"dkim\" \"e2e\"; keep;";
    ASSERT_TRUE(WriteScript(db_, rule_)) << db_.LastError();

    Sink mx(mxAddress_, {});
    ASSERT_TRUE(mx.Ready()) << mx.Output();
    ASSERT_TRUE(H().Start()) << "the engine did not report READY=1";
    std::string output;
    ASSERT_EQ(RunCommand("swaks --to someone@far.test --from sender@sign.test --header 'Subject: signed e2e' "
                         "--body 'Signed words  with  spaces' --server 127.0.0.1:" +
                             std::to_string(port_) + " 2>&1",
                         &output),
              0)
        << output;
    // The zero exit of swaks shows only that the engine accepted the mail; the onward delivery
    // happens afterwards and has to be waited for.
    ASSERT_TRUE(Delivered("someone@far.test")) << H().InboundLog();
    EXPECT_EQ(H().Stop(), 0);

    const auto messages = mx.Messages();
    ASSERT_EQ(messages.size(), 1u);
    const std::string mail = WithCrLf(messages[0]);
    // Position 0 means the signature header stands before all the other headers.
    EXPECT_EQ(mail.rfind("DKIM-Signature:", 0), 0u) << mail.substr(0, 300);
    EXPECT_NE(mail.find("d=sign.test"), std::string::npos) << mail.substr(0, 300);
    EXPECT_NE(mail.find("Signed words"), std::string::npos);

    const std::string dir = H().Root();
    // Each temporary stream closes at the end of its statement, so both files are complete before
    // Python reads them.
    std::ofstream(dir + "arrived.eml", std::ios::binary) << mail;
    std::ofstream(dir + "records", std::ios::binary)
        << "e2e._domainkey.sign.test\tv=DKIM1; k=rsa; p=" << KeyData(key.PublicKey) << "\n";
    // Error output is merged in, so a Python failure also differs from "pass" and shows its text.
    EXPECT_EQ(qmtest::ShellOutput("/usr/bin/python3 " QM_SOURCE_DIR "/screening/tests/dkim/dkimpy_tool.py verify " +
                                  dir + "arrived.eml " + dir + "records 2>&1"),
              "pass")
        << mail;
}

} // namespace
} // namespace e2e
