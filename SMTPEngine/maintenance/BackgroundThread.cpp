/*
 * Does the mail server's periodic upkeep on a thread that runs one pass and ends. OnStartup lowers
 * the thread's priority, builds a CMaintenancePass on the thread's own database connection and
 * chooses the reports pass or the full pass. The full pass walks a fixed table of steps in order,
 * looking at the shared stop event before the marked ones.
 */
#include "SMTPEngine/maintenance/BackgroundThread.h"

#include "SMTPEngine/maintenance/LogArchive.h"
#include "foundation/log/MaintenanceLog.h"
#include "SMTPEngine/maintenance/EhloDelayExemptions.h"
#include "SMTPEngine/notices/QuarantineReport.h"
#include "SMTPEngine/maintenance/RetentionJob.h"
#include "database/connection/GlobalSettings.h"
#include "database/connection/SmtpDB.h"
#include "database/directory/PopSources.h"
#include "database/directory/Users.h"
#include "database/messages/IndexStatistics.h"
#include "database/screendata/GreyList.h"
#include "foundation/log/LogThread.h"
#include "screening/verify/BatvTag.h"
#include "screening/spamd/SpamDConfig.h"

#include <pthread.h>
#include <sched.h>

void CMaintenancePass::RunReportsPass() { CQuarantineReport(db_, messages_, clock_).RunReports(false); }

bool CMaintenancePass::RunFullPass() {
    struct Step {
        bool checked; // the stop event ends the pass before it
        std::function<void()> run;
    };
    // The array size is kStepCount, so an extra entry does not compile, while a missing one would
    // leave an empty function that throws when called. Change the constant together with the
    // table.
    const Step steps[kStepCount] = {
        {false, [] { LogSystemText(1162); }},
        {true,
         [this] {
             // The engine does not keep this section loaded: read the switch
             // as the update page last saved it.
             CGlobalSettingsMap& updates = GlobalSettings("Updates");
             updates.Load(&db_, "Updates");
             if (updates.GetBool("CheckForUpdates", false)) CheckForUpdates(db_, updates_);
         }},
        {false, [this] { GetBATV().RotateKeys(db_, false); }},
        {false,
         [] {
             const CGlobalSettingsMap& spamd = GlobalSettings("SpamDConfig");
             if (!spamd.GetBool("LocalSpamD", false)) return;
             // Setting an event only signals the work; this step does not wait for it to be done.
             if (spamd.GetInt("AutoUpdate", 0) == 1) CSpamDConfig::Instance().UpdateNowEvent().Set();
             if (spamd.GetInt("BayesLearning", 0) == 1) CSpamDConfig::Instance().LearnNowEvent().Set();
         }},
        {true,
         [this] {
             if (CLogThread* log = GetLogThread()) log->RequestReload();
             ArchiveLogs(clock_);
         }},
        {true,
         [this] {
             // The sender is null until OverviewReports() is called; the step then does nothing
             // but still counts as run.
             if (overviewReports_) overviewReports_(db_, messages_, clock_);
         }},
        {true, [this] { CRetentionJob(db_, shutdown_, clock_).Run(); }},
        {true, [this] { CQuarantineReport(db_, messages_, clock_).RunReports(true); }},
        {true, [this] { RemoveExpiredUsers(db_); }},
        {true,
         [this] {
             ExpireGreyList(db_);
             ExpirePopRcpts(db_);
             {
                 // The inner block frees the lock before the statistics and the log line, so other
                 // users of the set are not held up by them.
                 EhloDelayExemptionSet& exempt = EhloDelayExemptions();
                 std::lock_guard<std::mutex> lock(exempt.lock);
                 exempt.addresses.clear();
             }
             RunMaintenanceSelectivity(db_);
             LogSystemText(1161);
         }},
    };
    for (int i = 0; i < kStepCount; ++i) {
        // Unmarked steps run even when a stop is pending. If the event is set during step 2, steps
        // 3 and 4 still run, step 5 ends the pass, and the observer has last been told 4.
        if (steps[i].checked && IsStopping()) return false;
        steps[i].run();
        if (afterStep_) afterStep_(i + 1);
    }
    return true;
}

CBackgroundThread::CBackgroundThread(bool fullPass, qm::Event& shutdown, const CSystemMessageQueue& messages,
                                     const IMaintenanceClock& clock, UpdateCheckPeers updates)
    : fullPass_(fullPass), shutdown_(shutdown), messages_(messages), clock_(clock), updates_(std::move(updates)) {
    m_name = fullPass ? "Nightly Maintenance Thread" : "Hourly Maintenance Thread";
    m_handles.push_back(&shutdown_);
}

bool CBackgroundThread::OnStartup() {
    // Without a connection the database steps fail and report it themselves.
    CThread::OnStartup();
    // SCHED_IDLE requires a priority of 0, which the empty braces give. Should the call fail, the
    // pass runs at the priority the thread already had.
    sched_param lowest{};
    pthread_setschedparam(pthread_self(), SCHED_IDLE, &lowest);
    // The cast is to a reference, so a connection of another type throws instead of giving null.
    CMaintenancePass pass(dynamic_cast<CSmtpDB&>(Database()), messages_, shutdown_, clock_, updates_);
    pass.OverviewReports(overviewReports_);
    if (fullPass_)
        pass.RunFullPass();
    else
        pass.RunReportsPass();
    return false;
}
