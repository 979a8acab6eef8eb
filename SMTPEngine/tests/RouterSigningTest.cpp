// The router's DKIM signature on a recipient's copy, checked by dkimpy with
// the selector's public key as its only DNS: plain, after a disclaimer, and
// a missing selector leaving the copy unsigned but stored.
#include "SMTPEngine/RouteSigning.h"
#include "SMTPEngine/tests/MaintenanceTestSupport.h"
#include "SMTPEngine/tests/RouterTestSupport.h"
#include "database/messages/MessageBodies.h"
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

std::string RunTool(const std::string& command) {
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return output;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    pclose(pipe);
    return output;
}

// The TXT record of a public key in PEM form.
std::string KeyRecord(const std::string& publicPem) {
    std::string base64;
    std::string line;
    std::istringstream lines(publicPem);
    while (std::getline(lines, line))
        if (line.rfind("-----", 0) != 0) base64 += line;
    return "v=DKIM1; k=rsa; p=" + base64;
}

class RouterSigningTest : public RouterDbTest {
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
        RouterDbTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(IsDkimLibraryLoaded());
        Exec("insert into domains (id, name) values (3, 'local.test')");
        DkimSelectorRecord key = *key_;
        key.domainid = 3;
        key.Name = "sel";
        ASSERT_TRUE(WriteSelector(db_, key)) << db_.LastError();
        std::ofstream(folder_.Str() + "/records", std::ios::binary)
            << "sel._domainkey.local.test\t" << KeyRecord(key_->PublicKey) << "\n";
        real_.UseDatabase(&db_);
        maintenancetest::DrainLog();
    }
    std::string StoredBody() {
        int64_t bodyId = 0;
        {
            fb::Transaction tr(Db());
            tr.Start();
            fb::Statement st(Db(), tr);
            st.Execute("select msgbodyid from messages");
            if (st.Fetch()) bodyId = st.GetInt64(1);
        }
        const std::string file = folder_.Str() + "/stored.eml";
        if (bodyId == 0 || !ReadMsgBodyToFile(db_, bodyId, file)) return {};
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::string Verify() {
        return RunTool("/usr/bin/python3 " QM_SOURCE_DIR "/screening/tests/dkim/dkimpy_tool.py verify " +
                       folder_.Str() + "/stored.eml " + folder_.Str() + "/records 2>&1");
    }

    static inline DkimSelectorRecord* key_ = nullptr;
    CRouterThread real_{nullptr, nullptr};
};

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
        Exec("delete from messages");
        Queue("QM00000009", kSimpleMessage,
              Control(kSigned + "DKIMSignSelector=" + c.selector + "\r\n",
                      {"rcpt=far@remote.test\r\ndest=D:remote.test\r\n" + c.section}));
        EXPECT_EQ(real_.RoutingPass(Inbound()), 1);
        const std::string body = StoredBody();
        ASSERT_FALSE(body.empty());
        if (!c.signedCopy) {
            EXPECT_EQ(body.find("DKIM-Signature:"), std::string::npos);
            EXPECT_NE(maintenancetest::DrainLog().find("not signed with DKIM (selector absent of local.test)"),
                      std::string::npos);
            continue;
        }
        EXPECT_EQ(body.rfind("DKIM-Signature:", 0), 0u) << body.substr(0, 200);
        if (!c.section.empty()) EXPECT_NE(body.find("Signed notice"), std::string::npos);
        EXPECT_EQ(Verify(), "pass");
    }
}

TEST(DomainKeysSignature, FoldsEverySixtyCharacters) {
    const std::string signature(150, 'A');
    EXPECT_EQ(FoldDomainKeysSignature(signature),
              std::string(60, 'A') + "\r\n\t" + std::string(60, 'A') + "\r\n\t" + std::string(30, 'A'));
    EXPECT_EQ(FoldDomainKeysSignature(std::string(60, 'B')), std::string(60, 'B'));
}

} // namespace
