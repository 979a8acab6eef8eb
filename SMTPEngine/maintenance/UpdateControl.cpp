/*
 * Binds the update check to the program's message queue and antivirus plug-in list, and passes the
 * status pages' requests on to the process-wide update thread. A check runs in the caller's
 * thread, while an install request only starts that other thread, whose progress is then read back
 * through the query methods.
 */
#include "SMTPEngine/maintenance/UpdateControl.h"

#include "SMTPEngine/notices/SystemAlerts.h"
#include "screening/av/AVPlugin.h"

UpdateCheckPeers EngineUpdatePeers(const CSystemMessageQueue& messages) {
    UpdateCheckPeers peers;
    // The lambda keeps a reference to the queue, so the queue must outlive the returned peers.
    peers.alert = [&messages](const std::string& version, CSmtpDB& db, bool addOn) {
        SendUpdateAlert(version, db, messages, addOn);
    };
    peers.addOnVersion = [](std::string& version) { return CAVPluginList::Instance().AddOnVersion(version); };
    return peers;
}

bool CEngineUpdates::CheckNow(CSmtpDB& db) { return CheckForUpdates(db, EngineUpdatePeers(messages_)); }

void CEngineUpdates::StartInstall(bool addOn) {
    if (addOn)
        CUpdateCheckThread::Instance().StartAddOnInstall();
    else
        CUpdateCheckThread::Instance().StartInstall();
}

std::string CEngineUpdates::Messages() const {
    std::string text;
    CUpdateCheckThread::Instance().GetMessages(text);
    return text;
}

void CEngineUpdates::DownloadProgress(int& expectedSize, int& bytesSoFar) const {
    CUpdateCheckThread::Instance().GetDownloadProgress(expectedSize, bytesSoFar);
}

bool CEngineUpdates::IsBusy() const { return CUpdateCheckThread::Instance().IsBusy(); }
