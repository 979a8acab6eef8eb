#pragma once
// The update check: asks the update server named by UpdateURL in the
// configuration file whether a newer version of the program or of its
// outbreak-protection add-on exists, records what it learns in the global
// section Updates and alerts the administrators once per new version.
// Nothing is ever downloaded and run: a new version is installed with the
// system's package tools, and the install requests of the status pages only
// say so.
#include "foundation/threads/Thread.h"
#include "services/Versions.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

class CSmtpDB;

// Sends the administrators the alert about a new version (the maintenance
// code's mail, bound to the program's system-message queue).
using UpdateAlertSender = std::function<void(const std::string& version, CSmtpDB& db, bool addOn)>;
// The installed add-on's version, read through the antivirus plug-in layer:
// false when the add-on is not installed or has no readable version.
using AddOnVersionReader = bool (*)(std::string& version);

// What the check takes from the program that runs it.
struct UpdateCheckPeers {
    // Without one the check logs that no alert could be sent.
    UpdateAlertSender alert = nullptr;
    // Without one the add-on counts as without a version.
    AddOnVersionReader addOnVersion = nullptr;
    // The whole transfer's time-out of the update page; tests shorten it.
    long downloadTimeoutSeconds = 30;
};

// Fetches an https address into targetFile (verified, no redirect, at most
// 64 KB, within the time-out; 30 s when not positive). Bytes stored; 0 on
// any failure.
int64_t HttpDownload(const std::string& targetFile, const std::string& address, long timeoutSeconds);

// Checks the program, then the add-on; true when either has a newer version.
// Runs in the calling thread and logs to the System log.
bool CheckForUpdates(CSmtpDB& db, const UpdateCheckPeers& peers);

// The process-wide update thread behind the status pages' install buttons.
class CUpdateCheckThread : public CThread {
public:
    static CUpdateCheckThread& Instance();

    // Unless a run is under way: empty the progress messages and start one
    // pass that tells how the new version (of the program or the add-on) is
    // installed. A request while busy is ignored.
    void StartInstall();
    void StartAddOnInstall();
    // Every progress message followed by CR LF.
    void GetMessages(std::string& text) const;
    // Nothing is downloaded: both are always 0.
    void GetDownloadProgress(int& expectedSize, int& bytesSoFar) const;
    // Appends a progress message and writes it to the System log.
    void AddMessage(const std::string& text);
    bool IsBusy() const;

    // Runs at the start of each pass, on the update thread; lets a test hold
    // a pass while it makes a second request.
    void SetPassHookForTest(std::function<void()> hook);

protected:
    bool OnStartup() override;
    void OnShutdown() override;

private:
    CUpdateCheckThread();
    void StartRun(bool addOn);

    mutable std::mutex lock_;
    std::vector<std::string> messages_; // guarded by lock_
    bool busy_ = false;                 // guarded by lock_
    bool installRun_ = false;           // guarded by lock_
    bool addOn_ = false;                // guarded by lock_
    std::function<void()> passHook_;    // guarded by lock_
};
