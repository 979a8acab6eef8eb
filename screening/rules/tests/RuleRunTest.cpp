// Running compiled stages: the two passes, parse faults, the body-test chain,
// the outbreak rules, concurrent runs and marks, and the list look-ups,
// against the real server.
#include "database/connection/Records.h"
#include "database/directory/Domains.h"
#include "database/schema/tests/DefaultRowsTestDb.h"
#include "database/schema/tests/RecordsTestDb.h"
#include "database/screendata/FilterScripts.h"
#include "database/screendata/Lists.h"
#include "screening/rules/RulesMgr.h"
#include "screening/sieve/SieveTree.h"

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

namespace {

// Records what reaches the application; only the scripts whose names carry
// the test's tag are recorded, so other rules of the database do not matter.
class RecordingApp : public CSieveApp, public CBodyChainReader {
public:
    explicit RecordingApp(std::string tag) : tag_(std::move(tag)) {}

    // Sets the label that ExecuteCommand uses for the commands that follow. A script without the
    // tag gets an empty label, which keeps both its run and its commands out of the records.
    bool BeginScript(const SieveScriptEntry& entry) override {
        current_ = Label(entry.record.name);
        if (!current_.empty()) runs.push_back(current_ + (recipientScope_ ? "+" : "-"));
        // Unlike runs, this takes untagged scripts too. The pointers are not owned, so they are
        // good only while the rule set they came from is held.
        entries.push_back(&entry);
        return true;
    }
    bool ExecuteCommand(const SieveCommand& command) override {
        if (!current_.empty()) commands.push_back(current_ + ":" + std::to_string(command.id));
        return true;
    }
    // The flag is true for the sender's pass and becomes the "+" or "-" that the next BeginScript
    // appends.
    void SetRecipientScope(bool senderDomain) override { recipientScope_ = senderDomain; }
    // Walks the chain in its own order, so bodyKeys also proves the order of the tests. Only keys
    // that begin with the tag are kept, with the tag cut off; a null chain adds nothing.
    void SetBodyTestChain(const BodyTestChain* chain) override {
        if (!chain) return;
        for (const SieveTest* t : *chain)
            for (const std::string& key : t->arg1)
                if (key.find(tag_) == 0) bodyKeys.push_back(key.substr(tag_.size()));
    }

    std::vector<std::string> runs;     // label, "+" in the sender's pass, "-" in the recipient's
    std::vector<std::string> commands; // label:command id
    std::vector<std::string> bodyKeys;
    std::vector<const SieveScriptEntry*> entries;

private:
    // Searches from the end and drops whatever stands before the tag: with the tag "T-", the name
    // "Domain: a.example - T-SA" gives "SA". A name without the tag gives an empty string, which
    // the callers read as a foreign script.
    std::string Label(const std::string& name) const {
        const std::size_t at = name.rfind(tag_);
        return at == std::string::npos ? std::string() : name.substr(at + tag_.size());
    }
    std::string tag_;
    std::string current_;
    // Starts as false, so a run in which the scope is never set is recorded with "-".
    bool recipientScope_ = false;
};

// Keeps the ids of the scripts and domains a test adds and removes them in TearDown. List rows are
// not tracked, so tests that add them use owners or values of their own, or delete the rows
// themselves.
class RuleRunData : public dbtest::SharedDatabaseTest {
protected:
    // With the defaults this adds an enabled global script with editor 0 and ordinal 1000. Tests
    // that check the order of several scripts pass ordinals of their own.
    int64_t AddScript(int16_t event, const std::string& name, const std::string& script,
                      ScriptScope scope = ScriptScope::Global, int64_t owner = 0, int16_t editor = 0,
                      int16_t enabled = 1, int16_t ordinal = 1000) {
        ScriptRecord r;
        r.event = event;
        r.name = name;
        r.script = script;
        r.scope = scope;
        r.ownerId = owner;
        r.editor = editor;
        r.enabled = enabled;
        r.ordinal = ordinal;
        // EXPECT is used because ASSERT cannot stand in a function that returns a value. The id
        // returned below is the one WriteScript leaves in the record.
        EXPECT_TRUE(WriteScript(Db(), r)) << Db().LastError();
        added_.push_back(r.id);
        return r.id;
    }
    int64_t AddDomain(const std::string& name) {
        DomainRecord d;
        d.Name = name;
        EXPECT_TRUE(WriteDomain(Db(), d, 0)) << Db().LastError();
        addedDomains_.push_back(d.id);
        return d.id;
    }
    void AddListRow(int64_t owner, ListType type, const std::string& val, const std::string& ip = "") {
        ListEntryRecord r;
        r.listtype = type;
        r.Value = val;
        r.IP = ip;
        ASSERT_TRUE(WriteListEntry(Db(), r, owner)) << Db().LastError();
    }
    // GoogleTest calls this after a failed ASSERT as well, so the rows go even when the test body
    // was left early.
    void TearDown() override {
        for (const int64_t id : added_) Exec("delete from filters where id=" + std::to_string(id));
        for (const int64_t id : addedDomains_) RemoveDomain(Db(), id);
    }

    std::vector<int64_t> added_;
    std::vector<int64_t> addedDomains_;
};

// One call of the compile log. The tests see id 1056 once for each stage compiled, then for each
// entry either 1351, or 1249 with a detail when it fails to parse.
struct CompileLine {
    int textId;
    std::string text;
    std::string detail;
};

// Global entries run once, in the sender's pass if there is a sender domain and otherwise in the
// recipient's. A domain's entries run in the pass of that domain, and its copy of a built-in rule
// stands in for the global one. When both domains are the same, everything runs in the sender's
// pass alone.
TEST_F(RuleRunData, PassesChooseByScopeEditorAndDomainCopies) {
    const std::string tag = Unique("pass") + "-";
    const int64_t a = AddDomain(Unique("a") + ".example");
    const int64_t b = AddDomain(Unique("b") + ".example");
    const int16_t rcpt = 5;
    const int16_t editor = 33; // a built-in rule with copies in both domains
    AddScript(rcpt, tag + "G", "keep;", ScriptScope::Global, 0, 0, 1, 1001);
    // The global rule and its two copies share editor 33, which is what ties them together. Domain
    // a's copy is enabled and b's is disabled, so one set of rows covers both replacing and
    // suppressing.
    AddScript(rcpt, tag + "S", "keep;", ScriptScope::Global, 0, editor, 1, 1002);
    AddScript(rcpt, tag + "SA", "keep;", ScriptScope::Domain, a, editor, 1, 1002);
    AddScript(rcpt, tag + "SB", "keep;", ScriptScope::Domain, b, editor, 0, 1002);
    // These two wait for a scanner. No ready check is set on this manager, so they appear in none
    // of the expected runs.
    AddScript(rcpt, tag + "O16", "keep;", ScriptScope::Global, 0, 16, 1, 1003);
    AddScript(rcpt, tag + "O25", "keep;", ScriptScope::Global, 0, 25, 1, 1003);
    AddScript(rcpt, tag + "DA", "keep;", ScriptScope::Domain, a, 0, 1, 1004);
    AddScript(rcpt, tag + "DB", "keep;", ScriptScope::Domain, b, 0, 1, 1004);
    // A user's script is loaded here to show that neither pass picks it up.
    AddScript(rcpt, tag + "U", "keep;", ScriptScope::User, 4242, 0, 1, 1005);

    CRulesMgr mgr;
    mgr.SetCompileLog([](int, const std::string&, const std::string&) {});
    const struct {
        int64_t sender, recipient;
        std::vector<std::string> runs;
    } cases[] = {
        {0, 0, {"G-", "S-"}},
        {a, a, {"G+", "SA+", "DA+"}},
        {a, 0, {"G+", "SA+", "DA+"}},
        {0, b, {"G-", "DB-"}}, // B's disabled copy suppresses the global rule
        {a, b, {"G+", "SA+", "DA+", "DB-"}},
        {b, a, {"G+", "DB+", "SA-", "DA-"}},
    };
    // For sender a and recipient b, G, SA and DA run with "+". Then only DB runs with "-": G is
    // not repeated, and b's disabled copy keeps S out. With the domains swapped, b's copy hides S
    // in the first pass, and SA still runs in the second.
    for (const auto& c : cases) {
        RecordingApp app(tag);
        EXPECT_TRUE(mgr.RunStage(rcpt, c.sender, c.recipient, app, Db()));
        EXPECT_EQ(app.runs, c.runs) << c.sender << "," << c.recipient;
    }

    // Connection stages run each global entry once and nothing of a domain.
    const int16_t helo = 2;
    AddScript(helo, tag + "HG", "keep;");
    AddScript(helo, tag + "HD", "keep;", ScriptScope::Domain, a);
    mgr.MarkStagesDirty({helo});
    RecordingApp app(tag);
    EXPECT_TRUE(mgr.RunStage(helo, 0, 0, app, Db()));
    EXPECT_EQ(app.runs, std::vector<std::string>{"HG-"});
    // There is no stage 7, and the run reports that by returning false.
    EXPECT_FALSE(mgr.RunStage(7, 0, 0, app, Db()));
}

// The domain's name is put in front of the script's name in the compile log, so that equal names
// in several domains can be told apart.
TEST_F(RuleRunData, DomainEntriesAreNamedAfterTheirDomain) {
    const std::string tag = Unique("named") + "-";
    const std::string domainName = Unique("n") + ".example";
    const int64_t d = AddDomain(domainName);
    AddScript(3, tag + "X", "keep;", ScriptScope::Domain, d);
    CRulesMgr mgr;
    std::vector<std::string> compiled;
    mgr.SetCompileLog([&](int id, const std::string& text, const std::string&) {
        if (id == 1351) compiled.push_back(text);
    });
    mgr.GetStageRules(Db(), 3);
    // Other scripts of stage 3 in the shared database are reported too, so the expected line is
    // searched for instead of comparing the whole list.
    EXPECT_NE(std::find(compiled.begin(), compiled.end(), "Domain: " + domainName + " - " + tag + "X"), compiled.end());
}

// The ready check takes effect when a stage is compiled, not when it runs. A scanner that becomes
// ready therefore changes nothing until the stage is marked, as the three runs show: nothing,
// still nothing, then both rules.
TEST_F(RuleRunData, OutbreakRulesWaitForTheScanner) {
    const std::string tag = Unique("outbreak") + "-";
    AddScript(6, tag + "O16", "keep;", ScriptScope::Global, 0, 16);
    AddScript(6, tag + "O25", "keep;", ScriptScope::Global, 0, 25);
    // A static can be read by the lambda below without being captured.
    static std::atomic<bool> ready{false};
    CRulesMgr mgr;
    mgr.SetCompileLog([](int, const std::string&, const std::string&) {});
    RecordingApp before(tag);
    mgr.RunStage(6, 0, 0, before, Db());
    EXPECT_TRUE(before.runs.empty());

    mgr.SetScannerReadyCheck([] { return ready.load(); });
    ready = true;
    RecordingApp unmarked(tag);
    mgr.RunStage(6, 0, 0, unmarked, Db());
    EXPECT_TRUE(unmarked.runs.empty()); // the set compiled before stays

    mgr.MarkStageDirty(6);
    RecordingApp after(tag);
    mgr.RunStage(6, 0, 0, after, Db());
    EXPECT_EQ(after.runs, (std::vector<std::string>{"O16-", "O25-"}));
}

// The discard before the fault is valid by itself, yet it must not be carried out. A half-parsed
// script is left out as a whole, while the next script of the stage runs as usual.
TEST_F(RuleRunData, AnEntryThatFailsToParseNeverRuns) {
    const std::string tag = Unique("fault") + "-";
    AddScript(6, tag + "Bad", "discard; if header :is \"x\" {", ScriptScope::Global, 0, 0, 1, 1001);
    AddScript(6, tag + "Good", "discard;", ScriptScope::Global, 0, 0, 1, 1002);
    CRulesMgr mgr;
    std::vector<CompileLine> lines;
    mgr.SetCompileLog([&](int id, const std::string& text, const std::string& detail) {
        // The stage line carries the stage's name and not the tag, so it is let through by its id.
        // Lines about other scripts in the database are dropped, which makes the exact count of
        // three possible.
        if (id == 1056 || text.find(tag) != std::string::npos) lines.push_back({id, text, detail});
    });
    RecordingApp app(tag);
    mgr.RunStage(6, 0, 0, app, Db());
    // Must be an ASSERT, because the checks below index into the vector. The order is the stage
    // line, then Bad with ordinal 1001, then Good with 1002.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].textId, 1056);
    EXPECT_EQ(lines[0].text, "DATA");
    EXPECT_EQ(lines[1].textId, 1249);
    EXPECT_EQ(lines[1].text, tag + "Bad");
    EXPECT_FALSE(lines[1].detail.empty());
    EXPECT_EQ(lines[2].textId, 1351);
    EXPECT_EQ(app.runs, std::vector<std::string>{"Good-"});
    EXPECT_EQ(app.commands, std::vector<std::string>{"Good:" + std::to_string(SieveCmdDiscard)});
}

// The chain lists body tests in script order and goes down into elsif and else blocks, nested ifs,
// allof, anyof and not. Global scripts come first, then the sender domain's, then the recipient
// domain's.
TEST_F(RuleRunData, BodyChainFollowsTheBlocksOfTheTransactionsScripts) {
    const std::string tag = Unique("body");
    const int64_t a = AddDomain(Unique("ba") + ".example");
    const int64_t b = AddDomain(Unique("bb") + ".example");
    // Puts the tag in front of each key so that the recorder can tell it from the keys of other
    // rules; it reports the key for "g1" as just "g1". The header test in script A has no tagged
    // key and so would not show up.
    const auto key = [&](const char* k) { return "body :contains \"" + tag + k + "\""; };
    AddScript(6, tag + "G",
              "require \"body\"; if " + key("g1") + " { keep; } elsif " + key("g2") + " { if " + key("g3") +
                  " { keep; } } else { if allof (" + key("g4") + ", not " + key("g5") + ") { keep; } }",
              ScriptScope::Global, 0, 0, 1, 1001);
    AddScript(6, tag + "A", "require \"body\"; if anyof (header :is \"x\" \"y\", " + key("a1") + ") { keep; }",
              ScriptScope::Domain, a);
    AddScript(6, tag + "B", "require \"body\"; if " + key("b1") + " { keep; }", ScriptScope::Domain, b);
    AddScript(6, tag + "N", "keep;", ScriptScope::Global, 0, 0, 1, 1002); // takes no part
    CRulesMgr mgr;
    mgr.SetCompileLog([](int, const std::string&, const std::string&) {});

    RecordingApp app(tag);
    // The same object is passed twice, as the application and as the reader that is handed the
    // chain. There is no recipient domain here, so b1 must be missing.
    mgr.RunStage(6, a, 0, app, Db(), &app);
    EXPECT_EQ(app.bodyKeys, (std::vector<std::string>{"g1", "g2", "g3", "g4", "g5", "a1"}));
    RecordingApp both(tag);
    mgr.RunStage(6, a, b, both, Db(), &both);
    EXPECT_EQ(both.bodyKeys, (std::vector<std::string>{"g1", "g2", "g3", "g4", "g5", "a1", "b1"}));
    RecordingApp rcptStage(tag);
    mgr.RunStage(5, a, b, rcptStage, Db(), &rcptStage);
    EXPECT_TRUE(rcptStage.bodyKeys.empty()); // only DATA has a body
}

// A recompile in the middle of a run replaces the manager's set but not the one being walked.
// Holding the shared pointer is what keeps the old entries alive.
TEST_F(RuleRunData, ARunKeepsTheSetItStartedWith) {
    const std::string tag = Unique("keepset") + "-";
    AddScript(4, tag + "1", "keep;", ScriptScope::Global, 0, 0, 1, 1001);
    AddScript(4, tag + "2", "keep;", ScriptScope::Global, 0, 0, 1, 1002);
    CRulesMgr mgr;
    mgr.SetCompileLog([](int, const std::string&, const std::string&) {});
    const auto old = mgr.GetStageRules(Db(), 4);
    ASSERT_NE(old, nullptr);

    // Marks and recompiles the stage as soon as the run has begun.
    struct MarkingApp : RecordingApp {
        MarkingApp(std::string tag, CRulesMgr& m, CSmtpDB& d) : RecordingApp(std::move(tag)), mgr(m), db(d) {}
        bool BeginScript(const SieveScriptEntry& entry) override {
            // Only the first script triggers the mark and the recompile; later calls find fresh
            // already set. The exchange thus happens while RunRules still has scripts of the old
            // set ahead of it.
            if (!fresh) {
                mgr.MarkStageDirty(4);
                fresh = mgr.GetStageRules(db, 4);
            }
            return RecordingApp::BeginScript(entry);
        }
        CRulesMgr& mgr;
        CSmtpDB& db;
        std::shared_ptr<const StageRules> fresh;
    } app(tag, mgr, Db());
    // RunRules works on the set it is given and does not ask a manager for one, so the caller must
    // hold that set until the run ends.
    CRulesMgr::RunRules(*old, 4, 0, 0, app);
    ASSERT_NE(app.fresh, nullptr);
    EXPECT_NE(app.fresh, old);
    // Entries are compared by address, since the recompiled set holds scripts with the same names.
    // Each visited entry, tagged or not, must belong to the old set.
    std::set<const SieveScriptEntry*> oldEntries;
    for (const auto& e : old->scripts) oldEntries.insert(e.get());
    for (const SieveScriptEntry* e : app.entries) EXPECT_EQ(oldEntries.count(e), 1u);
    EXPECT_EQ(app.runs, (std::vector<std::string>{"1-", "2-"}));

    mgr.FreeAll();
    EXPECT_EQ(old->scripts.size(), oldEntries.size()); // still held here
    // The application still holds the earlier set, so its address cannot be used again and unequal
    // pointers do prove a new compile.
    EXPECT_NE(mgr.GetStageRules(Db(), 4), app.fresh);  // compiled anew
}

// Eight threads make 40 runs each, 320 in all, on one shared manager while a ninth keeps marking
// the stage and the list. Whatever set a run gets, its result must be the same, because the rows
// in the database do not change.
TEST_F(RuleRunData, ConcurrentRunsAndMarks) {
    const std::string tag = Unique("threads");
    AddScript(6, tag + "G", "require \"body\"; if body :contains \"" + tag + "x\" { keep; } else { discard; }");
    AddListRow(0, ListType::BlackAddress, tag + "@example.org");
    CRulesMgr mgr;
    mgr.SetCompileLog([](int, const std::string&, const std::string&) {});
    constexpr int kRunners = 8;
    constexpr int kRuns = 40;
    std::atomic<int> finished{0};
    // The threads only count failures, and the main thread checks the total after joining them.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kRunners; ++t) {
        threads.emplace_back([&] {
            // Each runner opens its own connection, and only the manager is shared.
            CSmtpDB db;
            if (!OpenDatabase(db)) {
                ++failures;
                // A runner that cannot connect has to count as finished too, or the marking thread
                // would wait for it forever and the join below would never return.
                ++finished;
                return;
            }
            for (int i = 0; i < kRuns; ++i) {
                RecordingApp app(tag);
                mgr.RunStage(6, 0, 0, app, db, &app);
                if (app.runs != std::vector<std::string>{"G-"} || app.bodyKeys != std::vector<std::string>{"x"} ||
                    !mgr.IsListed(ListType::BlackAddress, 0, tag + "@example.org", db))
                    ++failures;
            }
            CloseDatabase(db);
            ++finished;
        });
    }
    threads.emplace_back([&] {
        // Marks for as long as a runner is active, so that reloads fall between and during the
        // runs.
        while (finished.load() < kRunners) {
            mgr.MarkStagesDirty({6});
            mgr.MarkEntryDirty(ListType::BlackAddress, 0);
            std::this_thread::yield();
        }
    });
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
}

// Compiles every stage of the reference database and adds no rows of its own. The counts from the
// log must agree with the sets returned, so an entry cannot be dropped unnoticed.
TEST(NewDatabaseStages, EveryDefaultRuleCompiles) {
    if (!dbtest::ServerConfigured()) GTEST_SKIP() << "no Firebird test server configured";
    CSmtpDB& db = dbtest::ReferenceDatabase().Db();
    CRulesMgr mgr;
    // Without a ready scanner the outbreak rules would be left out of the sets and their scripts
    // would go untested.
    mgr.SetScannerReadyCheck([] { return true; });
    std::map<int, int> counts;
    std::string failed;
    mgr.SetCompileLog([&](int id, const std::string& text, const std::string& detail) {
        ++counts[id];
        if (id == 1249) failed += text + ": " + detail + "\n";
    });
    std::size_t entries = 0;
    for (int stage = 1; stage <= kSmtpStageCount; ++stage) {
        const auto rules = mgr.GetStageRules(db, stage);
        ASSERT_NE(rules, nullptr) << stage;
        entries += rules->scripts.size();
    }
    // Keeps the test from passing on a database without any rules, where all the other counts
    // would agree at zero.
    EXPECT_GT(entries, 0u);
    EXPECT_EQ(counts[1056], kSmtpStageCount);
    EXPECT_EQ(counts[1351], static_cast<int>(entries));
    EXPECT_EQ(counts[1249], 0) << failed;
}

TEST_F(RuleRunData, IsListedMatchesAddressesAndPatterns) {
    // Gives an owner between 880000 and 889999. The failed-read test below takes 890000 to 899999,
    // so the two can never share rows.
    const int64_t owner = 880000 + static_cast<int64_t>(std::hash<std::string>{}(Unique("owner")) % 10000);
    AddListRow(owner, ListType::DomainBlackIp, "", "10.1.0.0/16");
    AddListRow(owner, ListType::DomainBlackIp, "", "192.168.7.*");
    AddListRow(owner, ListType::DomainBlackIp, "", "172.16.5.1?");
    AddListRow(owner, ListType::DomainBlackIp, "", "172.17.5.#");
    AddListRow(owner, ListType::DomainBlackAddress, "*@spam.example");
    AddListRow(owner, ListType::DomainBlackAddress, "joe?@mixed.example");
    CRulesMgr mgr;
    const struct {
        ListType type;
        const char* value;
        bool listed;
    } cases[] = {
        {ListType::DomainBlackIp, "10.1.200.3", true},
        {ListType::DomainBlackIp, "10.2.0.1", false},
        {ListType::DomainBlackIp, "192.168.7.99", true},
        {ListType::DomainBlackIp, "192.168.8.1", false},
        {ListType::DomainBlackIp, "172.16.5.13", true},
        {ListType::DomainBlackIp, "172.16.5.2", false},
        {ListType::DomainBlackIp, "172.17.5.8", true},
        {ListType::DomainBlackAddress, "anyone@SPAM.example", true},
        {ListType::DomainBlackAddress, "joe1@mixed.example", true},
        {ListType::DomainBlackAddress, "joe@mixed.example", false},
        {ListType::DomainBlackAddress, "10.1.0.1", false},
        {ListType::DomainWhiteAddress, "anyone@spam.example", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(mgr.IsListed(c.type, owner, c.value, Db()), c.listed) << StoredNumber(c.type) << " " << c.value;
}

// A domain with shield entries accepts only the addresses they cover, and several entries for one
// domain add up. A domain without entries, such as free.example, accepts any address.
TEST_F(RuleRunData, IpShieldAllowsOnlyTheDomainsAddresses) {
    // The shield rows are written under owner 0 and not under an owner of this test, so rows left
    // by an earlier run could change the results.
    Exec("delete from lists where listtype=7 and ownerid=0");
    AddListRow(0, ListType::IpShield, "shield.example", "192.0.2.0/24");
    AddListRow(0, ListType::IpShield, "shield.example", "198.51.100.7");
    AddListRow(0, ListType::IpShield, "other.example", "203.0.113.*");
    CRulesMgr mgr;
    const struct {
        const char* ip;
        const char* domain;
        bool allowed;
    } cases[] = {
        {"192.0.2.44", "shield.example", true},    {"198.51.100.7", "shield.example", true},
        {"198.51.100.8", "shield.example", false}, {"198.51.100.8", "SHIELD.Example", false},
        {"192.0.2.1", "Shield.EXAMPLE", true},     {"10.0.0.1", "free.example", true},
        {"203.0.113.9", "other.example", true},    {"203.0.114.9", "OTHER.example", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(mgr.CheckIPShield(c.ip, c.domain, Db()), c.allowed) << c.ip << " " << c.domain;
    Exec("delete from lists where listtype=7 and ownerid=0");
}

// A failed first read must not be cached as an empty list, or the address would stay unlisted
// after the database came back.
TEST_F(RuleRunData, AFailedListReadIsReadAgainAtTheNextUse) {
    const int64_t owner = 890000 + static_cast<int64_t>(std::hash<std::string>{}(Unique("broken")) % 10000);
    AddListRow(owner, ListType::DomainBlackAddress, "bad@example.org");
    CRulesMgr mgr;
    CSmtpDB closed;
    // The connection was never opened and nothing has been cached yet, so there are no values to
    // answer from.
    EXPECT_FALSE(mgr.IsListed(ListType::DomainBlackAddress, owner, "bad@example.org", closed));
    EXPECT_TRUE(mgr.IsListed(ListType::DomainBlackAddress, owner, "bad@example.org", Db()));
    // Once read, a failed reload answers from the last good values.
    mgr.MarkEntryDirty(ListType::DomainBlackAddress, owner);
    // The mark forces a new read, which fails on the closed connection. Dropping the cached values
    // before that read succeeded would turn this answer into false.
    EXPECT_TRUE(mgr.IsListed(ListType::DomainBlackAddress, owner, "bad@example.org", closed));
}

} // namespace
