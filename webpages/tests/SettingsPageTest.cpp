// The settings pages on a real database: every member as every caller
// shows, saves and resets only what it may, writes its rules for the right
// owner and marks their stages; then each member's own edge cases.
#include "webpages/tests/SettingsPageTestSupport.h"

#include "database/connection/SettingsMap.h"
#include "foundation/config/EngineServices.h"
#include "screening/rules/SystemRules.h"
#include "webpages/ScreeningSettingsPages.h"

#include <algorithm>
#include <cctype>
#include <set>

namespace {

using namespace settingstest;

// Decides who may use a page and where its values live. Domain pages work on the caller's domain,
// GlobalOnly pages on domain 0 for the global administrator, and Tarpit is a domain 0 page that a
// domain administrator may look at but not save.
enum class Kind { Domain, GlobalOnly, Tarpit };

// One page with all that the shared test expects of it. A new page is covered by adding a row to
// Members(); ExpectShown, ExpectSaved and the reset checks read their expectations from these
// fields.
struct Member {
    const char* view;
    Kind kind;
    // The values must differ from what is stored for the save to be a real change. For pages that
    // are not Domain pages, the section of the first entry is also the one ExpectShown looks for,
    // so the list may not be empty.
    std::vector<Posted> posted;        // one changed value per section at least
    std::vector<const char*> sections; // the page's domain sections (reset, deviation)
    // Editor numbers as found in the filters rows. A save has to leave a row for each of these
    // under the saved owner, and may not touch rows of other editors.
    std::vector<int> editors;          // rules the save writes
    // Can be shorter than editors: bandwidth_throttling writes rule 8 but lists nothing here, so
    // the test expects that rule to survive the reset.
    std::vector<int> resetEditors;     // domain copies the reset deletes
    std::vector<int> fixedStages;      // marked whatever the rules report
    // A section kept at domain 0 that the page shows and saves only there. Posted for another
    // domain its values are expected to be ignored.
    const char* globalOptions = nullptr;
    // False when the page has no reset branch: the parameter is then ignored, the page is shown
    // and nothing is deleted.
    bool reset = true;
    // False when the page reports neither its own deviation nor the list of deviating domains.
    bool deviation = true;
};

// The table is a local static, built on the first call and shared afterwards. Trailing fields left
// out of a row keep the defaults above: no global options, with reset and deviation.
const std::vector<Member>& Members() {
    static const std::vector<Member> members = {
        {"greylisting", Kind::Domain, {{"GreyListing", "EnableGreylisting", "YES"}}, {"GreyListing"}, {22}, {22}, {}},
        {"spam_scoring", Kind::Domain, {{"SpamScoring", "TagOnScore", "YES"}}, {"SpamScoring"}, {24}, {24}, {}},
        {"smtp_authentication",
         Kind::Domain,
         {{"SMTPAuthentication", "ForceAUTH", "YES"}},
         {"SMTPAuthentication"},
         {27, 28},
         {27, 28},
         {}},
        {"callback_verification", Kind::Domain, {{"CBV", "Enable", "YES"}}, {"CBV"}, {11}, {11}, {}},
        {"blocklist_actions",
         Kind::Domain,
         {{"BlocklistActions", "Disconnect", "YES"}},
         {"BlocklistActions"},
         {29, 34},
         {29, 34},
         {5, 6}},
        {"bandwidth_throttling",
         Kind::Domain,
         {{"BandwidthThrottling", "EnableInbound", "YES"}},
         {"BandwidthThrottling"},
         {8},
         {},
         {}},
        {"dk_dkim",
         Kind::Domain,
         {{"DomainKeys", "FailAction", "1"}, {"DKDKIM", "OnError", "2"}},
         {"DomainKeys"},
         {17},
         {17},
         {},
         "DKDKIM"},
        {"virus_checking", Kind::Domain, {{"VirusScanning", "ExcludeAuth", "YES"}}, {"VirusScanning"}, {19}, {19}, {}},
        {"spf",
         Kind::Domain,
         {{"SPF", "PassScore", "1.0"},
          {"SPFHardFail", "FailScore", "6.0"},
          {"SPFSoftFail", "FailScore", "3.0"},
          {"SPFSenderIDOptions", "InsertSPFHeader", "NO"}},
         {"SPF", "SPFHardFail", "SPFSoftFail"},
         {9},
         {9},
         {},
         "SPFSenderIDOptions"},
        {"senderid",
         Kind::Domain,
         {{"SenderID", "PassScore", "1.0"},
          {"SenderIDHardFail", "FailScore", "6.0"},
          {"SenderIDSoftFail", "FailScore", "3.0"}},
         {"SenderID", "SenderIDHardFail", "SenderIDSoftFail"},
         {18},
         {18},
         {},
         "SPFSenderIDOptions"},
        {"outbound_footer",
         Kind::Domain,
         {{"OutboundFooters", "Footer", "Sent through us"}},
         {"OutboundFooters"},
         {},
         {},
         {},
         nullptr,
         false,
         false},
        {"attachment_filtering",
         Kind::Domain,
         {{"AttachmentFilter", "EmailOnViolationOfBlock", "YES"}},
         {"AttachmentFilter"},
         {33},
         {33},
         {}},
        {"user_options_config",
         Kind::Domain,
         {{"UserRights", "AllowViewMsgLog", "NO"}, {"UserOptions", "ItemsPerPage", "25"}},
         {"UserRights", "UserOptions"},
         {},
         {},
         {}},
        {"quarantine_options",
         Kind::Domain,
         {{"Quarantine", "ReportHours", "8"}, {"UserRights", "AllowManageQuarantine", "NO"}},
         {"Quarantine", "UserRights"},
         {},
         {},
         {}},
        {"tarpitting", Kind::Tarpit, {{"Tarpit", "Enable", "NO"}}, {}, {7}, {}, {}, nullptr, false},
        {"reverse_lookups",
         Kind::GlobalOnly,
         {{"ReverseLookup", "IPLookup", "NO"}},
         {},
         {1, 3, 4},
         {},
         {},
         nullptr,
         false},
        {"http_config", Kind::GlobalOnly, {{"HTTP", "SessionTimeout", "20"}}, {}, {}, {}, {}, nullptr, false},
        {"relay_control",
         Kind::GlobalOnly,
         {{"RelayControl", "VLSUnlessTrusted", "YES"}},
         {},
         {13, 14, 15, 30},
         {},
         {},
         nullptr,
         false},
        {"virus_updates",
         Kind::GlobalOnly,
         {{"VirusUpdates", "EnableAutomaticUpdates", "NO"}},
         {},
         {},
         {},
         {},
         nullptr,
         false},
        {"batv", Kind::GlobalOnly, {{"BATV", "Enable", "YES"}}, {}, {}, {}, {}, nullptr, false},
    };
    return members;
}

// Who calls, for which domain ("domain" parameter; none: the page's choice).
struct Seat {
    // Shown in the failure trace and, stripped to letters and digits, used as the test's name, so
    // it must stay unique after stripping.
    const char* name;
    Caller caller;
    // 0 and -1 are different requests: 0 sends "domain=0" in the query, -1 leaves the parameter
    // out so that the page picks the domain itself.
    int which; // -1: no parameter, 0: domain 0, 1: alpha, 2: beta
};
// The parameterised test takes an index into this array. The administrator of alpha sits here
// three times: once at the default domain, which is allowed, and twice naming a domain that is not
// his.
const Seat kSeats[] = {
    {"global at 0", Caller::Global, -1},
    {"admin of alpha at alpha", Caller::AdminA, -1},
    {"admin of alpha at beta", Caller::AdminA, 2},
    {"admin of alpha at 0", Caller::AdminA, 0},
    {"plain user", Caller::User, -1},
};

class SettingsPages : public SettingsPageTest {
protected:
    void SetUp() override {
        SettingsPageTest::SetUp();
        // The rows below need the database, which may be absent after a skip or failure in the
        // base class; that only ended the base function, not this one.
        if (IsSkipped() || HasFatalFailure()) return;
        // Other owners' deviations that no call of alpha's may touch: beta's
        // own greylisting rows and rule, alpha's own spam scoring rows.
        CSettingsMap beta(&db_, beta_.id);
        beta.Load("GreyListing", beta_.id, false);
        beta.SetString("EnableGreylisting", "YES");
        ASSERT_TRUE(beta.Save(false));
        int16_t stage = 0;
        // Beta gets a stored rule as well as settings, so that a reset or save matching on the
        // editor alone, without the owner, would show up as a changed or lost filters row.
        GenerateGreylistingRule(&beta, stage, db_, beta_.id);
        CSettingsMap alpha(&db_, alpha_.id);
        // This row gives alpha a second deviating section. Resetting greylisting for alpha must
        // leave it in place, and it goes only when spam_scoring itself is reset.
        alpha.Load("SpamScoring", alpha_.id, false);
        alpha.SetString("TagScore", "4.0");
        ASSERT_TRUE(alpha.Save(false));
    }

    // Anything but 1 and 2 maps to 0, including the -1 of a seat without a parameter; PageDomain
    // deals with that case before calling.
    int64_t DomainOf(int which) const { return which == 1 ? alpha_.id : which == 2 ? beta_.id : 0; }
    // The domain a seat's call works on.
    int64_t PageDomain(const Seat& seat) const {
        // A named domain wins. Without one the administrator of alpha lands on alpha and the other
        // callers on domain 0, which for the plain user matters only for building a request that
        // is refused.
        if (seat.which >= 0) return DomainOf(seat.which);
        return seat.caller == Caller::AdminA ? alpha_.id : 0;
    }
    std::string Query(const Member& m, const Seat& seat) const {
        std::string query = std::string("view=") + m.view;
        // Only seats that name a domain add the parameter, so "admin of alpha at 0" asks for
        // domain=0 while "global at 0" sends just the view.
        if (seat.which >= 0) query += "&domain=" + std::to_string(DomainOf(seat.which));
        return query;
    }
    static std::string Extra(const Member& m) {
        // The attachment page saves nothing when its two lists are missing from the post, so the
        // shared test has to send them; ExpectSaved counts on exactly these items.
        if (std::string(m.view) != "attachment_filtering") return {};
        return "<list name=\"AttachmentsToBlock\"><item>*.exe</item></list>"
               "<list name=\"AttachmentsToQuarantine\"><item>*.zip</item></list>";
    }
    // The expected answer for a seat, worked out apart from the pages' own checks. The write flag
    // matters for the Tarpit page alone: the administrator of alpha may show it without a domain
    // parameter but gets a denial when saving.
    bool Allowed(const Member& m, const Seat& seat, bool write) const {
        switch (m.kind) {
            case Kind::Domain:
                return seat.caller == Caller::Global || (seat.caller == Caller::AdminA && seat.which < 0);
            case Kind::GlobalOnly:
                return seat.caller == Caller::Global;
            case Kind::Tarpit:
                return seat.caller == Caller::Global || (!write && seat.caller == Caller::AdminA && seat.which < 0);
        }
        // Not reached for the three kinds above; it gives the function a value on every path.
        return false;
    }

    void ExpectShown(const Member& m, int64_t domain, const std::string& xml) {
        for (const char* section : m.sections)
            EXPECT_NE(xml.find(std::string("<Settings type=\"") + section + "\" domain=\"" + std::to_string(domain)),
                      std::string::npos)
                << section << " " << xml;
        // The two marks exclude each other: a domain's page says whether that domain deviates, the
        // page at 0 lists the domains that do. For alpha the first must be there and the second
        // absent, and the other way round at 0.
        const bool perDomain = domain != 0;
        if (m.deviation && !m.sections.empty()) {
            EXPECT_EQ(xml.find("<Deviates>") != std::string::npos, perDomain) << xml;
            EXPECT_EQ(xml.find("<Deviants") != std::string::npos, !perDomain) << xml;
        } else {
            EXPECT_EQ(xml.find("<Deviates>"), std::string::npos) << xml;
        }
        if (m.globalOptions && domain == 0)
            EXPECT_NE(xml.find(std::string("<Settings type=\"") + m.globalOptions), std::string::npos) << xml;
        // Global and tarpit pages show domain 0 whoever asks, so the section is looked for with
        // that number, even for the administrator of alpha on the tarpit page.
        if (m.kind != Kind::Domain)
            EXPECT_NE(xml.find(std::string("<Settings type=\"") + m.posted[0].section + "\" domain=\"0\""),
                      std::string::npos)
                << xml;
    }

    // After a save on `domain`: exactly the posted rows of that domain
    // changed (global options at 0 only), the rules of that owner were
    // written and their stages marked.
    void ExpectSaved(const Member& m, int64_t domain, const SettingsRows& before, const FilterRows& filtersBefore) {
        // Starting from the rows before the save and changing only what was posted makes the
        // comparison below catch any extra, missing or misplaced row. The GreyListingX record the
        // caller adds is not in m.posted, so it would fail here if it were stored.
        SettingsRows expected = before;
        for (const Posted& p : m.posted) {
            const bool global = m.globalOptions && p.section == m.globalOptions;
            if (global && domain != 0) continue;
            // The owner is the page's domain only for a Domain page's own sections. For dk_dkim
            // saved at alpha, DomainKeys lands under alpha and DKDKIM is skipped by the line
            // above; saved at 0, both land under 0.
            expected[{m.kind == Kind::Domain && !global ? domain : 0, p.section, p.name}] = p.value;
        }
        if (std::string(m.view) == "attachment_filtering") {
            // The two posted lists do not appear in m.posted, as they arrive as list elements and
            // are stored as values of the section.
            expected[{domain, "AttachmentFilter", "Block"}] = "*.exe";
            expected[{domain, "AttachmentFilter", "Quarantine"}] = "*.zip";
        }
        EXPECT_EQ(ReadSettingsRows(), expected);

        const int64_t owner = domain;
        const FilterRows after = ReadFilterRows();
        // Stages expected to be marked: the fixed ones, such as 5 and 6 for blocklist_actions,
        // plus the event of each rule row found below. A page without rules and fixed stages must
        // therefore mark none.
        std::set<int> stages(m.fixedStages.begin(), m.fixedStages.end());
        std::set<int> written;
        for (const auto& [id, row] : after) {
            // A row counts as written by its owner and editor, whether it is new or was there
            // before. Any other row must have existed and be unchanged, which covers beta's
            // greylisting rule while alpha saves its own.
            const bool ours =
                row.owner == owner && std::find(m.editors.begin(), m.editors.end(), row.editor) != m.editors.end();
            if (ours) {
                written.insert(row.editor);
                stages.insert(row.event);
                continue;
            }
            const auto old = filtersBefore.find(id);
            EXPECT_TRUE(old != filtersBefore.end() && old->second == row)
                << "filters row " << id << " editor " << row.editor << " owner " << row.owner;
        }
        // The loop above sees only rows still present, so deleted ones need this pass in the other
        // direction.
        for (const auto& [id, row] : filtersBefore)
            if (!after.count(id)) ADD_FAILURE() << "filters row " << id << " went";
        // Compared as sets, so an editor with several rows counts once, but an editor without a
        // row, or one whose owner is wrong, makes the sets differ.
        EXPECT_EQ(written, std::set<int>(m.editors.begin(), m.editors.end()));
        const std::vector<int> dirty = DirtyStages();
        EXPECT_EQ(std::set<int>(dirty.begin(), dirty.end()), stages);
    }
};

// One test per caller's seat, every member in each: side by side they stay
// well inside the time-out on a loaded machine.
class EveryMemberAs : public SettingsPages, public ::testing::WithParamInterface<size_t> {};

// Each page is shown, saved and reset in that order, and the steps build on each other: the reset
// finds the rows the save just stored. The database is not put back between pages, so each step
// takes fresh snapshots to compare with.
TEST_P(EveryMemberAs, EveryCaller) {
    const Seat& seat = kSeats[GetParam()];
    for (const Member& m : Members()) {
        SCOPED_TRACE(std::string(m.view) + " / " + seat.name);
        // The same domain goes into the post body and the expectations; the query carries it only
        // if the seat names one.
        const int64_t domain = PageDomain(seat);

        // Show.
        ClearStages();
        SettingsRows settings = ReadSettingsRows();
        FilterRows filters = ReadFilterRows();
        Outcome shown = Call(seat.caller, Query(m, seat));
        if (Allowed(m, seat, false)) {
            ASSERT_FALSE(shown.denied);
            ExpectShown(m, m.kind == Kind::Domain ? domain : 0, shown.xml);
        } else {
            EXPECT_TRUE(shown.denied);
        }
        // Showing a page may not store anything, whether the caller was let in or not.
        EXPECT_EQ(ReadSettingsRows(), settings);

        // Save.
        ClearStages();
        settings = ReadSettingsRows();
        filters = ReadFilterRows();
        // A record of a section the page does not edit is ignored.
        std::vector<Posted> posted = m.posted;
        posted.push_back({"GreyListingX", "EnableGreylisting", "YES"});
        Outcome saved = Call(seat.caller, Query(m, seat), PostBody(posted, domain, Extra(m)));
        if (Allowed(m, seat, true)) {
            // Fatal on purpose: after an unexpected denial the comparisons that follow would only
            // add noise.
            ASSERT_FALSE(saved.denied);
            EXPECT_TRUE(saved.refusedField.empty()) << saved.refusedField;
            ExpectSaved(m, domain, settings, filters);
        } else {
            EXPECT_TRUE(saved.denied);
            // A denial has to come before any work is done, so settings, rules and stages are all
            // checked, not just the answer.
            EXPECT_EQ(ReadSettingsRows(), settings);
            EXPECT_EQ(ReadFilterRows(), filters);
            EXPECT_TRUE(DirtyStages().empty());
        }

        // Reset of the page's domain (resetDomainDeviation=0).
        ClearStages();
        settings = ReadSettingsRows();
        filters = ReadFilterRows();
        Outcome reset = Call(seat.caller, Query(m, seat) + "&resetDomainDeviation=0");
        // Asks for the right to show, not to save. The tarpit page has no reset branch, so for the
        // administrator of alpha the request is an ordinary showing and is not denied, though his
        // save was.
        if (!Allowed(m, seat, false)) {
            EXPECT_TRUE(reset.denied);
            EXPECT_EQ(ReadSettingsRows(), settings);
            EXPECT_EQ(ReadFilterRows(), filters);
            continue;
        }
        // The stages were cleared before the call, so this shows that a reset marks none itself,
        // even where it deletes rules.
        EXPECT_TRUE(DirtyStages().empty());
        if (!m.reset || domain == 0) {
            // No reset branch (the page is shown), or the global
            // section, which is no deviation: nothing goes.
            EXPECT_EQ(ReadSettingsRows(), settings);
            EXPECT_EQ(ReadFilterRows(), filters);
            continue;
        }
        // A reset that was carried out does not answer with the settings page; this is what sets
        // it apart from the showing checked above.
        EXPECT_EQ(reset.xml.find("<Settings"), std::string::npos) << reset.xml;
        SettingsRows expected = settings;
        // Takes out of the snapshot what the reset should delete: rows of this domain in the
        // page's own sections. Erasing returns the next position, so the loop advances by hand
        // only when a row is kept.
        for (auto it = expected.begin(); it != expected.end();) {
            const bool gone = std::get<0>(it->first) == domain &&
                              std::find_if(m.sections.begin(), m.sections.end(), [&](const char* s) {
                                  return std::get<1>(it->first) == s;
                              }) != m.sections.end();
            it = gone ? expected.erase(it) : std::next(it);
        }
        EXPECT_EQ(ReadSettingsRows(), expected);
        // Checks the domain copies by name first, so that a failure tells which rule was left; the
        // full comparison below then also covers the rows that had to stay.
        for (const auto& [id, row] : ReadFilterRows())
            EXPECT_FALSE(row.owner == domain && row.scope == StoredNumber(ScriptScope::Domain) &&
                         std::find(m.resetEditors.begin(), m.resetEditors.end(), row.editor) != m.resetEditors.end())
                << "editor " << row.editor;
        FilterRows kept = filters;
        // Builds the expected rules the same way, by owner and editor. With an empty resetEditors
        // nothing is taken out, and all rules must still be there.
        for (auto it = kept.begin(); it != kept.end();) {
            const bool gone = it->second.owner == domain && std::find(m.resetEditors.begin(), m.resetEditors.end(),
                                                                      it->second.editor) != m.resetEditors.end();
            it = gone ? kept.erase(it) : std::next(it);
        }
        EXPECT_EQ(ReadFilterRows(), kept);
    }
}

// The parameter runs over the indexes of kSeats, so a new seat gets its own test without a change
// here.
INSTANTIATE_TEST_SUITE_P(SettingsPages, EveryMemberAs, ::testing::Range(size_t(0), std::size(kSeats)),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                             std::string name;
                             // GoogleTest does not accept spaces in parameter names, so "admin of
                             // alpha at beta" becomes "adminofalphaatbeta". The cast keeps isalnum
                             // defined for negative char values.
                             for (char c : std::string(kSeats[info.param].name))
                                 if (std::isalnum(static_cast<unsigned char>(c))) name += c;
                             return name;
                         });

// A reset is a GET that deletes: it needs the session's token.
TEST_F(SettingsPages, ResetWithoutTheTokenIsForbidden) {
    // Gives alpha a deviation first, because a reset that goes through by mistake would change
    // nothing if there were none to delete.
    Call(Caller::AdminA, "view=greylisting", PostBody({{"GreyListing", "EnableGreylisting", "YES"}}, alpha_.id));
    const SettingsRows settings = ReadSettingsRows();
    const FilterRows filters = ReadFilterRows();
    // The final false leaves the token out. Both forms are tried: 0 for the page's own domain and
    // a domain's number for a named one.
    EXPECT_TRUE(Call(Caller::AdminA, "view=greylisting&resetDomainDeviation=0", {}, false).forbidden);
    EXPECT_TRUE(Call(Caller::Global, "view=greylisting&resetDomainDeviation=" + std::to_string(alpha_.id), {}, false)
                    .forbidden);
    EXPECT_EQ(ReadSettingsRows(), settings);
    EXPECT_EQ(ReadFilterRows(), filters);
}

// A non-zero reset target is checked on its own and reset whatever the
// page's domain.
TEST_F(SettingsPages, ResetOfANamedDomain) {
    Call(Caller::Global, "view=greylisting&domain=" + std::to_string(alpha_.id),
         PostBody({{"GreyListing", "EnableGreylisting", "YES"}}, alpha_.id));
    ASSERT_TRUE(HasDomainSettings(db_, alpha_.id, "GreyListing"));
    // The administrator's page domain is alpha, which he may reset; the denial shows that the
    // named target is checked apart from it.
    EXPECT_TRUE(Call(Caller::AdminA, "view=greylisting&resetDomainDeviation=" + std::to_string(beta_.id)).denied);
    EXPECT_TRUE(HasDomainSettings(db_, beta_.id, "GreyListing"));
    // No domain parameter is sent, so the page itself stands at 0 while the reset works on alpha.
    EXPECT_FALSE(Call(Caller::Global, "view=greylisting&resetDomainDeviation=" + std::to_string(alpha_.id)).denied);
    EXPECT_FALSE(HasDomainSettings(db_, alpha_.id, "GreyListing"));
    EXPECT_TRUE(HasDomainSettings(db_, beta_.id, "GreyListing"));
    EXPECT_TRUE(HasDomainSettings(db_, alpha_.id, "SpamScoring"));
    // 0 here means that no such rule is stored for alpha: the reset removed it along with the
    // settings.
    EXPECT_EQ(GetSystemScriptEvent(db_, alpha_.id, RuleGreylisting), 0);
}

// The rule is written with the "OnError" just posted: the global options
// are saved before it.
TEST_F(SettingsPages, DomainKeysRuleTakesThePostedOnError) {
    // Each value differs from the one before, so a rule built from the number stored by the
    // previous round would be built with the wrong one.
    for (const char* onError : {"1", "2", "0"}) {
        SCOPED_TRACE(onError);
        Call(Caller::Global, "view=dk_dkim",
             PostBody({{"DomainKeys", "FailAction", "1"}, {"DKDKIM", "OnError", onError}}, 0));
        CSettingsMap domainKeys(&db_, 0);
        domainKeys.Load("DomainKeys", 0, false);
        // The expected script is built from the settings read back and the posted number, not from
        // the stored OnError, so it does not depend on the order in which the page saved.
        const ScriptRecord expected = BuildDomainKeysRule(&domainKeys, std::stoi(onError), 0);
        std::string script;
        for (const auto& [id, row] : ReadFilterRows())
            if (row.editor == RuleDomainKeys && row.owner == 0) script = row.script;
        EXPECT_EQ(script, expected.script);
        // The default of -1 keeps a missing row from passing as the posted 0 of the last round.
        EXPECT_EQ(GlobalSettings("DKDKIM").GetInt("OnError", -1), std::stoi(onError));
    }
}

TEST_F(SettingsPages, HttpListenerChangesReinitialise) {
    struct Case {
        const char* name;
        std::vector<Posted> posted;
        bool reinitialise;
    };
    // The current ports are read rather than written out, so that the first case posts exactly
    // what is stored.
    const std::string httpIn = GlobalSettings("HTTP").GetString("HttpIn");
    const std::string httpsIn = GlobalSettings("HTTP").GetString("HttpsIn");
    const Case cases[] = {
        {"same values", {{"HTTP", "HttpIn", httpIn}, {"HTTP", "HttpsIn", httpsIn}, {"HTTP", "HttpIPs", ""}}, false},
        {"other value only", {{"HTTP", "SessionTimeout", "30"}}, false},
        {"addresses only", {{"HTTP", "HttpIn", httpIn}, {"HTTP", "HttpIPs", "127.0.0.1"}}, true},
        {"port", {{"HTTP", "HttpIn", "4100"}}, true},
        {"TLS port", {{"HTTP", "HttpsIn", "4543"}}, true},
    };
    // The cases store their values one after another. "addresses only" sends the port again
    // unchanged, which leaves HttpIPs as the one difference that can set the event.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The event stays set once signalled, so without this a case expecting no signal could see
        // the one from an earlier case.
        ReInitializeEvent().Reset();
        Call(Caller::Global, "view=http_config", PostBody(c.posted, 0));
        EXPECT_EQ(ReInitializeEvent().IsSet(), c.reinitialise);
    }
    // The last case leaves the event set, and it is not owned by this test, so it is cleared for
    // whoever looks at it next.
    ReInitializeEvent().Reset();
}

// A lookup rule that moves to another stage (excluding authenticated
// clients puts it after AUTH) leaves its former stage to be compiled again.
TEST_F(SettingsPages, ReverseLookupsMarkTheFormerStageOfAMovedRule) {
    const int16_t before = GetSystemScriptEvent(db_, 0, RulePtrLookup);
    // 0 would mean there is no such rule yet, and then there would be no former stage to test.
    ASSERT_GT(before, 0);
    ClearStages();
    Call(Caller::Global, "view=reverse_lookups", PostBody({{"ReverseLookup", "PTRExcludeAUTH", "YES"}}, 0));
    const int16_t after = GetSystemScriptEvent(db_, 0, RulePtrLookup);
    ASSERT_GT(after, 0);
    // Must hold for the test to mean anything: if the rule had stayed, the two checks below would
    // look at the same stage.
    ASSERT_NE(after, before);
    EXPECT_TRUE(rules_->IsStageDirty(before));
    EXPECT_TRUE(rules_->IsStageDirty(after));
}

// With the filters table refusing every write, each generator fails in its
// own guard: the settings are saved and the stage still marked; SPF and relay
// control answer with the database's error, relay control marking nothing.
TEST_F(SettingsPages, AGeneratorsDatabaseErrorStaysInItsGuard) {
    Exec("create exception no_rule_writes 'no rule writes'");
    // The trigger fires on inserts and updates, so each attempt to store a rule fails with the
    // exception's text, while the settings table is untouched and can still be written.
    Exec("create trigger filters_refuse for filters before insert or update as begin exception no_rule_writes; end");
    struct Case {
        const char* view;
        Posted posted;
        // Whether the page answers with the database's error or keeps it to itself.
        bool pageError;
        // Whether a stage is marked although no rule could be written.
        bool marked;
    };
    const Case cases[] = {
        {"greylisting", {"GreyListing", "PassInterval", "11"}, false, true},
        {"smtp_authentication", {"SMTPAuthentication", "Reserved", "postmaster"}, false, true},
        {"senderid", {"SenderID", "PassScore", "0.5"}, false, true},
        {"spf", {"SPF", "PassScore", "0.5"}, true, true},
        {"relay_control", {"RelayControl", "VSUnlessTrusted", "YES"}, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.view);
        ClearStages();
        const FilterRows filters = ReadFilterRows();
        const Outcome outcome = Call(Caller::Global, std::string("view=") + c.view, PostBody({c.posted}, 0));
        EXPECT_FALSE(outcome.denied);
        EXPECT_EQ(!outcome.error.empty(), c.pageError) << outcome.error;
        if (c.pageError) {
            // Looks for the exception's own text, so that some other error cannot pass for the
            // expected one.
            EXPECT_NE(outcome.error.find("no rule writes"), std::string::npos) << outcome.error;
        }
        EXPECT_EQ(!DirtyStages().empty(), c.marked);
        std::string value;
        // Checked for both kinds of page: even where the error reaches the answer, the setting had
        // been stored and stays stored.
        ASSERT_TRUE(ReadSetting(db_, 0, c.posted.section, c.posted.name, value));
        EXPECT_EQ(value, c.posted.value);
        EXPECT_EQ(ReadFilterRows(), filters);
    }
}

// Threshold and Scale are plain values whose change leaves the rule as it is; Enable and the two
// exclusions make the page write it again. Marked stages serve as the sign of a new rule.
TEST_F(SettingsPages, TarpitRuleOnlyForItsSwitches) {
    struct Case {
        Posted posted;
        bool regenerated;
    };
    const Case cases[] = {
        {{"Tarpit", "Threshold", "9"}, false},   {{"Tarpit", "Scale", "2.5"}, false},
        {{"Tarpit", "Enable", "NO"}, true},      {{"Tarpit", "ExcludeTrusted", "NO"}, true},
        {{"Tarpit", "ExcludeAuth", "NO"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.posted.name);
        ClearStages();
        const FilterRows before = ReadFilterRows();
        Call(Caller::Global, "view=tarpitting", PostBody({c.posted}, 0));
        // The value is saved in each case, so an unmarked stage means that the rule was not
        // needed, not that the post was lost.
        EXPECT_EQ(GlobalSettings("Tarpit").GetString(c.posted.name), c.posted.value);
        EXPECT_EQ(!DirtyStages().empty(), c.regenerated);
        if (!c.regenerated) {
            // Unmarked stages alone would not reveal a rule row rewritten without a mark.
            EXPECT_EQ(ReadFilterRows(), before);
        }
    }
}

// With an Action in the query the page carries out the action and leaves the posted records
// unsaved. Both posts hold the opposite of the stored value, so a save would be seen.
TEST_F(SettingsPages, ActionsSaveNothing) {
    const SettingsRows before = ReadSettingsRows();
    Call(Caller::Global, "view=virus_updates&Action=DoUpdate",
         PostBody({{"VirusUpdates", "EnableAutomaticUpdates", "NO"}}, 0));
    Call(Caller::Global, "view=batv&Action=RotateKey", PostBody({{"BATV", "Enable", "YES"}}, 0));
    EXPECT_EQ(ReadSettingsRows(), before);
    EXPECT_EQ(GlobalSettings("VirusUpdates").GetString("EnableAutomaticUpdates"), "YES");
    EXPECT_EQ(GlobalSettings("BATV").GetString("Enable"), "NO");
}

TEST_F(SettingsPages, ValuesAMemberCannotTakeAreRefused) {
    struct Case {
        const char* view;
        Posted bad;
    };
    // Ports are taken one by one from a comma-separated list: "4443,0" fails on its second entry
    // and "4000,65536" is one above the highest port, 65535. The others are trailing letters,
    // words, a second decimal point, an empty number and a negative one.
    const Case cases[] = {
        {"http_config", {"HTTP", "HttpIn", "70000"}},
        {"http_config", {"HTTP", "HttpsIn", "4443,0"}},
        {"http_config", {"HTTP", "HttpIn", "4000,65536"}},
        {"http_config", {"HTTP", "HttpIn", "80a"}},
        {"greylisting", {"GreyListing", "RefuseInterval", "ten"}},
        {"spam_scoring", {"SpamScoring", "RejectionScore", "1.2.3"}},
        {"user_options_config", {"UserOptions", "ItemsPerPage", ""}},
        {"tarpitting", {"Tarpit", "Threshold", "-1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.view) + " " + c.bad.name + "=" + c.bad.value);
        ClearStages();
        const SettingsRows before = ReadSettingsRows();
        const FilterRows filters = ReadFilterRows();
        // A good value beside it is not saved either.
        const Outcome outcome = Call(Caller::Global, std::string("view=") + c.view,
                                     PostBody({{c.bad.section, "ExcludeAuth", "NO"}, c.bad}, 0));
        // The page names the bad field although the good record comes before it in the body, and
        // since that one is not stored either, a refusal covers the whole post.
        EXPECT_EQ(outcome.refusedField, c.bad.name);
        EXPECT_EQ(ReadSettingsRows(), before);
        EXPECT_EQ(ReadFilterRows(), filters);
        EXPECT_TRUE(DirtyStages().empty());
    }
    // Three of the cases tried to replace this port; the starting value is still there after all
    // of them.
    EXPECT_EQ(GlobalSettings("HTTP").GetString("HttpIn"), "4000");
}

// Texts are stored byte for byte and come back escaped in the page XML.
TEST_F(SettingsPages, MarkupInAValueIsStoredAsIs) {
    // Holds both quotes, a tag, an ampersand and the sequence that ends a CDATA section, so
    // neither quoting nor CDATA alone would carry it through unharmed.
    const std::string tag = "\"'<script>]]>&";
    Call(Caller::AdminA, "view=quarantine_options", PostBody({{"Quarantine", "SubjectTag", tag}}, alpha_.id));
    std::string stored;
    ASSERT_TRUE(ReadSetting(db_, alpha_.id, "Quarantine", "SubjectTag", stored));
    EXPECT_EQ(stored, tag);
    const Outcome shown = Call(Caller::AdminA, "view=quarantine_options");
    // The raw tag must be absent and the escaped one present; the first check alone would also
    // pass if the value were left out of the page.
    EXPECT_EQ(shown.xml.find("<script>"), std::string::npos) << shown.xml;
    EXPECT_NE(shown.xml.find("&lt;script&gt;"), std::string::npos) << shown.xml;
}

TEST_F(SettingsPages, AttachmentListsAreJoined) {
    struct Case {
        const char* name;
        std::vector<std::string> items;
        std::string stored;
    };
    const Case cases[] = {
        {"none", {}, ""},
        {"one", {"*.exe"}, "*.exe"},
        {"two in order", {"*.vbs", "*.exe"}, "*.vbs,*.exe"},
        {"an item with a comma", {"a,b", "c"}, "a,b,c"},
    };
    // The global list gets a value of its own, so that alpha's empty list in the first case
    // differs from it and has to be stored as an empty row to take effect.
    CSettingsMap global(&db_, 0);
    global.Load("AttachmentFilter", 0, false);
    global.SetString("Block", "*.com");
    ASSERT_TRUE(global.Save(false));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string list = "<list name=\"AttachmentsToBlock\">";
        // The items go into the XML unescaped, so new cases must not contain markup characters. A
        // comma inside an item is not marked in the result: "a,b" and "c" are stored as "a,b,c",
        // the same as three items.
        for (const std::string& item : c.items) list += "<item>" + item + "</item>";
        // The second list is sent empty rather than left out, because a post without the lists
        // saves nothing.
        list += "</list><list name=\"AttachmentsToQuarantine\"/>";
        Call(Caller::AdminA, "view=attachment_filtering",
             PostBody({{"AttachmentFilter", "EmailOnViolationOfBlock", "NO"}}, alpha_.id, list));
        // Starts with a text no case expects, so that the empty value of the first case must
        // really have been read from the row.
        std::string stored = "unset";
        ASSERT_TRUE(ReadSetting(db_, alpha_.id, "AttachmentFilter", "Block", stored));
        EXPECT_EQ(stored, c.stored);
    }
    // Without the lists nothing is saved.
    const SettingsRows before = ReadSettingsRows();
    const Outcome missing = Call(Caller::AdminA, "view=attachment_filtering",
                                 PostBody({{"AttachmentFilter", "EmailOnViolationOfBlock", "YES"}}, alpha_.id));
    EXPECT_FALSE(missing.denied);
    // The posted YES differs from the NO stored by the loop, so the unchanged rows show that the
    // ordinary value was dropped along with the missing lists.
    EXPECT_EQ(ReadSettingsRows(), before);
    EXPECT_EQ(JoinPostedList({}), "");
}

TEST_F(SettingsPages, UserRightsOfADomain) {
    // A value equal to the global one still becomes the domain's own row
    // when the save changes another.
    Call(
        Caller::AdminA, "view=user_options_config",
        PostBody({{"UserRights", "AllowViewMsgLog", "YES"}, {"UserRights", "AllowLostPasswordLink", "NO"}}, alpha_.id));
    std::string value;
    EXPECT_TRUE(ReadSetting(db_, alpha_.id, "UserRights", "AllowViewMsgLog", value));
    Outcome shown = Call(Caller::AdminA, "view=user_options_config");
    // One mark for each section in the page's order: UserRights deviates after the save,
    // UserOptions had nothing posted and does not.
    EXPECT_NE(shown.xml.find("<Deviates>YES</Deviates><Deviates>NO</Deviates>"), std::string::npos) << shown.xml;
    EXPECT_NE(shown.xml.find("<SystemLanguage>"), std::string::npos) << shown.xml;
    EXPECT_NE(shown.xml.find("<Language><Name>"), std::string::npos) << shown.xml;

    // The reset leaves the users' own options alone.
    CUserSettingsMap own(&db_, user_);
    own.Load("UserOptions", false);
    own.SetString("ItemsPerPage", "10");
    ASSERT_TRUE(own.Save());
    // Gives the domain a UserOptions row as well, so that the reset has something to delete in
    // both of the page's sections.
    Call(Caller::AdminA, "view=user_options_config", PostBody({{"UserOptions", "ItemsPerPage", "20"}}, alpha_.id));
    Call(Caller::AdminA, "view=user_options_config&resetDomainDeviation=0");
    EXPECT_FALSE(HasDomainSettings(db_, alpha_.id, "UserRights"));
    EXPECT_FALSE(HasDomainSettings(db_, alpha_.id, "UserOptions"));
    // A new map is loaded from the database, as the first one would still hold the value in
    // memory.
    CUserSettingsMap again(&db_, user_);
    again.Load("UserOptions", false);
    EXPECT_EQ(again.GetString("ItemsPerPage"), "10");
}

// Only a right is posted here, so the marks must read NO for Quarantine and then YES for
// UserRights, the reverse of what the user options page showed. Swapped marks would be noticed
// even though both sections are present.
TEST_F(SettingsPages, QuarantineOptionsDeviationsInOrder) {
    Call(Caller::AdminA, "view=quarantine_options", PostBody({{"UserRights", "AllowViewMsgLog", "NO"}}, alpha_.id));
    const Outcome shown = Call(Caller::AdminA, "view=quarantine_options");
    const size_t quarantine = shown.xml.find("<Settings type=\"Quarantine\"");
    const size_t rights = shown.xml.find("<Settings type=\"UserRights\"");
    ASSERT_NE(quarantine, std::string::npos);
    EXPECT_LT(quarantine, rights);
    EXPECT_NE(shown.xml.find("<Deviates>NO</Deviates><Deviates>YES</Deviates>"), std::string::npos) << shown.xml;
}

} // namespace
