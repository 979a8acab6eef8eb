#pragma once
// The maintenance passes: the hourly reports pass and the nightly full pass,
// each run once on a thread of its own at the lowest priority. The full pass
// tests the stop event before each of its marked steps and ends there when
// it is set; a step already running is not interrupted.
#include "SMTPEngine/maintenance/UpdateCheck.h"
#include "foundation/threads/Thread.h"
#include "platform/Event.h"
#include "services/MaintenanceClock.h"

#include <functional>

class CSmtpDB;
class CSystemMessageQueue;

using OverviewReportsSender = void (*)(CSmtpDB& db, const CSystemMessageQueue& messages,
                                       const IMaintenanceClock& clock);

class CMaintenancePass {
public:
    static constexpr int kStepCount = 10;

    // The pass's mail is built through `messages`, the program's queue.
    CMaintenancePass(CSmtpDB& db, const CSystemMessageQueue& messages, const qm::Event& shutdown,
                     const IMaintenanceClock& clock, const UpdateCheckPeers& updates)
        : db_(db), messages_(messages), shutdown_(shutdown), clock_(clock), updates_(updates) {}

    // Told the number (1 to 10) of every full-pass step that has run.
    void AfterEachStep(std::function<void(int)> observer) { afterStep_ = std::move(observer); }
    // The overview report mail comes from the web pages, through the program's services.
    void OverviewReports(OverviewReportsSender sender) { overviewReports_ = sender; }

    void RunReportsPass();
    // True when every step ran.
    bool RunFullPass();

private:
    bool IsStopping() const { return shutdown_.IsSet(); }

    CSmtpDB& db_;
    const CSystemMessageQueue& messages_;
    const qm::Event& shutdown_;
    const IMaintenanceClock& clock_;
    UpdateCheckPeers updates_; // a copy: callers pass temporaries
    std::function<void(int)> afterStep_;
    OverviewReportsSender overviewReports_ = nullptr;
};

class CBackgroundThread : public CThread {
public:
    // Handle 0, the stop event, is appended by the creator before Start.
    CBackgroundThread(bool fullPass, qm::Event& shutdown, const CSystemMessageQueue& messages,
                      const IMaintenanceClock& clock, UpdateCheckPeers updates);

    void OverviewReports(OverviewReportsSender sender) { overviewReports_ = sender; }

protected:
    // Runs the pass and answers false: the thread ends after it.
    bool OnStartup() override;

private:
    bool fullPass_;
    qm::Event& shutdown_;
    const CSystemMessageQueue& messages_;
    const IMaintenanceClock& clock_;
    UpdateCheckPeers updates_;
    OverviewReportsSender overviewReports_ = nullptr;
};
