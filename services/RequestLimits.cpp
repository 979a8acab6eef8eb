#include "services/RequestLimits.h"

#include "database/connection/GlobalSettings.h"

uint64_t XmlRpcRequestLimit() {
    int megabytes = GlobalSettings("HTTP").GetInt("MaxXmlRpcMB", 16);
    if (megabytes <= 0) megabytes = 16;
    return uint64_t(megabytes) * 1024 * 1024;
}
