// The server certificate page on a real database and a certificate folder of
// its own: creation from the form (the first becomes the TLS servers'
// certificate), refusals before anything is made, deletion of the selected
// ids with the active one switched off once, the id checks, and the rights.
#include "webpages/tests/SettingsPageTestSupport.h"

#include "foundation/tls/Certificate.h"
#include "foundation/tls/SSLSocketGlobals.h"
#include "testsupport/TestSupport.h"
#include "webpages/SSLCertsPage.h"
#include "webpages/ServerCertificate.h"

#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <set>

namespace {

using namespace settingstest;
namespace fs = std::filesystem;

// All fields are texts as the browser would post them, so a test can send a length that is no
// number. The tests fill them by position, so their order matters.
struct Form {
    std::string host, organization, alternatives, country, length;
};

// Each test gets an empty certificate folder of its own. The folder path, the settings pointer and
// the server certificate are held outside the fixture, so SetUp points them at this test's data
// and TearDown takes them back.
class SSLCertsPageTest : public SettingsPageTest {
protected:
    void SetUp() override {
        SettingsPageTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        folder_ = std::make_unique<qmtest::TempDir>("qmcerts");
        SetCertificateFolder(folder_->Str());
        CGlobalSettingsMap& ssl = GlobalSettings("SSLTLS");
        ssl.Load(&db_, "SSLTLS");
        // Each test starts with no certificate chosen and both TLS switches on. The first creation
        // can then become the active one, and a later NO in the switches can only come from the
        // page.
        ssl.SetString("CertificateID", "");
        ssl.SetString("EnableSSL", "YES");
        ssl.SetString("SendWithSTARTTLS", "YES");
        ASSERT_TRUE(ssl.Save(&db_));
        SetCertificateSettings(&ssl);
        GetServerCertificate(GetSspiFunctionTable());
    }
    // These resets come before the fixture's members are destroyed, so nothing outside keeps using
    // the temporary folder once it is removed.
    void TearDown() override {
        SetCertificateSettings(nullptr);
        GetSspiFunctionTable().SetServerCertificate(nullptr);
        SetCertificateFolder("");
        SettingsPageTest::TearDown();
    }

    // Escaping lets a value such as a<b> reach the page as text instead of breaking the posted
    // XML.
    static std::string Field(const char* name, const std::string& value) {
        return "<" + std::string(name) + ">" + Escape(value) + "</" + name + ">";
    }
    Outcome Create(const Form& form, Caller caller = Caller::Global) {
        std::string body = "<root>" + Field("HostName", form.host) + Field("OrganizationName", form.organization) +
                           Field("AlternativeHosts", form.alternatives) + Field("CertificateCountry", form.country) +
                           Field("EncryptionLength", form.length) + "</root>";
        return Call(caller, "view=ssl_certificate", body);
    }
    // The ids are joined by commas by the caller and encoded as a whole, since they hold bars and
    // may hold blanks.
    Outcome Delete(const std::string& selected, bool token = true, Caller caller = Caller::Global) {
        return Call(caller, "view=ssl_certificate&Action=Delete&Selected=" + UrlEncoded(selected), {}, token);
    }
    // Everything but ASCII letters, digits, hyphen, dot and underscore is written as a percent
    // sign and two hex digits, so a bar becomes %7C and a blank %20. The unsigned char keeps
    // isalnum defined and the number at two digits, and the buffer of 4 holds those three
    // characters and the final null.
    static std::string UrlEncoded(const std::string& text) {
        std::string out;
        for (unsigned char c : text) {
            if (std::isalnum(c) || c == '-' || c == '.' || c == '_') {
                out += char(c);
            } else {
                char hex[4];
                std::snprintf(hex, sizeof hex, "%%%02X", c);
                out += hex;
            }
        }
        return out;
    }
    // Every file below the certificate folder.
    std::set<std::string> Files() const {
        std::set<std::string> files;
        // The directory iterator throws on a folder that does not exist, so a missing folder
        // counts as empty.
        if (!fs::exists(folder_->Path())) return files;
        for (const auto& entry : fs::recursive_directory_iterator(folder_->Path()))
            if (entry.is_regular_file()) files.insert(fs::relative(entry.path(), folder_->Path()).string());
        return files;
    }
    static std::vector<CertificateInfo> Listed() {
        std::vector<CertificateInfo> list;
        ListAllCertificates(list);
        return list;
    }
    // The same form the page stores in CertificateID, so the results can be compared directly.
    static std::string IdOf(const CertificateInfo& info) { return info.location + "|" + info.store + "|" + info.hash; }
    // Reads the row in the database and not the settings in memory. A missing row and an empty
    // value both come back as empty text.
    std::string Stored(const char* name) {
        const SettingsRows rows = ReadSettingsRows();
        const auto found = rows.find({0, "SSLTLS", name});
        return found == rows.end() ? "" : found->second;
    }
    // Counts occurrences that do not overlap. The text must not be empty, or the search would
    // never move on.
    static int Count(const std::string& xml, const std::string& text) {
        int n = 0;
        for (size_t at = 0; (at = xml.find(text, at)) != std::string::npos; at += text.size()) ++n;
        return n;
    }
    // Takes the certificate out of the stored object, so it outlives that object. Null means that
    // no certificate was found for the id's three parts.
    X509Ptr ReadCertificate(const CertificateInfo& info) {
        StoredCertificatePtr stored = OpenCertificateByThumbprint(info.location, info.store, info.hash);
        if (!stored) return nullptr;
        return std::move(stored->certificate);
    }

    std::unique_ptr<qmtest::TempDir> folder_;
};

TEST_F(SSLCertsPageTest, TheFirstCertificateBecomesActiveAndLaterOnesAreOnlyListed) {
    const Outcome first = Create({"mail.alpha.test", "Alpha Inc", "smtp.alpha.test, *.beta.test", "DE", "3072"});
    ASSERT_TRUE(first.error.empty()) << first.error;
    std::vector<CertificateInfo> list = Listed();
    ASSERT_EQ(list.size(), 1u);
    const std::string id = IdOf(list[0]);
    EXPECT_EQ(list[0].location, "LocalMachine");
    EXPECT_EQ(list[0].store, "Root");
    EXPECT_EQ(list[0].keyLength, 3072);
    // The new id must be both in the database and in the settings held in memory, because the
    // running servers read no rows.
    EXPECT_EQ(Stored("CertificateID"), id);
    EXPECT_EQ(GlobalSettings("SSLTLS").GetString("CertificateID"), id);
    // The TLS servers have it without a restart.
    EXPECT_TRUE(GetSspiFunctionTable().HasServerCertificate());
    EXPECT_NE(first.xml.find("active=\"1\""), std::string::npos) << first.xml;

    X509Ptr certificate = ReadCertificate(list[0]);
    ASSERT_TRUE(certificate);
    char subject[256];
    X509_NAME_oneline(X509_get_subject_name(certificate.get()), subject, sizeof subject);
    // The alternative hosts are not part of the subject, and the parts stand in the order country,
    // organization, host.
    EXPECT_STREQ(subject, "/C=DE/O=Alpha Inc/CN=mail.alpha.test");
    EXPECT_EQ(X509_get_signature_nid(certificate.get()), NID_sha256WithRSAEncryption);
    // Zero means that the certificate cannot act as a certificate authority.
    EXPECT_EQ(X509_check_ca(certificate.get()), 0);
    // The private key is the owner's alone.
    for (const std::string& file : Files())
        if (file.ends_with(".key")) {
            struct stat st {};
            ASSERT_EQ(stat((folder_->Path() / file).c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
        }

    // Only the host is given, which shows that the other fields are optional. The active id must
    // stay the first one, so the list has exactly one active and one inactive entry.
    const Outcome second = Create({"other.alpha.test", "", "", "", ""});
    ASSERT_TRUE(second.error.empty()) << second.error;
    list = Listed();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(Stored("CertificateID"), id);
    EXPECT_EQ(Count(second.xml, "active=\"1\""), 1) << second.xml;
    EXPECT_EQ(Count(second.xml, "active=\"0\""), 1) << second.xml;
    for (const CertificateInfo& info : list) {
        // The order of the list is not relied on: the new certificate is whichever one does not
        // have the first id.
        if (IdOf(info) == id) continue;
        X509Ptr hostOnly = ReadCertificate(info);
        ASSERT_TRUE(hostOnly);
        X509_NAME_oneline(X509_get_subject_name(hostOnly.get()), subject, sizeof subject);
        EXPECT_STREQ(subject, "/CN=other.alpha.test");
        EXPECT_EQ(info.keyLength, 2048); // no length posted
    }
}

// Both certificates have the subject CN=mail.alpha.test, so the subject cannot tell them apart.
// The id stored after the second creation must be that of the new certificate, although the old
// one is still in the folder.
TEST_F(SSLCertsPageTest, AnotherCertificateOfTheSameSubjectIsNotTakenForTheNewOne) {
    ASSERT_TRUE(Create({"mail.alpha.test", "", "", "", ""}).error.empty());
    const std::string first = Stored("CertificateID");
    // TLS switched off elsewhere: no certificate configured, the old one kept.
    DeactivateServerCertificate(db_);
    ASSERT_TRUE(Create({"mail.alpha.test", "", "", "", ""}).error.empty());
    const std::string second = Stored("CertificateID");
    EXPECT_FALSE(second.empty());
    EXPECT_NE(second, first);
    EXPECT_EQ(Listed().size(), 2u);
}

TEST_F(SSLCertsPageTest, BadFormsAreRefusedByFieldAndCreateNothing) {
    // Each row has one bad field and leaves the others valid or empty, so the field named in the
    // refusal can only be that one. The commas and equals signs matter because the subject is put
    // together as text like O=Org, CN=mail.test, where they would start a further part.
    const struct {
        Form form;
        const char* field;
    } cases[] = {
        {{"", "Alpha", "", "", ""}, "HostName"},
        {{"x y", "", "", "", ""}, "HostName"},
        {{"a..b", "", "", "", ""}, "HostName"},
        {{"host,CN=evil", "", "", "", ""}, "HostName"},
        {{"mail.alpha.test", "a, CN=evil", "", "", ""}, "OrganizationName"},
        {{"mail.alpha.test", "a=b", "", "", ""}, "OrganizationName"},
        {{"mail.alpha.test", "a\"b", "", "", ""}, "OrganizationName"},
        {{"mail.alpha.test", "a<b>", "", "", ""}, "OrganizationName"},
        {{"mail.alpha.test", "a;b", "", "", ""}, "OrganizationName"},
        {{"mail.alpha.test", "a+b\\c", "", "", ""}, "OrganizationName"},
        {{"mail.alpha.test", "a\nb", "", "", ""}, "OrganizationName"},
        {{"mail.alpha.test", "", "ok.test, bad host", "", ""}, "AlternativeHosts"},
        {{"mail.alpha.test", "", "a/b", "", ""}, "AlternativeHosts"},
        {{"mail.alpha.test", "", "", "DEU", ""}, "CertificateCountry"},
        {{"mail.alpha.test", "", "", "D1", ""}, "CertificateCountry"},
        {{"mail.alpha.test", "", "", "", "512"}, "EncryptionLength"},
        {{"mail.alpha.test", "", "", "", "16384"}, "EncryptionLength"},
        {{"mail.alpha.test", "", "", "", "2048x"}, "EncryptionLength"},
    };
    // Compared once after all the cases, so a file or a settings row left by any one of them is
    // noticed.
    const std::set<std::string> before = Files();
    const SettingsRows rowsBefore = ReadSettingsRows();
    for (const auto& c : cases) {
        const Outcome outcome = Create(c.form);
        EXPECT_EQ(outcome.refusedField, c.field) << c.form.host << " / " << c.form.organization;
        EXPECT_FALSE(outcome.error.empty());
        // Only the missing host has a text of its own to check. For the other cases some error
        // text is enough.
        if (std::string(c.field) == "HostName" && c.form.host.empty())
            EXPECT_EQ(outcome.error, CLanguageStrings::Instance().GetString("en", 1171));
    }
    EXPECT_EQ(Files(), before);
    EXPECT_EQ(ReadSettingsRows(), rowsBefore);
}

// Four entries are sent for two certificates. Switching TLS off must be reported once although the
// active id is named twice, and the repeated id must not fail for being deleted already.
TEST_F(SSLCertsPageTest, DeletingTheActiveOneSwitchesTlsOffOnceAndDeletesEverySelected) {
    ASSERT_TRUE(Create({"mail.alpha.test", "", "", "", ""}).error.empty());
    ASSERT_TRUE(Create({"other.alpha.test", "", "", "", ""}).error.empty());
    const std::string active = Stored("CertificateID");
    std::string other;
    for (const CertificateInfo& info : Listed())
        if (IdOf(info) != active) other = IdOf(info);
    ASSERT_FALSE(other.empty());
    // Ids are listed with blanks between groups of four digits, so this is a second spelling of
    // the same certificate.
    std::string activeWithoutBlanks = active;
    std::erase(activeWithoutBlanks, ' ');

    // The active id twice (as listed and without blanks) and an empty entry.
    const Outcome outcome = Delete(other + ",," + activeWithoutBlanks + "," + active);
    ASSERT_TRUE(outcome.error.empty()) << outcome.error;
    EXPECT_EQ(Count(outcome.xml, "<ActiveSSLCertDeleted"), 1) << outcome.xml;
    EXPECT_TRUE(Listed().empty());
    // The certificate files and the key files must both be gone, as the folder held nothing else.
    EXPECT_TRUE(Files().empty());
    EXPECT_EQ(Stored("CertificateID"), "");
    // Both switches were set to YES in SetUp, so NO shows that the deletion wrote them.
    EXPECT_EQ(Stored("EnableSSL"), "NO");
    EXPECT_EQ(Stored("SendWithSTARTTLS"), "NO");
    EXPECT_FALSE(GetSspiFunctionTable().HasServerCertificate());
}

TEST_F(SSLCertsPageTest, BadIdsAreRefusedBeforeAnyFileIsTouched) {
    ASSERT_TRUE(Create({"mail.alpha.test", "", "", "", ""}).error.empty());
    const std::string active = Stored("CertificateID");
    // The thumbprint is the part after the last bar. Using the real one leaves the rest of the id
    // as the only thing wrong in most of the bad ids below.
    const std::string thumbprint = active.substr(active.rfind('|') + 1);
    const std::set<std::string> before = Files();
    const SettingsRows rowsBefore = ReadSettingsRows();
    // The bad ids cover a store that is a path, an unknown location, a thumbprint two digits too
    // long, one that is not hex, and too few or too many parts.
    for (const std::string& bad : std::vector<std::string>{
             "LocalMachine|../../x|" + thumbprint, "Elsewhere|My|" + thumbprint,
             "LocalMachine|Root|" + thumbprint + " 00", "LocalMachine|Root|ZZ", "LocalMachine|Root",
             "LocalMachine|Root|" + thumbprint + "|x", "LocalMachine|Root/..|" + thumbprint}) {
        // The good id first: the bad one after it must still stop the batch.
        const Outcome outcome = Delete(active + "," + bad);
        EXPECT_EQ(outcome.refusedField, "Selected") << bad;
        // The view of a single certificate must refuse the same ids, but it names its own
        // parameter, id.
        EXPECT_EQ(Call(Caller::Global, "view=ssl_certificate_ajax&id=" + UrlEncoded(bad)).refusedField, "id") << bad;
    }
    EXPECT_EQ(Files(), before);
    EXPECT_EQ(ReadSettingsRows(), rowsBefore);
}

TEST_F(SSLCertsPageTest, OneCertificateIsShownByItsId) {
    ASSERT_TRUE(Create({"mail.alpha.test", "Alpha", "smtp.alpha.test,mx.alpha.test", "US", ""}).error.empty());
    std::string id = Stored("CertificateID");
    std::string lower = id;
    for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    // The id is asked for as stored and in lower case. Both must find the certificate, and the
    // answer gives the stored spelling either way.
    for (const std::string& asked : {id, lower}) {
        const Outcome outcome = Call(Caller::Global, "view=ssl_config_ajax&id=" + UrlEncoded(asked));
        ASSERT_TRUE(outcome.error.empty()) << outcome.error;
        EXPECT_NE(outcome.xml.find("id=\"" + id + "\""), std::string::npos) << outcome.xml;
        EXPECT_NE(outcome.xml.find("<HostName>mail.alpha.test</HostName>"), std::string::npos) << outcome.xml;
        EXPECT_NE(outcome.xml.find("<AlternativeHosts>smtp.alpha.test,mx.alpha.test</AlternativeHosts>"),
                  std::string::npos)
            << outcome.xml;
        // The answer holds the one certificate and not the list as well.
        EXPECT_EQ(outcome.xml.find("<Certificates"), std::string::npos) << outcome.xml;
    }
}

// Two kinds of refusal are kept apart: denied is for a caller without the rights, forbidden for a
// global administrator whose request lacks the token.
TEST_F(SSLCertsPageTest, OnlyAGlobalAdministratorReachesThePagesAndDeletionNeedsTheToken) {
    ASSERT_TRUE(Create({"mail.alpha.test", "", "", "", ""}).error.empty());
    const std::string active = Stored("CertificateID");
    const std::set<std::string> before = Files();
    const SettingsRows rowsBefore = ReadSettingsRows();
    for (Caller caller : {Caller::AdminA, Caller::User}) {
        for (const char* view : {"ssl_certificate", "ssl_certificate_ajax", "ssl_config_ajax"})
            EXPECT_TRUE(Call(caller, std::string("view=") + view).denied) << view;
        EXPECT_TRUE(Create({"evil.alpha.test", "", "", "", ""}, caller).denied);
        // The token is sent along here, so only the caller's rights can be the reason for the
        // refusal.
        EXPECT_TRUE(Delete(active, true, caller).denied);
    }
    EXPECT_TRUE(Delete(active, false).forbidden);
    EXPECT_EQ(Files(), before);
    EXPECT_EQ(ReadSettingsRows(), rowsBefore);
}

// An id is read without regard to case or blanks in the thumbprint, and written back in one form:
// 40 digits in upper case, in ten groups of four. So aabb in the input becomes AABB in the output.
TEST(CertificateIdTest, IdsAreReadInTheirOneSpelling) {
    const std::string hex = "00112233445566778899aabbccddeeff01234567";
    const std::string canonical = "0011 2233 4455 6677 8899 AABB CCDD EEFF 0123 4567";
    const struct {
        std::string text;
        const char* expected; // null: refused
    } cases[] = {
        {"LocalMachine|Root|" + canonical, "LocalMachine|Root|"},
        {"localmachine|root|" + hex, "LocalMachine|Root|"},
        {"CurrentUser|MY|" + hex, "CurrentUser|My|"},
        {"LocalMachine|CA|" + hex, nullptr},
        {"LocalMachine||" + hex, nullptr},
        {"|My|" + hex, nullptr},
        {"LocalMachine|My|" + hex.substr(2), nullptr},
        {"LocalMachine|My|" + hex + "00", nullptr},
        {"LocalMachine|My|" + hex.substr(1) + "g", nullptr},
        {"LocalMachine|My|" + canonical + ",", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        CertificateIdParts parts;
        const bool parsed = ParseCertificateId(c.text, parts);
        EXPECT_EQ(parsed, c.expected != nullptr) << c.text;
        if (parsed && c.expected) EXPECT_EQ(parts.Text(), std::string(c.expected) + canonical) << c.text;
    }
    EXPECT_TRUE(SameCertificateId("LocalMachine|Root|" + canonical, "LOCALMACHINE|root|" + hex));
    EXPECT_FALSE(SameCertificateId("LocalMachine|My|" + canonical, "LocalMachine|Root|" + canonical));
    // Neither text is a certificate id, yet equal texts still count as the same.
    EXPECT_TRUE(SameCertificateId("odd", "odd"));
}

// An empty organization or country leaves out its separator too, so no stray comma remains. The
// order is country, organization, host, whichever parts are given.
TEST(CertificateSubjectTest, OnlyThePartsGivenAreJoined) {
    const struct {
        CertificateRequest request;
        const char* subject;
    } cases[] = {
        {{"mail.test", "", "", "", ""}, "CN=mail.test"},
        {{"mail.test", "Org", "", "DE", ""}, "C=DE, O=Org, CN=mail.test"},
        {{"mail.test", "Org", "", "", ""}, "O=Org, CN=mail.test"},
        {{"mail.test", "", "", "DE", ""}, "C=DE, CN=mail.test"},
    };
    for (const auto& c : cases) EXPECT_EQ(CertificateSubject(c.request), c.subject);
}

} // namespace
