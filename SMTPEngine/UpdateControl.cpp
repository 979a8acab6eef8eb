/*
 * Joins the update pages' interface to CheckForUpdates and to the CUpdateCheckThread singleton. A
 * check is given two function pointers, one to mail the administrators and one to read the
 * add-on's version, while installs, messages, progress and the busy state go to the thread object.
 * EngineUpdates has no fields of its own, so whatever state there is lies behind those calls.
 */
#include "SMTPEngine/UpdateControl.h"

#include "SMTPEngine/SystemAlerts.h"
#include "SMTPEngine/UpdateCheck.h"
#include "screening/AVPlugin.h"

namespace {

// The administrators' mail about a new version, as the nightly check sends it.
void AlertAdministrators(const std::string& version, CSmtpDB& db, bool addOn) { SendUpdateAlert(version, db, addOn); }

bool ReadAddOnVersion(std::string& version) { return CAVPluginList::Instance().AddOnVersion(version); }

class EngineUpdates : public IUpdateControl {
public:
    bool CheckNow(CSmtpDB& db) override {
        UpdateCheckPeers peers;
        peers.alert = &AlertAdministrators;
        peers.addOnVersion = &ReadAddOnVersion;
        return CheckForUpdates(db, peers);
    }
    void StartInstall(bool addOn) override {
        if (addOn)
            CUpdateCheckThread::Instance().StartAddOnInstall();
        else
            CUpdateCheckThread::Instance().StartInstall();
    }
    std::string Messages() const override {
        std::string text;
        CUpdateCheckThread::Instance().GetMessages(text);
        return text;
    }
    void DownloadProgress(int& expectedSize, int& bytesSoFar) const override {
        CUpdateCheckThread::Instance().GetDownloadProgress(expectedSize, bytesSoFar);
    }
    bool IsBusy() const override { return CUpdateCheckThread::Instance().IsBusy(); }
    // No installer is ever run: a pass only says how to install.
    bool IsInstalling() const override { return false; }
};

} // namespace

IUpdateControl& EngineUpdateControl() {
    // Built on the first call and kept until the program ends, so callers may hold the reference
    // but must not delete it.
    static EngineUpdates updates;
    return updates;
}
