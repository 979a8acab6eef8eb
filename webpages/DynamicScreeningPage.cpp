/*
 * Serves the settings of dynamic screening and the list of currently blocked addresses, for global
 * administrators only. A request takes one of four paths, tested in this order: release a blocked
 * row, save posted settings, list the blocked rows, or show the section with its rule's state. A
 * save that changes something also rewrites the built-in rule and marks the stages it touches.
 */
#include "webpages/DynamicScreeningPage.h"

#include "database/connection/GlobalSettings.h"
#include "database/connection/SettingsMap.h"
#include "database/connection/SmtpDB.h"
#include "database/screendata/DynamicScreen.h"
#include "database/screendata/FilterScripts.h"
#include "foundation/files/DateTime.h"
#include "foundation/xml/XmlDocument.h"
#include "screening/rules/SystemRules.h"
#include "services/MaintenanceClock.h"
#include "services/Services.h"

#include <algorithm>
#include <climits>
#include <new>
#include <vector>

namespace {
constexpr const char* kDynamicScreeningPageSection = "DynamicScreen";
} // namespace

// Returns null when memory runs out instead of throwing, so the result must be tested before use.
CXMLDataClass* CDynamicScreening::CreateInstance(CISAPIData& request) {
    return new (std::nothrow) CDynamicScreening(request);
}

int CDynamicScreening::HandleRequest(PageDescriptor& page) {
    RequireGlobalAdmin();
    bool release = false;
    if (m_request.GetBool("Delete", release, true) && release) {
        // The main frame must not repeat the release when it shows this
        // address again.
        page.rememberPage = false;
        Release();
        return 0;
    }
    if (m_request.IsPostXml()) {
        Save();
        return 0;
    }
    if (m_request.View() == "dynamic_screening_ajax")
        ShowBlocked();
    else {
        GlobalSettings(kDynamicScreeningPageSection).WriteXml(Document());
        ShowRuleStates(0);
    }
    return 0;
}

std::vector<RuleSwitch> CDynamicScreening::RuleSwitches() const {
    // The engine reads the switch itself as it screens a connection.
    return {{RuleDynamicScreening, kDynamicScreeningPageSection, ",Enable,", RuleWhileOff::DoesNothing}};
}

void CDynamicScreening::Release() {
    // A GET that deletes: only with the session's token.
    RequireToken();
    int64_t id = 0;
    m_request.GetInt64("id", id);
    RemoveItem(Database(), "dynamicscreen", id);
}

void CDynamicScreening::Save() {
    CheckPostedValues();
    CGlobalSettingsMap& screen = GlobalSettings(kDynamicScreeningPageSection);
    // Unchanged: the rule stays as it is, switched off or not.
    if (!SaveGlobal(screen)) return;
    // The rule can move between stages: its former stage is rebuilt too.
    CStageList stages;
    std::string error;
    // The former stage has to be read before the rule is written, because the write can move the
    // rule and the old place would then be lost. If either step fails, nothing is marked and the
    // error goes to the page.
    const bool written = RunGuarded(
        [&] {
            stages.Add(GetSystemScriptEvent(Database(), 0, RuleDynamicScreening));
            int16_t stage = 0;
            WriteDynamicScreeningScript(&screen, stage, Database());
            stages.Add(stage);
        },
        &error);
    if (!written) ThrowPageError(error, __LINE__);
    stages.Mark(Rules());
}

int64_t CDynamicScreening::NowSeconds() const {
    const Services* services = ProgramServices();
    const IMaintenanceClock& clock = services && services->clock ? *services->clock : SystemMaintenanceClock();
    return qm::SystemTimeToUnix(clock.UtcNow());
}

void CDynamicScreening::ShowBlocked() {
    const int64_t minutes =
        GlobalSettings(kDynamicScreeningPageSection).GetInt("ScreeningInterval", kDefaultScreeningMinutes);
    const int64_t now = NowSeconds();
    // The query takes a 32-bit time, so the 64-bit result is clamped rather than left to wrap.
    // With an interval of 10 minutes and now at 1000000, the list starts at 999400.
    const int64_t since = std::clamp<int64_t>(now - minutes * 60, INT32_MIN, INT32_MAX);
    std::vector<DynamicScreenRecord> rows;
    ReadDynamicScreenBlockedSince(Database(), rows, static_cast<int32_t>(since));
    CXmlDocument& doc = Document();
    doc.AddElement("DynamicallyScreenedIP");
    doc.EnterElement();
    for (const DynamicScreenRecord& row : rows) {
        doc.AddElement("IP", row.ip);
        doc.SetAttributeInt64("id", row.id);
        // Age in whole minutes, rounded down: a row blocked 150 seconds ago shows 2. A block time
        // later than now, as after a clock change, shows 0 instead of a negative age.
        doc.SetAttributeInt64("age", std::max<int64_t>(0, (now - row.blocked) / 60));
    }
    doc.LeaveElement();
}
