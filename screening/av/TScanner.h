#pragma once
// CTScanner: the process-wide outbreak scanner. It starts the classifier
// library with one initialisation text and classifies whole messages.
// Classifications share a reader lock; Init and Shutdown take the writer
// lock, so a restart never frees the classifier under a running call.
#include "foundation/threads/Lock.h"
#include "screening/av/OutbreakClassifier.h"

#include <atomic>
#include <functional>
#include <string>
#include <vector>

class CSmtpDB;

struct CTScanConfig {
    int maxScanSize = 0;
    int manualCaching = 0;
    int vodCacheMaxEntries = 0;
    int classCacheMaxEntries = 0;
    int proxyAccess = 0;
    std::string proxyServerAddress, proxyPort, proxyAuth, proxyUserName, proxyPassword, proxyUserDomain;
    std::string serverAddress = "classify%d.outbreak.invalid";
    // The classifier library, relative to the installation root unless it
    // starts with "/"; empty: none installed.
    std::string classifierLibrary;
};

struct CTScanMessage {
    uint32_t size = 0;
    std::string path;
    std::string clientAddress;
    std::string sender;
    std::vector<std::string> recipients;
    void Reset() { *this = CTScanMessage(); }
};

struct CTScanResult {
    int spamClass = -1;
    int virusClass = -1;
    bool flag = false;
    bool error = false;
    std::string reference;
    void Reset() { *this = CTScanResult(); }
};

class CTScanner {
public:
    using LogSink = std::function<void(const std::string& text)>;

    static CTScanner& Instance();
    ~CTScanner();

    bool Init(CSmtpDB* db);
    bool Init(const CTScanConfig& config); // with settings already read
    bool Shutdown();
    bool Classify(const CTScanMessage& message, CTScanResult& result);
    void ReadSettings(CSmtpDB* db);
    static CTScanConfig ReadConfig(CSmtpDB* db);

    bool IsReady() const { return ready_; }
    std::string LastError();
    // The initialisation text; `masked` hides the proxy password.
    static std::string BuildInitText(const CTScanConfig& config, const std::string& tempDir, bool masked);
    // Where the System log lines go (tests catch them).
    void SetLogSink(LogSink sink) { sink_ = std::move(sink); }
    // Called, outside the scanner's lock, each time it starts or stops: rule
    // sets compiled before kept or left out the rules that need it.
    using ReadinessHook = void (*)();
    void SetReadinessHook(ReadinessHook hook) { readinessHook_.store(hook); }

private:
    CTScanner() = default;
    bool Start(const CTScanConfig& config, bool& wasReady);
    void ReadinessChanged();
    void Release();
    void SetLastError(const std::string& text);
    void Log(const std::string& text);

    CRWLock lock_;
    std::atomic<bool> ready_{false};
    std::atomic<ReadinessHook> readinessHook_{nullptr};
    CTScanConfig config_;
    void* library_ = nullptr;
    void* classifier_ = nullptr;
    QMCL_ClassifyFn classify_ = nullptr;
    QMCL_DestroyFn destroy_ = nullptr;
    CCriticalSection errorLock_;
    std::string lastError_;
    LogSink sink_;
};
