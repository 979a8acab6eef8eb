// Sender and recipient verification of the screening session against the
// test database, with verification sources on loopback: a stand-in Vetto
// server, an aiosmtpd server that knows some mailboxes, and slapd.
#include "database/connection/SettingsMap.h"
#include "database/directory/AuthServers.h"
#include "database/directory/Domains.h"
#include "database/directory/Users.h"
#include "database/schema/tests/RecordsTestDb.h"
#include "foundation/text/Str.h"
#include "screening/verify/AuthServerCache.h"
#include "screening/verify/Authenticate.h"
#include "screening/verify/HelperSocketWait.h"
#include "screening/sieve/SieveKeywords.h"
#include "screening/sieve/SieveTree.h"
#include "testsupport/ChildProcess.h"
#include "testsupport/ProjectTexts.h"
#include "screening/tests/SieveQMTestSession.h"
#include "screening/verify/tests/VerifyFixture.h"
#include "screening/verify/tests/VettoResponder.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using qmtest::VettoResponder;

// The session as the receive thread runs it: the SMTP source's check is the
// call-forward dialogue of the session's verification socket.
// A session's state after resolution found `local` a recipient of `domain`.
ScreeningState LocalRecipientState(const DomainRecord& domain, const std::string& local) {
    // Neither a user record nor a finding is set, so a verification started from this state has to
    // look up the mailbox itself.
    ScreeningState state;
    state.envelope.recipientDomainRecord = domain;
    state.envelope.recipientLocal = local;
    state.envelope.recipientDomain = domain.Name;
    state.envelope.recipientIsLocal = true;
    return state;
}

// A session's state whose client is known by `findings`.
ScreeningState ClientState(FindingSet findings) {
    ScreeningState state;
    state.ResultBits = findings;
    return state;
}

// Runs the real resolution steps for one address at a time and hands back the outcome. Most tests
// take a new session for each address, because the findings of a session stay set from one address
// to the next.
class VerifySession : public qmtest::TestSession {
public:
    explicit VerifySession(CSmtpDB& db) : db_(db) {
        SetScreeningDatabase(&db);
        // Some responders never answer, so the wait for a reply is cut short to keep those cases
        // quick.
        SetVettoReplyWaitForTesting(qmtest::kShortVettoWaitMs);
    }
    // Runs the whole dialogue on the calling thread. The socket keeps working with the busy flag
    // whose address it was given, and the wait watches the same flag, so the flag must live until
    // RunHelperSocket returns. If the check cannot be started there is no wait, and the result is
    // whatever the socket then reports.
    bool VerifyAtServer(const std::string& address, const std::string& domain,
                        const MailServerRecord& server) override {
        char busy = 1;
        vrfySocket_.Prepare(0, &db_, true, &busy, 0, domain);
        vrfySocket_.SetHeloName("gateway.quillmere.test");
        if (vrfySocket_.StartAddressCheck(address, server)) {
            HelperSocketWait wait;
            wait.sessionLog = &SessionLog();
            RunHelperSocket(vrfySocket_, busy, wait);
        }
        return vrfySocket_.Exists();
    }
    std::string LogText() const { return SessionLog().GetText(); }
    // Reads the outcome from the finding bit, not from ResolveRecipient. The bit is not cleared
    // here, so a second call on one session needs it cleared first, or an earlier success would
    // pass for a new one.
    bool Recipient(const std::string& address) {
        Record().rcptto = address;
        ResolveRecipient();
        return state_.ResultBits.Has(Finding::RecipientVerified);
    }
    // Unlike Recipient, this returns the result of the resolution itself; tests that care about
    // the finding check it separately.
    bool Sender(const std::string& address) {
        Record().mailfrom = address;
        return ResolveSender();
    }

private:
    CSmtpDB& db_;
};

class VerifyTest : public qmtest::VerifyFixture {};

std::string Text(int id) { return CStr().LoadStringId(id); }
// The fixed start of a text, up to its first field.
std::string Lead(int id) {
    const std::string text = Text(id);
    // A text without a field gives npos, and substr then returns it whole.
    return text.substr(0, text.find('%'));
}
template <class... Args>
std::string Text(int id, Args... args) {
    // The arguments fill the fields of a format text, which is why callers pass strings as C
    // strings.
    return CStr().FormatResource(id, args...);
}

TEST_F(VerifyTest, UserCacheAndSourcesAsATable) {
    std::string reply;
    // The first word of a request is the address asked about. The answer repeats it with the code
    // of the current case, so "u@d ..." with reply "3" becomes "u@d 3"; an empty reply means
    // silence. In these tests 5 confirms an address and 3 refuses it.
    VettoResponder vetto([&](const std::string& request) {
        return reply.empty() ? reply : request.substr(0, request.find(' ')) + " " + reply;
    });
    enum Row { kNone, kValid, kInvalid, kDisabled };
    struct Case {
        const char* what;
        Row row;
        int minutesAgo;
        const char* reply; // "" silent
        bool verified;
        bool failed;
        size_t asked;
        int textId;      // a text the log holds
        int16_t isvalid; // the row afterwards (-1: no row)
    };
    // The ages bracket how long a row is trusted: a valid one still is at 2 hours and no longer at
    // 25, an invalid one still is at 3 minutes and no longer at 6. Where a row is trusted, the
    // reply is the opposite of what the row says, so asking by mistake would change the outcome.
    // Silence leaves a valid row standing but counts as a failure for an unknown address.
    const Case cases[] = {
        {"valid 2 h ago: trusted", kValid, 120, "3", true, false, 0, 1053, 1},
        {"valid 25 h ago, unanswered: stays verified", kValid, 25 * 60, "", true, false, 1, 1252, 1},
        {"valid 25 h ago, now refused", kValid, 25 * 60, "3", false, false, 1, 1069, 0},
        {"invalid 3 min ago: trusted as invalid", kInvalid, 3, "5", false, false, 0, 1051, 0},
        {"invalid 6 min ago: asked again", kInvalid, 6, "5", true, false, 1, 1052, 1},
        {"disabled: never verified", kDisabled, 1, "5", false, false, 0, 1068, 1},
        {"unknown, confirmed: row made", kNone, 0, "5", true, false, 1, 1052, 1},
        {"unknown, refused: invalid row made", kNone, 0, "3", false, false, 1, 1069, 0},
        {"unknown, unanswered: failure", kNone, 0, "", false, true, 1, 1118, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reply = c.reply;
        // A new domain and mailbox for each case keep rows and remembered answers of one case away
        // from the next.
        const DomainRecord domain = NewDomain({NewVettoSource(vetto.Port())});
        const std::string mailbox = Unique("user");
        // The two flags are validity and enablement: an invalid row is 0 and 1, a disabled one 1
        // and 0. The disabled row therefore still reads as valid afterwards.
        if (c.row != kNone)
            NewUser(domain.id, mailbox, c.row == kInvalid ? 0 : 1, c.row == kDisabled ? 0 : 1, c.minutesAgo);
        // The responder serves all cases and its list of requests keeps growing, so only the
        // difference counts.
        const size_t before = vetto.Requests().size();
        VerifySession session(Db());
        const std::string address = mailbox + "@" + domain.Name;
        EXPECT_EQ(session.Recipient(address), c.verified) << session.LogText();
        EXPECT_EQ(session.state_.verification.recipientFailed, c.failed);
        EXPECT_EQ(vetto.Requests().size() - before, c.asked);
        EXPECT_NE(session.LogText().find(Lead(c.textId)), std::string::npos) << session.LogText();
        // -1 stands for no row: an unanswered check must not leave an invalid row behind, or the
        // mailbox would be refused on no evidence.
        EXPECT_EQ(StoredIsValid(domain.id, mailbox), c.isvalid);
        EXPECT_TRUE(session.state_.ResultBits.Has(Finding::RecipientIsLocal));
        // The destination names the local domain even when the mailbox was not verified, since it
        // depends on the domain alone.
        EXPECT_EQ(session.Recorder().SessionRecord().dest, "L:" + std::to_string(domain.id));
    }
}

// A source that answered keeps the outcome answered, even when a later one
// is silent; the loop stops only at an answer that verifies.
TEST_F(VerifyTest, TheNoAnswerFlagClearsWithTheFirstAnswer) {
    // The three responders stand for the three outcomes of a source: no answer, a refusal and a
    // confirmation.
    VettoResponder silent([](const std::string&) { return std::string(); });
    VettoResponder refuses([](const std::string& request) { return request.substr(0, request.find(' ')) + " 3"; });
    VettoResponder confirms([](const std::string& request) { return request.substr(0, request.find(' ')) + " 5"; });
    struct Case {
        const char* what;
        std::vector<int> ports;
        bool verified;
        bool failed;
    };
    // The order of the ports is the order in which the sources are meant to be asked. The first
    // case shows that a late silence does not turn a refusal into a failure, the second that an
    // early silence is forgotten once another source confirms.
    const Case cases[] = {
        {"refused, then silent", {refuses.Port(), silent.Port()}, false, false},
        {"silent, then confirmed", {silent.Port(), confirms.Port()}, true, false},
        {"refused, then confirmed", {refuses.Port(), confirms.Port()}, true, false},
        {"silent only", {silent.Port()}, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<int64_t> sources;
        // Each case makes its own sources, even for a port used before, so none shares a source
        // record with an earlier case.
        for (int port : c.ports) sources.push_back(NewVettoSource(port));
        const DomainRecord domain = NewDomain(sources);
        VerifySession session(Db());
        EXPECT_EQ(session.Recipient("ursula@" + domain.Name), c.verified) << session.LogText();
        EXPECT_EQ(session.state_.verification.recipientFailed, c.failed);
    }
    // Only two cases list this responder, and both must reach it: neither a refusal nor a silence
    // ends the search early.
    EXPECT_EQ(confirms.Requests().size(), 2u);
}

TEST_F(VerifyTest, ADomainWithoutSourcesVerifiesOnlyThroughItsRows) {
    const DomainRecord domain = NewDomain({});
    // The row is valid, enabled and 60 minutes old, which is recent enough to be trusted without a
    // source.
    NewUser(domain.id, "known", 1, 1, 60);
    VerifySession session(Db());
    EXPECT_TRUE(session.Recipient("known@" + domain.Name));
    VerifySession other(Db());
    EXPECT_FALSE(other.Recipient("stranger@" + domain.Name));
    // With no source there is nobody to stay silent, so the stranger is unverified but the
    // verification has not failed.
    EXPECT_FALSE(other.state_.verification.recipientFailed);
    EXPECT_EQ(StoredIsValid(domain.id, "stranger"), -1) << "no source asked, no row made";

    // VRFY leaves the session's bits alone.
    VerifySession vrfy(Db());
    vrfy.Record().rcptto = "known@" + domain.Name;
    // The state is filled in by hand because ResolveRecipient would set the very finding that must
    // stay unset here. VerifyRecipient then reports the known mailbox through its return value
    // alone.
    vrfy.state_ = LocalRecipientState(domain, "known");
    EXPECT_TRUE(vrfy.VerifyRecipient(true));
    EXPECT_FALSE(vrfy.state_.ResultBits.Has(Finding::RecipientVerified));

    // A second recipient of the session keeps nothing of the first one's row.
    VerifySession two(Db());
    EXPECT_TRUE(two.Recipient("known@" + domain.Name));
    // Makes sure the first recipient did leave a user id, without which the zero checks below
    // would prove nothing.
    EXPECT_NE(two.Record().touserid, 0);
    two.state_.ResultBits.Clear(Finding::RecipientVerified); // as the RCPT stage clears it
    EXPECT_FALSE(two.Recipient("stranger@" + domain.Name));
    EXPECT_EQ(two.Record().touserid, 0);
    EXPECT_EQ(two.Recorder().SessionRecord().userId, 0);
}

TEST_F(VerifyTest, RemoteDomainsAreNotVerifiedWithoutAutoCreate) {
    VerifySession session(Db());
    EXPECT_FALSE(session.Recipient("someone@elsewhere.example"));
    // A destination outside the local domains is written as "D:" and the domain name, where a
    // local one has "L:" and the domain's id.
    EXPECT_EQ(session.Recorder().SessionRecord().dest, "D:elsewhere.example");
    EXPECT_FALSE(session.state_.ResultBits.Has(Finding::RecipientIsLocal));
    EXPECT_NE(session.LogText().find(Text(1067, "someone@elsewhere.example")), std::string::npos);
}

TEST_F(VerifyTest, LearningAddresses) {
    const DomainRecord domain = NewDomain({});
    struct Case {
        const char* what;
        bool sender;
        std::string address;
        FindingSet clientBits;
        bool verified;
        int textId;
        bool learnSpam, learnHam;
    };
    const std::string at = "@" + domain.Name;
    // As a new database holds them.
    qmtest::ScopedGlobalSetting spamLearn("SpamDConfig", "SpamLearnAddress", "SpamLearn");
    qmtest::ScopedGlobalSetting hamLearn("SpamDConfig", "HamLearnAddress", "NonSpamLearn");
    // A learning address is accepted only from a client that is known, here by log-on or as a mail
    // server of the domain. The second case has the right address in another letter case but no
    // such finding, so it gets its own log text and sets no flag.
    const Case cases[] = {
        {"spam, authenticated", false, "SpamLearn" + at, Finding::Authenticated, true, 1326, true, false},
        {"spam, unknown client", false, "spamlearn" + at, {}, false, 1746, false, false},
        {"ham, a domain mail server", false, "NonSpamLearn" + at, Finding::OwnMailServer, true, 1661, false, true},
        // The settings hold local parts; a sender is compared as a whole.
        {"sender with the local part", true, "SpamLearn" + at, Finding::Authenticated, false, 1069, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        VerifySession session(Db());
        // The findings go in before resolution, which decides by them whether the client may use
        // the address. Assigning the whole state also drops anything set before.
        session.state_ = ClientState(c.clientBits);
        const bool verified = c.sender ? session.Sender(c.address) : session.Recipient(c.address);
        EXPECT_EQ(verified, c.verified) << session.LogText();
        EXPECT_NE(session.LogText().find(Lead(c.textId)), std::string::npos) << session.LogText();
        const CActionRecord& record = session.Recorder().SessionRecord();
        EXPECT_EQ(record.learnSpam, c.learnSpam);
        EXPECT_EQ(record.learnHam, c.learnHam);
        // One number repeats the two flags: 1 for spam, 2 for ham and 0 for neither.
        EXPECT_EQ(record.bayes, c.learnSpam ? 1 : c.learnHam ? 2 : 0);
    }
    // These lie over the settings made at the top. Locals are destroyed in reverse order, so these
    // are put back first and the outer ones after them.
    qmtest::ScopedGlobalSetting whole("SpamDConfig", "SpamLearnAddress", "spamlearn" + at);
    qmtest::ScopedGlobalSetting noHam("SpamDConfig", "HamLearnAddress", "");
    VerifySession session(Db());
    session.state_ = ClientState(Finding::Authenticated);
    EXPECT_TRUE(session.Sender("SpamLearn" + at)) << "a whole address in the setting matches the sender";
    // The domain has no row for this address, so the sender is verified without a user id.
    EXPECT_EQ(session.Record().fromuserid, 0);
    EXPECT_FALSE(session.Recorder().SessionRecord().learnSpam) << "a sender sets no learning flag";
}

TEST_F(VerifyTest, NoReplySendersOfTheDomainsMailServers) {
    const DomainRecord domain = NewDomain({});
    VerifySession server(Db());
    server.state_ = ClientState(Finding::OwnMailServer);
    // The address has no row and the domain no source, so only the client's finding can verify it.
    // The capitals show that letter case does not matter.
    EXPECT_TRUE(server.Sender("No-Reply@" + domain.Name));
    EXPECT_TRUE(server.state_.ResultBits.Has(Finding::SenderVerified));
    EXPECT_TRUE(server.state_.ResultBits.Has(Finding::SenderIsLocal));
    // Accepting the address must not create a user for it.
    EXPECT_EQ(StoredIsValid(domain.id, "no-reply"), -1);

    VerifySession stranger(Db());
    // The same kind of address from a client without the finding is treated like any unknown
    // mailbox.
    EXPECT_FALSE(stranger.Sender("noreply@" + domain.Name));
    EXPECT_FALSE(stranger.state_.ResultBits.Has(Finding::SenderVerified));
    VerifySession nullSender(Db());
    EXPECT_FALSE(nullSender.Sender(""));
    // An empty sender is not verified, yet the check is marked as done, so later steps can tell it
    // from one that has not run.
    EXPECT_TRUE(nullSender.state_.EvaluatedBits.Has(ScreenCheck::SenderVerify));
}

TEST_F(VerifyTest, SenderResolutionStripsTheTagOfALocalAddress) {
    const DomainRecord domain = NewDomain({});
    NewUser(domain.id, "alice", 1, 1, 10);
    VerifySession session(Db());
    // The part before the last equals sign is the tag: "prvs=1123abcdef=alice" has to become
    // "alice" before the lookup, or the row would not be found. The stripped address also replaces
    // the original in the record.
    EXPECT_TRUE(session.Sender("prvs=1123abcdef=alice@" + domain.Name));
    EXPECT_EQ(session.Record().mailfrom, "alice@" + domain.Name);
    EXPECT_EQ(session.Record().fromuser, "alice");
    EXPECT_EQ(session.Record().fromdomain, domain.Name);
    EXPECT_EQ(session.Record().fromdomainid, domain.id);
    EXPECT_NE(session.Record().fromuserid, 0);
}

TEST_F(VerifyTest, AutoCreateMakesDomainAndUserOfAConfirmedAddress) {
    VettoResponder vetto([](const std::string& request) { return request.substr(0, request.find(' ')) + " 5"; });
    qmtest::ScopedGlobalSetting autoCreate("Domain", "AutoCreate", "YES");
    // The new domain does not exist yet and so has no sources of its own; the question can only go
    // to a global one.
    GlobalSource global(*this, NewVettoSource(vetto.Port()));
    // The name is unique so that the domain is truly missing when the session starts, which the
    // creation texts below depend on.
    const std::string name = Unique("auto") + ".example";
    VerifySession session(Db());
    // Empties the system log, so that the next call returns only what this resolution wrote.
    qmtest::TakeSystemLog();
    EXPECT_TRUE(session.Recipient("prvs=1123abcdef=carol@" + name)) << session.LogText();
    const std::string system = qmtest::TakeSystemLog();
    EXPECT_NE(system.find(Text(1037, name.c_str())), std::string::npos) << system;
    EXPECT_NE(system.find(Text(1685, "carol", name.c_str())), std::string::npos) << system;
    // Six characters cover "carol@", so a tag left in place would show up at the start of the
    // request.
    EXPECT_EQ(vetto.Requests().at(0).substr(0, 6), "carol@") << "the tag is stripped before asking";
    DomainRecord created;
    ASSERT_TRUE(FindDomain(Db(), created, name));
    EXPECT_NE(session.LogText().find(Text(1037, name.c_str())), std::string::npos) << session.LogText();
    EXPECT_EQ(StoredIsValid(created.id, "carol"), 1);
    EXPECT_EQ(session.Record().rcptto, "carol@" + name);
    EXPECT_EQ(session.Recorder().SessionRecord().dest, "L:" + std::to_string(created.id));
    // The record and the envelope must both carry the id of the newly made user.
    EXPECT_EQ(session.Record().touserid, session.state_.envelope.recipientUserRecord.id);
}

TEST_F(VerifyTest, TheUserLimitRefusesANewUser) {
    VettoResponder vetto([](const std::string& request) { return request.substr(0, request.find(' ')) + " 5"; });
    DomainRecord domain = NewDomain({NewVettoSource(vetto.Port())});
    // A limit of 0 means no users at all, not an unlimited number, so even the first one is
    // refused.
    domain.maxusers = 0;
    ASSERT_TRUE(WriteDomain(Db(), domain, domain.id));
    VerifySession session(Db());
    qmtest::TakeSystemLog();
    // The source confirms the address, but without room for its row it stays unverified. The
    // refusal is written to both the system log and the session's log.
    EXPECT_FALSE(session.Recipient("dave@" + domain.Name));
    EXPECT_NE(qmtest::TakeSystemLog().find(Text(1686, "dave", domain.Name.c_str())), std::string::npos);
    EXPECT_FALSE(session.state_.ResultBits.Has(Finding::RecipientVerified));
    EXPECT_NE(session.LogText().find(Text(1505, ("dave@" + domain.Name).c_str())), std::string::npos);
    EXPECT_EQ(StoredIsValid(domain.id, "dave"), -1);
}

TEST_F(VerifyTest, ACanonicalAddressMakesTheAskedOneAnAlias) {
    // Filled in only after the responder is running, because the domain needs the responder's port
    // and the address needs the domain's name. The reply reads it by reference, so it must be set
    // before the first request.
    std::string canonical;
    // Answers with the canonical address instead of the one asked about, which makes the session
    // store the user as alice and a.archer as her alias.
    VettoResponder vetto([&](const std::string&) { return canonical + " 5"; });
    const DomainRecord domain = NewDomain({NewVettoSource(vetto.Port())});
    canonical = "alice@" + domain.Name;
    VerifySession session(Db());
    EXPECT_TRUE(session.Recipient("a.archer@" + domain.Name)) << session.LogText();
    UserRecord alice;
    alice.Mailbox = "alice";
    ASSERT_TRUE(ReadUserByMailbox(Db(), alice, domain.id));
    std::vector<std::string> aliases;
    ASSERT_TRUE(GetUserAliases(Db(), alice.id, aliases));
    // Exactly one alias, stored as a whole address and not as a local part.
    EXPECT_EQ(aliases, std::vector<std::string>{"a.archer@" + domain.Name});
    EXPECT_EQ(session.Record().touserid, alice.id);

    VerifySession again(Db()); // the alias now finds the row: no source asked
    // Taken before the second resolution; an unchanged count shows that the alias led to the
    // stored row.
    const size_t asked = vetto.Requests().size();
    EXPECT_TRUE(again.Recipient("a.archer@" + domain.Name));
    EXPECT_EQ(vetto.Requests().size(), asked);
}

TEST_F(VerifyTest, VerifyWordsAndTheRuleOwner) {
    const DomainRecord domain = NewDomain({});
    const DomainRecord other = NewDomain({});
    NewUser(domain.id, "alice", 1, 1, 10);
    NewUser(domain.id, "bob", 1, 1, 10);
    struct Case {
        const char* word;
        int64_t owner;
        bool expected;
    };
    // Owner 0 puts no limit on the domain. Any other owner must be the domain of the address, so a
    // rule of the other domain gets false even for a verified one. The failure words are false
    // because both addresses were verified, and an unknown word is false too.
    const Case cases[] = {
        {"from", 0, true},       {"FROM", domain.id, true}, {"from", other.id, false}, {"to", 0, true},
        {"to", other.id, false}, {"to", domain.id, true},   {"fromdomain", 0, true},   {"todomain", 0, true},
        {"internal", 0, true},   {"fail_to", 0, false},     {"fail_from", 0, false},   {"bogus", 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.word) + " owner " + std::to_string(c.owner));
        VerifySession session(Db());
        session.Record().mailfrom = "alice@" + domain.Name;
        session.Record().rcptto = "bob@" + domain.Name;
        // Resolution as MAIL and RCPT do it; the test answers from the bits.
        session.ResolveSender();
        session.ResolveRecipient();
        // The test words take the owner from the current rule, so the rule has to begin before the
        // test is evaluated.
        session.Recorder().BeginRule(1, c.owner, MessageReason::None);
        SieveTest test;
        test.id = SieveTestVerify; // through the dispatch, as a rule runs it
        test.arg1 = {c.word};
        EXPECT_EQ(session.EvaluateTest(test), c.expected);
    }
    // A test without words has nothing to verify and answers false.
    SieveTest empty;
    VerifySession session(Db());
    EXPECT_FALSE(session.TestVerify(empty));
}

TEST_F(VerifyTest, FailureWordsRunTheVerificationThemselves) {
    VettoResponder silent([](const std::string&) { return std::string(); });
    const DomainRecord domain = NewDomain({NewVettoSource(silent.Port())});
    const DomainRecord elsewhere = NewDomain({});
    VerifySession session(Db());
    session.Record().rcptto = "nobody@" + domain.Name;
    // No resolution has run, so the answer cannot come from earlier findings: the word itself has
    // to ask the silent source, and the missing answer makes it true.
    session.state_ = LocalRecipientState(domain, "nobody");
    SieveTest failTo;
    failTo.arg1 = {"fail_to"};
    EXPECT_TRUE(session.TestVerify(failTo)) << session.LogText();
    EXPECT_TRUE(session.state_.EvaluatedBits.Has(ScreenCheck::RecipientVerify));
    SieveTest internal;
    internal.arg1 = {"internal"};
    session.Record().mailfrom = "x@" + elsewhere.Name;
    // The recipient still belongs to the first domain from the state set above. Both sides are now
    // local but in different domains, which is the case "internal" has to refuse.
    session.state_.envelope.senderDomainRecord = elsewhere;
    session.state_.envelope.FromIsLocal = true;
    EXPECT_FALSE(session.TestVerify(internal)) << "two local domains are not one";
}

TEST_F(VerifyTest, SpamFilterOptOutNeedsTheUserAndTheDomainRight) {
    const DomainRecord domain = NewDomain({});
    const int64_t user = NewUser(domain.id, "erin", 1, 1, 10);
    CUserSettingsMap options(&Db(), user);
    // Loads what is stored for the user before the one option is changed and saved.
    options.Load("UserOptions", false);
    options.SetBool("DisableSpamFilter", true);
    ASSERT_TRUE(options.Save());
    struct Case {
        const char* right;
        bool off;
    };
    // The user's option is on in both rounds and only the right changes. Without the right the
    // option has no effect, so the filter stays on.
    for (const Case c : {Case{"NO", false}, Case{"YES", true}}) {
        SCOPED_TRACE(c.right);
        // Lives for one round of the loop, so the second value does not meet the first.
        qmtest::ScopedDomainSetting right(Db(), "UserRights", "AllowDisableSpamFilter", c.right);
        VerifySession session(Db());
        EXPECT_TRUE(session.Recipient("erin@" + domain.Name));
        EXPECT_EQ(session.Recorder().SessionRecord().spamFilterOff, c.off);
    }
}

// python3-aiosmtpd (scripts/setup.sh) knowing one mailbox.
TEST_F(VerifyTest, SmtpSourceThroughTheCallForwardClient) {
    qmtest::ChildProcess peer;
    const std::string script = std::string(QM_SOURCE_DIR) + "/screening/tests/peers/rcpt_smtpd.py";
    // The domain is made without a source because of a circle: the server needs the full address
    // when it starts, and its port is known only once it runs. The source is attached afterwards.
    const DomainRecord placeholder = NewDomain({});
    const std::string known = "frank@" + placeholder.Name;
    ASSERT_TRUE(peer.Start({"/usr/bin/python3", script, known}) && peer.WaitForOutput("READY "))
        << "python3-aiosmtpd did not start: " << peer.Output();
    // "READY " is six characters long, so the conversion starts at the port number and stops at
    // the first character that is no digit.
    const int port = std::atoi(peer.Output().c_str() + peer.Output().find("READY ") + 6);
    const int64_t source = NewSource(3, port);
    ASSERT_TRUE(WriteDomainAuthServers(Db(), placeholder.id, {source}));
    VerifySession yes(Db());
    EXPECT_TRUE(yes.Recipient(known)) << yes.LogText();
    EXPECT_EQ(StoredIsValid(placeholder.id, "frank"), 1);
    VerifySession no(Db());
    EXPECT_FALSE(no.Recipient("grace@" + placeholder.Name)) << no.LogText();
    // A refused mailbox is an answer, so it is stored as invalid and does not count as a failed
    // verification.
    EXPECT_FALSE(no.state_.verification.recipientFailed);
    EXPECT_EQ(StoredIsValid(placeholder.id, "grace"), 0);
    // One RCPT for each of the two sessions shows that both results came from the server.
    EXPECT_TRUE(peer.WaitForOutputCount("RCPT ", 2)) << peer.Output();
}

TEST_F(VerifyTest, LdapSourceAgainstSlapd) {
    qmtest::SlapdInstance slapd;
    ASSERT_TRUE(slapd.Started()) << "slapd (scripts/setup.sh) did not start: " << slapd.Output();
    const DomainRecord domain = DirectoryDomain();
    ASSERT_TRUE(WriteDomainAuthServers(Db(), domain.id, {NewDirectorySource(SourceLdap, slapd.Port())}));
    VerifySession known(Db());
    EXPECT_TRUE(known.Recipient(std::string(qmtest::kDirectoryUser) + "@" + domain.Name)) << known.LogText();
    // The text holds the display name and the mailbox found in the directory, so it proves that
    // the entry was read and not just that some server replied.
    EXPECT_NE(known.LogText().find(Text(1052, "Alice Archer", "alice", domain.Name.c_str())), std::string::npos)
        << known.LogText();
    VerifySession unknown(Db());
    EXPECT_FALSE(unknown.Recipient("carol@" + domain.Name));
    EXPECT_FALSE(unknown.state_.verification.recipientFailed) << "the directory answered";
    EXPECT_EQ(StoredIsValid(domain.id, "carol"), 0);
    // Takes the source off the domain while slapd still runs, so that no later use of the domain
    // is sent to a server that has stopped.
    ASSERT_TRUE(WriteDomainAuthServers(Db(), domain.id, {}));
}

// Two sessions verify one new address while a log-on of it runs beside
// them: one domain row and one user row come of it.
TEST_F(VerifyTest, ConcurrentVerificationCreatesOneRow) {
    // A request with a password comes from the log-on and gets 6; a plain address check gets 5.
    // One responder can thus serve all three threads.
    VettoResponder vetto([](const std::string& request) {
        return request.substr(0, request.find(' ')) + (request.find(" pw=") != std::string::npos ? " 6" : " 5");
    });
    qmtest::ScopedGlobalSetting autoCreate("Domain", "AutoCreate", "YES");
    GlobalSource global(*this, NewVettoSource(vetto.Port()));
    const std::string name = Unique("race") + ".example";
    const std::string address = "heidi@" + name;
    std::vector<bool> verified(2);
    // Starts at a value other than the expected 0, so a thread that could not open its database
    // fails the test instead of passing unnoticed.
    int logon = -1;
    {
        std::vector<std::thread> threads;
        for (int i = 0; i < 2; ++i)
            threads.emplace_back([&, i] {
                // Each thread opens a connection of its own, so the three meet only in the
                // database, as separate sessions would.
                CSmtpDB db;
                if (!OpenDatabase(db)) return;
                VerifySession session(db);
                verified[size_t(i)] = session.Recipient(address);
                CloseDatabase(db);
            });
        threads.emplace_back([&] {
            CSmtpDB db;
            if (!OpenDatabase(db)) return;
            qmtest::TestLogonRequest request(db);
            logon = Authenticate("", address, request, "pass-word-1");
            CloseDatabase(db);
        });
        // All threads must have ended before the results are read and before the variables they
        // hold by reference go away.
        for (std::thread& t : threads) t.join();
    }
    EXPECT_TRUE(verified[0]);
    EXPECT_TRUE(verified[1]);
    EXPECT_EQ(logon, 0);
    DomainRecord created;
    ASSERT_TRUE(FindDomain(Db(), created, name));
    // Counting by name finds a duplicate domain that FindDomain would not reveal, since it returns
    // a single record.
    EXPECT_EQ(CountNamed("select count(*) from domains where name=?", name), 1);
    EXPECT_EQ(Int("select count(*) from domainusers where domainid=?", created.id), 1);
}

} // namespace
