#pragma once
// The update check and thread as the software update pages reach them.
#include "SMTPEngine/maintenance/UpdateCheck.h"
#include "services/UpdateControl.h"

class CSystemMessageQueue;

// The nightly check's peers: the administrators' alert mail through the
// program's queue, and the plug-in layer's add-on version.
UpdateCheckPeers EngineUpdatePeers(const CSystemMessageQueue& messages);

// The program's update control; its alerts go through `messages`.
class CEngineUpdates : public IUpdateControl {
public:
    explicit CEngineUpdates(const CSystemMessageQueue& messages) : messages_(messages) {}

    bool CheckNow(CSmtpDB& db) override;
    void StartInstall(bool addOn) override;
    std::string Messages() const override;
    void DownloadProgress(int& expectedSize, int& bytesSoFar) const override;
    bool IsBusy() const override;
    // No installer is ever run: a pass only says how to install.
    bool IsInstalling() const override { return false; }

private:
    const CSystemMessageQueue& messages_;
};
