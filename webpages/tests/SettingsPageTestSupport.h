#pragma once
// A fresh database with two domains (alpha, beta), a global administrator,
// the administrator of alpha and a plain user of alpha (or no domain and
// an external global administrator), made through the data functions;
// requests to the settings pages as each of them, and snapshots of the
// settings and filters tables to compare.
#include "database/connection/GlobalSettings.h"
#include "database/connection/SettingsMap.h"
#include "database/directory/Administrators.h"
#include "database/directory/Domains.h"
#include "database/directory/Users.h"
#include "database/schema/DefaultSettings.h"
#include "database/schema/tests/DbFixture.h"
#include "database/screendata/FilterScripts.h"
#include "foundation/config/LanguageStrings.h"
#include "foundation/text/ExceptObj.h"
#include "screening/rules/RulesMgr.h"
#include "services/HttpStatus.h"
#include "services/PageRegistry.h"
#include "services/Services.h"
#include "services/XMLDataClass.h"
#include "webpages/PageTable.h"
#include "webpages/tests/PageCall.h"

#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace settingstest {

inline constexpr const char* kToken = "0123456789abcdef0123456789abcdef";

enum class Caller { Global, AdminA, User };

struct Posted {
    std::string section, name, value;
};

using SettingsRows = std::map<std::tuple<int64_t, std::string, std::string>, std::string>;

// A filters row as the comparisons see it.
struct FilterRow {
    int64_t owner = 0;
    int16_t scope = 0, editor = 0, enabled = 0, event = 0;
    std::string script;
    bool operator==(const FilterRow&) const = default;
};
using FilterRows = std::map<int64_t, FilterRow>;

// What one call of a page did.
// The texts of a refusal by the caller's rights: a global administrator's
// action, another domain's data, an administrator's action or page, a
// page for those logged on, another account's data.
inline bool IsRefusalText(const std::string& text) {
    for (const int id : {1141, 7650, 7651, 7652, 7653, 7654})
        if (text == CLanguageStrings::Instance().GetString("en", id)) return true;
    return false;
}

struct Outcome {
    bool denied = false;    // a refusal by the caller's rights (1141, 7650-7654)
    bool forbidden = false; // 403
    std::string refusedField;
    std::string error; // the page error's text
    std::string xml;
};

class SettingsPageTest : public dbtest::FreshDatabaseTest {
protected:
    void SetUp() override {
        withDefaultRows_ = true;
        CLanguageStrings::SetFilePlaces(std::string(QM_SOURCE_DIR) + "/Templates/", "");
        dbtest::FreshDatabaseTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        if (withoutDomains_) {
            // No domain at all, not even the one a new database holds: the
            // global administrator can only be an external one (a deleted
            // domain takes its users with it).
            Exec("delete from domains");
            global_ = NewUser("root", 0);
            WriteUserAdminDomains(db_, global_, {0});
            WriteExternalAdminEmailAddr(db_, global_, "root@outside.example");
        } else {
            alpha_.Name = "alpha.test";
            beta_.Name = "beta.test";
            ASSERT_TRUE(WriteDomain(db_, alpha_, 0));
            ASSERT_TRUE(WriteDomain(db_, beta_, 0));
            global_ = NewUser("root", alpha_.id);
            WriteUserAdminDomains(db_, global_, {0});
            adminA_ = NewUser("boss", alpha_.id);
            WriteUserAdminDomains(db_, adminA_, {alpha_.id});
            user_ = NewUser("ann", alpha_.id);
        }
        for (const char* section :
             {"DKDKIM", "SPFSenderIDOptions", "Tarpit", "ReverseLookup", "HTTP", "VirusUpdates", "BATV", "Setup"})
            ASSERT_TRUE(GlobalSettings(section).Load(&db_, section)) << section;
        rules_ = std::make_unique<CRulesMgr>();
        services_.rules = rules_.get();
        services_.ruleChanges = rules_.get();
    }

    // Every process-wide section, as the engine loads them at its start.
    void LoadEveryProcessWideSection() {
        size_t count = 0;
        const DefaultSetting* defaults = DefaultSettingsTable(&count);
        std::set<std::string> sections{"Directories"};
        for (size_t i = 0; i < count; ++i) sections.insert(defaults[i].section);
        for (const std::string& section : sections) ASSERT_TRUE(GlobalSettings(section).Load(&db_, section)) << section;
    }

    int64_t NewUser(const std::string& mailbox, int64_t domainId) {
        UserRecord u;
        u.Mailbox = mailbox;
        int64_t id = 0;
        EXPECT_TRUE(WriteUser(db_, id, u, domainId));
        return id;
    }

    int64_t CallerId(Caller caller) const {
        return caller == Caller::Global ? global_ : caller == Caller::AdminA ? adminA_ : user_;
    }

    static std::string PostBody(const std::vector<Posted>& records, int64_t domain, const std::string& extra = {}) {
        std::string body = "<root>";
        for (const Posted& p : records) {
            body += "<setting id=\"0\" domainid=\"" + std::to_string(domain) + "\"><Section>" + Escape(p.section) +
                    "</Section><Name>" + Escape(p.name) + "</Name><Value>" + Escape(p.value) + "</Value></setting>";
        }
        return body + extra + "</root>";
    }
    static std::string Escape(const std::string& text) {
        std::string out;
        for (const char c : text) {
            switch (c) {
                case '<':
                    out += "&lt;";
                    break;
                case '>':
                    out += "&gt;";
                    break;
                case '&':
                    out += "&amp;";
                    break;
                case '"':
                    out += "&quot;";
                    break;
                case '\'':
                    out += "&apos;";
                    break;
                default:
                    out += c;
            }
        }
        return out;
    }

    // Runs the page of the view's row as the caller: a GET of the query, or
    // a posted document when body is given.
    Outcome Call(Caller caller, const std::string& query, const std::string& body = {}, bool token = true) {
        const bool post = !body.empty();
        const std::unique_ptr<webtest::TestRequest> r =
            pagetest::NewRequest(db_, services_, {CallerId(caller)}, kToken, query + (post ? "&POSTXML=1" : ""), body);
        r->data.User().Load(db_);
        r->data.Browser().language = "en";
        if (token) SetField(r->http.token, kToken);
        std::unique_ptr<CXMLDataClass> object(Factory(r->data.View())(r->data));
        const pagetest::Answer answer = pagetest::RunPage(*object, *r);
        Outcome outcome;
        if (answer.status != 0) {
            EXPECT_EQ(answer.status, 403);
            outcome.forbidden = true;
        } else if (answer.thrown) {
            EXPECT_FALSE(answer.error.empty());
            if (IsRefusalText(answer.error))
                outcome.denied = true;
            else
                outcome.refusedField = answer.field;
            outcome.error = answer.error;
        } else {
            outcome.xml = answer.xml;
            std::erase(outcome.xml, '\r');
            std::erase(outcome.xml, '\n');
        }
        return outcome;
    }

    // The page table's factory of the view, so that the rows are tested too.
    static PageFactory Factory(const std::string& view) {
        static const PageRegistry registry = [] {
            PageRegistry filled;
            RegisterAllPages(filled);
            return filled;
        }();
        std::string key = view;
        for (char& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return registry.at(key).factory;
    }

    SettingsRows ReadSettingsRows() {
        SettingsRows rows;
        fb::Transaction tr(Db());
        tr.Start();
        fb::Statement st(Db(), tr);
        st.Execute("select domainid, section, name, val from settings");
        while (st.Fetch()) rows[{st.GetInt64(1), st.GetString(2), st.GetString(3)}] = st.GetString(4);
        return rows;
    }
    FilterRows ReadFilterRows() {
        std::vector<ScriptRecord> list;
        EXPECT_TRUE(ReadAllScripts(db_, list));
        FilterRows rows;
        for (const ScriptRecord& s : list)
            rows[s.id] = FilterRow{s.ownerId, StoredNumber(s.scope), s.editor, s.enabled, s.event, s.script};
        return rows;
    }
    std::vector<int> DirtyStages() const {
        std::vector<int> dirty;
        for (int stage = 1; stage <= 6; ++stage)
            if (rules_->IsStageDirty(stage)) dirty.push_back(stage);
        return dirty;
    }
    // Every stage compiled once, so that none is marked.
    void ClearStages() {
        for (int stage = 1; stage <= 6; ++stage) rules_->GetStageRules(db_, stage);
        ASSERT_TRUE(DirtyStages().empty());
    }

    // Set before SetUp: a database without domains, and only the global
    // administrator (an external one).
    bool withoutDomains_ = false;
    DomainRecord alpha_, beta_;
    int64_t global_ = 0, adminA_ = 0, user_ = 0;
    Services services_;
    std::unique_ptr<CRulesMgr> rules_;
};

} // namespace settingstest
