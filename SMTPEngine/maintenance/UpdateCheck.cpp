/*
 * Asks the configured https server whether newer versions exist, and stores and reports what it
 * learns. CheckForUpdates runs CheckProduct for the program and then the add-on; each downloads a
 * small answer to a temporary file, validates it, compares versions and saves the result in the
 * "Updates" settings. CUpdateCheckThread is the other half: a requested run reads those stored
 * values, puts one message together for the callers that poll it, and ends. It downloads and
 * installs nothing, and its state shared with callers is guarded by lock_.
 */
#include "SMTPEngine/maintenance/UpdateCheck.h"

#include "database/connection/GlobalSettings.h"
#include "database/connection/SmtpDB.h"
#include "foundation/config/EngineServices.h"
#include "foundation/files/FileHelpers.h"
#include "foundation/files/QueueFiles.h"
#include "foundation/files/Utils.h"
#include "foundation/log/Log.h"
#include "foundation/net/HttpsDownload.h"
#include "foundation/text/Str.h"
#include "platform/ConfigFile.h"
#include "platform/Wait.h"
#include "screening/spamd/SpamDSupport.h"

#include <cctype>
#include <cstdio>

namespace {

constexpr int64_t kMaxAnswerBytes = 64 * 1024;
// The width of the settings table's value column.
constexpr size_t kSettingWidth = 1024;
constexpr const char* kUpdatePage = "/process/updatechecker.asp";
constexpr const char* kSeparator = "----------";

std::string ProductName(bool addOn) {
    CStr name;
    return name.LoadStringId(addOn ? 1581 : 1580).c_str();
}
// Keeps the two products apart in one settings section: "InstallPath" for the program,
// "InstallPathVT" for the add-on.
std::string Key(const char* name, bool addOn) { return std::string(name) + (addOn ? "VT" : ""); }

// The update page's address for one product, or empty
// when the configuration file names no https update server.
std::string UpdatePageAddress(bool addOn, const std::string& addOnVersion) {
    std::string base = qm::ConfigFile().GetString("UpdateURL", "");
    while (!base.empty() && base.back() == '/') base.pop_back();
    if (base.rfind("https://", 0) != 0) return {};
    std::string page = base + kUpdatePage + "?product_id=" + (addOn ? "Vantor" : "Quillmere") +
                       "&lang=$LANG$&Country=$COUNTRY$&Version=" + (addOn ? "$VERSIONVT$" : "$VERSION$");
    qm::UrlMacroValues values = qm::CurrentUrlMacroValues();
    // The add-on's version comes from the caller, who has already obtained it through the peer
    // hook.
    if (addOn) values.addOnVersion = addOnVersion;
    return qm::ExpandURLMacros(qm::ExpandURLMacros(page, values), values);
}

// A value of the answer, cut to what the settings table holds.
std::string AnswerValue(const std::string& file, const char* key) {
    std::string value = qm::ReadWiseUpdateValue(file, key);
    if (value.size() > kSettingWidth) value.resize(kSettingWidth);
    return value;
}

bool IsByteCount(const std::string& text) {
    // At most 18 digits, so an accepted size always fits a signed 64-bit integer, whose largest
    // value has 19.
    if (text.empty() || text.size() > 18) return false;
    for (char c : text)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

// The check of one product; true when the update page announced a newer
// version than the installed one.
bool CheckProduct(CSmtpDB& db, bool addOn, const UpdateCheckPeers& peers) {
    const std::string name = ProductName(addOn);
    std::string installed;
    if (addOn) {
        // No hook, a failed call and an empty version all end the add-on's check here, before
        // anything is downloaded.
        if (!peers.addOnVersion || !peers.addOnVersion(installed) || installed.empty()) {
            LogLanguageText(1672, name.c_str());
            return false;
        }
    } else {
        installed = kProgramVersion;
    }
    LogLanguageText(1670, name.c_str());

    const std::string answer = qm::MakeTempFileName();
    // Deletes the temporary file on each return below. It holds a reference, which is sound
    // because answer is declared first and so destroyed last.
    struct RemoveAnswer {
        const std::string& path;
        ~RemoveAnswer() {
            if (!path.empty()) std::remove(path.c_str());
        }
    } removeAnswer{answer};
    // The name is tested first, so no download is tried without a file to write to.
    if (answer.empty() ||
        HttpDownload(answer, UpdatePageAddress(addOn, installed), peers.downloadTimeoutSeconds) == 0) {
        LogLanguageText(1673, name.c_str());
        return false;
    }
    const std::string version = AnswerValue(answer, "Version");
    const std::string size = AnswerValue(answer, "Size");
    const std::string install = AnswerValue(answer, "Install");
    // Names the first required field that is absent or, for the size, not a plain number. ReadMe
    // is optional and is not checked.
    const char* missing = version.empty()      ? "Version"
                          : !IsByteCount(size) ? "Size"
                          : install.empty()    ? "Install"
                                               : nullptr;
    if (missing) {
        LogLanguageText(1674, missing);
        return false;
    }
    // A result of -1 is taken here to mean that the first version is the newer one. Equal and
    // older versions both end the check, and the stored values stay as they were.
    if (CompareVersions(version, installed) != -1) {
        LogLanguageText(1677, name.c_str());
        return false;
    }
    LogLanguageText(1675, name.c_str(), version.c_str());
    CGlobalSettingsMap& updates = GlobalSettings("Updates");
    updates.SetString(Key("NewestKnownVersion", addOn), version);
    updates.SetString(Key("NewestKnownSize", addOn), size);
    // Stored for the status pages; never followed.
    updates.SetString(Key("InstallPath", addOn), install);
    updates.SetString(Key("ReadMe", addOn), AnswerValue(answer, "ReadMe"));
    // Gives one alert per version: once 2.1 has been alerted, later checks that still find 2.1
    // refresh the stored values but stay silent. A newer 2.2 alerts again.
    if (CompareVersions(version, updates.GetString(Key("AlertedVersion", addOn))) == -1) {
        if (peers.alert)
            peers.alert(version, db, addOn);
        else
            LogLanguageText(1821, name.c_str(), version.c_str());
        updates.SetString(Key("AlertedVersion", addOn), version);
    }
    // Saved after the alert, so the announced values and the alerted version reach the database
    // together.
    updates.Save(&db);
    return true;
}

} // namespace

// Any failure comes back as 0, so callers have one value to test. A timeout of 0 or less becomes
// 30 seconds, and connecting gets at most 30 of the total: 120 gives 120 and 30, while 10 gives 10
// and 10.
int64_t HttpDownload(const std::string& targetFile, const std::string& address, long timeoutSeconds) {
    qm::HttpsDownloadOptions options;
    options.caFile = qm::ConfigFile().GetString("UpdateCAFile", "");
    options.userAgent = "Quillmere";
    options.maxBytes = kMaxAnswerBytes;
    options.timeoutSeconds = timeoutSeconds > 0 ? timeoutSeconds : 30;
    options.connectTimeoutSeconds = std::min(options.timeoutSeconds, 30L);
    const int64_t bytes = qm::HttpsDownload(targetFile, address, options);
    return bytes > 0 ? bytes : 0;
}

// Answers true when either product has a newer version. A missing address and one that is not
// https are logged differently, and neither contacts a server.
bool CheckForUpdates(CSmtpDB& db, const UpdateCheckPeers& peers) {
    const std::string base = qm::ConfigFile().GetString("UpdateURL", "");
    if (base.empty()) {
        LogLanguageText(1820);
        return false;
    }
    if (base.rfind("https://", 0) != 0) {
        LogLanguageText(1822, base.c_str());
        return false;
    }
    LogLine(kSeparator, LogSystem);
    // Both results are taken before they are combined; calling the checks inside the "or" would
    // skip the add-on whenever the program had an update.
    const bool program = CheckProduct(db, false, peers);
    const bool addOn = CheckProduct(db, true, peers);
    LogLine(kSeparator, LogSystem);
    return program || addOn;
}

CUpdateCheckThread::CUpdateCheckThread() {
    m_name = "CUpdateCheckThread";
    m_handles.push_back(&ShutdownEvent());
    // A pass reads only the shared settings.
    m_noDatabase = true;
}

CUpdateCheckThread& CUpdateCheckThread::Instance() {
    static CUpdateCheckThread* instance = new CUpdateCheckThread(); // its thread may outlive static destruction
    return *instance;
}

void CUpdateCheckThread::StartInstall() { StartRun(false); }
void CUpdateCheckThread::StartAddOnInstall() { StartRun(true); }

// A request made while a run is busy is dropped, even when it is for the other product. The lock
// is held throughout, the wait included: busy_ is cleared in the last section where the run takes
// the lock, so the ending thread does not need it any more.
void CUpdateCheckThread::StartRun(bool addOn) {
    std::lock_guard<std::mutex> guard(lock_);
    if (busy_) return;
    // The last pass has cleared busy; let its thread end before the next one
    // takes over the thread's fields.
    if (ThreadHandle()) qm::WaitForOne(*ThreadHandle(), qm::kInfinite);
    // The messages of the previous run stay readable until this point.
    messages_.clear();
    installRun_ = true;
    addOn_ = addOn;
    // Busy from the request on, so that a second request cannot slip in
    // before the thread has started.
    busy_ = true;
    // A nonzero result means that no thread was started, so OnShutdown will not clear the flags
    // and they must be reset here, or later requests would be refused for good.
    if (Start() != 0) busy_ = installRun_ = addOn_ = false;
}

void CUpdateCheckThread::GetMessages(std::string& text) const {
    std::lock_guard<std::mutex> guard(lock_);
    text.clear();
    for (const std::string& message : messages_) text += message + "\r\n";
}

// A run transfers nothing, so both figures are always 0.
void CUpdateCheckThread::GetDownloadProgress(int& expectedSize, int& bytesSoFar) const {
    expectedSize = 0;
    bytesSoFar = 0;
}

void CUpdateCheckThread::AddMessage(const std::string& text) {
    {
        // The lock covers only the list and is released before the log is written, so callers
        // polling for messages do not wait on logging.
        std::lock_guard<std::mutex> guard(lock_);
        messages_.push_back(text);
    }
    LogLine(text, LogSystem);
}

bool CUpdateCheckThread::IsBusy() const {
    std::lock_guard<std::mutex> guard(lock_);
    return busy_;
}

void CUpdateCheckThread::SetPassHookForTest(std::function<void()> hook) {
    std::lock_guard<std::mutex> guard(lock_);
    passHook_ = std::move(hook);
}

// Does the whole run inside the startup step, then answers false so that the thread goes no
// further.
bool CUpdateCheckThread::OnStartup() {
    if (!CThread::OnStartup()) return false;
    std::function<void()> hook;
    bool addOn = false;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // The hook is copied under the lock but called outside it, because a hook that asks IsBusy
        // or GetMessages would otherwise block on the same mutex.
        hook = passHook_;
        addOn = addOn_;
    }
    if (hook) hook();
    LogLine(kSeparator, LogSystem);
    const CGlobalSettingsMap& updates = GlobalSettings("Updates");
    // These are the values CheckProduct stored earlier; nothing is fetched anew here.
    const std::string version = updates.GetString(Key("NewestKnownVersion", addOn));
    const std::string readMe = updates.GetString(Key("ReadMe", addOn));
    CStr message;
    message.FormatResource(1823, ProductName(addOn).c_str(), version.c_str(), readMe.c_str());
    AddMessage(message.c_str());
    LogLine(kSeparator, LogSystem);
    // One pass only.
    return false;
}

// Clearing busy_ comes last, as it lets the next StartRun proceed to waiting for this thread. The
// messages are left for callers that still poll.
void CUpdateCheckThread::OnShutdown() {
    CThread::OnShutdown();
    std::lock_guard<std::mutex> guard(lock_);
    busy_ = installRun_ = addOn_ = false;
}
