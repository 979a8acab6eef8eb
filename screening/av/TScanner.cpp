/*
 * Starts one outbreak classifier library for the whole process and passes messages to it. Settings
 * become a configuration, Start turns that into an initialisation text and a loaded library, and
 * Classify then sends each message's envelope and file stream through the bound function. The
 * library handle, classifier and function pointers change only under the writer lock, apart from
 * the destructor, while classifications hold the reader lock. Until a start succeeds, Classify
 * answers with an error.
 */
#include "screening/av/TScanner.h"

#include "database/connection/RecordsDb.h"
#include "database/connection/SettingsRows.h"
#include "foundation/config/EngineServices.h"
#include "foundation/log/Log.h"
#include "foundation/log/SessionLog.h"
#include "foundation/text/Str.h"
#include "screening/av/AVPlugin.h"
#include "screening/av/FileStream.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <filesystem>

namespace {

constexpr const char* kErrorPrefix = "* Outbreak Protection: ";

// A missing setting reads as 0, which means no size limit for MaxScanSize and leaves the caching
// options out of the initialisation text.
int IntSetting(const SettingValueMap& map, const char* name) {
    auto found = map.find(name);
    return found == map.end() ? 0 : CSettings::ReadsInt(found->second.value);
}

std::string TextSetting(const SettingValueMap& map, const char* name) {
    auto found = map.find(name);
    return found == map.end() ? "" : found->second.value;
}

} // namespace

CTScanner& CTScanner::Instance() {
    static CTScanner scanner;
    return scanner;
}

CTScanner::~CTScanner() { Release(); }

// The database is read before the lock is taken, so running classifications don't hold it up or
// wait for it. A running classifier keeps the text it was started with; of the new values,
// Classify uses only maxScanSize.
void CTScanner::ReadSettings(CSmtpDB* db) {
    CTScanConfig config = ReadConfig(db);
    CSingleWriteLock hold(lock_);
    config_ = config;
}

// Without a database the defaults stand, and their empty classifierLibrary makes Start return
// false.
CTScanConfig CTScanner::ReadConfig(CSmtpDB* db) {
    CTScanConfig config;
    if (db) {
        SettingValueMap op, proxy;
        ReadSectionSettings("OutbreakProtection", op, *db, 0, false);
        ReadSectionSettings("OutbreakProtectionProxy", proxy, *db, 0, false);
        config.maxScanSize = IntSetting(op, "MaxScanSize");
        config.manualCaching = IntSetting(op, "ManualCaching");
        config.vodCacheMaxEntries = IntSetting(op, "VODCacheMaxEntries");
        config.classCacheMaxEntries = IntSetting(op, "ClassCacheMaxEntries");
        config.classifierLibrary = TextSetting(op, "ClassifierLibrary");
        config.proxyAccess = IntSetting(proxy, "ProxyAccess");
        config.proxyServerAddress = TextSetting(proxy, "ProxyServerAddress");
        config.proxyPort = TextSetting(proxy, "ProxyPort");
        config.proxyAuth = TextSetting(proxy, "ProxyAuth");
        config.proxyUserName = TextSetting(proxy, "ProxyUserName");
        config.proxyPassword = DecodeStoredPassword(TextSetting(proxy, "ProxyPassword"));
        config.proxyUserDomain = TextSetting(proxy, "ProxyUserDomain");
    }
    return config;
}

// Options that are off are left out rather than written as 0: with vodCacheMaxEntries 500 and
// classCacheMaxEntries 0, the text gains ";VODCacheMaxEntries=500" and nothing for the other. The
// proxy part needs both proxyAccess and an address.
std::string CTScanner::BuildInitText(const CTScanConfig& config, const std::string& tempDir, bool masked) {
    std::string text = "ServerAddress=" + config.serverAddress + ";TempDir=" + tempDir;
    if (config.manualCaching) text += ";ManualCaching=1";
    if (config.vodCacheMaxEntries >= 1) text += ";VODCacheMaxEntries=" + std::to_string(config.vodCacheMaxEntries);
    if (config.classCacheMaxEntries >= 1)
        text += ";ClassCacheMaxEntries=" + std::to_string(config.classCacheMaxEntries);
    if (config.proxyAccess && !config.proxyServerAddress.empty()) {
        text += ";ProxyAccess=1;ProxyServerAddress=" + config.proxyServerAddress + ";ProxyPort=" + config.proxyPort +
                ";ProxyUserName=" + config.proxyUserName +
                ";ProxyPassword=" + (masked ? std::string(CSessionLog::Mask) : config.proxyPassword) +
                ";ProxyAuth=" + config.proxyAuth;
    }
    return text;
}

bool CTScanner::Init(CSmtpDB* db) {
    {
        CSingleWriteLock hold(lock_);
        // Spares the database read when already started. The lock is dropped before reading, so
        // another thread may start the scanner meanwhile; Start therefore checks again.
        if (ready_) return true;
    }
    return Init(ReadConfig(db));
}

bool CTScanner::Init(const CTScanConfig& config) {
    bool wasReady = false;
    const bool ready = Start(config, wasReady);
    // Only a real change from stopped to started is announced, and only after Start has released
    // the lock.
    if (ready && !wasReady) ReadinessChanged();
    return ready;
}

bool CTScanner::Start(const CTScanConfig& config, bool& wasReady) {
    CSingleWriteLock hold(lock_);
    wasReady = ready_;
    if (ready_) return true;
    config_ = config;
    // No library configured, or no file at its path, counts as not installed: the result is false
    // and the last error stays untouched.
    if (config.classifierLibrary.empty()) return false;
    std::string path =
        config.classifierLibrary[0] == '/' ? config.classifierLibrary : InstallRoot() + config.classifierLibrary;
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) return false;
    // The classifier is code: loaded only when its administrator alone can change it.
    if (!CAVPluginList::IsTrustedPath(path, false) ||
        !CAVPluginList::IsTrustedPath(std::filesystem::path(path).parent_path().string(), true)) {
        SetLastError("* CCommTouchScanner Error: " + path + " is not owned and writable by the administrator alone");
        return false;
    }
    const std::string tempDir = InstallRoot() + "CommTouch/";
    std::error_code ignored;
    std::filesystem::create_directories(tempDir, ignored);

    // RTLD_NOW makes an unresolved function fail here instead of during a later classification;
    // RTLD_LOCAL keeps the library's symbols from serving libraries loaded after it.
    library_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    auto create = library_ ? reinterpret_cast<QMCL_CreateFn>(dlsym(library_, "QMCL_Create")) : nullptr;
    classify_ = library_ ? reinterpret_cast<QMCL_ClassifyFn>(dlsym(library_, "QMCL_Classify")) : nullptr;
    destroy_ = library_ ? reinterpret_cast<QMCL_DestroyFn>(dlsym(library_, "QMCL_Destroy")) : nullptr;
    char error[1024] = {};
    bool failed = false;
    if (!create || !classify_ || !destroy_) {
        SetLastError(std::string("* CCommTouchScanner Error: ") + (library_ ? "not a classifier library" : dlerror()));
        failed = true;
    } else {
        classifier_ = create(BuildInitText(config, tempDir, false).c_str(), error, sizeof error);
        if (!classifier_) {
            SetLastError(std::string("* CCommTouchScanner Error: ") + error);
            failed = true;
        }
    }
    // The log gets the masked text; the classifier was given the real password.
    if (!failed) Log(BuildInitText(config, tempDir, true));
    ready_ = classifier_ != nullptr;
    if (ready_)
        Log(CStr(1464));
    else
        Release();
    return ready_;
}

bool CTScanner::Shutdown() {
    {
        CSingleWriteLock hold(lock_);
        if (!ready_) return true;
        // The writer lock is granted only once running classifications have finished, so none
        // still uses the classifier.
        Release();
        ready_ = false;
        Log(CStr(1465));
    }
    ReadinessChanged();
    return true;
}

void CTScanner::ReadinessChanged() {
    if (const ReadinessHook hook = readinessHook_.load()) hook();
}

// Takes no lock itself; Start and Shutdown call it holding the writer lock. The classifier must go
// before dlclose, because destroy_ points into the library's code.
void CTScanner::Release() {
    if (classifier_ && destroy_) destroy_(classifier_);
    classifier_ = nullptr;
    if (library_) dlclose(library_);
    library_ = nullptr;
    classify_ = nullptr;
    destroy_ = nullptr;
}

// False with result.error set means the classification failed; false without setting it means the
// message was skipped for its size.
bool CTScanner::Classify(const CTScanMessage& message, CTScanResult& result) {
    CSingleReadLock hold(lock_);
    if (!ready_) {
        result.error = true;
        return false;
    }
    if (message.size == 0 || message.clientAddress.empty() || message.recipients.empty()) {
        SetLastError(std::string(kErrorPrefix) + "p_Message structure missing required parms");
        result.error = true;
        return false;
    }
    struct stat info {};
    // A file of exactly maxScanSize bytes is still scanned. If stat fails, the message goes on to
    // the classifier.
    if (config_.maxScanSize > 0 && stat(message.path.c_str(), &info) == 0 && info.st_size > config_.maxScanSize) {
        SetLastError(std::string(kErrorPrefix) + "Message larger than max scan size");
        return false;
    }
    std::vector<const char*> recipients;
    // These pointers borrow the message's strings, so the message must stay unchanged until the
    // call returns.
    for (const std::string& recipient : message.recipients) recipients.push_back(recipient.c_str());
    QMCL_Message request{message.sender.c_str(), message.clientAddress.c_str(), recipients.data(),
                         static_cast<int>(recipients.size())};
    // The stream starts with a count of 0 and the RefPtr raises it to 1. Leaving the function
    // drops that reference, which deletes the stream unless the classifier still holds one.
    ASAPSDK::RefPtr<ASAPSDK::IStream> content(new CFileStream(message.path));
    QMCL_Class answer{};
    char error[1024] = {};
    if (classify_(classifier_, &request, content.Get(), &answer, error, sizeof error) != 0) {
        SetLastError(std::string(kErrorPrefix) + error);
        result.error = true;
        return false;
    }
    // Ends the text at byte 255 at the latest, even if the library filled the whole array.
    answer.reference[sizeof answer.reference - 1] = '\0';
    result.spamClass = answer.spamClass;
    result.virusClass = answer.virusClass;
    // Tests the bit of value 2: flags of 2 or 3 set it, 1 does not.
    result.flag = (answer.flags & 2) != 0;
    result.reference = answer.reference;
    return true;
}

std::string CTScanner::LastError() {
    CSingleCrit hold(errorLock_);
    return lastError_;
}

// Has its own lock because classifications share the reader lock and may fail together. The last
// writer wins, so the text may concern another thread's message.
void CTScanner::SetLastError(const std::string& text) {
    CSingleCrit hold(errorLock_);
    lastError_ = text;
}

void CTScanner::Log(const std::string& text) {
    if (sink_)
        sink_(text);
    else
        LogLine(text, LogSystem);
}
