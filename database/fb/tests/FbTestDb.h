#pragma once
// Test helpers: connection parameters for a fresh database on the local server.
#include "database/fb/FbDatabase.h"
#include "testsupport/TestSupport.h"

#include <cstdlib>
#include <string>

namespace fbtest {

inline bool ServerConfigured() {
    return !qmtest::FirebirdTestDir().empty() && std::getenv("ISC_USER") && std::getenv("ISC_PASSWORD");
}

inline fb::ConnectParams ParamsFor(const std::string& path) {
    fb::ConnectParams p;
    p.server = "localhost";
    p.path = path;
    p.user = std::getenv("ISC_USER") ? std::getenv("ISC_USER") : "";
    p.password = std::getenv("ISC_PASSWORD") ? std::getenv("ISC_PASSWORD") : "";
    p.createParams = "PAGE_SIZE 4096";
    return p;
}

} // namespace fbtest
