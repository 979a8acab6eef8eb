#pragma once
// The records of one web request and its answer. Text fields are
// zero-terminated arrays; longer input is cut to fit.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

struct HttpRequest {
    static constexpr uint32_t kTlsEstablished = 1;
    // The page answers a body over its cap itself (set by the body cap).
    static constexpr uint32_t kPageAnswersOversize = 2;
    // The body was over the cap and was not read: bodyBytes stays 0.
    static constexpr uint32_t kBodyNotRead = 4;

    uint32_t flags = 0;
    uint64_t bodyBytes = 0;
    int64_t requestTime = 0; // seconds since 1970, UTC
    char accept[256] = {};
    char acceptLanguage[256] = {};
    char acceptEncoding[256] = {};
    char cookie[4096] = {};
    char connection[20] = {};
    char contentLength[32] = {};
    char contentType[256] = {};
    char host[256] = {};
    char hostName[256] = {};
    char ifModifiedSince[32] = {};
    char method[8] = {};
    char path[512] = {};
    char translatedPath[512] = {};
    char protocol[32] = {};
    char queryString[4096] = {};
    char referer[512] = {};
    char clientAddress[20] = {};
    char userAgent[256] = {};
    // The CSRF token the pages' scripts send (header X-QM-Token).
    char token[128] = {};
};

struct HttpResponse {
    int status = 200;
    uint64_t contentLength = 0;
    bool deleteFileAfterSending = false;
    // Browsers must take the Content-Type as sent (answers of stored files).
    bool noSniff = false;
    char lastModified[32] = {};
    char pragma[32] = {};
    char expires[32] = {};
    char cacheControl[32] = {};
    char contentType[256] = {};
    char setCookie[1024] = {};
    // A second cookie: the sign-in cookie of a log-on on the web form.
    char setSignInCookie[256] = {};
    char location[1024] = {};
    char fileToSend[256] = {};
    char contentDisposition[256] = {};
    // A line the status page shows under its heading: for a broken template,
    // which one and why (never a machine path).
    char statusDetail[512] = {};
};

// What a request path resolves to.
struct ResolvedPath {
    std::string filePath;
    std::string scriptName; // up to the dynamic segment; empty for a static file
    std::string pathInfo;   // the rest after the dynamic segment
};

// Copies text into a record field, cut to fit.
template <size_t N>
void SetField(char (&field)[N], std::string_view text) {
    const size_t n = text.size() < N - 1 ? text.size() : N - 1;
    std::memcpy(field, text.data(), n);
    field[n] = '\0';
}
