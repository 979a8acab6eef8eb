#include "services/RequestLimits.h"

#include "database/connection/GlobalSettings.h"

#include <algorithm>

namespace {

uint64_t Megabytes(const char* name, int fallback) {
    int megabytes = GlobalSettings("HTTP").GetInt(name, fallback);
    if (megabytes <= 0) megabytes = fallback;
    return uint64_t(megabytes) * 1024 * 1024;
}

constexpr uint64_t kServerLimit = UINT64_MAX; // the server's own limit

// Who may send an upload to its page.
enum class UploadRight { Admin, GlobalAdmin };

// The pages that take an uploaded file, with what their files need.
struct UploadPage {
    const char* key;
    uint64_t limit;
    UploadRight right;
};

const UploadPage kUploadPages[] = {
    // A database backup to restore: as large as the server takes at all.
    {"RESTORE", kServerLimit, UploadRight::GlobalAdmin},
    // CSV files of domains, users and list entries.
    {"DOMAIN_IMPORT", 256 * 1024 * 1024, UploadRight::GlobalAdmin},
    {"USER_IMPORT", 256 * 1024 * 1024, UploadRight::Admin},
    {"LIST_IMPORT", 256 * 1024 * 1024, UploadRight::Admin},
    // A logo image.
    {"CUSTOM_STYLE_EDITOR", 4 * 1024 * 1024, UploadRight::Admin},
};

} // namespace

uint64_t ServerRequestLimit() { return Megabytes("MaxRequestMB", 2048); }

uint64_t XmlRpcRequestLimit() { return Megabytes("MaxXmlRpcMB", 16); }

uint64_t PageBodyLimit(const std::string& pageKey, PostedBody body, bool isAdmin, bool isGlobalAdmin) {
    uint64_t limit = kFormBodyLimit;
    if (body == PostedBody::PostXml) limit = kPostXmlBodyLimit;
    if (body == PostedBody::Multipart) {
        for (const UploadPage& page : kUploadPages) {
            if (pageKey != page.key) continue;
            const bool allowed = page.right == UploadRight::GlobalAdmin ? isGlobalAdmin : isAdmin;
            if (allowed) limit = page.limit;
        }
    }
    return std::min(limit, ServerRequestLimit());
}
