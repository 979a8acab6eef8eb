#pragma once
// Antivirus plug-ins: QMAV_Plugin wraps one loaded plug-in library;
// CAVPluginList finds, loads, scans with, updates and unloads them all under
// one reader/writer lock (scans and updates read, loading writes).
#include "foundation/threads/Lock.h"
#include "screening/av/AVPluginContract.h"

#include <functional>
#include <string>
#include <vector>

class CSessionLog;
class CSmtpDB;

class QMAV_Plugin {
public:
    bool Load(const std::string& path, QMAV_InitBlock* block);
    bool Unload();
    std::string Name() const;
    // The version text the plug-in reports; empty when it reports none.
    std::string Version() const;

    QMAV_ScanFileFn ScanFile = nullptr;
    QMAV_DoUpdateFn DoUpdate = nullptr;
    QMAV_GetAttemptCleanFn GetAttemptClean = nullptr;
    QMAV_SetAttemptCleanFn SetAttemptClean = nullptr;
    QMAV_GetSignatureCountFn GetSignatureCount = nullptr;
    QMAV_ReloadFn Reload = nullptr;
    QMAV_GetTextFn GetPluginInfo = nullptr;
    QMAV_GetTextFn GetPluginName = nullptr;
    QMAV_GetTextFn GetPluginVersion = nullptr;
    QMAV_InitFn Init = nullptr;
    QMAV_UninitFn Uninit = nullptr;

    void* module = nullptr;
    bool initialised = false;
    bool addOn = false; // the outbreak-protection add-on's plug-in file

private:
    bool BindEntryPoints();
    void ClearEntryPoints();
};

// The settings the list loads by.
struct AVPluginSettings {
    bool enableKlav = true;    // VirusPlugins/EnableKLAV
    bool enableClamAV = true;  // VirusPlugins/EnableClamAV
    bool attemptClean = false; // VirusScanning/AttemptClean
};

// The engines whose plug-in file lies in the plug-in folder, switched on
// or not.
struct AVInstalledEngines {
    bool klav = false;
    bool clamAV = false;
};

class CAVPluginList {
public:
    using LogSink = std::function<void(const std::string& text, int logType)>;

    static CAVPluginList& Instance();
    ~CAVPluginList();

    bool LoadPlugins(CSmtpDB* db, bool takeLock);
    bool LoadPlugins(const AVPluginSettings& settings, bool takeLock);
    bool UnloadAll(bool takeLock);
    bool Reload(CSmtpDB* db);
    bool Reload(const AVPluginSettings& settings);
    int ScanFile(std::string& virusName, CSessionLog& log, const std::string& path);
    // What the loaded plug-ins answer for a small clean text (ScanFile's
    // codes: 0 or 2 scanning works, 4 no plug-in loaded, another code the
    // plug-in cannot scan); -1 when no probe file could be written.
    int ProbeScan();
    void UpdateAll();

    size_t Count();
    // The outbreak-protection add-on's version as its loaded plug-in reports
    // it (Linux libraries carry no file version); false when that plug-in is
    // not loaded or reports none.
    bool AddOnVersion(std::string& version);
    // Where the System log and update progress lines go (tests catch them).
    void SetLogSink(LogSink sink);
    void WriteLog(const std::string& text, int logType);

    // Plug-ins are code: a file or folder owned by anyone but root or this
    // process's account, or writable by group or others, is refused.
    static bool IsTrustedPath(const std::string& path, bool wantFolder);
    // Looks in the plug-in folder as a load does, loading nothing.
    static AVInstalledEngines InstalledEngines();
    // What a progress text logs as: KLAV texts lose a leading "[...]" stamp.
    static std::string KlavProgressText(const char* text);
    static std::string ClamAVProgressText(const char* text);

private:
    CAVPluginList() = default;
    static AVPluginSettings ReadSettings(CSmtpDB* db);
    void LogSystemText(int textId, const std::string& argument);

    CRWLock lock_;
    std::vector<QMAV_Plugin> plugins_;
    LogSink sink_;
};
