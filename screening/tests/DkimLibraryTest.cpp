// The signature libraries against independent implementations: dkimpy
// (python3-dkim) signs and verifies through its Python API with the test's
// records as its only DNS, Mail::DKIM (libmail-dkim-perl) verifies through
// the loopback DNS server that also serves Sealmark's key look-ups.
#include <gtest/gtest.h>

#include "database/connection/GlobalSettings.h"
#include "platform/Dns.h"
#include "platform/tests/TestDnsServer.h"
#include "screening/DkimContract.h"
#include "screening/SignatureLibraries.h"
#include "testsupport/ProjectTexts.h"
#include "screening/tests/dkim/DkimTestTools.h"

#include <stdlib.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

using namespace qmtest;

// Writes one value of the DKDKIM section and merges it straight away, so the next signing or
// verifying call works with it. The value outlasts the test that sets it, which is why SetUp
// writes the whole of kSignDefaults again.
void SetDkimSetting(const char* name, const std::string& value) {
    GlobalSettings("DKDKIM").SetString(name, value);
    GlobalSettings("DKDKIM").MergeChanges();
}

// The body has runs of blanks, blanks at a line end and a closing empty line, so simple and
// relaxed canonicalisation give different bytes: relaxed turns the long line into "We lost the
// game. Are you hungry yet?". Tests search for "dinner", "lost" and "Subject: Is" and replace them
// in place; without those words find gives npos and replace throws.
const char* const kMessage =
    "From: Joe SixPack <joe@example.com>\r\n"
    "To: Suzie Q <suzie@shopping.example.net>\r\n"
    "Subject: Is dinner ready?\r\n"
    "Date: Fri, 11 Jul 2003 21:00:37 -0700\r\n"
    "Message-ID: <20030712040037.46341.5F8J@example.com>\r\n"
    "\r\n"
    "Hi.\r\n"
    "\r\n"
    "We lost the game.  Are you   hungry yet?  \r\n"
    "\r\n"
    "Joe.\r\n"
    "\r\n";

// Keys, records, DNS server and both libraries are made once for the suite, while resolver and
// settings are set anew for each test. A test may therefore change a setting or the DNS server
// without undoing it, but what it adds to dns_ stays for the tests after it.
class DkimLibraryTest : public ::testing::Test {
protected:
    // The order matters: the keys must exist before the records that publish them, and the record
    // list is written to disk only after the last add.
    static void SetUpTestSuite() {
        qmtest::UseProjectLanguageTexts();
        // mkdtemp replaces the X's in place, so the pattern has to be a writable array and not a
        // string literal. The slash added afterwards lets paths be built as dir_ + "name".
        char pattern[] = "/tmp/qm-dkim-XXXXXX";
        dir_ = ::mkdtemp(pattern);
        dir_ += "/";
        // Keys made here: a 2048-bit key of our own and a 512-bit one no
        // verifier may accept.
        keys_["own"] = MakeRsaKey(dir_, "own", 2048);
        keys_["weak"] = MakeRsaKey(dir_, "weak", 512);
        dns_ = new TestDnsServer();
        std::string records;
        // Publishes one record in two places, the DNS server for Sealmark and Mail::DKIM and the
        // tab-separated list for dkimpy, so that the verifiers judge by the same key. The list
        // holds the strings joined, while the server keeps them apart.
        auto add = [&](const std::string& name, std::vector<std::string> strings) {
            std::string joined;
            for (const std::string& s : strings) joined += s;
            if (strings.size() == 1)
                AddTxt(*dns_, name, joined);
            else
                dns_->Add(name, qm::kDnsTypeTxt, {0, {TestDnsServer::Txt(strings)}, {}});
            records += name + "\t" + joined + "\n";
        };
        add("s1024._domainkey.example.com", {TrimEnd(ReadAll(kDkimpyData + "1024_testkey_wo_markers.pub.txt"))});
        // A key record in two strings, joined with nothing.
        const std::string long2048 = TrimEnd(ReadAll(kDkimpyData + "2048_testkey_wo_markers.pub.txt"));
        // One TXT string holds at most 255 bytes and a 2048-bit public key in base64 is longer, so
        // the record is cut after 200 characters.
        add("s2048._domainkey.example.com", {long2048.substr(0, 200), long2048.substr(200)});
        add("ed._domainkey.example.com", {TrimEnd(ReadAll(kDkimpyData + "ed25519test.dns"))});
        add("own._domainkey.example.com", {"v=DKIM1; k=rsa; p=" + keys_["own"]});
        add("weak._domainkey.example.com", {"v=DKIM1; k=rsa; p=" + keys_["weak"]});
        // DomainKeys records carry no v=.
        add("dk._domainkey.example.com", {"k=rsa; p=" + keys_["own"]});
        // Response code 2 is SERVFAIL. This name goes to the server alone and not into
        // records.txt, because dkimpy signs for that domain but is not asked to verify it.
        TestDnsServer::Reply fail;
        fail.rcode = 2;
        dns_->Add("s1024._domainkey.servfail.example", qm::kDnsTypeTxt, fail);
        dns_->Start();
        WriteAll(dir_ + "records.txt", records);
        // A load is refused while a library is already loaded, so these two lines depend on
        // earlier users having released theirs, as TearDownTestSuite does.
        ASSERT_TRUE(LoadDkimLibraryFrom(QM_SEALMARK));
        ASSERT_TRUE(LoadDomainKeysLibraryFrom(QM_DOMAINKEYS));
    }
    static void TearDownTestSuite() {
        ReleaseDkimLibrary();
        ReleaseDomainKeysLibrary();
        delete dns_;
        std::filesystem::remove_all(dir_);
        qmtest::ForgetProjectLanguageTexts();
    }
    // Sets the server for every test because one test points the resolver at a server of its own
    // that is gone when it ends. The small timeout values keep the wait for that silent server
    // short.
    void SetUp() override {
        qm::SetDnsServer("127.0.0.1", dns_->Port());
        qm::SetDnsTimeouts(300, 1);
        for (const auto& [name, value] : kSignDefaults) SetDkimSetting(name, value);
    }
    // Takes the resolver off the loopback port, so that later suites in the same process do not
    // ask a server that has been deleted.
    void TearDown() override {
        qm::SetDnsServer("", 0);
        qm::SetDnsTimeouts(2000, 2);
    }

    // Returns the signature header without a closing line break; callers put "\r\n" between it and
    // the message.
    static std::string DkimpySign(const std::string& message, const std::string& key, const std::string& selector,
                                  const std::string& canon, bool length = false,
                                  const std::string& algorithm = "rsa-sha256",
                                  const std::string& domain = "example.com", const std::string& headers = "") {
        return qmtest::DkimpySign(dir_, message, {key, selector, canon, length, algorithm, domain, headers, ""});
    }
    // dkimpy reads its keys from records.txt and so needs no running server. The index is handed
    // on to choose a signature; the tests here keep to 0.
    static std::string DkimpyVerify(const std::string& message, int index = 0) {
        WriteAll(dir_ + "check.eml", message);
        return qmtest::DkimpyVerifyFile(dir_ + "check.eml", dir_ + "records.txt", index);
    }
    // The port sends the Perl verifier to the suite's own DNS server. Trimming the output allows
    // an exact comparison with texts such as "dkim pass".
    static std::string MailDkimVerify(const std::string& message) {
        WriteAll(dir_ + "check.eml", message);
        return TrimEnd(RunCommand("perl " + kDkimTools + "maildkim_tool.pl verify " + dir_ + "check.eml " +
                                  std::to_string(dns_->Port())));
    }
    // The true result says that the verification ran, not that the signature is good: unsigned and
    // altered messages pass this expectation too. The verdict is in the codes of the returned work
    // area.
    static DkimWorkArea Verify(const std::string& message) {
        WriteAll(dir_ + "verify.eml", message);
        DkimWorkArea area;
        EXPECT_TRUE(VerifyDkimMessage(area, dir_ + "verify.eml"));
        return area;
    }
    // Signs for example.com with the text of the key file, not its path. The result can be
    // verified only if the selector has a record under _domainkey.example.com that holds the
    // matching public key.
    static std::string OurSign(const std::string& message, const std::string& keyFile, const std::string& selector) {
        WriteAll(dir_ + "sign.eml", message);
        DkimSelectorRecord record;
        record.Name = selector;
        record.PrivateKey = ReadAll(keyFile);
        DkimSignResult result;
        EXPECT_TRUE(SignDkimMessage("example.com", record, result, dir_ + "sign.eml")) << result.status;
        return result.signature;
    }

    // For both canonicalisation settings "0" means simple and "1" relaxed. With ADSP and the body
    // length tag off, a test that needs either has to switch it on itself.
    static inline const std::vector<std::pair<const char*, std::string>> kSignDefaults = {
        {"DKIMHeaderCanon", "1"},  {"DKIMBodyCanon", "1"},
        {"DKIMSignatureTTL", "7"}, {"DKIMSignWithBodyLengthTag", "NO"},
        {"DKIMHonorADSP", "NO"},   {"DKIMVerifyHonorBodyLengthTag", "NO"},
        {"DKIMHash", "1"}};

    static inline std::string dir_;
    static inline std::map<std::string, std::string> keys_;
    static inline TestDnsServer* dns_ = nullptr;
};

// The key is a file path, and a code of 0 stands for a good signature.
struct SignedCase {
    const char* label;
    std::string key;
    const char* selector;
    const char* canon;
    bool length;
    const char* algorithm;
    int code;
};

// Checks the code of the signature and the overall one, which is coarser: an unacceptable
// algorithm, a weak key and an absent key record each have their own cause in resultCodes, yet all
// end as kDkimBad overall. For the selector "missing" no record was added, so its look-up finds no
// such name and gives kDkimNoKey.
TEST_F(DkimLibraryTest, DkimpySignaturesGetTheirCodes) {
    const SignedCase cases[] = {
        {"1024 relaxed/relaxed", kDkimpyData + "1024_testkey.key", "s1024", "relaxed/relaxed", false, "rsa-sha256", 0},
        {"2048 simple/simple", kDkimpyData + "2048_testkey.key", "s2048", "simple/simple", false, "rsa-sha256", 0},
        {"2048 simple/relaxed l=", kDkimpyData + "2048_testkey.key", "s2048", "simple/relaxed", true, "rsa-sha256", 0},
        {"1024 relaxed/simple l=", kDkimpyData + "1024_testkey.key", "s1024", "relaxed/simple", true, "rsa-sha256", 0},
        {"ed25519", kDkimpyData + "ed25519test.key", "ed", "relaxed/relaxed", false, "ed25519-sha256", 0},
        {"rsa-sha1 is not accepted", kDkimpyData + "1024_testkey.key", "s1024", "relaxed/relaxed", false, "rsa-sha1",
         kDkimUnacceptable},
        {"512-bit key", dir_ + "weak.pem", "weak", "relaxed/relaxed", false, "rsa-sha256", kDkimUnacceptable},
        {"key NXDOMAIN", kDkimpyData + "1024_testkey.key", "missing", "relaxed/relaxed", false, "rsa-sha256",
         kDkimNoKey},
    };
    for (const SignedCase& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string signature = DkimpySign(kMessage, c.key, c.selector, c.canon, c.length, c.algorithm);
        ASSERT_NE(signature.find("DKIM-Signature:"), std::string::npos) << signature;
        const DkimWorkArea area = Verify(signature + "\r\n" + kMessage);
        // Must be fatal, since the lines below read element 0.
        ASSERT_EQ(area.signatureCount, 1);
        EXPECT_EQ(area.resultCodes[0], c.code);
        EXPECT_EQ(area.overallCode, c.code == 0 ? kDkimGood : kDkimBad);
        EXPECT_EQ(GetDkimSignatureDomain(0, area), "example.com");
        // The stored signature keeps its folding and has no line break at the end, so it equals
        // dkimpy's output byte for byte.
        EXPECT_EQ(area.signatures[0], signature);
    }
}

TEST_F(DkimLibraryTest, ChangesAndLookupFailuresBreakASignature) {
    const std::string key = kDkimpyData + "1024_testkey.key";
    const std::string signature = DkimpySign(kMessage, key, "s1024", "relaxed/relaxed");
    std::string changedHeader = signature + "\r\n" + kMessage;
    // Both replacements have the length of what they replace, so only the content differs and no
    // length or line structure.
    changedHeader.replace(changedHeader.find("dinner"), 6, "supper");
    std::string changedBody = signature + "\r\n" + kMessage;
    changedBody.replace(changedBody.find("lost"), 4, "won!");
    // Whitespace that relaxed canonicalisation ignores changes nothing.
    std::string refolded = signature + "\r\n" + kMessage;
    // The header now reads "Subject:   Is", a line break, a tab and " dinner ready?". Relaxed
    // unfolds it and shrinks the blanks, which gives "subject:Is dinner ready?" as before.
    refolded.replace(refolded.find("Subject: Is"), 11, "Subject:   Is\r\n\t");
    // A changed header breaks the signature itself, a changed body already the body hash, and both
    // count as bad overall. A failing key server says nothing about the signature, so its code
    // stays kDkimDnsFailure overall as well.
    struct {
        const char* label;
        std::string message;
        int signatureCode;
        int overall;
    } cases[] = {
        {"header changed", changedHeader, kDkimBad, kDkimBad},
        {"body changed", changedBody, kDkimBodyHash, kDkimBad},
        {"refolded", refolded, kDkimGood, kDkimGood},
        {"key server failure",
         DkimpySign(kMessage, key, "s1024", "relaxed/relaxed", false, "rsa-sha256", "servfail.example") + "\r\n" +
             kMessage,
         kDkimDnsFailure, kDkimDnsFailure},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const DkimWorkArea area = Verify(c.message);
        ASSERT_EQ(area.signatureCount, 1);
        EXPECT_EQ(area.resultCodes[0], c.signatureCode);
        EXPECT_EQ(area.overallCode, c.overall);
    }
    const DkimWorkArea unsigned_ = Verify(kMessage);
    EXPECT_EQ(unsigned_.overallCode, kDkimNoSignature);
    EXPECT_EQ(unsigned_.signatureCount, 0);

    // Without Start the port is taken but nobody replies, which has to give a code other than that
    // of a server that reports failure.
    TestDnsServer silent; // bound, never answering
    qm::SetDnsServer("127.0.0.1", silent.Port());
    const DkimWorkArea timedOut = Verify(signature + "\r\n" + kMessage);
    EXPECT_EQ(timedOut.overallCode, kDkimDnsTimeout);
}

TEST_F(DkimLibraryTest, OneGoodAndOneBadSignatureIsMixed) {
    const std::string key = kDkimpyData + "1024_testkey.key";
    const std::string good = DkimpySign(kMessage, key, "s1024", "relaxed/relaxed");
    const std::string bad = DkimpySign(kMessage, key, "missing", "relaxed/relaxed");
    // The bad signature stands on top, and the result codes are expected in the order of the
    // headers, from the top down.
    const DkimWorkArea area = Verify(bad + "\r\n" + good + "\r\n" + kMessage);
    ASSERT_EQ(area.signatureCount, 2);
    EXPECT_EQ(area.resultCodes, (std::vector<int>{kDkimNoKey, kDkimGood}));
    EXPECT_EQ(area.overallCode, kDkimMixed);
}

TEST_F(DkimLibraryTest, BodyLengthTagIsHonouredOnlyWhenAsked) {
    const std::string signature =
        DkimpySign(kMessage, kDkimpyData + "1024_testkey.key", "s1024", "relaxed/relaxed", true);
    // The added line lies beyond the length in l=. Hashing the whole body fails; honouring the tag
    // gives the partial-body code, and the unchanged message still gets the plain good code
    // because nothing follows the signed part.
    const std::string appended = signature + "\r\n" + kMessage + "Appended by someone else.\r\n";
    EXPECT_EQ(Verify(appended).resultCodes.at(0), kDkimBodyHash);
    SetDkimSetting("DKIMVerifyHonorBodyLengthTag", "YES");
    EXPECT_EQ(Verify(appended).resultCodes.at(0), kDkimGoodPartialBody);
    EXPECT_EQ(Verify(appended).overallCode, kDkimGoodPartialBody);
    EXPECT_EQ(Verify(signature + "\r\n" + kMessage).resultCodes.at(0), kDkimGood);
}

// Signs once in each canonicalisation and has three verifiers agree, so an error shared by our own
// signing and verifying would still show.
TEST_F(DkimLibraryTest, OurSignaturesVerifyInDkimpyAndMailDkim) {
    for (const char* canon : {"0", "1"}) {
        SCOPED_TRACE(canon);
        SetDkimSetting("DKIMHeaderCanon", canon);
        SetDkimSetting("DKIMBodyCanon", canon);
        const std::string signature = OurSign(kMessage, dir_ + "own.pem", "own");
        ASSERT_FALSE(signature.empty());
        EXPECT_EQ(Tag(signature, "a"), "rsa-sha256"); // whatever DKIMHash says
        EXPECT_EQ(Tag(signature, "c"), std::string(canon) == "0" ? "simple/simple" : "relaxed/relaxed");
        EXPECT_EQ(Tag(signature, "l"), "") << "no body length by default";
        const std::string message = signature + "\r\n" + kMessage;
        EXPECT_EQ(DkimpyVerify(message), "pass");
        EXPECT_EQ(MailDkimVerify(message), "dkim pass");
        EXPECT_EQ(Verify(message).resultCodes.at(0), kDkimGood);
    }
}

// A TTL of 3 gives now plus 259200 seconds, while 0 and -2 fall back to 7 days, 604800 seconds.
// Signing takes time, so x= is held between the clock readings before and after it.
TEST_F(DkimLibraryTest, ExpiryIsNowPlusTheTtlInDays) {
    for (const auto& [ttl, days] : {std::pair<const char*, long long>{"3", 3}, {"0", 7}, {"-2", 7}}) {
        SCOPED_TRACE(ttl);
        SetDkimSetting("DKIMSignatureTTL", ttl);
        const long long before = std::time(nullptr);
        const std::string signature = OurSign(kMessage, dir_ + "own.pem", "own");
        const long long after = std::time(nullptr);
        const long long x = std::stoll(Tag(signature, "x"));
        EXPECT_GE(x, before + days * 86400);
        EXPECT_LE(x, after + days * 86400);
    }
}

TEST_F(DkimLibraryTest, CanonicalisationMatchesDkimpyOnTheRfcExamples) {
    // RFC 6376 3.4.6 (with a From field, which every signature must cover)
    // and the message of its Appendix A.
    // dkimpy refuses the example's "B :" (a blank before the colon): here
    // "B:", the exact example is in SigmailCanonTest.
    const std::string example = "From: joe@example.com\r\nA: X\r\nB: Y\t\r\n\tZ  \r\n\r\n C \r\nD \t E\r\n\r\n\r\n";
    const std::string appendix = ReadAll(kDkimpyData + "rfc6376.msg");
    for (const std::string& message : {example, appendix}) {
        for (const char* canon : {"0", "1"}) {
            const std::string canonName = std::string(canon) == "0" ? "simple" : "relaxed";
            SCOPED_TRACE(canonName + (message == example ? " example" : " appendix"));
            SetDkimSetting("DKIMHeaderCanon", canon);
            SetDkimSetting("DKIMBodyCanon", canon);
            const std::string ours = OurSign(message, dir_ + "own.pem", "own");
            // For the short example the headers are named, so that the signature covers the oddly
            // spaced A and B fields.
            const std::string theirs = DkimpySign(message, dir_ + "own.pem", "own", canonName + "/" + canonName, false,
                                                  "rsa-sha256", "example.com", message == example ? "from:a:b" : "");
            // The body hash depends on the canonical body alone and can be compared directly. The
            // signatures cannot, as ours also covers an expiry taken from the clock; each side
            // verifies the other's instead.
            EXPECT_EQ(Tag(ours, "bh"), Tag(theirs, "bh"));
            EXPECT_EQ(DkimpyVerify(ours + "\r\n" + message), "pass");
            EXPECT_EQ(Verify(theirs + "\r\n" + message).resultCodes.at(0), kDkimGood);
        }
    }
}

TEST_F(DkimLibraryTest, PracticesComeFromTheAdspRecord) {
    // Added while the server is running, and left there. Later tests do not notice it, because
    // SetUp turns DKIMHonorADSP off.
    dns_->Add("_adsp._domainkey.example.com", qm::kDnsTypeTxt, {0, {TestDnsServer::Txt({"dkim=all"})}, {}});
    SetDkimSetting("DKIMHonorADSP", "YES");
    EXPECT_EQ(Verify(kMessage).practices, "dkim=all");
    const std::string signature = DkimpySign(kMessage, kDkimpyData + "1024_testkey.key", "s1024", "relaxed/relaxed");
    EXPECT_EQ(Verify(signature + "\r\n" + kMessage).practices, "") << "an author signature needs no practices";
    SetDkimSetting("DKIMHonorADSP", "NO");
    EXPECT_EQ(Verify(kMessage).practices, "");
}

TEST_F(DkimLibraryTest, DomainKeysBothWays) {
    const std::string record = "k=rsa; p=" + keys_["own"];
    for (const char* method : {"simple", "nofws"}) {
        SCOPED_TRACE(method);
        WriteAll(dir_ + "dk.eml", kMessage);
        const std::string theirs =
            MailDkimSignDomainKeys(dir_, kMessage, dir_ + "own.pem", "dk", "example.com", method);
        ASSERT_NE(theirs.find("DomainKey-Signature:"), std::string::npos) << theirs;
        WriteAll(dir_ + "dk-signed.eml", theirs + "\r\n" + kMessage);
        // The verifier takes the header's value without its name, and the key record as an
        // argument, so no DNS is involved. It returns 0 for a good signature, 1 for a changed
        // message, 9 for an empty p= and 3 for an empty record.
        const std::string value = theirs.substr(theirs.find(':') + 1);
        EXPECT_EQ(DomainKeysVerify(dir_ + "dk-signed.eml", record, value), 0);
        std::string changed = theirs + "\r\n" + kMessage;
        changed.replace(changed.find("lost"), 4, "won!");
        WriteAll(dir_ + "dk-changed.eml", changed);
        EXPECT_EQ(DomainKeysVerify(dir_ + "dk-changed.eml", record, value), 1);
        EXPECT_EQ(DomainKeysVerify(dir_ + "dk-signed.eml", "k=rsa; p=", value), 9);
        EXPECT_EQ(DomainKeysVerify(dir_ + "dk-signed.eml", "", value), 3);

        // Only the b= value comes back, and the header around it is built by hand. Its c= and h=
        // tags must name the same method and header list as this call, or Mail::DKIM would check
        // other bytes than were signed.
        const std::string b = DomainKeysSign(dir_ + "dk.eml", ReadAll(dir_ + "own.pem"),
                                             std::string(method) == "simple", "from:message-id");
        ASSERT_FALSE(b.empty());
        const std::string ours = std::string("DomainKey-Signature: a=rsa-sha1; s=dk; d=example.com;\r\n\tc=") + method +
                                 "; q=dns; h=from:message-id;\r\n\tb=" + b + ";";
        EXPECT_EQ(MailDkimVerify(ours + "\r\n" + kMessage), "domainkeys pass");
    }
}

// Stands outside the fixture because it needs the libraries unloaded at first. A refused library
// must leave nothing loaded, or the proper load after it would be turned down.
TEST(DkimLibraryLoad, RefusesALibraryWithoutEveryEntryPoint) {
    ReleaseDkimLibrary();
    EXPECT_FALSE(LoadDkimLibraryFrom(QM_SEALMARK_PARTIAL));
    EXPECT_FALSE(IsDkimLibraryLoaded());
    EXPECT_FALSE(LoadDkimLibraryFrom("/nonexistent/Sealmark.so"));
    EXPECT_TRUE(LoadDkimLibraryFrom(QM_SEALMARK));
    EXPECT_FALSE(LoadDkimLibraryFrom(QM_SEALMARK)) << "already loaded";
    ReleaseDkimLibrary();
    DkimWorkArea area;
    // With no library the call returns false and the work area reads as unsigned; the DomainKeys
    // counterpart below returns 10.
    EXPECT_FALSE(VerifyDkimMessage(area, "/dev/null"));
    EXPECT_EQ(area.overallCode, kDkimNoSignature);

    ReleaseDomainKeysLibrary();
    EXPECT_FALSE(LoadDomainKeysLibraryFrom("/nonexistent/DomainKeys.so"));
    EXPECT_EQ(DomainKeysVerify("/dev/null", "", ""), 10);
    EXPECT_TRUE(LoadDomainKeysLibraryFrom(QM_DOMAINKEYS));
    ReleaseDomainKeysLibrary();
}

} // namespace
