/*
 * Finds the antivirus engines installed as shared objects under the Plugins folder, loads them and
 * runs files through them. QMAV_Plugin wraps one module and its entry points, while CAVPluginList
 * holds the loaded ones in a single process-wide list. Loading and unloading change the list under
 * the write lock; scans, updates and queries share the read lock, so a module is not closed while
 * one of them is using it. Engine progress messages come back through plain functions that write
 * to the list's log.
 */
#include "screening/av/AVPlugin.h"

#include "database/connection/SettingsRows.h"
#include "foundation/config/EngineServices.h"
#include "foundation/log/Log.h"
#include "foundation/log/SessionLog.h"
#include "foundation/text/Str.h"
#include "foundation/text/TextFunctions.h"
#include "platform/UniqueFd.h"

#include <dirent.h>
#include <dlfcn.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace {

constexpr const char* kKlavFile = "QMAV_KlavPlugin.so";
constexpr const char* kClamAVFile = "QMAV_ClamAVPlugin.so";

// Looks up one exported function and casts it to the type of target. False means the module does
// not export that name, and target is then null.
template <class Fn>
bool Bind(void* module, const char* name, Fn& target) {
    target = reinterpret_cast<Fn>(dlsym(module, name));
    return target != nullptr;
}

std::string Trimmed(const std::string& text) {
    size_t begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos) return "";
    size_t end = text.find_last_not_of(" \t\r\n");
    return text.substr(begin, end - begin + 1);
}

// The init block takes a plain function pointer with no context argument, so the callback reaches
// the log through Instance. Lines that are empty after trimming are dropped.
void KlavProgress(const char* text) {
    std::string line = CAVPluginList::KlavProgressText(text);
    if (!line.empty()) CAVPluginList::Instance().WriteLog(line, LogKasperskyAVUpdate);
}

void ClamAVProgress(const char* text) {
    std::string line = CAVPluginList::ClamAVProgressText(text);
    if (!line.empty()) CAVPluginList::Instance().WriteLog(line, LogClamAVUpdate);
}

// A setting with no stored value takes the default; any stored value, even an empty one, is read
// by ReadsTrue.
bool SettingTrue(const SettingValueMap& map, const char* name, bool defaultValue) {
    auto found = map.find(name);
    return found == map.end() ? defaultValue : CSettings::ReadsTrue(found->second.value);
}

bool StartsWithQmav(const char* name) { return StringStartsWith(name, "QMAV_"); }

// The length test refuses a file called just ".so".
bool EndsWithSo(const std::string& name) { return name.size() > 3 && StringEndsWith(name, ".so"); }

// Sub-folders of the plug-in folder (no dot folders), each one's QMAV_*.so
// files, in directory order.
std::vector<std::string> FindPluginFiles(const std::string& pluginsFolder, bool& foundAny) {
    std::vector<std::string> paths;
    foundAny = false;
    DIR* top = opendir(pluginsFolder.c_str());
    if (!top) return paths;
    while (dirent* entry = readdir(top)) {
        // Set for any entry, even "." itself, so foundAny tells that the folder could be read and
        // not that a plug-in was found.
        foundAny = true;
        if (entry->d_name[0] == '.') continue;
        std::string folder = pluginsFolder + entry->d_name;
        struct stat info {};
        // stat follows symbolic links, so a linked folder is listed here; IsTrustedPath refuses it
        // later, when LoadPlugins checks it.
        if (stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) continue;
        DIR* sub = opendir(folder.c_str());
        if (!sub) continue;
        while (dirent* file = readdir(sub)) {
            if (StartsWithQmav(file->d_name) && EndsWithSo(file->d_name)) paths.push_back(folder + "/" + file->d_name);
        }
        closedir(sub);
    }
    closedir(top);
    // Directory order differs between file systems: load in name order.
    std::sort(paths.begin(), paths.end());
    return paths;
}

} // namespace

// Succeeds only if the module opens, exports every entry point and its Init returns 0. After any
// failure the module is closed again, so the object holds nothing.
bool QMAV_Plugin::Load(const std::string& path, QMAV_InitBlock* block) {
    if (path.empty()) return false;
    // RTLD_NOW makes a module with unresolved symbols fail here and not in the middle of a scan.
    // RTLD_LOCAL keeps its symbols from being used by modules loaded later.
    module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) return false;
    if (BindEntryPoints()) {
        initialised = Init(path.c_str(), block) == 0;
        if (initialised) return true;
    }
    Unload();
    return false;
}

// Uses &= and not &&, so every lookup is made even after one has failed. One missing function
// rejects the whole module, which is why the list can call ScanFile and DoUpdate without null
// tests.
bool QMAV_Plugin::BindEntryPoints() {
    bool all = true;
    all &= Bind(module, "QMAV_ScanFile", ScanFile);
    all &= Bind(module, "QMAV_DoUpdate", DoUpdate);
    all &= Bind(module, "QMAV_GetAttemptClean", GetAttemptClean);
    all &= Bind(module, "QMAV_SetAttemptClean", SetAttemptClean);
    all &= Bind(module, "QMAV_GetSignatureCount", GetSignatureCount);
    all &= Bind(module, "QMAV_Reload", Reload);
    all &= Bind(module, "QMAV_GetPluginInfo", GetPluginInfo);
    all &= Bind(module, "QMAV_GetPluginName", GetPluginName);
    all &= Bind(module, "QMAV_GetPluginVersion", GetPluginVersion);
    all &= Bind(module, "QMAV_Init", Init);
    all &= Bind(module, "QMAV_Uninit", Uninit);
    return all;
}

void QMAV_Plugin::ClearEntryPoints() {
    ScanFile = nullptr;
    DoUpdate = nullptr;
    GetAttemptClean = nullptr;
    SetAttemptClean = nullptr;
    GetSignatureCount = nullptr;
    Reload = nullptr;
    GetPluginInfo = nullptr;
    GetPluginName = nullptr;
    GetPluginVersion = nullptr;
    Init = nullptr;
    Uninit = nullptr;
}

// Uninit has to run before dlclose, because its code lives in the module. The module is closed
// even if Uninit reports failure. A second call does nothing, since the handle and the pointers
// are null by then.
bool QMAV_Plugin::Unload() {
    if (initialised && Uninit) initialised = Uninit() != 0;
    if (module) {
        dlclose(module);
        module = nullptr;
        // After dlclose the pointers would lead into unmapped code.
        ClearEntryPoints();
    }
    return true;
}

// The buffer starts zeroed and its last byte is set to zero again, so the text ends even if the
// plug-in fills all of it. Without a loaded module the name is empty.
std::string QMAV_Plugin::Name() const {
    char buffer[QMAV_PluginNameSize] = {};
    if (GetPluginName) GetPluginName(buffer, sizeof buffer);
    buffer[sizeof buffer - 1] = '\0';
    return buffer;
}

std::string QMAV_Plugin::Version() const {
    char buffer[QMAV_TextSize] = {};
    if (GetPluginVersion) GetPluginVersion(buffer, sizeof buffer);
    buffer[sizeof buffer - 1] = '\0';
    return buffer;
}

CAVPluginList& CAVPluginList::Instance() {
    static CAVPluginList list;
    return list;
}

// Unloads the engines at process exit, when the static list is destroyed.
CAVPluginList::~CAVPluginList() { UnloadAll(true); }

void CAVPluginList::SetLogSink(LogSink sink) { sink_ = std::move(sink); }

// Takes no lock, so it can be called while the list is locked, as Reload and the progress
// callbacks do.
void CAVPluginList::WriteLog(const std::string& text, int logType) {
    if (sink_)
        sink_(text, logType);
    else
        LogLine(text, logType);
}

void CAVPluginList::LogSystemText(int textId, const std::string& argument) {
    CStr text;
    text.FormatResource(textId, argument.c_str());
    WriteLog(text, LogSystem);
}

// Removes everything up to the first "]", so "[10:15] Loading bases" becomes "Loading bases". Text
// without a bracket is only trimmed, and null gives an empty line.
std::string CAVPluginList::KlavProgressText(const char* text) {
    std::string line = text ? text : "";
    size_t bracket = line.find(']');
    if (bracket != std::string::npos) line.erase(0, bracket + 1);
    return Trimmed(line);
}

std::string CAVPluginList::ClamAVProgressText(const char* text) { return Trimmed(text ? text : ""); }

// A plug-in runs inside this process with its rights, so the path must belong to root or the
// effective user and be writable by no group or others: mode 0755 passes, 0775 does not. lstat
// looks at the path itself, so a symbolic link is refused.
bool CAVPluginList::IsTrustedPath(const std::string& path, bool wantFolder) {
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0) return false;
    if (wantFolder ? !S_ISDIR(info.st_mode) : !S_ISREG(info.st_mode)) return false;
    if (info.st_uid != 0 && info.st_uid != geteuid()) return false;
    return (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Without a database the defaults of AVPluginSettings apply. Missing rows leave both engines
// enabled and cleaning off.
AVPluginSettings CAVPluginList::ReadSettings(CSmtpDB* db) {
    AVPluginSettings settings;
    if (!db) return settings;
    SettingValueMap plugins, scanning;
    ReadSectionSettings("VirusPlugins", plugins, *db, 0, false);
    ReadSectionSettings("VirusScanning", scanning, *db, 0, false);
    settings.enableKlav = SettingTrue(plugins, "EnableKLAV", true);
    settings.enableClamAV = SettingTrue(plugins, "EnableClamAV", true);
    settings.attemptClean = SettingTrue(scanning, "AttemptClean", false);
    return settings;
}

// Goes by file names alone and loads nothing, so an engine is reported even if the settings
// disable it or LoadPlugins would refuse it.
AVInstalledEngines CAVPluginList::InstalledEngines() {
    AVInstalledEngines engines;
    bool foundAny = false;
    for (const std::string& path : FindPluginFiles(InstallRoot() + "Plugins/", foundAny)) {
        const std::string fileName = path.substr(path.rfind('/') + 1);
        if (strcasecmp(fileName.c_str(), kKlavFile) == 0) engines.klav = true;
        if (strcasecmp(fileName.c_str(), kClamAVFile) == 0) engines.clamAV = true;
    }
    return engines;
}

bool CAVPluginList::LoadPlugins(CSmtpDB* db, bool takeLock) { return LoadPlugins(ReadSettings(db), takeLock); }

// Adds to plugins_ without emptying it first, so a second call would list the same engines twice;
// Reload is the way to load again. Pass takeLock as false only while holding the write lock. The
// result is false only when the plug-in folder has no readable entries; true does not mean that an
// engine was loaded.
bool CAVPluginList::LoadPlugins(const AVPluginSettings& settings, bool takeLock) {
    if (takeLock) lock_.LockWrite();
    // Gives the lock back on every way out, including the early return, but only if this call took
    // it.
    struct Release {
        CRWLock& lock;
        bool held;
        ~Release() {
            if (held) lock.UnlockWrite();
        }
    } release{lock_, takeLock};

    const std::string pluginsFolder = InstallRoot() + "Plugins/";
    bool foundAny = false;
    std::vector<std::string> paths = FindPluginFiles(pluginsFolder, foundAny);
    if (!foundAny) return false;

    for (const std::string& path : paths) {
        std::string fileName = path.substr(path.rfind('/') + 1);
        QMAV_InitBlock block{};
        block.flags = QMAV_FlagAlways | (settings.attemptClean ? QMAV_FlagAttemptClean : 0);
        if (strcasecmp(fileName.c_str(), kKlavFile) == 0) {
            if (!settings.enableKlav) {
                LogSystemText(1084, fileName);
                continue;
            }
            block.progress = KlavProgress;
        } else if (strcasecmp(fileName.c_str(), kClamAVFile) == 0) {
            if (!settings.enableClamAV) {
                LogSystemText(1084, fileName);
                continue;
            }
            block.progress = ClamAVProgress;
        } else {
            // Other QMAV_ files are skipped without a log line; a new engine needs its own branch
            // here.
            continue;
        }
        LogSystemText(1083, fileName);
        std::string folder = path.substr(0, path.rfind('/'));
        QMAV_Plugin plugin;
        // Both folders are checked as well as the file, since whoever can write to a folder can
        // replace what is in it. This comes before Load because dlopen already runs the module's
        // initialisers.
        bool trusted = IsTrustedPath(pluginsFolder, true) && IsTrustedPath(folder, true) && IsTrustedPath(path, false);
        plugin.addOn = strcasecmp(fileName.c_str(), kKlavFile) == 0;
        if (trusted && plugin.Load(path, &block)) {
            LogSystemText(1314, plugin.Name());
            // The list gets a copy with the same module handle, and UnloadAll closes it later. A
            // destructor that unloaded the plug-in would close the module under that copy.
            plugins_.push_back(plugin);
        } else {
            LogSystemText(1230, fileName);
        }
    }
    return true;
}

bool CAVPluginList::UnloadAll(bool takeLock) {
    if (takeLock) lock_.LockWrite();
    for (QMAV_Plugin& plugin : plugins_) plugin.Unload();
    plugins_.clear();
    if (takeLock) lock_.UnlockWrite();
    return true;
}

bool CAVPluginList::Reload(CSmtpDB* db) { return Reload(ReadSettings(db)); }

// Holds the write lock across both steps, so no scan finds the list empty in between. Both calls
// pass false because the lock is already held.
bool CAVPluginList::Reload(const AVPluginSettings& settings) {
    CSingleWriteLock hold(lock_);
    WriteLog(CStr(1384), LogSystem);
    UnloadAll(false);
    return LoadPlugins(settings, false);
}

size_t CAVPluginList::Count() {
    CSingleReadLock hold(lock_);
    return plugins_.size();
}

// Takes the version of the first plug-in marked as add-on. False covers both no such plug-in and
// an empty version text.
bool CAVPluginList::AddOnVersion(std::string& version) {
    CSingleReadLock hold(lock_);
    version.clear();
    for (const QMAV_Plugin& plugin : plugins_)
        if (plugin.addOn) {
            version = plugin.Version();
            break;
        }
    return !version.empty();
}

// Runs the file through the engines in list order and returns one combined code. virusName is
// written only for codes 1 and 2; otherwise the caller's string keeps its content. An empty list
// returns 4 and logs its own text.
int CAVPluginList::ScanFile(std::string& virusName, CSessionLog& log, const std::string& path) {
    struct Outcome {
        int textId;
        int level;
    };
    // Log text and level of codes 0 to 10.
    static constexpr Outcome kOutcomes[] = {{1071, 2}, {1108, 3}, {1113, 3}, {1109, 3}, {1105, 3}, {1107, 3},
                                            {1071, 3}, {1110, 3}, {1111, 3}, {1112, 3}, {1104, 3}};
    CSingleReadLock hold(lock_);
    int result = 8;
    if (plugins_.empty()) {
        log.Write(CStr(1106), CSessionLog::Note, 4);
        return 4;
    }
    for (const QMAV_Plugin& plugin : plugins_) {
        log.Write(CStr().FormatResource(1028, plugin.Name().c_str()), CSessionLog::Note, 2);
        char name[QMAV_VirusNameSize] = {};
        int code = plugin.ScanFile(path.c_str(), name);
        name[sizeof name - 1] = '\0';
        // A later code replaces the earlier one, except that 0 does not replace 2: codes 2 then 0
        // give 2, while 2 then 5 give 5.
        if (!(code == 0 && result == 2)) result = code;
        if (code == 1 || code == 2) virusName = name;
        // The table has entries only for 0 to 10. A code outside that range still counts for the
        // result but has no text to log.
        if (code < 0 || code > 10) continue;
        const Outcome& outcome = kOutcomes[code];
        if (code == 1 || code == 2)
            log.Write(CStr().FormatResource(outcome.textId, name), CSessionLog::Note, outcome.level);
        else
            log.Write(CStr(outcome.textId), CSessionLog::Note, outcome.level);
        // Code 1 is final, so the engines after this one are not asked.
        if (code == 1) break;
    }
    return result;
}

// Runs a small harmless file through ScanFile to see what the engines return. The result is that
// code, or -1 when the file could not be created or fully written. The log lines go to a local
// log, apart from any mail session.
int CAVPluginList::ProbeScan() {
    // The probe file is the gateway's own and gone at once.
    char path[] = "/tmp/qm-scancheck-XXXXXX";
    const qm::UniqueFd file(mkstemp(path));
    if (!file) return -1;
    static const char kText[] = "Quillmere scan check.\n";
    const bool written = write(file.get(), kText, sizeof kText - 1) == static_cast<ssize_t>(sizeof kText - 1);
    int result = -1;
    if (written) {
        std::string virusName;
        CSessionLog probeLog;
        result = ScanFile(virusName, probeLog, path);
    }
    // Removed by name on both paths, written or not, and only after the engines have read it.
    unlink(path);
    return result;
}

// The read lock lets scans go on during an update, while Reload and UnloadAll wait for it. A log
// sink called from here must therefore not reload or unload the list.
void CAVPluginList::UpdateAll() {
    CSingleReadLock hold(lock_);
    for (const QMAV_Plugin& plugin : plugins_) plugin.DoUpdate();
}
