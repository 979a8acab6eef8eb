#pragma once
// The one HTTPS client of the program for fetching files from an update
// server: https only, the peer's certificate and host name verified (against
// the system's CA bundle or a given CA file), no redirect followed, a size
// cap and a time-out. Used by the spam-rule updates and the update check.
#include <cstdint>
#include <functional>
#include <string>

namespace qm {

struct HttpsDownloadOptions {
    std::string caFile;    // empty: the system's CA bundle
    std::string userAgent; // sent as User-Agent
    int64_t maxBytes = 0;  // the transfer fails once more arrive
    long connectTimeoutSeconds = 30;
    long timeoutSeconds = 600;    // the whole transfer
    std::function<bool()> cancel; // polled during the transfer; true ends it
};

// Fetches an https URL into localFile. The data goes to a new file of its
// own first and replaces localFile only once the transfer is complete with
// status 200; on any failure nothing is left behind. Bytes written, or -1.
int64_t HttpsDownload(const std::string& localFile, const std::string& url, const HttpsDownloadOptions& options);

} // namespace qm
