#pragma once
// CSpamDConfig: the manager of the local spam daemon (Debian's spamd). It
// starts the daemon in the foreground as its own child, keeps it alive (the
// monitor thread pings it and restarts it), updates its rules and trains its
// Bayes database from the two learning folders. Three plain threads do the
// periodic work; one manual-reset event stops them all.
//
// Outside programs come from the configuration file (defaults: Debian's):
// SpamdPath, SaUpdatePath, SaLearnPath, SpamAssassinPath; UpdateCAFile names
// the authorities a rule download trusts (empty: the system's).
#include "platform/ChildProcess.h"
#include "platform/Event.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

class CSmtpDB;

class CSpamDConfig {
public:
    static CSpamDConfig& Instance();
    virtual ~CSpamDConfig();
    CSpamDConfig(const CSpamDConfig&) = delete;
    CSpamDConfig& operator=(const CSpamDConfig&) = delete;

    // Starts the daemon unless one answers; a daemon of an earlier run that
    // does not answer (yet) is ended first.
    bool StartSpamd();
    // Ends only the daemon this manager started, in whatever state (or the
    // one its pid file names, once its command line shows it is ours);
    // never one by name.
    bool KillSpamd();
    bool Restart();
    bool UpdateRules();
    bool LearnBayes();

    void SetEnabled(bool enabled) { enabled_ = enabled; }
    bool Enabled() const { return enabled_; }
    // The pid of the daemon held, 0 when none (for the settings page and tests).
    int DaemonPid();
    // True while the daemon this manager started is alive and younger than
    // its start-up allowance: the monitor does not restart it for silence.
    bool StillStarting();
    static constexpr uint32_t kStartGraceMs = 120000;

    qm::Event& StopEvent() { return stop_; }
    qm::Event& RestartEvent() { return restart_; }
    qm::Event& LearnSettingsChangedEvent() { return learnSettingsChanged_; }
    qm::Event& UpdateSettingsChangedEvent() { return updateSettingsChanged_; }
    qm::Event& UpdateNowEvent() { return updateNow_; }
    qm::Event& LearnNowEvent() { return learnNow_; }
    std::atomic<int>& ThreadCount() { return threadCount_; }

    // Where the daemon's files live: <root>SpamAssassin/ and its pid file.
    static std::string SpamAssassinFolder();
    static std::string PidFilePath();

protected:
    CSpamDConfig();

private:
    bool OwnsCommandLine(const std::vector<std::string>& args) const;
    // The daemon the pid file names, when it is ours (processLock_ held).
    bool EndLeftDaemon();

    std::atomic<bool> enabled_{false};
    std::mutex processLock_; // the daemon is shared with the settings page
    qm::ChildProcess daemon_;
    uint32_t startedAt_ = 0; // tick of the daemon's start
    std::string daemonPath_;
    qm::Event stop_{qm::EventReset::Manual, false};
    qm::Event restart_{qm::EventReset::Auto, false};
    qm::Event learnSettingsChanged_{qm::EventReset::Auto, false};
    qm::Event updateSettingsChanged_{qm::EventReset::Auto, false};
    qm::Event updateNow_{qm::EventReset::Auto, false};
    qm::Event learnNow_{qm::EventReset::Auto, false};
    std::atomic<int> threadCount_{0};
};

// Sends "PING" and expects "SPAMD/x 0 PONG". A dotted host is used as given;
// a name is resolved forward. Connect and read stop after timeoutMs, or as
// soon as the manager's stop event is set.
bool PingSpamd(const std::string& host, int port, uint32_t timeoutMs = 10000);
bool PingConfiguredSpamd();

using SpamdThreadProc = void (*)();
void StartSpamdThread(SpamdThreadProc proc, const char* name);
// Starts the monitor, update and learning threads, in that order.
void StartSpamdThreads();
// The engine's start: the enabled flag from the settings row, then the threads.
void StartSpamdManager(CSmtpDB& db);
void StopSpamdThreads();
void SignalSpamdSettingsChanged();

void SpamdMonitorThread();
void SpamdUpdateThread();
void SpamdLearningThread();

bool RunSaUpdate();
// Fetches an https URL into localFile (created exclusively; a file of that
// name is replaced only once the download is complete). Bytes written, or -1.
int64_t DownloadFile(const std::string& localFile, const std::string& url);
// The update archive's address next to the update file's.
std::string SpamRulesArchiveUrl(const std::string& updateUrl);
struct RulesArchiveLimits {
    size_t maxEntries = 2000;
    int64_t maxEntryBytes = 8 * 1024 * 1024;
    int64_t maxTotalBytes = 64 * 1024 * 1024;
};
// Checks a rule archive and unpacks it into `staging`/default_rules: only
// folders and ".cf" files below SpamAssassin/default_rules/, no links, no
// plug-in loading, within the limits. 0 when accepted, else a result code
// for text 1775 (the reason in *why).
int StageRulesArchive(const std::string& archive, const std::string& staging, std::string* why,
                      const RulesArchiveLimits& limits = {});

// The daemon's folders under the installation root: an empty
// "default_rules" is filled from the system's rules (`systemRules`, Debian's
// /usr/share/spamassassin), "rules" gets the system's plug-in loaders
// (`siteConfig`, /etc/spamassassin) and, when missing, a "local.cf" that keeps
// the Bayes database below the root for spamd and sa-learn alike and has spam
// tagged, not wrapped ("report_safe 0", added to a local.cf that sets no
// report_safe).
bool PrepareSpamAssassinFolder(const std::string& root, const std::string& systemRules = "/usr/share/spamassassin",
                               const std::string& siteConfig = "/etc/spamassassin");
