// The router's signatures on a recipient's copy: the DKIM one checked by
// dkimpy with the selector's public key as its only DNS, the DomainKeys one
// by Mail::DKIM asking the loopback DNS responder for the key; plain, after
// a disclaimer, and a missing selector leaving the copy unsigned but stored.
#include "SMTPEngine/router/RouteSigning.h"
#include "SMTPEngine/router/tests/RouterMailTestSupport.h"
#include "database/screendata/Selectors.h"
#include "foundation/files/Utils.h"
#include "screening/SignatureLibraries.h"
#include "screening/tests/dkim/DkimTestTools.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

namespace {

using namespace routertest;

// A public key in PEM form as the base64 text of a key record's p= tag.
std::string KeyData(const std::string& publicPem) {
    // Lines that begin with five dashes are the PEM frame and are dropped; the rest are joined
    // without line breaks, since the p= value has to be one unbroken run.
    std::string base64;
    std::string line;
    std::istringstream lines(publicPem);
    while (std::getline(lines, line))
        if (line.rfind("-----", 0) != 0) base64 += line;
    return base64;
}

// One RSA key pair serves the whole suite, as making one is slow. Each test writes it to its own
// fresh database as selector "sel" of domain 3 and publishes the public half in a records file for
// the verifier.
class RouterSigningTest : public RouterMailTest {
protected:
    static void SetUpTestSuite() {
        LoadDkimLibraryFrom(QM_SEALMARK_LIBRARY);
        if (!IsDomainKeysLibraryLoaded()) LoadDomainKeysLibraryFrom(QM_DOMAINKEYS_LIBRARY);
        DkimSelectorRecord key;
        if (EVP_PKEY* pair = EVP_RSA_gen(2048)) qm::GenerateRSAKeyPair(pair, key);
        // Held by pointer so that its life is bounded by the suite: made here, deleted in
        // TearDownTestSuite.
        key_ = new DkimSelectorRecord(key);
    }
    static void TearDownTestSuite() {
        delete key_;
        key_ = nullptr;
    }
    void SetUp() override {
        RouterMailTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(IsDkimLibraryLoaded());
        ASSERT_TRUE(IsDomainKeysLibraryLoaded());
        // Works on a copy, so the domain and name set for this test do not change the shared key.
        DkimSelectorRecord key = *key_;
        key.domainid = 3;
        key.Name = "sel";
        ASSERT_TRUE(WriteSelector(db_, key)) << db_.LastError();
        // One line per record: the name, a tab, then the TXT text. The unnamed stream closes at
        // the end of the statement, so the file is complete before a verifier reads it.
        std::ofstream(folder_.Str() + "/records", std::ios::binary)
            << "sel._domainkey.local.test\tv=DKIM1; k=rsa; p=" << KeyData(key_->PublicKey) << "\n";
    }
    // Writes the body in binary to keep its line ends as signed. The tool's error output is joined
    // to its answer, so a script that fails shows its reason in the failed comparison with "pass".
    std::string Verify(const std::string& body) {
        std::ofstream(folder_.Str() + "/stored.eml", std::ios::binary) << body;
        return qmtest::ShellOutput("/usr/bin/python3 " QM_SOURCE_DIR "/screening/tests/dkim/dkimpy_tool.py verify " +
                                   folder_.Str() + "/stored.eml " + folder_.Str() + "/records 2>&1");
    }

    static inline DkimSelectorRecord* key_ = nullptr;
};

// Ends with a line end on purpose: each case appends its own DKIMSignSelector line.
const std::string kSigned =
    "EnvelopeSender=me@local.test\r\nFromIsLocal=1\r\nFromDomainID=3\r\nFromUser=me\r\n"
    "FromDomain=local.test\r\nSubject=Hello\r\nDKIMSign=1\r\n";

TEST_F(RouterSigningTest, TheStoredCopyCarriesAValidDkimSignature) {
    struct Case {
        const char* name;
        std::string selector;
        std::string section;
        bool signedCopy;
    };
    // The disclaimer case shows the order of work: the signature can only verify with the notice
    // in the body if it was made after the notice was added. The absent selector must cost the
    // signature, not the mail.
    const Case cases[] = {
        {"plain", "sel", "", true},
        {"after a disclaimer", "sel", "disclaimer_count=1\r\nDisclaimerLines1=1\r\nDisclaimer1.1=Signed notice\r\n",
         true},
        {"missing selector", "absent", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Exec("delete from messages");
        Queue("QM00000009", kSimpleMessage,
              Control(kSigned + "DKIMSignSelector=" + c.selector + "\r\n",
                      {"rcpt=far@remote.test\r\ndest=D:remote.test\r\n" + c.section}));
        EXPECT_EQ(real_.RoutingPass(Inbound()), 1);
        const std::string body = StoredBody();
        // Comes before the unsigned case branches off, so that a copy without a signature is still
        // shown to be stored.
        ASSERT_FALSE(body.empty());
        if (!c.signedCopy) {
            EXPECT_EQ(body.find("DKIM-Signature:"), std::string::npos);
            EXPECT_NE(maintenancetest::DrainLog().find("not signed with DKIM (selector absent of local.test)"),
                      std::string::npos);
            continue;
        }
        // The signature has to be the very first header, ahead of those the message brought.
        EXPECT_EQ(body.rfind("DKIM-Signature:", 0), 0u) << body.substr(0, 200);
        if (!c.section.empty()) EXPECT_NE(body.find("Signed notice"), std::string::npos);
        EXPECT_EQ(Verify(body), "pass");
    }
}

// Mail::DKIM reads the key of the DomainKey-Signature from the loopback DNS
// responder; answers its result ("pass", "fail", ...) for each signature.
std::string VerifyWithMailDkim(const std::string& dir, const std::string& body, const std::string& publicPem) {
    // The responder lives until this function returns, which covers the whole run of the perl
    // tool. Its record is added before it starts, and the tool learns the port from the command
    // line.
    qmtest::TestDnsServer dns;
    qmtest::AddTxt(dns, "sel._domainkey.local.test", "k=rsa; p=" + KeyData(publicPem));
    dns.Start();
    qmtest::WriteAll(dir + "/stored.eml", body);
    return qmtest::TrimEnd(qmtest::RunCommand("perl " + qmtest::kDkimTools + "maildkim_tool.pl verify " + dir +
                                              "/stored.eml " + std::to_string(dns.Port()) + " 2>&1"));
}

// The signing copy holds "From:" the header's address and "Message-ID:",
// both as the message has them and in its order.
const char kLocalMessage[] =
    "From: me@local.test\r\nMessage-ID: <dk.1@local.test>\r\nTo: far@remote.test\r\n"
    "Subject: Hello\r\n\r\nFirst  line\t with  spaces \r\n\r\nLast line\r\n";

TEST_F(RouterSigningTest, TheStoredCopyCarriesADomainKeySignatureMailDkimAccepts) {
    struct Case {
        const char* name;
        const char* simpleCanon;
        std::string selector;
        std::string section;
        std::string verdict; // empty: left unsigned
    };
    // The message has double spaces, a tab and a trailing space. The nofws form ignores white
    // space, while simple keeps it, so the simple cases fail if the router alters any of it
    // between signing and storing.
    const Case cases[] = {
        {"nofws", "NO", "sel", "", "domainkeys pass"},
        {"simple", "YES", "sel", "", "domainkeys pass"},
        {"simple after a disclaimer", "YES", "sel",
         "disclaimer_count=1\r\nDisclaimerLines1=1\r\nDisclaimer1.1=Signed notice\r\n", "domainkeys pass"},
        {"missing selector", "NO", "absent", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A global setting that the signer reads, so it is chosen before the pass and put back to
        // NO after the loop.
        SetGlobal("DKDKIM", "SimpleCanon", c.simpleCanon);
        Exec("delete from messages");
        // ActualFrom and MessageID repeat the values in the message's own headers, on which the
        // signing copy relies.
        Queue("QM00000010", kLocalMessage,
              Control("EnvelopeSender=me@local.test\r\nFromIsLocal=1\r\nFromDomainID=3\r\nFromUser=me\r\n"
                      "FromDomain=local.test\r\nSubject=Hello\r\nActualFrom=me@local.test\r\n"
                      "MessageID=<dk.1@local.test>\r\nDKSign=1\r\nDKSignSelector=" +
                          c.selector + "\r\n",
                      {"rcpt=far@remote.test\r\ndest=D:remote.test\r\n" + c.section}));
        EXPECT_EQ(real_.RoutingPass(Inbound()), 1);
        const std::string body = StoredBody();
        ASSERT_FALSE(body.empty());
        if (c.verdict.empty()) {
            EXPECT_EQ(body.find("DomainKey-Signature:"), std::string::npos);
            EXPECT_NE(maintenancetest::DrainLog().find("not signed with DomainKeys (selector absent of local.test)"),
                      std::string::npos);
            continue;
        }
        EXPECT_EQ(body.rfind("DomainKey-Signature:", 0), 0u) << body.substr(0, 200);
        // The c= tag must name the form that was set: "YES" gives "c=simple;" and "NO" gives
        // "c=nofws;".
        EXPECT_NE(body.find(std::string("c=") + (c.simpleCanon[0] == 'Y' ? "simple;" : "nofws;")), std::string::npos);
        if (!c.section.empty()) EXPECT_NE(body.find("Signed notice"), std::string::npos);
        // A text disclaimer leaves the copy without a final line end, which
        // the send session adds before its closing dot: checked as sent.
        const std::string sent = body.ends_with("\r\n") ? body : body + "\r\n";
        EXPECT_EQ(VerifyWithMailDkim(folder_.Str(), sent, key_->PublicKey), c.verdict) << body;
    }
    SetGlobal("DKDKIM", "SimpleCanon", "NO");
}

TEST(DomainKeysSignature, FoldsEverySixtyCharacters) {
    // 150 characters fold into 60, 60 and 30, with a line end and a tab between the pieces.
    const std::string signature(150, 'A');
    EXPECT_EQ(FoldDomainKeysSignature(signature),
              std::string(60, 'A') + "\r\n\t" + std::string(60, 'A') + "\r\n\t" + std::string(30, 'A'));
    // Exactly 60 characters stay on one line: no fold may follow when nothing is left to put after
    // it.
    EXPECT_EQ(FoldDomainKeysSignature(std::string(60, 'B')), std::string(60, 'B'));
}

} // namespace
