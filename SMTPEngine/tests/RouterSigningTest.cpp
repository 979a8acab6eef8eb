// The router's DKIM signature on a recipient's copy, checked by dkimpy with
// the selector's public key as its only DNS: plain, after a disclaimer, and
// a missing selector leaving the copy unsigned but stored.
#include "SMTPEngine/RouteSigning.h"
#include "SMTPEngine/tests/RouterMailTestSupport.h"
#include "database/screendata/Selectors.h"
#include "foundation/files/Utils.h"
#include "screening/SignatureLibraries.h"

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

// The TXT record of a public key in PEM form.
std::string KeyRecord(const std::string& publicPem) {
    // Drops the PEM's BEGIN and END lines and joins the base64 lines without breaks, because the
    // p= value has to be one unbroken run.
    std::string base64;
    std::string line;
    std::istringstream lines(publicPem);
    while (std::getline(lines, line))
        if (line.rfind("-----", 0) != 0) base64 += line;
    return "v=DKIM1; k=rsa; p=" + base64;
}

// One RSA key pair is generated for the suite, since that is slow. Each test stores it as selector
// "sel" of domain 3 and writes the matching public record to a file, which stands in for DNS when
// the signature is verified.
class RouterSigningTest : public RouterMailTest {
protected:
    static void SetUpTestSuite() {
        LoadDkimLibraryFrom(QM_SEALMARK_LIBRARY);
        DkimSelectorRecord key;
        if (EVP_PKEY* pair = EVP_RSA_gen(2048)) qm::GenerateRSAKeyPair(pair, key);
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
        // A copy, so the suite's key keeps its original fields. Domain 3 is the local.test that
        // the base class inserts and the control text names.
        DkimSelectorRecord key = *key_;
        key.domainid = 3;
        key.Name = "sel";
        ASSERT_TRUE(WriteSelector(db_, key)) << db_.LastError();
        // One line per record: the DNS name, a tab, then the text. DKIM looks a key up under
        // selector._domainkey.domain.
        std::ofstream(folder_.Str() + "/records", std::ios::binary)
            << "sel._domainkey.local.test\t" << KeyRecord(key_->PublicKey) << "\n";
    }
    // Writes the message out unchanged, as altered bytes could break the signature. Error output
    // is merged into the result, so a failing script shows its message in the comparison with
    // "pass".
    std::string Verify(const std::string& body) {
        std::ofstream(folder_.Str() + "/stored.eml", std::ios::binary) << body;
        return qmtest::ShellOutput("/usr/bin/python3 " QM_SOURCE_DIR "/screening/tests/dkim/dkimpy_tool.py verify " +
                                   folder_.Str() + "/stored.eml " + folder_.Str() + "/records 2>&1");
    }

    static inline DkimSelectorRecord* key_ = nullptr;
};

// The sender's half of the control data, shared by the cases; each adds its own DKIMSignSelector
// line.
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
    const Case cases[] = {
        {"plain", "sel", "", true},
        {"after a disclaimer", "sel", "disclaimer_count=1\r\nDisclaimerLines1=1\r\nDisclaimer1.1=Signed notice\r\n",
         true},
        {"missing selector", "absent", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one database, so the previous copy has to go before the next is stored.
        Exec("delete from messages");
        Queue("QM00000009", kSimpleMessage,
              Control(kSigned + "DKIMSignSelector=" + c.selector + "\r\n",
                      {"rcpt=far@remote.test\r\ndest=D:remote.test\r\n" + c.section}));
        EXPECT_EQ(real_.RoutingPass(Inbound()), 1);
        const std::string body = StoredBody();
        ASSERT_FALSE(body.empty());
        if (!c.signedCopy) {
            // A selector that cannot be found must not cost the mail: the copy is still stored,
            // without the header, and the log names the selector and the domain.
            EXPECT_EQ(body.find("DKIM-Signature:"), std::string::npos);
            EXPECT_NE(maintenancetest::DrainLog().find("not signed with DKIM (selector absent of local.test)"),
                      std::string::npos);
            continue;
        }
        // Searching with rfind from position 0 matches only at the very start, so the signature
        // has to be the first header.
        EXPECT_EQ(body.rfind("DKIM-Signature:", 0), 0u) << body.substr(0, 200);
        if (!c.section.empty()) EXPECT_NE(body.find("Signed notice"), std::string::npos);
        // The signature covers a hash of the body, so a pass with the notice present shows that
        // signing came after the disclaimer was added.
        EXPECT_EQ(Verify(body), "pass");
    }
}

// 150 characters fold into 60, 60 and 30, joined by a line break and a tab. Exactly 60 stay on one
// line, with no empty fold after them.
TEST(DomainKeysSignature, FoldsEverySixtyCharacters) {
    const std::string signature(150, 'A');
    EXPECT_EQ(FoldDomainKeysSignature(signature),
              std::string(60, 'A') + "\r\n\t" + std::string(60, 'A') + "\r\n\t" + std::string(30, 'A'));
    EXPECT_EQ(FoldDomainKeysSignature(std::string(60, 'B')), std::string(60, 'B'));
}

} // namespace
