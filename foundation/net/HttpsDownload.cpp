/*
 * Streams the body of one https response into a temporary file beside the target and renames that
 * file over the target at the end. curl_easy_perform blocks while libcurl calls WriteTransfer with
 * the data and, if a cancel function is set, CancelRequested; both reach the Transfer on
 * HttpsDownload's stack. Success is decided in one place after the stream is closed.
 */
#include "foundation/net/HttpsDownload.h"

#include "platform/UniqueFd.h"

#include <curl/curl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace qm {
namespace {

struct Transfer {
    FILE* file = nullptr;
    int64_t written = 0;
    int64_t maxBytes = 0;
    const std::function<bool()>* cancel = nullptr;
};

size_t WriteTransfer(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    // A short count makes libcurl fail the transfer.
    if (t->written + int64_t(n) > t->maxBytes) return 0;
    // With maxBytes 1000 and 900 written, a piece of 100 still passes and one of 101 ends the
    // transfer before any of it is stored.
    if (std::fwrite(data, 1, n, t->file) != n) return 0;
    t->written += int64_t(n);
    return n;
}

int CancelRequested(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto* t = static_cast<const Transfer*>(user);
    return *t->cancel && (*t->cancel)() ? 1 : 0;
}

} // namespace

int64_t HttpsDownload(const std::string& localFile, const std::string& url, const HttpsDownloadOptions& options) {
    static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    if (!ready || url.rfind("https://", 0) != 0 || options.maxBytes <= 0) return -1;
    // The same directory keeps the final rename within one file system; mkstemp fills in the X's
    // in place.
    std::string temp = localFile + ".XXXXXX";
    qm::UniqueFd fd(::mkstemp(temp.data())); // exclusive: no one else's file is written
    if (!fd) return -1;
    Transfer t;
    t.maxBytes = options.maxBytes;
    t.cancel = &options.cancel;
    t.file = ::fdopen(fd.get(), "wb");
    if (!t.file) {
        fd.reset();
        std::remove(temp.c_str());
        return -1;
    }
    (void)fd.release(); // the stream owns it now
    std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
    long status = 0;
    CURLcode result = CURLE_FAILED_INIT;
    if (curl) {
        CURL* c = curl.get();
        curl_easy_setopt(c, CURLOPT_URL, url.c_str());
        curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
        if (!options.caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, options.caFile.c_str());
        if (!options.userAgent.empty()) curl_easy_setopt(c, CURLOPT_USERAGENT, options.userAgent.c_str());
        curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, options.connectTimeoutSeconds);
        curl_easy_setopt(c, CURLOPT_TIMEOUT, options.timeoutSeconds);
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        // Refuses a response that announces too large a size; WriteTransfer's count covers one
        // that announces none.
        curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(options.maxBytes));
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &WriteTransfer);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
        if (options.cancel) {
            // libcurl calls the progress function only when this is switched off.
            curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
            curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &CancelRequested);
            curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
        }
        result = curl_easy_perform(c);
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    }
    // Closing flushes buffered bytes, so a full disk may show only here.
    const bool closed = std::fclose(t.file) == 0;
    // The rename comes last, so it runs only when all else succeeded; without a curl handle,
    // result is still CURLE_FAILED_INIT.
    if (result != CURLE_OK || status != 200 || !closed || std::rename(temp.c_str(), localFile.c_str()) != 0) {
        std::remove(temp.c_str());
        return -1;
    }
    return t.written;
}

} // namespace qm
