#include "foundation/files/Utils.h"

#include "foundation/config/EngineServices.h"
#include "foundation/xml/XmlDocument.h"
#include "testsupport/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/rsa.h>

namespace fs = std::filesystem;
using namespace qm;

TEST(UtilsTest, SplitAddress) {
    struct Case {
        const char* address;
        const char* mailbox;
        const char* domain;
    } cases[] = {
        {"box@host", "box", "host"},
        {"a@b@c", "a@b", "b@c"},
        {"abc", "abc", "abc"},
        {"@host", "", "host"},
    };
    for (const auto& c : cases) {
        std::string mailbox, domain;
        SplitAddress(mailbox, domain, c.address);
        EXPECT_EQ(mailbox, c.mailbox) << c.address;
        EXPECT_EQ(domain, c.domain) << c.address;
    }
}

TEST(UtilsTest, ExtractAddress) {
    struct Case {
        const char* value;
        const char* address;
    } cases[] = {
        {"\"Box Name\" <box@host> (a comment)", "box@host"},
        {"box@host", "box@host"},
        {"  <box@host>  ", "box@host"},
        {"(outer (inner) comment) box@host", "box@host"},
        {"\"quoted local\"@host", "\"quoted local\"@host"},
        {"Name <\"odd box\"@host>", "\"odd box\"@host"},
        {"Name <box@host", "box@host"},
        {"\"a <x@y>\" <box@host>", "box@host"},
        {"\t\x01<box@host>\r\n", "box@host"},
        {"", ""},
    };
    for (const auto& c : cases) {
        std::string address;
        ExtractAddress(address, c.value);
        EXPECT_EQ(address, c.address) << c.value;
    }
    std::string address;
    ExtractAddress(address, std::string(600, 'a') + "@host"); // only the first 511 bytes are looked at
    EXPECT_EQ(address, std::string(511, 'a'));
}

TEST(UtilsTest, MaskLogFilePaths) {
    struct Case {
        const char* line;
        const char* masked;
    } cases[] = {
        {"Parsing message </q/Queues/Inbound/QM000000123.MSG>", "Parsing message <xxxxxxxxxxxxxxxxx/QM000000123.MSG>"},
        {"SENDING </q/Inbound/qm000000007.msg> to x", "SENDING <xxxxxxxxxx/qm000000007.msg> to x"},
        {"Parsing message </q/Queues/Inbound/other.MSG>", "Parsing message </q/Queues/Inbound/other.MSG>"},
        {"no marker /q/QM000000001.MSG", "no marker /q/QM000000001.MSG"},
        {"Sending </a/QM1> Parsing message </b/c/QM2>", "Sending <xx/QM1> Parsing message <xxxx/QM2>"},
    };
    for (const auto& c : cases) {
        std::string line = c.line;
        EXPECT_EQ(MaskLogFilePaths(line), c.masked) << c.line;
    }
}

namespace {

// An in-memory stand-in with the database blob's calls.
struct MemoryBlob {
    std::string data;
    size_t readAt = 0;
    bool open = false;
    bool failReads = false;
    void Create() { data.clear(), open = true; }
    void Write(std::string_view bytes) { data.append(bytes); }
    void Open(int) { readAt = 0, open = true; }
    size_t Read(char* buf, size_t size) {
        if (failReads) throw std::runtime_error("blob read failed");
        size_t n = std::min(size, data.size() - readAt);
        std::copy_n(data.data() + readAt, n, buf);
        readAt += n;
        return n;
    }
    void Close() { open = false; }
};

} // namespace

TEST(UtilsTest, FilesAndBlobs) {
    qmtest::TempDir dir("qmutils");
    std::string body(10000, '\0');
    for (size_t i = 0; i < body.size(); ++i) body[i] = char(i * 31);
    auto source = dir.WriteFile("in.bin", body);

    MemoryBlob blob;
    EXPECT_TRUE(ReadFileToStream(source.string(), blob));
    EXPECT_EQ(blob.data, body);
    EXPECT_FALSE(blob.open);

    std::string target = dir.Str() + "/out.bin";
    dir.WriteFile("out.bin", "old content that is longer than nothing");
    EXPECT_TRUE(WriteStreamToFile(target, blob, 0));
    EXPECT_EQ(qmtest::ReadFile(target), body);

    MemoryBlob empty;
    EXPECT_FALSE(ReadFileToStream(dir.Str() + "/missing.bin", empty)); // the blob stays empty
    EXPECT_TRUE(empty.data.empty());
    EXPECT_FALSE(empty.open);
    EXPECT_FALSE(WriteStreamToFile(dir.Str() + "/no/such/folder/x.bin", blob, 0));

    blob.failReads = true;
    EXPECT_THROW(WriteStreamToFile(target, blob, 0), std::runtime_error);
    EXPECT_FALSE(fs::exists(target)); // no half-written file stays
}

TEST(UtilsTest, RsaKeyPairPassesOpensslCheck) {
    qmtest::TempDir dir("qmrsa");
    std::string before = InstallRoot();
    SetInstallRoot(dir.Str());
    EVP_PKEY* key = EVP_RSA_gen(1024);
    ASSERT_NE(key, nullptr);
    struct Record {
        std::string PrivateKey, PublicKey;
    } record;
    ASSERT_TRUE(GenerateRSAKeyPair(key, record));
    SetInstallRoot(before);
    EXPECT_TRUE(fs::exists(dir.Path() / "App/RandSeed.dat"));
    EXPECT_NE(record.PrivateKey.find("-----BEGIN PRIVATE KEY-----"), std::string::npos);
    EXPECT_NE(record.PublicKey.find("-----BEGIN PUBLIC KEY-----"), std::string::npos);

    auto priv = dir.WriteFile("private.pem", record.PrivateKey);
    auto pub = dir.WriteFile("public.pem", record.PublicKey);
    std::string check = "openssl pkey -check -noout -in " + priv.string() + " >/dev/null 2>&1";
    EXPECT_EQ(std::system(check.c_str()), 0);
    std::string pubCheck = "openssl pkey -pubin -pubcheck -noout -in " + pub.string() + " >/dev/null 2>&1";
    EXPECT_EQ(std::system(pubCheck.c_str()), 0);
    // The public text is the public half of the private key.
    std::string derived = "openssl pkey -pubout -in " + priv.string() + " | cmp -s - " + pub.string();
    EXPECT_EQ(std::system(derived.c_str()), 0);

    std::string a, b;
    EXPECT_FALSE(GenerateRSAKeyPair(nullptr, a, b));
}

TEST(UtilsTest, ExpandURLMacros) {
    UrlMacroValues values{"de", "at", std::nullopt};
    EXPECT_EQ(ExpandURLMacros("x?lang=$lang$", values), "x?lang=de");
    EXPECT_EQ(ExpandURLMacros("x?l=$LANG$&c=$Country$&v=$VERSION$&vt=$VERSIONVT$", values),
              "x?l=de&c=at&v=1.0.0&vt=$VERSIONVT$");
    values.addOnVersion = "7.1";
    EXPECT_EQ(ExpandURLMacros("vt=$VERSIONVT$", values), "vt=7.1");
    // Within 511 bytes: a replacement that would not fit ends the replacing.
    std::string longTemplate = std::string(495, 'a') + "$LANG$$LANG$";
    values.language = "xxxxxxxxxx";
    EXPECT_EQ(ExpandURLMacros(longTemplate, values), std::string(495, 'a') + "xxxxxxxxxx$LANG$");
    EXPECT_EQ(ExpandURLMacros(std::string(600, 'b'), values).size(), 511u);

    values = UrlMacroValues{"en", "us", std::string("2.0")};
    for (size_t i = 0; i < kMakerLinkCount; ++i) {
        std::string link = ExpandURLMacros(kMakerLinks[i].linkTemplate, values);
        EXPECT_EQ(link.find('$'), std::string::npos) << kMakerLinks[i].element;
        EXPECT_EQ(link.rfind("https://", 0), 0u) << kMakerLinks[i].element;
    }

    SetUrlMacroSource([] { return UrlMacroValues{"fr", "ca", std::nullopt}; });
    EXPECT_EQ(ExpandURLMacros("$lang$-$country$"), "fr-ca");
    SetUrlMacroSource(nullptr);
    EXPECT_EQ(ExpandURLMacros("$country$"), "us");
}

TEST(UtilsTest, AddURLsNodeKeepsTheCurrentElement) {
    CXmlDocument doc;
    ASSERT_TRUE(doc.SetDocument("<Page><Before/></Page>"));
    EXPECT_FALSE(AddURLsNode(doc)); // nothing current yet
    ASSERT_TRUE(doc.FindElement("Page"));
    int page = doc.GetCurrent();
    ASSERT_TRUE(AddURLsNode(doc, UrlMacroValues{"de", "at", std::nullopt}));
    EXPECT_EQ(doc.GetCurrent(), page);
    ASSERT_TRUE(doc.AddElement("After", "", kXmlChild)); // further children go on after it

    CXmlDocument check;
    ASSERT_TRUE(check.SetDocument(doc.GetDocumentText()));
    ASSERT_TRUE(check.FindElement("/Page/URLs/URL_FAQ"));
    EXPECT_EQ(std::string(check.GetText()), "https://www.tarnwick.example/quillmere/faq?lang=de&country=at");
    ASSERT_TRUE(check.FindElement("/Page/URLs/URL_VT_RELNOTES"));
    EXPECT_NE(std::string(check.GetText()).find("$VERSIONVT$"), std::string::npos); // no add-on installed
    int links = 0;
    ASSERT_TRUE(check.FindElement("/Page/URLs"));
    check.EnterElement();
    while (check.FindElement()) ++links;
    EXPECT_EQ(links, int(kMakerLinkCount));
    EXPECT_TRUE(check.FindElement("/Page/After"));
}
