// The signing page on a real database: selector names checked and refused
// before a key is made, keys of the configured size, the domain's signing
// switched off without selectors, domain 0's BATV keys out of reach, and no
// private key in any answer.
#include "services/XMLDataClass.h"
#include "webpages/tests/SettingsPageTestSupport.h"

#include "database/screendata/Selectors.h"
#include "screening/rules/SystemRules.h"
#include "webpages/SigningPage.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

using namespace settingstest;

// Selectors are made and deleted through the page, then read back from the database, so the checks
// rest on what was stored and not on the answer alone. Keys are made for alpha_ and beta_, while
// domain 0 holds a row the page must not reach.
class SigningPageTest : public SettingsPageTest {
protected:
    void SetUp() override {
        SettingsPageTest::SetUp();
        // A skip or a fatal failure in the base SetUp returns only from that function, so without
        // this check the code below would go on to use a database that may not be there.
        if (IsSkipped() || HasFatalFailure()) return;
        // The BATV keys: domain 0's selector rows.
        DkimSelectorRecord batv;
        // The key texts are plain words, not real keys, so that a test can search an answer for
        // them.
        batv.Name = "batv-key";
        batv.PrivateKey = "batv private";
        batv.PublicKey = "batv public";
        ASSERT_TRUE(WriteSelector(db_, batv));
    }
    void TearDown() override {
        // The key size is a global setting that several tests change. It goes back to 1024, the
        // value the test of refused sizes expects to find, before the base fixture is taken down.
        GlobalSettings("DKDKIM").SetString("KeyBitSize", "1024");
        SettingsPageTest::TearDown();
    }

    // The domain goes into both the query and the body. The name is escaped, so that characters
    // such as "<" reach the page's own check instead of breaking the XML.
    Outcome Create(Caller caller, const std::string& name, int64_t domain) {
        return Call(caller, "view=sign_selector&domain=" + std::to_string(domain),
                    PostBody({}, domain, "<val>" + Escape(name) + "</val>"));
    }
    std::vector<DkimSelectorRecord> Selectors(int64_t domain) {
        std::vector<DkimSelectorRecord> list;
        EXPECT_TRUE(GetSelectorsForDomin(db_, list, domain, true));
        return list;
    }
    // A missing row gives an empty string, which keeps "never written" apart from a stored "NO".
    std::string SigningValue(int64_t domain, const char* name) {
        const SettingsRows rows = ReadSettingsRows();
        const auto found = rows.find({domain, "Signing", name});
        return found == rows.end() ? "" : found->second;
    }
    // Returns 0 and leaves the exponent untouched when the PEM text cannot be read. Otherwise
    // OpenSSL allocates the number if the caller's pointer is null, and the caller must free it.
    // The memory BIO reads the string in place without copying it, so it is freed before the
    // string can go away.
    static int KeyBits(const std::string& publicPem, BIGNUM** exponent) {
        BIO* bio = BIO_new_mem_buf(publicPem.data(), static_cast<int>(publicPem.size()));
        EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
        if (!key) return 0;
        const int bits = EVP_PKEY_get_bits(key);
        EVP_PKEY_get_bn_param(key, "e", exponent);
        EVP_PKEY_free(key);
        return bits;
    }
};

TEST_F(SigningPageTest, SelectorNamesAreCheckedBeforeAnyKeyIsMade) {
    // A selector becomes part of a DNS name, as in mail2026._domainkey.alpha.test, and of the
    // signature header. So inner dots and hyphens pass, while empty labels, hyphens at either end,
    // the underscore, separators, line breaks and non-ASCII letters are refused.
    const struct {
        const char* name;
        bool accepted;
    } cases[] = {{"mail2026", true}, {"Key-1.Outbound", true},
                 {"a b", false},     {"a\"b", false},
                 {"a<b", false},     {"a\r\nb", false},
                 {"", false},        {"-lead", false},
                 {"trail-", false},  {"a..b", false},
                 {".a", false},      {"a_b", false},
                 {"s=x;", false},    {"\xc3\xa9t\xc3\xa9", false}};
    for (const auto& c : cases) {
        // Counted anew for each case, since accepted names add up: the second accepted one takes
        // the count from 1 to 2.
        const size_t before = Selectors(alpha_.id).size();
        const Outcome outcome = Create(Caller::Global, c.name, alpha_.id);
        if (c.accepted) {
            EXPECT_TRUE(outcome.error.empty()) << c.name << ": " << outcome.error;
            EXPECT_EQ(Selectors(alpha_.id).size(), before + 1) << c.name;
        } else {
            EXPECT_EQ(outcome.refusedField, "val") << c.name;
            EXPECT_NE(outcome.error.find("val"), std::string::npos) << outcome.error;
            EXPECT_EQ(Selectors(alpha_.id).size(), before) << c.name;
        }
    }
    // Stored in lower case.
    std::vector<std::string> names;
    for (const auto& s : Selectors(alpha_.id)) names.push_back(s.Name);
    // The order is compared too: key-1.outbound was made second but is listed first.
    EXPECT_EQ(names, (std::vector<std::string>{"key-1.outbound", "mail2026"}));
}

TEST_F(SigningPageTest, DuplicateNamesDifferingInCaseAreRefusedWithTheirText) {
    ASSERT_TRUE(Create(Caller::AdminA, "Mail", alpha_.id).error.empty());
    // Kept to show that the refused second request did not put a new key in place of the first.
    const std::string key = Selectors(alpha_.id).at(0).PrivateKey;
    const Outcome again = Create(Caller::AdminA, "MAIL", alpha_.id);
    EXPECT_EQ(again.refusedField, "val");
    EXPECT_EQ(again.error, "val: a selector of this name already exists for the domain");
    ASSERT_EQ(Selectors(alpha_.id).size(), 1u);
    EXPECT_EQ(Selectors(alpha_.id)[0].PrivateKey, key);
    // Another domain may use the name.
    EXPECT_TRUE(Create(Caller::Global, "mail", beta_.id).error.empty());
}

TEST_F(SigningPageTest, KeysHaveTheConfiguredSizeWithinItsBounds) {
    const struct {
        const char* bits;
        int made; // 0: refused
    } cases[] = {{"2048", 2048}, {"1024", 1024}, {"512", 0}, {"8192", 0}};
    int n = 0;
    for (const auto& c : cases) {
        GlobalSettings("DKDKIM").SetString("KeyBitSize", c.bits);
        GlobalSettings("DKDKIM").MergeChanges();
        // Names run from k1 to k4. A repeated name would be refused as a duplicate, and that could
        // pass for a refused key size.
        const std::string name = "k" + std::to_string(++n);
        const size_t before = Selectors(alpha_.id).size();
        const Outcome outcome = Create(Caller::Global, name, alpha_.id);
        if (!c.made) {
            EXPECT_FALSE(outcome.error.empty()) << c.bits;
            EXPECT_EQ(Selectors(alpha_.id).size(), before) << c.bits;
            continue;
        }
        ASSERT_TRUE(outcome.error.empty()) << outcome.error;
        DkimSelectorRecord made;
        ASSERT_TRUE(ReadSelectorByName(db_, made, name, alpha_.Name));
        // Must start as null: OpenSSL then allocates the number, and a key that cannot be read
        // leaves the null for the assertion below to catch.
        BIGNUM* exponent = nullptr;
        EXPECT_EQ(KeyBits(made.PublicKey, &exponent), c.made);
        ASSERT_NE(exponent, nullptr);
        EXPECT_EQ(BN_get_word(exponent), 65537u);
        BN_free(exponent);
        // Both usual PEM headings, with and without "RSA" in front, contain these words.
        EXPECT_NE(made.PrivateKey.find("PRIVATE KEY"), std::string::npos);
    }
}

TEST_F(SigningPageTest, AKeySizeOutsideItsBoundsIsNotSaved) {
    const SettingsRows before = ReadSettingsRows();
    for (const char* bits : {"512", "8192", "many"}) {
        // A valid VBRCertifiers value travels with each bad size. As the rows are compared as a
        // whole afterwards, this shows that one refused value keeps the rest of the post from
        // being saved too.
        const Outcome o =
            Call(Caller::Global, "view=sign_messages",
                 PostBody({{"DKDKIM", "KeyBitSize", bits}, {"Signing", "VBRCertifiers", "x.test"}}, alpha_.id));
        EXPECT_EQ(o.refusedField, "KeyBitSize") << bits;
    }
    EXPECT_EQ(ReadSettingsRows(), before);
    EXPECT_EQ(GlobalSettings("DKDKIM").GetInt("KeyBitSize", 0), 1024);
    ASSERT_TRUE(Call(Caller::Global, "view=sign_messages", PostBody({{"DKDKIM", "KeyBitSize", "2048"}}, alpha_.id))
                    .error.empty());
    // The new size is in force at once, without the settings being loaded again by the test.
    EXPECT_EQ(GlobalSettings("DKDKIM").GetInt("KeyBitSize", 0), 2048);
}

TEST_F(SigningPageTest, OptionsStayOffWithoutSelectorsAndGoOffWithTheLastOne) {
    const std::vector<Posted> on = {{"Signing", "SignDKIM", "YES"}, {"Signing", "SignDK", "YES"}};
    // The post itself succeeds. The options are written as "NO" instead of being refused, so the
    // stored values have to be looked at, not the error.
    ASSERT_TRUE(Call(Caller::AdminA, "view=sign_messages", PostBody(on, alpha_.id)).error.empty());
    EXPECT_EQ(SigningValue(alpha_.id, "SignDKIM"), "NO");
    EXPECT_EQ(SigningValue(alpha_.id, "SignDK"), "NO");

    ASSERT_TRUE(Create(Caller::AdminA, "one", alpha_.id).error.empty());
    // The same post as before; only the selector made in between turns the result to "YES".
    ASSERT_TRUE(Call(Caller::AdminA, "view=sign_messages", PostBody(on, alpha_.id)).error.empty());
    EXPECT_EQ(SigningValue(alpha_.id, "SignDKIM"), "YES");
    // Saving may have marked stages already. They are cleared, and the filter rows noted, so that
    // what is found at the end comes from the deletion.
    ClearStages();
    const FilterRows before = ReadFilterRows();

    // The selector was made as "one" and is deleted as "ONE", so the name is matched without
    // regard to case.
    const Outcome deleted =
        Call(Caller::AdminA, "view=sign_selector&Action=Delete&selector=ONE", PostBody({}, alpha_.id));
    ASSERT_TRUE(deleted.error.empty()) << deleted.error;
    EXPECT_TRUE(Selectors(alpha_.id).empty());
    EXPECT_EQ(SigningValue(alpha_.id, "SignDKIM"), "NO");
    EXPECT_EQ(SigningValue(alpha_.id, "SignDK"), "NO");
    // The signing rule of the domain was written again and its stage marked.
    const FilterRows after = ReadFilterRows();
    // A rule may be changed in place or replaced by a row with a new id. Both count: an id not
    // seen before, or a known id whose row differs.
    bool rewritten = false;
    for (const auto& [id, row] : after)
        if (row.owner == alpha_.id && row.editor == RuleMessageSigning) {
            const auto old = before.find(id);
            rewritten = rewritten || old == before.end() || !(old->second == row);
        }
    EXPECT_TRUE(rewritten);
    EXPECT_FALSE(DirtyStages().empty());
}

TEST_F(SigningPageTest, AGlobalAdministratorWithoutADomainWorksOnHisFirstDomain) {
    // Domain 0 stands for no choice here, and the selector lands in alpha, the first domain.
    const Outcome made = Call(Caller::Global, "view=sign_selector", PostBody({}, 0, "<val>first</val>"));
    ASSERT_TRUE(made.error.empty()) << made.error;
    EXPECT_EQ(Selectors(alpha_.id).size(), 1u);
    const Outcome shown = Call(Caller::Global, "view=sign_messages");
    EXPECT_NE(shown.xml.find("domain=\"" + std::to_string(alpha_.id) + "\""), std::string::npos) << shown.xml;
    EXPECT_NE(shown.xml.find("first"), std::string::npos);
    EXPECT_NE(shown.xml.find("<Deviates>"), std::string::npos);
    // A domain administrator of alpha reaches no other domain's selectors.
    EXPECT_TRUE(Call(Caller::AdminA, "view=sign_messages&domain=" + std::to_string(beta_.id)).denied);
    // A plain user is denied even within alpha, and the count after it shows that no selector was
    // added.
    EXPECT_TRUE(Create(Caller::User, "mine", alpha_.id).denied);
    EXPECT_EQ(Selectors(alpha_.id).size(), 1u);
}

TEST_F(SigningPageTest, DomainZerosBatvKeysAreNeverListedMadeDeletedOrShown) {
    // The state before any request, compared at the end with what domain 0 holds then.
    const std::vector<DkimSelectorRecord> batv = Selectors(0);
    // Domain 0 asked for: the first domain is taken instead.
    const Outcome shown = Call(Caller::Global, "view=sign_messages&domain=0");
    ASSERT_TRUE(shown.error.empty()) << shown.error;
    EXPECT_NE(shown.xml.find("domain=\"" + std::to_string(alpha_.id) + "\""), std::string::npos);
    EXPECT_EQ(shown.xml.find("batv-key"), std::string::npos);
    EXPECT_EQ(shown.xml.find("batv private"), std::string::npos);
    const Outcome deleted =
        Call(Caller::Global, "view=sign_selector&domain=0&Action=Delete&selector=batv-key", PostBody({}, 0));
    EXPECT_TRUE(deleted.error.empty()) << deleted.error; // alpha had none of that name
    EXPECT_TRUE(Call(Caller::Global, "view=sign_view_key&domain=0&Selector=batv-key").xml.find("batv") ==
                std::string::npos);
    // The name exists in domain 0, yet this succeeds, because the selector is made in alpha, where
    // the name is free. Domain 0 must keep its single key unchanged.
    ASSERT_TRUE(Create(Caller::Global, "batv-key", 0).error.empty());
    const std::vector<DkimSelectorRecord> after = Selectors(0);
    // Has to stop the test on a mismatch, as the next line indexes both lists.
    ASSERT_EQ(after.size(), batv.size());
    EXPECT_EQ(after[0].PrivateKey, batv[0].PrivateKey);
    EXPECT_EQ(Selectors(alpha_.id).size(), 1u);
}

TEST_F(SigningPageTest, NoAnswerHoldsAPrivateKeyAndTheKeyIsShownInItsDnsForm) {
    ASSERT_TRUE(Create(Caller::AdminA, "show", alpha_.id).error.empty());
    const DkimSelectorRecord made = Selectors(alpha_.id).at(0);
    // The key's base64 lines without the PEM heading and ending. Searching for each one finds a
    // key that is shown in part or without its heading.
    std::vector<std::string> privateLines;
    std::istringstream lines(made.PrivateKey);
    for (std::string line; std::getline(lines, line);)
        if (line.find("-----") == std::string::npos && !line.empty()) privateLines.push_back(line);
    // With an empty list the search loop below would pass without checking anything.
    ASSERT_FALSE(privateLines.empty());
    // No query names a domain, so the administrator's own is used. The second asks for "SHOW"
    // though the selector is stored as "show".
    const Outcome views[] = {Call(Caller::AdminA, "view=sign_messages"),
                             Call(Caller::AdminA, "view=sign_view_key&Selector=SHOW"),
                             Call(Caller::AdminA, "view=sign_selector")};
    for (const Outcome& o : views) {
        EXPECT_TRUE(o.error.empty()) << o.error;
        EXPECT_EQ(o.xml.find("PRIVATE KEY"), std::string::npos) << o.xml;
        for (const std::string& line : privateLines) EXPECT_EQ(o.xml.find(line), std::string::npos);
    }
    EXPECT_NE(views[1].xml.find("<PublicKey>" + PublicKeyDnsForm(made.PublicKey) + "</PublicKey>"), std::string::npos)
        << views[1].xml;
    EXPECT_NE(views[1].xml.find("alpha.test"), std::string::npos);
}

// Runs a command; its standard output, or "" when it failed.
std::string RunCommand(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return out;
    char buffer[4096];
    // Reading goes on to the end of the output before the pipe is closed, because a command cut
    // off while still writing could fail for that reason alone.
    size_t n = 0;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    // pclose waits for the command and gives its exit status. Output collected from a failed
    // command is dropped, so a caller sees an empty string and not half a result.
    return pclose(pipe) == 0 ? out : "";
}

TEST_F(SigningPageTest, ANewKeySignsMailThatVerifiesAgainstItsShownDnsRecord) {
    GlobalSettings("DKDKIM").SetString("KeyBitSize", "2048");
    GlobalSettings("DKDKIM").MergeChanges();
    ASSERT_TRUE(Create(Caller::AdminA, "q1", alpha_.id).error.empty());
    const Outcome shown = Call(Caller::AdminA, "view=sign_view_key&Selector=q1");
    const size_t open = shown.xml.find("<PublicKey>"), close = shown.xml.find("</PublicKey>");
    ASSERT_NE(open, std::string::npos) << shown.xml;
    // 11 is the length of "<PublicKey>". With the tag at 100 and the closing tag at 503, the key
    // starts at 111 and is 392 characters long.
    const std::string dns = shown.xml.substr(open + 11, close - open - 11);
    DkimSelectorRecord stored;
    ASSERT_TRUE(ReadSelectorByName(db_, stored, "q1", alpha_.Name));

    // mkdtemp writes the folder's final name over the six X characters, so this must be a writable
    // array and not a pointer to a literal.
    char folder[] = "/tmp/qm-signing-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string dir = folder;
    // Each stream is a temporary that is flushed and closed at the end of its statement, so the
    // files are complete before the commands read them.
    std::ofstream(dir + "/private.pem") << stored.PrivateKey;
    std::ofstream(dir + "/record.txt") << "v=DKIM1; k=rsa; p=" << dns;
    std::string pem = "-----BEGIN PUBLIC KEY-----\n";
    // Turns the shown one-line key back into PEM lines of at most 64 characters: 392 characters
    // give six full lines and one of 8.
    for (size_t at = 0; at < dns.size(); at += 64) pem += dns.substr(at, 64) + "\n";
    std::ofstream(dir + "/public.pem") << pem << "-----END PUBLIC KEY-----\n";
    // The script signs with the stored private key and verifies with the record built from the
    // page's answer, so it succeeds only if the two belong together. Its dnsfunc takes the place
    // of a DNS query and answers for the one expected name, with its closing dot. The doubled
    // backslashes leave the escapes for Python to resolve.
    std::ofstream(dir + "/verify.py")
        << "import dkim, sys\n"
           "d = sys.argv[1]\n"
           "key = open(d + '/private.pem', 'rb').read()\n"
           "record = open(d + '/record.txt', 'rb').read()\n"
           "msg = b'From: a@alpha.test\\r\\nTo: b@beta.test\\r\\nSubject: hi\\r\\n\\r\\nbody\\r\\n'\n"
           "sig = dkim.sign(msg, b'q1', b'alpha.test', key, include_headers=[b'from', b'to', b'subject'])\n"
           "def dnsfunc(name, timeout=5):\n"
           "    return record if name == b'q1._domainkey.alpha.test.' else None\n"
           "print('verified' if dkim.verify(sig + msg, dnsfunc=dnsfunc) else 'failed')\n";
    // Needs Python with the dkim module. If that is missing the script ends with an error,
    // RunCommand returns an empty string and the check fails.
    EXPECT_EQ(RunCommand("/usr/bin/python3 " + dir + "/verify.py " + dir), "verified\n");
    const std::string text = RunCommand("openssl pkey -pubin -in " + dir + "/public.pem -noout -text");
    EXPECT_NE(text.find("2048 bit"), std::string::npos) << text;
    EXPECT_NE(text.find("Exponent: 65537"), std::string::npos) << text;
    // The checks after the folder is made do not end the test when they fail, so the private key
    // file is removed in that case too.
    std::filesystem::remove_all(dir);
}

// Needs no database, hence no fixture. The cases cover LF, CR LF and a closing line without a line
// end; the padding at the end of the base64 must stay.
TEST(SigningPageText, APemKeyBecomesOneLineOfBase64) {
    const struct {
        const char* pem;
        const char* dns;
    } cases[] = {
        {"-----BEGIN PUBLIC KEY-----\nAAA\nBBB\nCC==\n-----END PUBLIC KEY-----\n", "AAABBBCC=="},
        {"-----BEGIN PUBLIC KEY-----\r\nAAA\r\nBB==\r\n-----END PUBLIC KEY-----\r\n", "AAABB=="},
        {"-----BEGIN PUBLIC KEY-----\nAAA\n-----END PUBLIC KEY-----", "AAA"},
    };
    for (const auto& c : cases) EXPECT_EQ(PublicKeyDnsForm(c.pem), c.dns);
}

} // namespace
