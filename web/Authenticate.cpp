/*
 * Keeps the log-on check in an atomic pointer, loaded once per call so that the pointer tested is
 * the one called.
 */
#include "web/Authenticate.h"

#include <atomic>

namespace {
std::atomic<LogonCheck> g_check{nullptr};
}

void SetLogonCheck(LogonCheck check) { g_check.store(check); }

int RunLogonCheck(CISAPIData& request) {
    LogonCheck check = g_check.load();
    return check ? check(request) : -1;
}
