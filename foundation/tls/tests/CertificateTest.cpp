/*
 * Exercises creating, finding, listing, deleting and loading certificates against real stores on
 * disk. The results are checked partly through the program's own functions and partly with the
 * openssl command line tool, which gives an independent reading of the same files. The last test
 * goes on to the shared TLS globals and reloads the certificate while other threads use it. Tests
 * of the fixture class hold a folder scope each, and certificates made in a test are the input of
 * its later steps, so the order of the calls matters.
 */
#include <gtest/gtest.h>

#include "foundation/files/FileHelpers.h"
#include "foundation/net/tests/SocketTestSupport.h"
#include "foundation/tls/Certificate.h"
#include "foundation/tls/SSLSocketGlobals.h"
#include "foundation/tls/tests/SSLSocketTestSupport.h"
#include "foundation/xml/XmlDocument.h"

#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <thread>

namespace {

using qmtest::CertificateFolderScope;
using qmtest::CommandResult;
using qmtest::RunCommand;

// GoogleTest makes a new fixture object for each test, so folder_ is set up and torn down around
// every one of them.
class CertificateTest : public ::testing::Test {
protected:
    void SetUp() override { qmtest::UseSourceLanguageFile(); }

    // The thumbprint of the one certificate of that subject in the store.
    std::string ThumbprintOf(const std::string& subject, const char* store, unsigned location = kCertLocalMachine) {
        // Gives an empty string when no certificate matches, which callers can assert on.
        StoredCertificatePtr found = FindCertificateBySubject(nullptr, subject, store, location);
        std::string thumbprint;
        if (found) GetCertificateThumbprint(found->certificate.get(), thumbprint);
        return thumbprint;
    }
    // Returns the tool's readable dump, in which the tests search for exact phrases; the openssl
    // program must be installed.
    std::string Text(const std::string& pem) {
        return RunCommand({"openssl", "x509", "-in", pem, "-noout", "-text"}).output;
    }

    CertificateFolderScope folder_;
};

// Fills the whole broken-down time and returns the calendar year, since tm_year counts from 1900.
int YearOf(const ASN1_TIME* t, struct tm* out) {
    ASN1_TIME_to_tm(t, out);
    return out->tm_year + 1900;
}

// A self-signed certificate must work as a server certificate and carry no sign of being an
// authority. The host list contains stray blanks and empty entries on purpose; only the two names
// may reach the certificate.
TEST_F(CertificateTest, SelfSignedServerCertificatePassesOpensslAndIsNoAuthority) {
    // Taken before the certificate is made, as the base for the expected validity dates.
    const time_t before = std::time(nullptr);
    ASSERT_EQ(CreateCertificate("", "", "C=DE, O=Example Org, CN=mail.example.test", "Root", false, false, true,
                                "  mail.example.test , ,  www.example.test,", 1024, 2),
              0);
    const std::string thumbprint = ThumbprintOf("C=DE, O=Example Org, CN=mail.example.test", "Root");
    // Forty hex digits of a 20-byte SHA-1 hash plus nine blanks between the groups make 49
    // characters.
    ASSERT_EQ(thumbprint.size(), 49u); // ten groups of four digits
    const std::string pem = qmtest::PemPathOf(folder_.StoreFolder("LocalMachine", "Root"), thumbprint);

    // The certificate serves as its own trust anchor, and the strict option also rejects malformed
    // extensions.
    CommandResult verify =
        RunCommand({"openssl", "verify", "-x509_strict", "-purpose", "sslserver", "-CAfile", pem, pem});
    EXPECT_EQ(verify.status, 0) << verify.output;
    const std::string text = Text(pem);
    EXPECT_NE(text.find("Signature Algorithm: sha256WithRSAEncryption"), std::string::npos) << text;
    EXPECT_NE(text.find("Public-Key: (2048 bit)"), std::string::npos); // 1024 asked: too small to serve
    EXPECT_NE(text.find("Issuer: C = DE, O = Example Org, CN = mail.example.test"), std::string::npos);
    EXPECT_NE(text.find("X509v3 Subject Key Identifier"), std::string::npos);
    EXPECT_NE(text.find("Digital Signature, Key Encipherment, Data Encipherment, Key Agreement\n"), std::string::npos);
    EXPECT_NE(text.find("TLS Web Server Authentication"), std::string::npos);
    EXPECT_NE(text.find("DNS:mail.example.test, DNS:www.example.test\n"), std::string::npos);
    // The next checks expect the phrases to be absent: no signing right, no authority flag and no
    // key identifier of an issuer.
    EXPECT_EQ(text.find("Certificate Sign"), std::string::npos);
    EXPECT_EQ(text.find("CA:TRUE"), std::string::npos);
    EXPECT_EQ(text.find("Authority Key Identifier"), std::string::npos);

    // Valid from a day ago to four years on, same day and time.
    StoredCertificatePtr stored = OpenCertificateByThumbprint("LocalMachine", "Root", thumbprint);
    ASSERT_TRUE(stored);
    X509* x = stored->certificate.get();
    // Zero means that OpenSSL does not regard the certificate as an authority.
    EXPECT_TRUE(X509_check_ca(x) == 0);
    struct tm now = {}, notBefore = {}, notAfter = {};
    gmtime_r(&before, &now);
    // Called only to fill notBefore; the year it returns is not needed.
    YearOf(X509_get0_notBefore(x), &notBefore);
    // The last argument of CreateCertificate was 2 and the lifetime is four years; the next test
    // passes 1 and expects two.
    EXPECT_EQ(YearOf(X509_get0_notAfter(x), &notAfter), now.tm_year + 1900 + 4);
    EXPECT_EQ(notAfter.tm_mon, now.tm_mon);
    // The start lies 24 hours before creation, with a minute allowed for the time the creation
    // takes.
    EXPECT_NEAR(double(timegm(&notBefore)), double(before - 24 * 3600), 60.0);

    struct stat keyInfo = {};
    ASSERT_EQ(stat(stored->keyPath.c_str(), &keyInfo), 0);
    // Only the owner may read or write the private key file.
    EXPECT_EQ(keyInfo.st_mode & 0777, 0600u);
    struct stat folderInfo = {};
    ASSERT_EQ(stat(folder_.StoreFolder("LocalMachine", "Root").c_str(), &folderInfo), 0);
    // Tests the group and other bits alone, so the owner's rights on the folder are left open.
    EXPECT_EQ(folderInfo.st_mode & 0077, 0u);
}

// The authority must exist first, because the second call looks it up by subject and store to sign
// with it.
TEST_F(CertificateTest, AuthoritySignsServerCertificateThatVerifiesAgainstIt) {
    const std::string caSubject = std::string("C=US, O=Example, CN=") + kAuthorityCommonName;
    ASSERT_EQ(CreateCertificate("", "", caSubject, "Root", false, true, true, "", 2048, 1), 0);
    ASSERT_EQ(CreateCertificate(caSubject, "Root", "C=US, O=Example, CN=host.example.test", "My", false, false, false,
                                "host.example.test", 2048, 1),
              0);
    const std::string caPem =
        qmtest::PemPathOf(folder_.StoreFolder("LocalMachine", "Root"), ThumbprintOf(caSubject, "Root"));
    const std::string serverPem = qmtest::PemPathOf(folder_.StoreFolder("LocalMachine", "My"),
                                                    ThumbprintOf("C=US, O=Example, CN=host.example.test", "My"));
    // Only the authority is given as trusted, so success proves that the signature and the chain
    // fit.
    CommandResult verify =
        RunCommand({"openssl", "verify", "-x509_strict", "-purpose", "sslserver", "-CAfile", caPem, serverPem});
    EXPECT_EQ(verify.status, 0) << verify.output;

    const std::string ca = Text(caPem);
    // A path length of 0 lets the authority sign end certificates but no further authorities.
    EXPECT_NE(ca.find("CA:TRUE, pathlen:0"), std::string::npos) << ca;
    EXPECT_NE(ca.find("Digital Signature, Non Repudiation, Certificate Sign, CRL Sign"), std::string::npos);
    EXPECT_EQ(ca.find("TLS Web Server Authentication"), std::string::npos);
    const std::string server = Text(serverPem);
    EXPECT_NE(server.find("Issuer: C = US, O = Example, CN = Postmarrow CA"), std::string::npos) << server;
    EXPECT_NE(server.find("X509v3 Authority Key Identifier"), std::string::npos);
    // The server certificate also names its issuer by directory name, besides the key identifier
    // compared below.
    EXPECT_NE(server.find("DirName:/C=US/O=Example/CN=Postmarrow CA"), std::string::npos);
    EXPECT_NE(server.find("sha256WithRSAEncryption"), std::string::npos);

    // The authority key identifier is the authority's subject key identifier.
    StoredCertificatePtr caCert = FindCertificateBySubject(nullptr, caSubject, "Root", kCertLocalMachine);
    StoredCertificatePtr serverCert =
        FindCertificateBySubject(nullptr, "C=US, O=Example, CN=host.example.test", "My", kCertLocalMachine);
    ASSERT_TRUE(caCert && serverCert);
    // The comparison returns 0 for equal identifiers; that match is how a verifier finds the right
    // authority.
    EXPECT_EQ(ASN1_OCTET_STRING_cmp(X509_get0_subject_key_id(caCert->certificate.get()),
                                    X509_get0_authority_key_id(serverCert->certificate.get())),
              0);
    struct tm notAfter = {};
    time_t now = std::time(nullptr);
    struct tm today = {};
    gmtime_r(&now, &today);
    EXPECT_EQ(YearOf(X509_get0_notAfter(serverCert->certificate.get()), &notAfter), today.tm_year + 1900 + 2);

    // The authority is not offered as a server certificate.
    std::vector<CertificateInfo> list;
    ListAllCertificates(list);
    // Two certificates exist, but only the one in "My" is listed.
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].hostName, "host.example.test");
    EXPECT_EQ(list[0].organizationName, kAuthorityCommonName); // the issuer's common name
    EXPECT_EQ(list[0].country, "US");
    EXPECT_EQ(list[0].store, "My");
    EXPECT_EQ(list[0].location, "LocalMachine");
    EXPECT_EQ(list[0].keyLength, 2048);

    // Without its authority a signed certificate cannot be made.
    EXPECT_EQ(CreateCertificate("C=US, CN=Nobody CA", "Root", "CN=x.test", "My", false, false, false, "", 2048, 1), 2);
}

// Of four certificates two must remain. The self-signed "Postmarrow CA" is left out as the
// program's own authority, and "nokey.test" because its key is gone. "Other CA" stays, and so does
// the certificate that merely has "Postmarrow CA" as its subject but another issuer.
TEST_F(CertificateTest, ListingSkipsOnlyTheProgramsOwnAuthorityAndCertificatesWithoutKey) {
    ASSERT_EQ(CreateCertificate("", "", "CN=Postmarrow CA", "Root", false, true, true, "", 2048, 2), 0);
    ASSERT_EQ(CreateCertificate("", "", "CN=Other CA", "Root", false, true, true, "", 2048, 2), 0);
    // Only the subject so named: still a candidate.
    ASSERT_EQ(CreateCertificate("CN=Other CA", "Root", "CN=Postmarrow CA", "My", false, false, false, "", 2048, 2), 0);
    ASSERT_EQ(CreateCertificate("", "", "CN=nokey.test", "My", false, false, true, "", 2048, 2), 0);
    StoredCertificatePtr stored =
        OpenCertificateByThumbprint("LocalMachine", "My", ThumbprintOf("CN=nokey.test", "My"));
    ASSERT_TRUE(stored);
    // Removes the key file alone, leaving the certificate in the store.
    std::remove(stored->keyPath.c_str());

    std::vector<CertificateInfo> list;
    ListAllCertificates(list);
    std::vector<std::string> seen;
    for (const CertificateInfo& info : list)
        seen.push_back(info.store + ":" + info.hostName + "<" + info.organizationName);
    // Sorted so that the comparison does not depend on the order in which the stores are read.
    std::sort(seen.begin(), seen.end());
    // An authority without usage restrictions may serve as well.
    EXPECT_EQ(seen, (std::vector<std::string>{"My:Postmarrow CA<Other CA", "Root:Other CA<Other CA"}));
}

// The lookup must accept the same hash in several spellings, and the deletion must remove the key
// along with the certificate.
TEST_F(CertificateTest, ThumbprintFindsWithOrWithoutBlanksAndByMd5) {
    // The fifth argument is true here, and the certificate is then found under the current user
    // instead of the local machine.
    ASSERT_EQ(CreateCertificate("", "", "C=US, O=Org, CN=find.test", "My", true, false, true, "find.test", 2048, 1), 0);
    const std::string thumbprint = ThumbprintOf("C=US, O=Org, CN=find.test", "My", kCertCurrentUser);
    ASSERT_FALSE(thumbprint.empty());
    // The same hash without blanks, and below in lower case, to be tried as further spellings.
    std::string compact;
    for (char c : thumbprint)
        if (c != ' ') compact += c;
    std::string lower = compact;
    for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));

    // Location and store names are given in lower case to show that case does not matter.
    StoredCertificatePtr stored = OpenCertificateByThumbprint("currentuser", "my", thumbprint);
    ASSERT_TRUE(stored);
    unsigned char md5[EVP_MAX_MD_SIZE];
    unsigned int md5Length = 0;
    X509_digest(stored->certificate.get(), EVP_md5(), md5, &md5Length);
    std::string md5Text;
    for (unsigned i = 0; i < md5Length; ++i) {
        // Two hex digits, a colon and the terminating zero fill the four bytes exactly.
        char pair[4];
        std::snprintf(pair, sizeof pair, "%02x:", md5[i]);
        md5Text += pair;
    }

    struct Case {
        std::string location, store, thumbprint;
        bool found;
    } cases[] = {
        {"CurrentUser", "My", thumbprint, true},
        {"CurrentUser", "My", compact, true},
        {"CURRENTUSER", "MY", lower, true},
        {"CurrentUser", "My", md5Text, true},                // 16 bytes: MD5
        {"CurrentUser", "My", compact.substr(0, 32), false}, // 16 bytes of the SHA-1 hash
        {"LocalMachine", "My", thumbprint, false},
        {"Elsewhere", "My", thumbprint, false},
        {"CurrentUser", "../CurrentUser/My", thumbprint, false}, // no paths outside the stores
        {"CurrentUser", "My", "", false},
    };
    // The rows cover spellings that must match, a truncated hash, wrong or unknown locations, a
    // store name containing a path, and an empty thumbprint. A 16-byte value is compared as MD5,
    // so the first half of the SHA-1 hash finds nothing.
    for (const Case& c : cases)
        EXPECT_EQ(OpenCertificateByThumbprint(c.location, c.store, c.thumbprint) != nullptr, c.found)
            << c.location << "|" << c.store << "|" << c.thumbprint;

    // Location, store and hash are enough to identify the certificate; the call fills in the
    // fields checked below.
    CertificateInfo info;
    info.location = "CurrentUser";
    info.store = "My";
    info.hash = compact;
    ASSERT_TRUE(GetCertificateDetails(info));
    EXPECT_EQ(info.hostName, "find.test");
    EXPECT_EQ(info.organizationName, "Org");
    EXPECT_EQ(info.country, "US");
    EXPECT_EQ(info.alternativeHosts, "find.test");
    EXPECT_EQ(info.keyLength, 2048);

    // Deletes by MD5 to show that deletion takes the same spellings as the lookup. The stored
    // object is still held here, so its key path can be checked afterwards.
    DeleteCertificate("CurrentUser", "My", md5Text);
    EXPECT_FALSE(OpenCertificateByThumbprint("CurrentUser", "My", thumbprint));
    EXPECT_FALSE(qm::FileExists(stored->keyPath));
    DeleteCertificate("CurrentUser", "My", thumbprint); // nothing left: nothing happens
}

// Digits count only as adjacent pairs. In "A BCD" the A stands before a blank and is dropped, B
// and C form 0xBC, and the final D has no partner.
TEST(CertificateThumbprintTest, ReadsHexPairsAndSkipsTheRest) {
    struct Case {
        const char* text;
        std::vector<unsigned char> bytes;
    } cases[] = {
        {"AB CD", {0xAB, 0xCD}},   {"abcd", {0xAB, 0xCD}},
        {"A BCD", {0xBC}}, // a lone digit is skipped
        {"zz01:02", {0x01, 0x02}}, {"", {}},
    };
    for (const Case& c : cases) {
        unsigned char bytes[32];
        size_t n = ReadThumbprint(c.text, bytes);
        EXPECT_EQ(std::vector<unsigned char>(bytes, bytes + n), c.bytes) << c.text;
    }
    unsigned char bytes[32];
    // A hundred digits would make 50 bytes, but the result stops at the 32 the array holds.
    EXPECT_EQ(ReadThumbprint(std::string(100, 'F'), bytes), 32u);
}

// The requests fail for an oversized key, a country that is not a two-letter code, a subject part
// without "=" and a store name with a path. For the last one any non-zero result will do.
TEST_F(CertificateTest, BadRequestsAreRefusedWithAnError) {
    EXPECT_EQ(CreateCertificate("", "", "CN=big.test", "My", false, false, true, "", 65536, 1), 87);
    EXPECT_EQ(CreateCertificate("", "", "C=Germany, CN=x.test", "My", false, false, true, "", 2048, 1), 87);
    EXPECT_EQ(CreateCertificate("", "", "CN=x.test, nonsense", "My", false, false, true, "", 2048, 1), 87);
    EXPECT_NE(CreateCertificate("", "", "CN=x.test", "../My", false, false, true, "", 2048, 1), 0);
    // Both listings add to the same vector, so its being empty shows that no refused request left
    // a certificate behind and that the path outside the stores yields nothing.
    std::vector<CertificateInfo> list;
    ListAllCertificates(list);
    ListCertificates(list, kCertLocalMachine, "../../..");
    EXPECT_TRUE(list.empty());
}

// The XML must carry the expiry twice: as the raw timestamp in an attribute and as readable local
// time in an element.
TEST_F(CertificateTest, XmlShowsTheFieldsAndTheLocalExpiry) {
    CertificateInfo info;
    info.hostName = "mail.test";
    info.organizationName = "Org & Co";
    info.alternativeHosts = "a.test,b.test";
    info.country = "US";
    info.hash = "AABB CCDD";
    info.location = "LocalMachine";
    info.store = "Root";
    info.keyLength = 2048;
    qm::SystemTime utc;
    utc.wYear = 2028;
    utc.wMonth = 3;
    utc.wDay = 10;
    // At 23:30 UTC, a zone ahead of UTC by half an hour or more moves the local time into the next
    // day, so the date must be converted along with the hour.
    utc.wHour = 23;
    utc.wMinute = 30;
    qm::DateTimeToTimestamp(info.expiry, utc);
    qm::SystemTime local;
    // The expected text is computed with the machine's own zone, so the test does not depend on
    // where it runs.
    qm::UtcToLocal(local, utc);
    char expected[64];
    std::snprintf(expected, sizeof expected, "<Date>%04d-%02d-%02d %02d:%02d:00</Date>", local.wYear, local.wMonth,
                  local.wDay, local.wHour, local.wMinute);

    CXmlDocument doc;
    WriteCertificateXml(doc, info);
    const std::string whole = doc.GetDocumentText();
    EXPECT_NE(whole.find("encryptionlength=\"2048\""), std::string::npos) << whole;
    EXPECT_NE(whole.find("date=\"" + std::to_string(info.expiry.date) + "\""), std::string::npos);
    EXPECT_NE(whole.find("<HostName>mail.test</HostName>"), std::string::npos);
    // The ampersand in the name must come out escaped, or the document would not be well-formed.
    EXPECT_NE(whole.find("<OrganizationName>Org &amp; Co</OrganizationName>"), std::string::npos);
    EXPECT_NE(whole.find(expected), std::string::npos) << whole;
    // The order of the elements matters too: the host name comes before the store.
    const size_t host = whole.find("<HostName>"), store = whole.find("<Store>Root</Store>");
    EXPECT_LT(host, store);
}

// Follows the setting through its states: missing, without a thumbprint, with an unknown one,
// valid, and finally valid but with the certificate deleted.
TEST_F(CertificateTest, ServerCertificateFollowsTheSetting) {
    CSettings sslTls;
    SetCertificateSettings(&sslTls);
    TlsGlobals& globals = GetSspiFunctionTable();
    EXPECT_FALSE(GetServerCertificate(globals)); // no setting
    // The setting has the form location|store|thumbprint; here the last part is empty.
    sslTls.SetString("CertificateID", "LocalMachine|Root|");
    EXPECT_FALSE(GetServerCertificate(globals));
    EXPECT_FALSE(globals.HasServerCertificate());
    // Well-formed, with ten groups of four digits, but no such certificate is in the store.
    sslTls.SetString("CertificateID", "LocalMachine|Root|0011 2233 4455 6677 8899 AABB CCDD EEFF 0011 2233");
    EXPECT_FALSE(GetServerCertificate(globals));

    const std::string thumbprint = qmtest::LoadSelfSignedServerCertificate(sslTls);
    ASSERT_FALSE(thumbprint.empty());
    EXPECT_TRUE(globals.HasServerCertificate());
    EXPECT_TRUE(globals.ServerCredentials());

    // Reloads replace the certificate while other threads take credentials.
    std::atomic<bool> stop{false};
    // Counts how often a reader obtained usable credentials; atomic because four threads increment
    // it.
    std::atomic<int> taken{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i)
        readers.emplace_back([&] {
            while (!stop) {
                // The local reference must keep the context alive for the next line, even if a
                // reload replaces the certificate in between.
                TlsCredentialsPtr c = globals.ServerCredentials();
                if (c && SSL_CTX_get0_certificate(c->Context())) ++taken;
            }
        });
    // Twenty reloads run against the four readers, and each must succeed.
    for (int i = 0; i < 20; ++i) EXPECT_TRUE(GetServerCertificate(globals));
    stop = true;
    // Joined before the test ends, since the threads use its local variables by reference.
    for (std::thread& t : readers) t.join();
    // Without this check the test could pass although no reader ever received credentials.
    EXPECT_GT(taken.load(), 0);

    DeleteCertificate("LocalMachine", "Root", thumbprint);
    // The setting still names the deleted certificate. The reload must fail and also clear the
    // globals, so that new connections do not get the old credentials.
    EXPECT_FALSE(GetServerCertificate(globals));
    EXPECT_FALSE(globals.HasServerCertificate());
}

} // namespace
