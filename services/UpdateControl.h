#pragma once
// What the software update pages may ask of the program's update check: an
// immediate check, the install requests of the update thread and its
// progress. The engine's update code lies above the pages' reach.
#include <string>

class CSmtpDB;

class IUpdateControl {
public:
    virtual ~IUpdateControl() = default;

    // Runs the program's and the add-on's check now, in the calling thread;
    // true when either found a newer version.
    virtual bool CheckNow(CSmtpDB& db) = 0;
    // Asks the update thread for the program's (or the add-on's) install
    // run; ignored while it is busy.
    virtual void StartInstall(bool addOn) = 0;
    // The thread's messages, each followed by CR LF.
    virtual std::string Messages() const = 0;
    // Expected size and bytes downloaded so far of an installer.
    virtual void DownloadProgress(int& expectedSize, int& bytesSoFar) const = 0;
    virtual bool IsBusy() const = 0;
    virtual bool IsInstalling() const = 0;
};
