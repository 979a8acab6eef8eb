#include "database/fb/FbService.h"

#include "database/fb/FbApi.h"
#include "database/fb/FbException.h"

#include <algorithm>
#include <utility>

namespace fb {

namespace {

// The backup file name under which the server reads the backup from its client.
constexpr const char* kBackupFromClient = "stdin";
// A chunk travels in a query's parameter buffer, whose length has 16 bits.
constexpr unsigned int kMaxBackupChunk = 32 * 1024;

} // namespace

Service::Service(std::string server, std::string user, std::string password)
    : server_(std::move(server)), user_(std::move(user)), password_(std::move(password)) {}

Service::~Service() {
    if (handle_ != 0) {
        ISC_STATUS_ARRAY status;
        isc_service_detach(status, &handle_);
        handle_ = 0;
    }
}

void Service::Connect() {
    if (handle_ != 0) return;
    std::string spb;
    spb += static_cast<char>(isc_spb_version);
    spb += static_cast<char>(isc_spb_current_version);
    detail::AppendShortClumplet(spb, isc_spb_user_name, user_);
    detail::AppendShortClumplet(spb, isc_spb_password, password_);
    const std::string name = server_.empty() ? "service_mgr" : server_ + ":service_mgr";
    ISC_STATUS_ARRAY status;
    isc_service_attach(status, static_cast<unsigned short>(name.size()), name.c_str(), &handle_,
                       static_cast<unsigned short>(spb.size()), spb.data());
    if (status[0] == 1 && status[1] > 0) handle_ = 0;
    detail::Check(status, "Service::Connect");
}

void Service::Disconnect() {
    if (handle_ == 0) return;
    ISC_STATUS_ARRAY status;
    isc_service_detach(status, &handle_);
    handle_ = 0;
    detail::Check(status, "Service::Disconnect");
}

void Service::Start(const std::string& request, const char* context) {
    if (handle_ == 0) throw LogicException(std::string(context) + ": service not connected");
    backup_.close();
    wanted_ = 0;
    ISC_STATUS_ARRAY status;
    isc_service_start(status, &handle_, nullptr, static_cast<unsigned short>(request.size()), request.data());
    detail::Check(status, context);
}

void Service::StartBackup(const std::string& databaseFile, const std::string& backupFile, bool verbose,
                          bool skipGarbageCollection) {
    std::string request(1, static_cast<char>(isc_action_svc_backup));
    detail::AppendWordClumplet(request, isc_spb_dbname, databaseFile);
    detail::AppendWordClumplet(request, isc_spb_bkp_file, backupFile);
    if (skipGarbageCollection) detail::AppendLongClumplet(request, isc_spb_options, isc_spb_bkp_no_garbage_collect);
    if (verbose) request += static_cast<char>(isc_spb_verbose);
    Start(request, "Service::StartBackup");
}

void Service::StartRestore(const std::string& backupFile, const std::string& databaseFile, int pageSize, bool replace,
                           bool verbose) {
    std::ifstream backup(backupFile, std::ios::binary);
    if (!backup) throw Exception("cannot open the backup file " + backupFile);
    std::string request(1, static_cast<char>(isc_action_svc_restore));
    detail::AppendWordClumplet(request, isc_spb_bkp_file, kBackupFromClient);
    detail::AppendWordClumplet(request, isc_spb_dbname, databaseFile);
    if (pageSize > 0) detail::AppendLongClumplet(request, isc_spb_res_page_size, static_cast<unsigned int>(pageSize));
    detail::AppendLongClumplet(request, isc_spb_options, replace ? isc_spb_res_replace : isc_spb_res_create);
    if (verbose) request += static_cast<char>(isc_spb_verbose);
    Start(request, "Service::StartRestore");
    backup_ = std::move(backup);
}

std::string Service::NextBackupChunk() {
    std::string chunk(std::min(wanted_, kMaxBackupChunk), '\0');
    // A read error ends the data early; the server then fails the restore.
    backup_.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    chunk.resize(static_cast<std::size_t>(backup_.gcount()));
    return chunk;
}

bool Service::WaitMsg(std::string& line) {
    if (handle_ == 0) throw LogicException("Service::WaitMsg: service not connected");
    const char items[] = {isc_info_svc_line, isc_info_svc_stdin};
    for (;;) {
        std::string send;
        if (wanted_ > 0) detail::AppendWordClumplet(send, isc_info_svc_line, NextBackupChunk());
        wanted_ = 0;
        // Only a restore reading from this process may be asked for bytes.
        const unsigned short itemCount = backup_.is_open() ? 2 : 1;
        char result[1024];
        ISC_STATUS_ARRAY status;
        isc_service_query(status, &handle_, nullptr, static_cast<unsigned short>(send.size()), send.data(), itemCount,
                          items, sizeof result, result);
        detail::Check(status, "Service::WaitMsg");
        bool answered = false;
        bool running = false; // no output yet, but the service goes on
        const char* p = result;
        const char* const end = result + sizeof result;
        while (p < end && *p != isc_info_end) {
            const char item = *p++;
            if (item == isc_info_svc_line && end - p >= 2) {
                const auto len = static_cast<unsigned short>(isc_vax_integer(p, 2));
                p += 2;
                if (len > end - p) throw Exception("Service::WaitMsg: line longer than the answer buffer");
                line.assign(p, len);
                p += len;
                answered = true;
            } else if (item == isc_info_svc_stdin && end - p >= 4) {
                wanted_ = static_cast<unsigned int>(isc_vax_integer(p, 4));
                p += 4;
            } else if (item == isc_info_truncated) {
                throw Exception("Service::WaitMsg: line longer than the answer buffer");
            } else if (item == isc_info_data_not_ready) {
                running = true;
            } else {
                throw Exception("Service::WaitMsg: unexpected answer of the services manager");
            }
        }
        if (!answered) throw Exception("Service::WaitMsg: unexpected answer of the services manager");
        if (!line.empty()) return true;
        // No output and no request for bytes: the service has finished.
        if (wanted_ == 0 && !running) {
            backup_.close();
            return false;
        }
    }
}

void Service::Wait() {
    std::string line;
    while (WaitMsg(line)) {
    }
}

void Service::SetForcedWrites(const std::string& databaseFile, bool forced) {
    std::string request(1, static_cast<char>(isc_action_svc_properties));
    detail::AppendWordClumplet(request, isc_spb_dbname, databaseFile);
    request += static_cast<char>(isc_spb_prp_write_mode);
    request += static_cast<char>(forced ? isc_spb_prp_wm_sync : isc_spb_prp_wm_async);
    Start(request, "Service::SetForcedWrites");
    Wait();
}

} // namespace fb
