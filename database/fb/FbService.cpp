#include "database/fb/FbService.h"

#include "database/fb/FbApi.h"
#include "database/fb/FbException.h"

#include <utility>

namespace fb {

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
    std::string request(1, static_cast<char>(isc_action_svc_restore));
    detail::AppendWordClumplet(request, isc_spb_bkp_file, backupFile);
    detail::AppendWordClumplet(request, isc_spb_dbname, databaseFile);
    if (pageSize > 0) detail::AppendLongClumplet(request, isc_spb_res_page_size, static_cast<unsigned int>(pageSize));
    detail::AppendLongClumplet(request, isc_spb_options, replace ? isc_spb_res_replace : isc_spb_res_create);
    if (verbose) request += static_cast<char>(isc_spb_verbose);
    Start(request, "Service::StartRestore");
}

bool Service::WaitMsg(std::string& line) {
    if (handle_ == 0) throw LogicException("Service::WaitMsg: service not connected");
    const char items[] = {isc_info_svc_line};
    char result[1024];
    ISC_STATUS_ARRAY status;
    isc_service_query(status, &handle_, nullptr, 0, nullptr, sizeof items, items, sizeof result, result);
    detail::Check(status, "Service::WaitMsg");
    if (result[0] != isc_info_svc_line) throw Exception("Service::WaitMsg: unexpected answer of the services manager");
    const unsigned short len = static_cast<unsigned short>(isc_vax_integer(result + 1, 2));
    if (len > sizeof result - 3) throw Exception("Service::WaitMsg: line longer than the answer buffer");
    line.assign(result + 3, len);
    // An empty answer means the service has finished.
    return len != 0;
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
